// The sysop's commands on bans and users in the form the server and the
// tests run them: who gives the command and the time it is given are
// named, and each command's --help text is here for its client to show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/server/sysop_accounts.h"

namespace runtime::serve {

// kabhost ban, unban and users as RunAccountCommand runs them, with the
// name the ban file keeps as its maker (sysop) and the time now (Unix
// seconds) that a ban's minutes count from.
ControlAnswer RunAccountCommandAs(const SiteConfig& site, const std::vector<std::string>& args,
                                  const std::string& sysop, int64_t now);

// The --help text of kabhost ban, unban and users.
const char* BanHelp();
const char* UnbanHelp();
const char* UsersHelp();

} // namespace runtime::serve
