// Logging a caller in: greeting, name and, when the site has a users file,
// the password. Runs inside a line's session, on the line's terminal.
#pragma once

#include <string>

#include "runtime/session.h"

namespace runtime {

// Greets the caller and asks for the name (and password). Returns true with
// the trimmed user name when the caller may go on; false ends the call.
bool LoginCaller(const SiteConfig& site, std::string& userName);

} // namespace runtime
