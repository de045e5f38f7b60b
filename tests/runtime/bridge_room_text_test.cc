// The bridge's conversions: the room's message lines read back, a caller's
// line as the channel gets it, and a channel message as the room gets it
// (clean CP437, nickname field and length of a caller's line, peers' relays
// under their callers' names).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/bridge/room_text.h"

namespace {

using runtime::bridge::RoomLine;
using runtime::bridge::RoomPost;

// Every kind of line an inbox may hold is told apart; nothing else passes
// for a message.
TEST(BridgeRoomText, MessageLinesAreReadAsTheChatWritesThem) {
  struct Case {
    const char* line;
    bool parsed;
    bool whisper;
    int sender;
    const char* nickname;
    const char* text;
  } cases[] = {
      {" (  3) Anna    : hallo\n", true, false, 3, "Anna", "hallo"},
      {">(  3) Anna    : psst", true, true, 3, "Anna", "psst"},
      {" (900) Bernhard: : a colon first\n", true, false, 900, "Bernhard", ": a colon first"},
      {" (  1) Ab      : \n", true, false, 1, "Ab", ""},
      {" (1000) Anna    : four digits\n", true, false, 1000, "Anna", "four digits"},
      {" (  3) Anna: no padding\n", true, false, 3, "Anna", "no padding"},
      {"*** Line 4 nimmt keine Nachrichten mehr an: zu viele ungelesen.", false, false, 0, "", ""},
      {" (  x) Anna    : hallo\n", false, false, 0, "", ""},
      {" (  3)Anna    : hallo\n", false, false, 0, "", ""},
      {" (  3) Anna    hallo\n", false, false, 0, "", ""},
      {"", false, false, 0, "", ""},
      {" (", false, false, 0, "", ""},
  };
  for (const Case& c : cases) {
    RoomLine line;
    ASSERT_EQ(runtime::bridge::ParseRoomLine(c.line, line), c.parsed) << c.line;
    if (!c.parsed) continue;
    EXPECT_EQ(line.whisper, c.whisper) << c.line;
    EXPECT_EQ(line.sender, c.sender) << c.line;
    EXPECT_EQ(line.nickname, c.nickname) << c.line;
    EXPECT_EQ(line.text, c.text) << c.line;
  }
}

// The channel gets "<Nick> text" in UTF-8, without the control codes a
// file may hold.
TEST(BridgeRoomText, ACallersLineReachesTheChannelAsUtf8) {
  struct Case {
    const char* nickname;
    const char* text;
    const char* irc;
  } cases[] = {
      {"Anna", "hallo", "<Anna> hallo"},
      {"J\x81rgen", "Gr\x81\xE1 aus M\x81nchen, sch\x94n!",
       "<J\xC3\xBCrgen> Gr\xC3\xBC\xC3\x9F aus "
       "M\xC3\xBCnchen, sch\xC3\xB6n!"},
      {"Anna", "a\x1b[2Jb\x07", "<Anna> a[2Jb"},
  };
  for (const Case& c : cases) {
    RoomLine line;
    line.nickname = c.nickname;
    line.text = c.text;
    EXPECT_EQ(runtime::bridge::RoomLineToIrc(line), c.irc) << c.text;
  }
}

// What the room gets of channel text: nothing that acts on a window,
// letters in CP437, '?' for what CP437 lacks.
TEST(BridgeRoomText, ChannelTextIsCleanedIntoCp437) {
  struct Case {
    const char* irc;
    const char* room;
  } cases[] = {
      {"plain", "plain"},
      {"\x03"
       "4,12red on blue\x03 and \x02"
       "bold\x02 \x1Ditalic\x1D \x1Funder\x1F\x0F",
       "red on blue and bold italic under"},
      {"\x03"
       "04x\x03"
       "4,1y\x03"
       ",5z",
       "xy,5z"},
      {"\x03"
       "123",
       "3"}, // two digits at most
      {"\x04"
       "FF0000red\x04"
       "00FF00,0000FFgreen",
       "redgreen"},
      {"\x04"
       "FF00 short",
       "FF00 short"},
      {"\x16reverse\x11mono\x1Estrike", "reversemonostrike"},
      {"line\r\nfeed\x1b[31m\x7F", "linefeed[31m"},
      {"tab\tbetween", "tab between"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F", "\x84\x94\x81\x8E\x99\x9A\xE1"},
      {"\xE2\x82\xAC 5", "EUR 5"},
      {"\xF0\x9F\x98\x80 smile", "? smile"},
      {"\xE4\xF6\xFC latin-1", "\x84\x94\x81 latin-1"},
      {"\xC2\x85"
       "c1\xC2\x9B",
       "c1"},
      {"\xC0\xAF overlong", "?? overlong"},
      {"   padded   ", "padded"},
      {"\x03", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime::bridge::IrcTextToRoom(c.irc), c.room) << c.irc;
}

// A nickname fits the chat's field: 8 characters, no blanks.
TEST(BridgeRoomText, NicknamesFitTheField) {
  struct Case {
    const char* irc;
    const char* room;
  } cases[] = {
      {"bob", "bob"},
      {"abcdefghij", "abcdefgh"},
      {"J\xC3\xBCrgen_", "J\x81rgen_"},
      {"\x02"
       "bold",
       "bold"},
      {"a b", "ab"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime::bridge::RoomNickname(c.irc), c.room) << c.irc;
}

// Long text goes in pieces of a caller's line, at blanks, in order.
TEST(BridgeRoomText, LongTextIsSplitAtWordsIntoCallersLines) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string text;
    size_t max;
    Pieces pieces;
  } cases[] = {
      {"", 10, {}},
      {"   ", 10, {}},
      {"short", 10, {"short"}},
      {"exactly 10", 10, {"exactly 10"}},
      {"one two three four", 10, {"one two", "three four"}},
      {"0123456789 next", 10, {"0123456789", "next"}},
      {"abcdefghijklmnopqrstuvwxyz", 10, {"abcdefghij", "klmnopqrst", "uvwxyz"}},
      {"a  b   " + std::string(12, 'x'), 4, {"a  b", "xxxx", "xxxx", "xxxx"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime::bridge::SplitForRoom(c.text, c.max), c.pieces) << c.text;
  // The room's own bound: 300 characters of words come as 69 at most each,
  // with every word whole and none lost.
  std::string words;
  while (words.size() < 300)
    words += "wort" + std::to_string(words.size()) + " ";
  Pieces pieces = runtime::bridge::SplitForRoom(words);
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_LE(piece.size(), runtime::bridge::kRoomTextMax);
    joined += piece + " ";
  }
  EXPECT_EQ(joined, words);
}

TEST(BridgeRoomText, PeerPatternsMatchWithWildcards) {
  struct Case {
    const char* nick;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"KAB-Wien", "KAB-*", true},
      {"kab-wien", "KAB-*", true},
      {"KAB", "KAB-*", false},
      {"KAB-", "KAB-*", true},
      {"xKAB-Wien", "KAB-*", false},
      {"KAB-Wien", "*Wien", true},
      {"KAB-Wien2", "*Wien", false},
      {"a-b-c", "a*b*c", true},
      {"a-b-x", "a*b*c", false},
      {"bot", "bot", true},
      {"bot", "", false},
      {"anything", "*", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime::bridge::MatchesPattern(c.nick, c.pattern), c.matches)
        << c.nick << " ~ " << c.pattern;
}

// What the room gets of one channel message, whole.
TEST(BridgeRoomText, ChannelMessagesBecomeRoomLines) {
  const std::vector<std::string> peers = {"KAB-*"};
  using Posts = std::vector<RoomPost>;
  struct Case {
    const char* nick;
    std::string text;
    bool action;
    Posts posts;
  } cases[] = {
      {"bob", "hallo", false, {{"bob", "hallo"}}},
      {"bob", "winkt", true, {{"bob", "* bob winkt"}}},
      {"KAB-Wien", "<Anna> servus", false, {{"Anna", "servus"}}},
      {"KAB-Wien",
       "<J\xC3\xBCrgen-Maximilian> gr\xC3\xBC\xC3\x9F"
       "e",
       false,
       {{"J\x81rgen-M", "gr\x81\xE1"
                        "e"}}},
      {"KAB-Wien", "no relay form", false, {{"KAB-Wien", "no relay form"}}},
      {"mallory", "<Anna> not a peer", false, {{"mallory", "<Anna> not a peer"}}},
      {"KAB-Wien", "<> empty", false, {{"KAB-Wien", "<> empty"}}},
      {"bob",
       "\x03"
       "4\x02",
       false,
       {}},
      {"bob", std::string(80, 'x'), false, {{"bob", std::string(69, 'x')}, {"bob", "xxxxxxxxxxx"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime::bridge::ChannelToRoom(c.nick, c.text, c.action, peers), c.posts) << c.text;
}

} // namespace
