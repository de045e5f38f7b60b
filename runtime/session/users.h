// The site's users file: one "name:hash" line per user, the hash made by the
// system's crypt(3) (yescrypt, or SHA-512 where yescrypt is missing).
//
// Names are CP437 text as callers type them, 1 to 35 printable characters
// without ':'; they are compared without regard to ASCII letter case.
// Lines that are empty or start with '#' are kept but not read. A hash
// behind a '!' ("name:!$y$...") is a locked user, and a lone '!' a user
// who has no password yet: neither matches any password (as in
// /etc/shadow, a reader that knows no lock finds no hash it can match). Passwords
// only ever pass through here on their way into crypt; nothing stores,
// shows or logs them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runtime {

constexpr size_t kMaxUserName = 35;
constexpr size_t kMaxPassword = 128;

// True for a user name the system accepts (1 to 35 printable CP437
// characters, no ':', no blank at either end).
bool ValidUserName(std::string_view name);
// True when a and b are the same user name (ASCII letters in any case).
bool SameUserName(std::string_view a, std::string_view b);

// True when usersPath holds name with a hash that password matches. An
// unknown name (or an unreadable file) costs the same crypt as a known one
// and gives false, so a caller cannot tell which it was. When the file
// can't be read at all, fileProblem (if given) says so for the sysop. A
// name or password with a NUL in it never matches.
bool CheckPassword(const std::string& usersPath, std::string_view name, std::string_view password,
                   std::string* fileProblem = nullptr);

// Sets name's password in usersPath (created when missing, mode 0600):
// replaces its line or appends one, and writes the file whole under a
// temporary name before renaming it into place. Returns false with a
// message in error. A locked user stays locked (keptLock, if given, says
// so): a new password does not undo the sysop's lock. A user who had no
// password yet is open from now on.
bool SetPassword(const std::string& usersPath, std::string_view name, std::string_view password,
                 std::string& error, bool* keptLock = nullptr);

// One user as the sysop sees it: never the hash.
struct UserEntry {
  std::string name;
  bool locked = false;      // a '!' before the hash (or in its place)
  bool hasPassword = false; // a hash there is (locked or not)
};
// The users of usersPath in the file's order. A missing file is no user.
// False with error when it can't be read.
bool ListUsers(const std::string& usersPath, std::vector<UserEntry>& users, std::string& error);

// The sysop's changes to one user, written as SetPassword writes:
//   Add     a new user without a password, so locked until kabhost passwd
//           gives it one (no password ever passes the server's socket);
//   Remove  the user's line goes;
//   Lock    a '!' before its hash: no password lets it in;
//   Unlock  the '!' goes again (a user without a password yet stays locked:
//           that is an error).
// False with error, nothing changed. changed is false when the user was as
// asked already (locking a locked one).
enum class UserChange { Add, Remove, Lock, Unlock };
bool ChangeUser(const std::string& usersPath, std::string_view name, UserChange change,
                bool& changed, std::string& error);

} // namespace runtime
