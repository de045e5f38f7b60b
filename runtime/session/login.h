// Logging a caller in: greeting, name and, when the site has a users file,
// the password. Runs inside a line's session, on the line's terminal, with
// the host operations of that line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/config/site_config.h"

namespace runtime {

// Greets the caller and asks for the name (and password). Returns true with
// the trimmed user name when the caller may go on; false ends the call. A
// caller who leaves a prompt idle for the site's idle limit, or hangs up, is
// logged off by the prompt itself (it unwinds to the session).
bool LoginCaller(const SiteConfig& site, std::string& userName);

class GuessBrake;

// Wrong passwords a caller gets on one call before it ends.
constexpr int kMaxPasswordTries = 3;
// The wait after a wrong password, a brake on guessing.
constexpr int64_t kWrongPasswordPauseMs = 1000;

// How one way in carries out a password try: where the brake and the clock
// are, and how it waits, asks and logs.
struct PasswordTry {
  GuessBrake* brake = nullptr; // null: the address is exempt
  std::string address;         // what the brake counts the tries under
  std::function<int64_t()> nowMs;
  // Waits waitMs for the address's turn (the caller told why). False when
  // the turn can't come in the time the caller has left: the try is then
  // never checked, so no connection gets a check before its turn.
  std::function<bool(int64_t waitMs)> waitTurn;
  // Gives the password (the telnet prompt asks for it only now, after the
  // turn, so nothing typed ahead is taken for it).
  std::function<std::string()> askPassword;
  // Waits after a wrong password.
  std::function<void(int64_t ms)> pause;
  // Writes one line of the sysop's log.
  std::function<void(const std::string& text)> log;
};

// One password try of name against the users file at usersPath, the same
// for every way in: the address's turn at the brake, the crypt check, and
// after a wrong password the failure counted for the address, the log line
// (with neither name nor password: a caller may have typed the password as
// the name) and the pause. A users file that can't be read is logged as
// exactly that and counts against no address (the caller sees a wrong
// try). try is 1 for the first try of the call. True when
// the password is right; the password is wiped either way. A try whose turn
// does not come (waitTurn says false) is false, asks no password and counts
// no failure.
bool TryPassword(const PasswordTry& how, const std::string& usersPath, const std::string& name,
                 int tryNumber);

// Ends the call of a user the sysop has banned (kabhost ban USER): the
// caller reads the German notice, the log says so, and the call ends in
// order (the line's end unwinds to the session). Reads the site's ban file
// afresh; returns when name is not banned.
void EndCallOfBannedUser(const SiteConfig& site, const std::string& name);

// The users file's Linux path, or "" when the site has none.
std::string UsersPath(const SiteConfig& site);

// The brake on password guessing and the caller's address that its tries
// count under (null: none, as for the local console or an exempt address).
void SetGuessBrake(GuessBrake* brake, const std::string& address);

// Called with the user name as soon as a caller has logged in (before any
// login plug-in runs); kabhost serve uses it to remember who is on a line.
using LoginObserver = void (*)(const std::string& userName);
// Sets the observer (nullptr: none); returns the previous one.
LoginObserver SetLoginObserver(LoginObserver observer);

} // namespace runtime
