// Giving up root for the site's own user (RUN_AS in kabhost.ini).
//
// Everything under a site (plug-ins, screens, settings, the users file)
// belongs to the user it is served as, who may change any of it; so a
// kabhost command started as root reads and loads the site only after it
// has become that user, and never runs the site's code as root.
#pragma once

#include <string>

#include "runtime/config/site_config.h"

namespace runtime {

// Becomes user for good: its supplementary groups, its primary group and
// its uid, with no way back to root (tried). False with why.
bool BecomeUser(const std::string& user, std::string& why);

// What a command started as root does before it touches the site: with
// RUN_AS it becomes that user for good (false with why when it can't);
// without RUN_AS it stays root and warning tells so. Not root: nothing.
bool LeaveRootForSite(const SiteConfig& site, std::string& why, std::string& warning);

// True when this process runs as root and the site names a RUN_AS user:
// then the site is touched only as that user.
bool ServedAsOtherUser(const SiteConfig& site);

} // namespace runtime
