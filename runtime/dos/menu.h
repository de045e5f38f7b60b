// The host's menu functions: text screens (5), the DOS command line (7, which
// the runtime interprets itself and which knows only "del"), and running a
// plug-in by name (60).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/config/site_config.h"
#include "runtime/dos/del_command.h"

namespace runtime {

// True for a name made only of letters, digits, '-' and '_' (a text screen).
bool ValidScreenName(std::string_view name);

// The Linux folder of the site's text screens ("" for the current one).
std::string ScreensFolder(const SiteConfig& site);
// The Linux path of text screen name (NAME.ANS, in any case) in the site's
// screens folder, or "" when it is missing.
std::string ScreenFile(const SiteConfig& site, const std::string& name);

} // namespace runtime
