// The sysop's commands on who may call: bans of an address or a user, and
// the site's users file. The server runs them for its control socket; each
// answers with the text for the sysop and an exit status.
#pragma once

#include <string>
#include <vector>

#include "runtime/config/site_config.h"

namespace runtime::serve {

// What a sysop command answers: the text for the sysop's terminal (lines
// ending in "\n") and the exit status of the kabhost command that asked.
struct ControlAnswer {
  int status = 0;
  std::string text;
};

// kabhost ban, unban and users: args[0] is the command's name ("ban",
// "unban", "users"), the rest its arguments as the sysop typed them.
ControlAnswer RunAccountCommand(const SiteConfig& site, const std::vector<std::string>& args);

} // namespace runtime::serve
