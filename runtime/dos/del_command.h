// The one DOS command the plug-ins hand to the host (menu function 7): "del"
// of one file. The runtime takes the command line apart itself, never
// through a shell; the site check asks the same parser whether the chat
// directory's clean-up commands will be taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runtime {

// Parses a DOS command line of menu function 7: "del PATH" and any number of
// the host's options ("*" and one character). PATH is one DOS path of a
// file: an optional drive, names of letters, digits, bytes 0x80-0xFF and
// ! # $ % & ' ( ) - @ ^ _ ` { } ~ (dots between), separated by backslashes,
// without wildcards and without "." or ".." parts. Returns the DOS path, or
// nullopt (with the reason in why) for every other command line.
std::optional<std::string> ParseDelCommand(std::string_view command, std::string& why);

} // namespace runtime
