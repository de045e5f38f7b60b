// The site's users file: one "name:hash" line per user, the hash made by the
// system's crypt(3) (yescrypt, or SHA-512 where yescrypt is missing).
//
// Names are CP437 text as callers type them, 1 to 35 printable characters
// without ':'; they are compared without regard to ASCII letter case.
// Lines that are empty or start with '#' are kept but not read. Passwords
// only ever pass through here on their way into crypt; nothing stores,
// shows or logs them.
#pragma once

#include <string>
#include <string_view>

namespace runtime {

constexpr size_t kMaxUserName = 35;
constexpr size_t kMaxPassword = 128;

// True for a user name the system accepts (1 to 35 printable CP437
// characters, no ':', no blank at either end).
bool ValidUserName(std::string_view name);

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
// message in error.
bool SetPassword(const std::string& usersPath, std::string_view name, std::string_view password,
                 std::string& error);

} // namespace runtime
