// The room's message lines: the exact bytes every writer gets, what the
// parser takes from them and from other writers' lines, and which lines are
// in the exact form that the history keeps; the message files' names.
#include "room/message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using room::Kind;

TEST(MessageLine, IsWrittenInTheChatsFormAndReadBack) {
  const std::string text69(69, 't');
  struct Case {
    Kind kind;
    int sender;
    const char* nickname;
    std::string text;
    std::string line;     // as written
    std::string nickRead; // as parsed back
    std::string textRead;
  } cases[] = {
      {Kind::Public, 3, "Anna", "Hallo", " (  3) Anna    : Hallo\n", "Anna", "Hallo"},
      {Kind::Whisper, 3, "Anna", "psst", ">(  3) Anna    : psst\n", "Anna", "psst"},
      {Kind::Public, 1, "Kai_Uwe8", "", " (  1) Kai_Uwe8: \n", "Kai_Uwe8", ""},
      // A longer nickname (an IRC nick) is cut to its field, a longer text to
      // what a caller can type.
      {Kind::Public, 9, "Jean-Luc-Picard", text69 + "xyz", " (  9) Jean-Luc: " + text69 + "\n",
       "Jean-Luc", text69},
      {Kind::Public, -32768, "X", "a: b", " (-32768) X       : a: b\n", "X", "a: b"},
      {Kind::Public, 1000, "Bob", "\x84\xE1", " (1000) Bob     : \x84\xE1\n", "Bob", "\x84\xE1"},
  };
  for (const Case& c : cases) {
    char out[room::kMessageLineSize];
    size_t n =
        room::FormatMessageLine(out, sizeof out, c.kind, c.sender, c.nickname, c.text.c_str());
    ASSERT_EQ(std::string(out, n), c.line);
    room::MessageLine parsed;
    ASSERT_TRUE(room::ParseMessageLine(c.line, parsed)) << c.line;
    EXPECT_EQ(parsed.kind, c.kind) << c.line;
    EXPECT_EQ(parsed.sender, c.sender) << c.line;
    EXPECT_EQ(parsed.nickname, c.nickRead) << c.line;
    EXPECT_EQ(parsed.text, c.textRead) << c.line;
    // Without its line end it is exactly as a sender writes it.
    ASSERT_TRUE(room::ParseMessageLine(c.line.substr(0, n - 1), parsed));
    EXPECT_TRUE(parsed.exact) << c.line;
  }
  char tiny[10];
  EXPECT_EQ(room::FormatMessageLine(tiny, sizeof tiny, Kind::Public, 3, "Anna", "x"), 0u);
  EXPECT_STREQ(tiny, "");
}

// Lines of other writers are read as far as they can be, but only the
// sender's own form counts as exact.
TEST(MessageLine, OnlyTheSendersFormIsExact) {
  struct Case {
    std::string line;
    bool parsed, exact;
  } cases[] = {
      {" (  3) Anna    : Hallo", true, true},
      {" (  3) Anna    : Hallo\n", true, false}, // its line end is no part of it
      {" (  3) Anna    : Hallo\r", true, false},
      {" (  3) Anna    : Hal\x01lo", true, false},
      {" (003) Anna    : Hallo", true, false},
      {" (   3) Anna    : Hallo", true, false},
      {" ( -0) Anna    : Hallo", true, false},
      {" (  3) Anna: Hallo", true, false},
      {" (  3) Annabella9: Hallo", true, false},
      {" (  3)  Anna   : Hallo", true, true}, // a blank is a nickname's character
      {" (  3)Anna    : Hallo", false, false},
      {" (  3) Anna    Hallo", false, false},
      {" (123456) Anna    : Hallo", false, false},
      {"*** Line 4 nimmt keine Nachrichten mehr an: zu viele ungelesen.", false, false},
  };
  for (const Case& c : cases) {
    room::MessageLine parsed;
    ASSERT_EQ(room::ParseMessageLine(c.line, parsed), c.parsed) << c.line;
    if (c.parsed) {
      EXPECT_EQ(parsed.exact, c.exact) << c.line;
    }
  }
}

TEST(MessageName, IsTheSendersSequenceAndLine) {
  struct Case {
    const char* name;
    bool parsed;
    int32_t sender;
    uint16_t sequence;
  } cases[] = {
      {"12.3", true, 3, 12},
      {"-32768.3", true, 3, 32768},
      {"-1.999", true, 999, 65535},
      {"007.03", true, 3, 7},
      {"32767.32767", true, 32767, 32767},
      {"32768.3", false, 0, 0},
      {"-32769.3", false, 0, 0},
      {"1.32768", false, 0, 0},
      {"1.", false, 0, 0},
      {".1", false, 0, 0},
      {"1.2x", false, 0, 0},
      {"1.-2", false, 0, 0},
      {"HISTORY", false, 0, 0},
  };
  for (const Case& c : cases) {
    int32_t sender = -5;
    uint16_t sequence = 5;
    ASSERT_EQ(room::ParseMessageName(c.name, sender, sequence), c.parsed) << c.name;
    if (!c.parsed) continue;
    EXPECT_EQ(sender, c.sender) << c.name;
    EXPECT_EQ(sequence, c.sequence) << c.name;
  }
}

} // namespace
