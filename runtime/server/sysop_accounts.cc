// The sysop's commands on bans and users (see sysop_accounts.h).
#include "runtime/server/sysop_accounts.h"

namespace runtime::serve {

ControlAnswer RunAccountCommand(const SiteConfig& /*site*/, const std::vector<std::string>& args) {
  return {1, "kabhost " + (args.empty() ? std::string("?") : args[0]) + ": not available yet\n"};
}

} // namespace runtime::serve
