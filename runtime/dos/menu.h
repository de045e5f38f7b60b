// The host's menu functions: text screens (5), the DOS command line (7, which
// the runtime interprets itself and which knows only "del"), and running a
// plug-in by name (60).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/session/session.h"

namespace runtime {

// Parses a DOS command line of menu function 7: "del PATH" and any number of
// the host's options ("*" and one character). PATH is one DOS path of a
// file: an optional drive, names of letters, digits, bytes 0x80-0xFF and
// ! # $ % & ' ( ) - @ ^ _ ` { } ~ (dots between), separated by backslashes,
// without wildcards and without "." or ".." parts. Returns the DOS path, or
// nullopt (with the reason in why) for every other command line.
std::optional<std::string> ParseDelCommand(std::string_view command, std::string& why);

// True for a name made only of letters, digits, '-' and '_' (a text screen).
bool ValidScreenName(std::string_view name);

// The Linux folder of the site's text screens ("" for the current one).
std::string ScreensFolder(const SiteConfig& site);
// The Linux path of text screen name (NAME.ANS, in any case) in the site's
// screens folder, or "" when it is missing.
std::string ScreenFile(const SiteConfig& site, const std::string& name);

} // namespace runtime
