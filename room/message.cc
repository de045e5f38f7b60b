// The room's message lines and file names; see message.h.
#include "room/message.h"

#include <cstdio>
#include <cstring>

namespace room {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The head of a line of kind from sender, as FormatMessageLine writes it
// before the nickname.
int FormatHead(char* out, size_t size, Kind kind, int sender) {
  // The number is padded to three columns, so sender 3 gives "(  3) "; ParseMessageLine compares
  // against this, so it must match the head FormatMessageLine writes.
  return snprintf(out, size, "%c(%3d) ", kind == Kind::Whisper ? '>' : ' ', sender);
}

} // namespace

size_t FormatMessageLine(char* out, size_t size, Kind kind, int sender, const char* nickname,
                         const char* text) {
  if (size == 0) return 0;
  int n = snprintf(out, size, "%c(%3d) %-8.8s: %.69s\n", kind == Kind::Whisper ? '>' : ' ', sender,
                   nickname, text);
  // snprintf returns the length it wanted, so n >= size means a cut line without its newline; out
  // is emptied instead.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n);
}

void FormatJoinText(char* out, size_t size, const char* nickname, int line) {
  snprintf(out, size, "%s auf Line %d betritt den Chat", nickname, line);
}

void FormatLeaveText(char* out, size_t size, const char* nickname) {
  // The two escapes are CP437 bytes for a-umlaut and sharp s; the second ends at "t", which is no
  // hex digit.
  snprintf(out, size, "%s verl\x84\xE1t den Chat ...", nickname);
}

// Parses leniently and judges strictly: true means the parts were found, while out.exact tells
// whether the line has the form FormatMessageLine gives it.
bool ParseMessageLine(std::string_view line, MessageLine& out) {
  // " (" or ">(", the sender's line, ") ", the padded nickname, ": ", text.
  const std::string_view given = line;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.size() < 4 || (line[0] != ' ' && line[0] != '>') || line[1] != '(') return false;
  size_t close = line.find(')', 2);
  if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ' ')
    return false;
  std::string_view number = line.substr(2, close - 2);
  while (!number.empty() && number.front() == ' ')
    number.remove_prefix(1);
  bool negative = !number.empty() && number.front() == '-';
  if (negative) number.remove_prefix(1);
  // Five digits at most keep sender within int, but values beyond int16_t, such as 99999, still
  // pass.
  if (number.empty() || number.size() > 5) return false;
  int sender = 0;
  for (char c : number) {
    if (!IsDigit(c)) return false;
    sender = sender * 10 + (c - '0');
  }
  // The nickname fills its columns; a longer one (not the chat's) ends at
  // the first ": " after them.
  const size_t nickAt = close + 2;
  // The fixed column is tried first, so a padded nickname that itself contains ": " is not split
  // there.
  const bool inField =
      line.size() >= nickAt + kNicknameMax + 2 && line.substr(nickAt + kNicknameMax, 2) == ": ";
  size_t colon = inField ? nickAt + kNicknameMax : line.find(": ", nickAt);
  if (colon == std::string_view::npos) return false;
  std::string_view nickname = line.substr(nickAt, colon - nickAt);
  while (!nickname.empty() && nickname.back() == ' ')
    nickname.remove_suffix(1);
  out.kind = line[0] == '>' ? Kind::Whisper : Kind::Public;
  out.sender = negative ? -sender : sender;
  out.nickname = nickname;
  out.text = line.substr(colon + 2);

  // A line break stripped above already makes the line inexact, which is why given was kept.
  out.exact = inField && given.size() == line.size();
  if (out.exact) {
    char head[16];
    int headLength = FormatHead(head, sizeof head, out.kind, out.sender);
    // "( 3) " parses as sender 3 but is rebuilt as "(  3) ", so it is not exact.
    out.exact = headLength == static_cast<int>(nickAt) &&
                memcmp(head, line.data(), static_cast<size_t>(headLength)) == 0;
  }
  for (size_t i = 0; i < line.size() && out.exact; ++i) {
    // Without the cast, CP437 letters from 0x80 up would be negative where char is signed and
    // count as control bytes.
    if (static_cast<unsigned char>(line[i]) < 0x20) out.exact = false;
  }
  return true;
}

bool ParseMessageName(const char* name, int32_t& sender, uint16_t& sequence) {
  const char* p = name;
  bool negative = *p == '-';
  if (negative) ++p;
  long number = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 6; ++p, ++digits)
    number = number * 10 + (*p - '0');
  // The negative range reaches one further: "-32768.3" passes, "32768.3" does not. A seventh digit
  // stops the loop and fails the '.' test.
  if (digits == 0 || *p != '.' || number > (negative ? 32768 : 32767)) return false;
  long line = 0;
  digits = 0;
  for (++p; *p >= '0' && *p <= '9' && digits < 6; ++p, ++digits)
    line = line * 10 + (*p - '0');
  if (digits == 0 || *p != '\0' || line > 32767) return false;
  // As a 16-bit counter, -32768 becomes 32768, one after 32767, so SortAsSent sees a gap of 1
  // across the wrap.
  sequence = static_cast<uint16_t>(negative ? -number : number);
  sender = static_cast<int32_t>(line);
  return true;
}

} // namespace room
