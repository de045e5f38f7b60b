// Reading DOOR32.SYS (see drop_file.h).
#include "runtime/door/drop_file.h"

#include <array>
#include <climits>

namespace runtime {

namespace {

// Turns the text of a drop file into a filled DropFile or an error message, doing no I/O itself.
// ParseDropFile cuts the text into views of its lines, then checks five of them as numbers, in
// line order, so the first bad one is reported. The caller's drop is written only once every check
// has passed, so a failed call leaves it as it was.
constexpr size_t kFieldCount = 11;

// What each line holds, for the messages.
constexpr std::array<const char*, kFieldCount> kFieldNames = {
    "the comm type",    "the comm handle", "the baud rate",      "the BBS name",
    "the user record",  "the real name",   "the handle (alias)", "the security level",
    "the minutes left", "the emulation",   "the node number"};

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t";
  size_t from = text.find_first_not_of(blanks);
  if (from == std::string_view::npos) return {};
  size_t to = text.find_last_not_of(blanks);
  return text.substr(from, to - from + 1);
}

// Reads a decimal number from low to high; false for anything else.
bool ReadNumber(std::string_view text, long low, long high, int& out) {
  text = Trim(text);
  // Ten digits are enough for INT_MAX (2147483647). The limit counts leading zeros too, so
  // 00000000001 is refused.
  if (text.empty() || text.size() > 10) return false;
  long value = 0;
  for (char c : text) {
    // Signs fail here as well: neither "-1" nor "+1" is a number.
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Must come before the cast: 9999999999 gets this far and would not fit an int.
  if (value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

// Text shown in a message: at most 20 characters, control bytes as '?'.
std::string Shown(std::string_view text) {
  std::string shown;
  for (char c : text.substr(0, 20))
    shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return text.size() > 20 ? shown + "..." : shown;
}

} // namespace

bool ParseDropFile(std::string_view text, DropFile& drop, std::string& error) {
  if (text.size() > kMaxDropFileSize) {
    error = "is larger than " + std::to_string(kMaxDropFileSize) + " bytes: not a DOOR32.SYS";
    return false;
  }
  // The lines, CR LF or LF ended; a last line without its end counts too.
  std::array<std::string_view, kFieldCount> lines;
  size_t count = 0, at = 0;
  // Empty lines count as fields, but a final line end starts no further line: "a\nb\n" gives two.
  while (count < kFieldCount && at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines[count++] = line;
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  if (count < kFieldCount) {
    // count is also the index of the first missing field: after 8 lines, kFieldNames[8] names the
    // minutes left.
    error = "has " + std::to_string(count) + " lines, a DOOR32.SYS has " +
            std::to_string(kFieldCount) + " (" + kFieldNames[count] + " is missing)";
    return false;
  }
  // A field the door uses that is not what it must be.
  auto bad = [&](size_t index, const char* wanted) {
    error = "line " + std::to_string(index + 1) + ": " + kFieldNames[index] + " \"" +
            Shown(lines[index]) + "\" is not " + wanted;
    return false;
  };
  int comm = 0;
  if (!ReadNumber(lines[0], 0, 2, comm)) return bad(0, "0 (local), 1 (serial) or 2 (telnet)");
  int handle = 0;
  if (!ReadNumber(lines[1], 0, INT_MAX, handle)) return bad(1, "a number 0 or more");
  int minutes = 0;
  if (!ReadNumber(lines[8], 0, INT_MAX, minutes)) return bad(8, "a number 0 or more");
  int emulation = 0;
  if (!ReadNumber(lines[9], 0, 4, emulation)) return bad(9, "a number 0 to 4");
  int node = 0;
  if (!ReadNumber(lines[10], 0, 999, node)) return bad(10, "a number 0 to 999");

  // The cast relies on the 0 to 2 check above, which matches CommType's values.
  drop.commType = static_cast<CommType>(comm);
  drop.handle = handle;
  drop.baud = Trim(lines[2]);
  // Kept with its blanks, unlike the other text fields.
  drop.bbsName = lines[3];
  drop.userRecord = Trim(lines[4]);
  drop.realName = Trim(lines[5]);
  drop.alias = Trim(lines[6]);
  drop.securityLevel = Trim(lines[7]);
  drop.minutesLeft = minutes;
  drop.emulation = emulation;
  drop.node = node;
  return true;
}

} // namespace runtime
