// The room's message files: the one line each of them holds, and their
// names in an inbox. Every line of the room writes its messages with
// FormatMessageLine and every reader takes them apart with ParseMessageLine,
// so that a caller's line, the bridge and the history agree on every byte.
//
// Conventions:
// - A message line is CP437 text: " (%3d) %-8s: %s\n" for a public line,
//   ">(%3d) %-8s: %s\n" for a whisper (the sender's line, its nickname, the
//   text). The head before the text is 17 characters for lines below 1000.
// - A message file's name is "s.f": the sender's sequence and line in
//   decimal, so two senders never write the same name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace room {

// The most characters a caller types into one line, and so the most text a
// message line carries; the width of the nickname field.
inline constexpr size_t kTextMax = 69;
inline constexpr size_t kNicknameMax = 8;

// The buffer that any message line fits into, with room to spare: the head
// with a six-character line number ("-32768"), 69 characters of text and the
// newline come to 90. A reader takes at most this less one from a file;
// anything longer is cut there.
inline constexpr int kMessageLineSize = 128;

enum class Kind : uint8_t { Public, Whisper };

// Formats one message line of kind from line sender, newline included, into
// out: the nickname cut to kNicknameMax and padded to it, the text cut to
// kTextMax. Returns its length, or 0 (out empty) when it does not fit.
size_t FormatMessageLine(char* out, size_t size, Kind kind, int sender, const char* nickname,
                         const char* text);

// The texts of the announcements a line sends as it joins and as it leaves
// the chat, formatted into out as snprintf does.
void FormatJoinText(char* out, size_t size, const char* nickname, int line);
void FormatLeaveText(char* out, size_t size, const char* nickname);

// One message line taken apart. The views point into the parsed text.
struct MessageLine {
  Kind kind = Kind::Public;
  int sender = 0;            // the sending line
  std::string_view nickname; // without the padding
  std::string_view text;     // without the line end
  // True when the bytes are exactly a line in the form FormatMessageLine
  // gives, without its line end: the head of its sender as "%3d" writes it,
  // a nickname field of exactly kNicknameMax columns, no control byte
  // anywhere (a CR or LF included). Only such a line goes into the history.
  bool exact = false;
};

// Splits a message line (its CR and LF at the end taken off). Lenient
// beyond the exact form, as lines of other writers come: blanks or zeros
// before the line number, a nickname longer or shorter than its field
// (which then ends at the first ": "). False for a line of any other form
// (a notice of the chat itself, a damaged file).
bool ParseMessageLine(std::string_view line, MessageLine& out);

// Reads a message file's name "sequence.sender" (both decimal, the sequence
// with an optional minus sign, each in 16 bits; leading zeros are taken);
// false for any other name.
bool ParseMessageName(const char* name, int32_t& sender, uint16_t& sequence);

} // namespace room
