// Fuzzes the parser of the host's DOS command line (menu function 7) with
// arbitrary bytes. A command it accepts must name exactly one path, taken
// from the command as it stands, that is a plain DOS path of one file: no
// wildcards, no control characters, no "." or ".." part, no blanks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/dos/menu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view command(reinterpret_cast<const char*>(data), size);
  std::string why;
  auto path = runtime::ParseDelCommand(command, why);
  if (!path) {
    if (why.empty()) __builtin_trap(); // a refusal always says why
    return 0;
  }
  if (path->empty() || command.find(*path) == std::string_view::npos) __builtin_trap();
  for (unsigned char c : *path) {
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '*' || c == '?' || c == '/') __builtin_trap();
  }
  // Every part between backslashes (after the drive) holds a name.
  std::string_view rest = *path;
  if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);
  if (!rest.empty() && rest[0] == '\\') rest.remove_prefix(1);
  for (;;) {
    size_t end = rest.find('\\');
    std::string_view part = rest.substr(0, end);
    if (part.find_first_not_of('.') == std::string_view::npos) __builtin_trap();
    if (part.find(':') != std::string_view::npos) __builtin_trap();
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
