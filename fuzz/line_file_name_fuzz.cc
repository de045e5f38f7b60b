// Fuzzes the reading of a listed name as a per-line file of the chat
// directory (chat::LineOfFileName). The input's first two bytes choose the
// kind of file and maxLine; the rest is the stem, a NUL, and the name. A
// name taken for a line must be the probe's own name of that line, letter
// for letter when reported exact and differing in the case of letters only
// otherwise; a line outside 0..maxLine is never given.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "chat/chat_files.h"

namespace {

// The name the probe opens for line in the directory whose last part is stem.
std::string ProbeName(const std::string& stem, chat::LineFile kind, int line) {
  static const char* const kPrefixes[] = {"NICKNAME.", "AVAIL.", "CHATREQ."};
  return stem + kPrefixes[static_cast<int>(kind)] + std::to_string(line);
}

bool SameButCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto kind = static_cast<chat::LineFile>(data[0] % 3);
  // Small and large maxLine alike, negative ones included.
  const auto maxLine = static_cast<int16_t>(data[1] % 2 ? data[1] * 129 : data[1] / 4 - 8);
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t split = rest.find('\0');
  if (split == std::string::npos) return 0;
  const std::string stem = rest.substr(0, split);
  const std::string name = rest.substr(split + 1);
  if (name.find('\0') != std::string::npos) return 0; // a listed name has none

  bool exact = false;
  const int line = chat::LineOfFileName(name.c_str(), stem.c_str(), kind, maxLine, exact);
  if (line < -1 || (line >= 0 && line > maxLine)) __builtin_trap();
  if (line < 0) return 0;
  const std::string probe = ProbeName(stem, kind, line);
  if (exact ? probe != name : (probe == name || !SameButCase(probe, name))) __builtin_trap();
  return 0;
}
