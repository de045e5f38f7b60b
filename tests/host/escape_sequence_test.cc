// The escape-sequence grammar: byte streams to the sequences they hold, the
// bytes outside them, and the sequences broken off or cut short.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/escape_sequence.h"

namespace {

using escape::Kind;
using escape::Step;

std::string Name(Kind kind) {
  switch (kind) {
  case Kind::None:
    return "none";
  case Kind::Esc:
    return "esc";
  case Kind::Csi:
    return "csi";
  case Kind::Ss3:
    return "ss3";
  }
  return "?";
}

std::string Byte(uint8_t byte) {
  if (byte > 0x20 && byte < 0x7F) return std::string(1, static_cast<char>(byte));
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X", byte);
  return hex;
}

// The sequence last ended, as "kind(parameters)", a + after the parameters
// when more came than were kept.
std::string Ended(const escape::Decoder& d) {
  return Name(d.Ended()) + "(" + std::string(d.Parameters()) + (d.TooLong() ? "+" : "") + ")";
}

// Feeds bytes as a user does (a byte that broke a sequence off is fed again)
// and tells what came, one word each: a byte outside any sequence, a
// finished sequence with its final byte, "lost:" a sequence broken off, and
// at the end "cut:" the one still open.
std::string Transcript(const std::string& bytes) {
  escape::Decoder d;
  std::string words;
  auto word = [&](const std::string& w) { words += (words.empty() ? "" : " ") + w; };
  for (char c : bytes) {
    const uint8_t byte = static_cast<uint8_t>(c);
    Step step = d.Feed(byte);
    if (step == Step::BrokenOff) {
      word("lost:" + Ended(d));
      if (d.Final() != 0) return words + " BAD-FINAL";
      step = d.Feed(byte);
      if (step == Step::BrokenOff) return words + " BROKEN-TWICE";
    }
    if (step == Step::Outside) word(Byte(byte));
    if (step == Step::Finished) word(Ended(d) + Byte(d.Final()));
    if ((step == Step::Started) != (byte == 0x1B)) return words + " BAD-START";
    if ((d.Open() == Kind::None) != (step == Step::Outside || step == Step::Finished))
      return words + " BAD-OPEN";
  }
  const Kind open = d.Open();
  if (d.Cut() != open) return words + " BAD-CUT";
  if (open != Kind::None) word("cut:" + Ended(d));
  if (d.Open() != Kind::None || d.Cut() != Kind::None) return words + " STILL-OPEN";
  return words;
}

TEST(EscapeSequence, BytesToSequences) {
  const std::string sixteen = "0123456789;;;;;;";
  const struct {
    std::string bytes;
    std::string words;
  } cases[] = {
      {"ab", "a b"},
      {"\x1b[A", "csi()A"},
      {"\x1b[1;5A\x1b[3~", "csi(1;5)A csi(3)~"},
      {"\x1bOA\x1bOP\x1bO~", "ss3()A ss3()P ss3()~"},
      // Final bytes are 0x40 to 0x7E; parameters and intermediates 0x20 to 0x3F.
      {"\x1b[@\x1b[ q\x1b[?1;2c\x1b[=0/ @", "csi()@ csi( )q csi(?1;2)c csi(=0/ )@"},
      // ESC followed by anything but [ and O stands alone.
      {"\x1bx", "lost:esc() x"},
      {"\x1b\x1b[B", "lost:esc() csi()B"},
      {"\x1b\r", "lost:esc() 0D"},
      // A byte that cannot go on breaks the sequence off and counts itself.
      {"\x1b[1\r", "lost:csi(1) 0D"},
      {"\x1b[2\x1b[B", "lost:csi(2) csi()B"},
      {"\x1b[\x7f", "lost:csi() 7F"},
      {"\x1b[\xc3\xa4", "lost:csi() C3 A4"},
      {std::string("\x1b[\0", 3), "lost:csi() 00"},
      {"\x1bO5A", "lost:ss3() 5 A"},
      {"\x1bO\x1b", "lost:ss3() cut:esc()"},
      {"\x1bO[", "ss3()["},
      // Sixteen parameter bytes are kept; more are skipped to the final.
      {"\x1b[" + sixteen + "R", "csi(" + sixteen + ")R"},
      {"\x1b[" + sixteen + "99999R\x1b[1A", "csi(" + sixteen + "+)R csi(1)A"},
      {"\x1b[" + sixteen + std::string(100000, '7'), "cut:csi(" + sixteen + "+)"},
      // Unfinished at the end.
      {"\x1b", "cut:esc()"},
      {"x\x1b[", "x cut:csi()"},
      {"\x1b[12;", "cut:csi(12;)"},
      {"\x1bO", "cut:ss3()"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Transcript(c.bytes), c.words) << ::testing::PrintToString(c.bytes);
}

// Every byte outside a sequence is outside, whatever its value, and every
// byte after ESC [ is a parameter, a final or a break, by its range.
TEST(EscapeSequence, EveryByteHasItsPlace) {
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    escape::Decoder d;
    EXPECT_EQ(d.Feed(byte), byte == 0x1B ? Step::Started : Step::Outside) << b;
    escape::Decoder csi;
    csi.Feed(0x1B);
    csi.Feed('[');
    const Step want = b >= 0x20 && b <= 0x3F   ? Step::Went
                      : b >= 0x40 && b <= 0x7E ? Step::Finished
                                               : Step::BrokenOff;
    EXPECT_EQ(csi.Feed(byte), want) << b;
  }
}

} // namespace
