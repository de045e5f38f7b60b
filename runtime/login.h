// Logging a caller in: greeting, name and, when the site has a users file,
// the password. Runs inside a line's session, on the line's terminal, with
// the host operations of that line.
#pragma once

#include <string>

#include "runtime/session.h"

namespace runtime {

// Greets the caller and asks for the name (and password). Returns true with
// the trimmed user name when the caller may go on; false ends the call. A
// caller who leaves a prompt idle for the site's idle limit, or hangs up, is
// logged off by the prompt itself (it unwinds to the session).
bool LoginCaller(const SiteConfig& site, std::string& userName);

class GuessBrake;
// The brake on password guessing and the caller's address that its tries
// count under (null: none, as for the local console or an exempt address).
void SetGuessBrake(GuessBrake* brake, const std::string& address);

// Called with the user name as soon as a caller has logged in (before any
// login plug-in runs); kabhost serve uses it to remember who is on a line.
using LoginObserver = void (*)(const std::string& userName);
// Sets the observer (nullptr: none); returns the previous one.
LoginObserver SetLoginObserver(LoginObserver observer);

} // namespace runtime
