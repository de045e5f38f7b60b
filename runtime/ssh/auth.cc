// Who an SSH caller is (see auth.h).
#include "runtime/ssh/auth.h"

#include <string.h>

#include "runtime/terminal/codepage.h"

namespace runtime {

// Decides whether an SSH caller is logged in, by None or Password, and keeps the count of wrong
// tries for the connection. Password defers to None when the site needs no password; otherwise
// TryPassword does the check through the hooks for clock, sleep and log.
SshAuthentication::SshAuthentication(const SiteConfig& site, GuessBrake* brake,
                                     const std::string& address, Hooks hooks)
    : usersPath_(UsersPath(site)), brake_(brake), address_(address), hooks_(std::move(hooks)) {}

bool SshAuthentication::None() {
  if (NeedsPassword() || Exhausted()) return false;
  loggedIn_ = true;
  return true;
}

bool SshAuthentication::Password(const std::string& userUtf8, const std::string& passwordUtf8) {
  if (!NeedsPassword()) return None();
  if (Exhausted() || loggedIn_ || turnMissed_) return loggedIn_;
  // Checked before the conversion; such a try still counts and costs a pause, like a wrong
  // password.
  if (userUtf8.find('\0') != std::string::npos || passwordUtf8.find('\0') != std::string::npos)
    return NulInside();
  const std::string name = Utf8ToCp437(userUtf8);
  PasswordTry how;
  how.brake = brake_;
  how.address = address_;
  how.nowMs = hooks_.nowMs;
  how.waitTurn = [this](int64_t waitMs) {
    const int64_t turn = hooks_.nowMs() + waitMs;
    // Waiting for a turn past the deadline would only hold the connection.
    if (hooks_.deadlineMs < 0 || turn <= hooks_.deadlineMs) hooks_.sleep(waitMs);
    // With 2000 ms left and a wait of 3000 there is no sleep, and the turn is missed.
    turnMissed_ = hooks_.nowMs() < turn;
    return !turnMissed_;
  };
  how.askPassword = [&passwordUtf8] { return Utf8ToCp437(passwordUtf8); };
  how.pause = hooks_.sleep;
  how.log = hooks_.log;
  if (!TryPassword(how, usersPath_, name, wrong_ + 1)) {
    // A missed turn is not a wrong password, but it ends further tries.
    if (!turnMissed_) ++wrong_;
    return false;
  }
  loggedIn_ = true;
  userName_ = name;
  return true;
}

bool SshAuthentication::NulInside() {
  if (!NeedsPassword() || Exhausted() || loggedIn_ || turnMissed_) return false;
  ++wrong_;
  hooks_.log("login: a name or password with a NUL character in it, refused (try " +
             std::to_string(wrong_) + " of " + std::to_string(kMaxPasswordTries) + ")");
  hooks_.sleep(kWrongPasswordPauseMs);
  return false;
}

} // namespace runtime
