// Fuzzes the reader of the drop file another BBS hands a door (DOOR32.SYS).
// Besides crashes and sanitizer findings: a file read without a mistake
// gives fields in their ranges and names without blanks at either end or
// line ends in them; a mistake is told as one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/door/drop_file.h"

namespace {

bool Trimmed(const std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (text.find('\n') != std::string::npos) return false;
  return text.empty() || (!blank(text.front()) && !blank(text.back()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  runtime::DropFile drop;
  std::string error;
  if (runtime::ParseDropFile(text, drop, error)) {
    const int comm = static_cast<int>(drop.commType);
    if (comm < 0 || comm > 2 || drop.handle < 0 || drop.minutesLeft < 0) __builtin_trap();
    if (drop.emulation < 0 || drop.emulation > 4 || drop.node < 0 || drop.node > 999)
      __builtin_trap();
    if (!Trimmed(drop.realName) || !Trimmed(drop.alias)) __builtin_trap();
    if (drop.bbsName.find('\n') != std::string::npos) __builtin_trap();
  } else if (error.empty() || error.find('\n') != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
