// The sysop's messages about INI files; see ini_check.h.
#include "runtime/config/ini_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace runtime {

namespace {

// How many single-character edits turn a into b.
size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the edit table is enough: after round i, row[j] is the distance from a's first i
  // characters to b's first j. It starts at i = 0, where j characters must be inserted.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, as the next column needs it as its diagonal.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

} // namespace

Number ParseNumber(const std::string& text, long low, long high, int& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // strtol skips leading blanks by itself, so the first character is tested too; *end catches a
  // tail as in "12x".
  if (end == text.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])))
    return Number::NotANumber;
  // On overflow strtol returns the nearest long, so errno has to be asked as well. low and high
  // must fit an int for the cast below.
  if (errno == ERANGE || v < low || v > high) return Number::OutOfRange;
  out = static_cast<int>(v);
  return Number::Good;
}

std::string NumberProblem(Number number, long low, long high) {
  switch (number) {
  case Number::Good:
    break;
  case Number::NotANumber:
    return "is not a number";
  case Number::OutOfRange:
    return "is out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")";
  }
  return "";
}

std::string IniPlace(std::string_view file, int line) {
  return std::string(file) + ":" + std::to_string(line) + ": ";
}

std::string ClosestKey(std::string_view key, std::span<const char* const> known) {
  std::string best;
  // Taking strictly smaller distances keeps the first of equals. Case counts as an edit, so key
  // must come in the case of known.
  size_t bestDistance = 3; // at most two edits away
  for (const char* candidate : known) {
    size_t d = EditDistance(key, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  return best;
}

std::string UnknownKeyWarning(std::string_view file, const IniEntry& entry,
                              const std::string& guess) {
  return IniPlace(file, entry.line) + "unknown key " + entry.key + " is ignored" +
         (guess.empty() ? "" : " (did you mean " + guess + "?)");
}

std::string MalformedLineWarning(std::string_view file, int line) {
  return IniPlace(file, line) + "not KEY = VALUE, ignored";
}

} // namespace runtime
