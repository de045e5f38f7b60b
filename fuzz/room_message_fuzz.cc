// Fuzzes the room's message-line parser, which every reader of an inbox and
// of the history goes through: the input is one line as a file may hold it.
// Besides crashes and sanitizer findings: the parts lie inside the line, a
// line taken for exact is one a sender writes (formatted again from its
// parts it gives the very bytes, where its parts fit a caller's line), and
// every line the formatter writes from the parts parses back exact with the
// same parts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "room/message.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  room::MessageLine parsed;
  if (!room::ParseMessageLine(line, parsed)) return 0;
  if (!Inside(parsed.nickname, line) || !Inside(parsed.text, line)) __builtin_trap();
  // Only parts that a caller's line can hold are written as they are.
  if (parsed.nickname.size() > room::kNicknameMax || parsed.text.size() > room::kTextMax ||
      parsed.nickname.find('\0') != std::string_view::npos ||
      parsed.text.find('\0') != std::string_view::npos) {
    return 0;
  }
  const std::string nickname(parsed.nickname), text(parsed.text);
  char again[room::kMessageLineSize];
  size_t n = room::FormatMessageLine(again, sizeof again, parsed.kind, parsed.sender,
                                     nickname.c_str(), text.c_str());
  if (n == 0) __builtin_trap(); // a caller's line always fits
  if (parsed.exact && (n != line.size() + 1 || memcmp(again, line.data(), line.size()) != 0 ||
                       again[line.size()] != '\n')) {
    __builtin_trap(); // an exact line is not what its sender writes
  }
  room::MessageLine reparsed;
  if (!room::ParseMessageLine(std::string_view(again, n - 1), reparsed)) __builtin_trap();
  bool clean = true;
  for (char c : nickname + text)
    if (static_cast<uint8_t>(c) < 0x20) clean = false;
  if (reparsed.exact != clean || reparsed.kind != parsed.kind || reparsed.sender != parsed.sender ||
      reparsed.nickname != parsed.nickname || reparsed.text != parsed.text) {
    __builtin_trap();
  }
  return 0;
}
