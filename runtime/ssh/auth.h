// Who an SSH caller is, decided before it is given a line; nothing of SSH
// itself is here, so the rules can be tried without a network.
//
// Without a users file anyone may come in (the method "none") whatever name
// the client gives, and the session asks "Name: " as over telnet. With one,
// the client's user name is the caller's name and its password (the methods
// "password" and "keyboard-interactive") is checked with TryPassword, the
// same turn at the brake, crypt, pause and log line as the host's own prompt;
// the third wrong password ends the connection. A try whose turn would come
// after the connection's deadline is not waited for and never checked: the
// connection ends, so however many connections an address opens, its
// passwords are checked no faster than the brake hands out turns. Names and passwords arrive
// as UTF-8 and are compared as CP437, the way the users file keeps them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/config/site_config.h"
#include "runtime/session/login.h"

namespace runtime {

class GuessBrake;

class SshAuthentication {
public:
  // How the caller's connection waits and logs.
  struct Hooks {
    std::function<int64_t()> nowMs;
    // Waits ms (or less, when the connection's time is up first or the host
    // stops).
    std::function<void(int64_t ms)> sleep;
    std::function<void(const std::string& text)> log;
    // When the connection's time for logging in is up (-1: never).
    int64_t deadlineMs = -1;
  };

  SshAuthentication(const SiteConfig& site, GuessBrake* brake, const std::string& address,
                    Hooks hooks);

  // True when the site has a users file, so a password is needed.
  bool NeedsPassword() const { return !usersPath_.empty(); }
  // The method "none": true (logged in) when no password is needed.
  bool None();
  // A password try for user. True: logged in as that user. A name or
  // password with a NUL in it is refused unchecked (see NulInside).
  bool Password(const std::string& userUtf8, const std::string& passwordUtf8);
  // A try whose name or password held a NUL: the strings a client gets
  // past a NUL are not the ones it sent, so the try is refused without a
  // check, as a wrong one of this connection (logged, paused, counted
  // towards its three). Always false.
  bool NulInside();
  // True once the caller has used up its wrong passwords.
  bool Exhausted() const { return wrong_ >= kMaxPasswordTries; }
  // True once a try's turn at the brake could not come before the deadline
  // (or the wait was cut short): that try was never checked, and the
  // connection ends.
  bool TurnMissed() const { return turnMissed_; }
  // True once the caller may in.
  bool LoggedIn() const { return loggedIn_; }
  // The caller's name (CP437) when a password logged it in, else "".
  const std::string& UserName() const { return userName_; }

private:
  std::string usersPath_;
  GuessBrake* brake_;
  std::string address_;
  Hooks hooks_;
  int wrong_ = 0;
  bool loggedIn_ = false;
  bool turnMissed_ = false;
  std::string userName_;
};

} // namespace runtime
