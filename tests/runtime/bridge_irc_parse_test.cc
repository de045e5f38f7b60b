// The IRC line parser by a table of lines, and the text pieces the client
// builds on: the bounded line reader, the server-style case folding and the
// UTF-8 cut.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "runtime/bridge/irc_client.h"
#include "runtime/bridge/irc_connection.h"
#include "runtime/bridge/irc_text.h"

namespace runtime::bridge {
namespace {

// Runs the parsing and text functions on plain strings, with no socket or server involved. Most
// tests walk a local table and name the row with SCOPED_TRACE, so a failure tells which input
// broke. Rows of this type pair a line with the verdict and the fields expected from ParseIrcLine,
// and Fifteen and Params build both sides of the rows at the parameter limit. The line reader is
// stateful, so its table gives each row a reader of its own and feeds it through Read. The reader
// hands on empty lines, and refusing them is left to the parser.
struct ParseCase {
  std::string name;
  std::string line;
  bool ok;
  std::string prefix, command;
  std::vector<std::string> params;
};

// Takes any count, not just 15: Fifteen(false, 3) gives "CMD p1 p2 p3" and Fifteen(true, 3) gives
// "CMD p1 p2 :p3".
std::string Fifteen(bool trailing, int count) {
  std::string line = "CMD";
  for (int i = 1; i <= count; ++i)
    line += (trailing && i == count ? " :p" : " p") + std::to_string(i);
  return line;
}

// The result expected for a line of Fifteen with the same count. It serves both forms, because the
// parser takes the colon off a trailing parameter.
std::vector<std::string> Params(int count) {
  std::vector<std::string> params;
  for (int i = 1; i <= count; ++i)
    params.push_back("p" + std::to_string(i));
  return params;
}

TEST(IrcParse, LinesAsServersSendThem) {
  // The tag values contain colons of their own, so the end of the tags has to be found by the
  // space and not by a colon. The closing space lets a row append the rest of its line directly.
  const std::string tags = "@time=2026-12-21T09:00:00.000Z;msgid=abc;+draft/x=a\\sb ";
  // Limits are tested from both sides, and a line beyond one is refused, not shortened. The tag
  // limit counts the "@" and the space after the tags: 1 + 8189 + 1 is 8191 bytes and passes, one
  // more "a" fails. The NUL row passes its length of 17 explicitly, since a string built from the
  // bare literal would end before the NUL.
  const ParseCase cases[] = {
      {"prefix, middle and trailing",
       ":nick!user@host PRIVMSG #kab :hallo welt",
       true,
       "nick!user@host",
       "PRIVMSG",
       {"#kab", "hallo welt"}},
      {"tags skipped", tags + ":n!u@h PRIVMSG #kab :x", true, "n!u@h", "PRIVMSG", {"#kab", "x"}},
      {"tags without prefix", "@a=b PING :token", true, "", "PING", {"token"}},
      {"no prefix", "PING :irc.test", true, "", "PING", {"irc.test"}},
      {"no trailing",
       ":srv 005 me NICKLEN=9 CHANTYPES=#",
       true,
       "srv",
       "005",
       {"me", "NICKLEN=9", "CHANTYPES=#"}},
      {"empty trailing", ":n!u@h PRIVMSG #kab :", true, "n!u@h", "PRIVMSG", {"#kab", ""}},
      {"trailing with colons and spaces",
       "PRIVMSG #kab :a :b  c ",
       true,
       "",
       "PRIVMSG",
       {"#kab", "a :b  c "}},
      {"no parameters", "QUIT", true, "", "QUIT", {}},
      {"command upper-cased", "privmsg #kab :x", true, "", "PRIVMSG", {"#kab", "x"}},
      {"several spaces and one at the end",
       ":srv  NOTICE   me  x ",
       true,
       "srv",
       "NOTICE",
       {"me", "x"}},
      {"15 middle parameters", Fifteen(false, 15), true, "", "CMD", Params(15)},
      {"15 with the last trailing", Fifteen(true, 15), true, "", "CMD", Params(15)},
      {"16 parameters", Fifteen(false, 16), false, "", "", {}},
      {"16 with the last trailing", Fifteen(true, 16), false, "", "", {}},
      {"empty", "", false, "", "", {}},
      {"only spaces", "   ", false, "", "", {}},
      {"only a prefix", ":nick!user@host", false, "", "", {}},
      {"prefix without name", ": PRIVMSG #kab :x", false, "", "", {}},
      {"only tags", "@a=b", false, "", "", {}},
      {"tags without command", "@a=b :srv", false, "", "", {}},
      {"two-digit numeric", ":srv 01 me :x", false, "", "", {}},
      {"four-digit numeric", ":srv 0001 me :x", false, "", "", {}},
      {"command of letters and digits", "PR1VMSG #kab :x", false, "", "", {}},
      {"garbage bytes", "\xFF\xFE\x01\x02 \x80", false, "", "", {}},
      {"a NUL inside", std::string("PRIVMSG #kab :a\0b", 17), false, "", "", {}},
      {"a CR inside", "PRIVMSG #kab :a\rb", false, "", "", {}},
      {"tags over 8191 bytes", "@" + std::string(8190, 'a') + " PING :x", false, "", "", {}},
      {"tags of 8191 bytes", "@" + std::string(8189, 'a') + " PING :x", true, "", "PING", {"x"}},
      {"a 64 KB line", "PRIVMSG #kab :" + std::string(65536, 'x'), false, "", "", {}},
      {"UTF-8 text kept as bytes",
       ":n!u@h PRIVMSG #kab :gr\xC3\xBC\xC3\x9F"
       "e",
       true,
       "n!u@h",
       "PRIVMSG",
       {"#kab", "gr\xC3\xBC\xC3\x9F"
                "e"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    IrcMessage message;
    // A wrong verdict ends the whole test, so the rows after it are not run.
    ASSERT_EQ(ParseIrcLine(c.line, message), c.ok);
    // The empty fields in the refused rows are fillers; what the parser leaves in the message then
    // is not checked.
    if (!c.ok) continue;
    EXPECT_EQ(message.prefix, c.prefix);
    EXPECT_EQ(message.command, c.command);
    EXPECT_EQ(message.params, c.params);
  }
}

// The nick ends at "!" or, without one, at "@". A prefix with neither, such as a server's name,
// comes back whole.
TEST(IrcParse, NickOfThePrefix) {
  const std::pair<std::string, std::string> cases[] = {{"nick!user@host", "nick"},
                                                       {"nick@host", "nick"},
                                                       {"irc.test.invalid", "irc.test.invalid"},
                                                       {"", ""}};
  for (const auto& [prefix, nick] : cases) {
    IrcMessage message;
    message.prefix = prefix;
    EXPECT_EQ(message.nick(), nick) << prefix;
  }
}

// Feeds the chunks in order and returns the lines the reader handed out.
std::vector<std::string> Read(IrcLineReader& reader, const std::vector<std::string>& chunks) {
  // Each view is copied into a string of its own, so the result does not depend on how long the
  // reader keeps the bytes.
  std::vector<std::string> lines;
  for (const std::string& chunk : chunks)
    reader.Feed(chunk, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TEST(IrcLineReader, CutsAtLineEndsAndDropsOverlongLinesWhole) {
  const std::string big(64 * 1024, 'x');
  // The limit applies to the text without its line end: kIrcMaxLine bytes plus CR LF are kept, and
  // a single further byte drops the line.
  const std::string longest(kIrcMaxLine, 'y');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    uint64_t overlong;
  };
  // Dropping goes on until the next newline, across chunks. In the row with small chunks "tail"
  // still belongs to the overlong line, so only "ok" comes out, and the three pieces count as one
  // overlong line.
  const Case cases[] = {
      {"CR LF and bare LF", {"a\r\nb\nc\r\n"}, {"a", "b", "c"}, 0},
      {"a line over several chunks", {"PRI", "VMSG #k", "ab :x\r", "\n"}, {"PRIVMSG #kab :x"}, 0},
      {"no newline yet", {"PING :x"}, {}, 0},
      {"empty lines kept for the parser to refuse", {"\r\n\n"}, {"", ""}, 0},
      {"64 KB without a newline, then a line", {big, "\r\nPING :after\r\n"}, {"PING :after"}, 1},
      {"64 KB in small chunks",
       {big.substr(0, 30000), big.substr(30000), "tail\r\nok\r\n"},
       {"ok"},
       1},
      {"64 KB within one chunk", {"a\r\n" + big + "\r\nb\r\n"}, {"a", "b"}, 1},
      {"the longest line kept", {longest + "\r\n"}, {longest}, 0},
      {"one byte more", {longest + "z\r\n", "ok\r\n"}, {"ok"}, 1},
      {"two overlong lines", {big + "\n" + big + "\nok\n"}, {"ok"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IrcLineReader reader;
    EXPECT_EQ(Read(reader, c.chunks), c.lines);
    EXPECT_EQ(reader.overlong(), c.overlong);
  }
}

// Without the Reset the two pieces would join into "PRIVMSG #kab :halfPING :x".
TEST(IrcLineReader, ResetForgetsAPartialLine) {
  IrcLineReader reader;
  EXPECT_TRUE(Read(reader, {"PRIVMSG #kab :half"}).empty());
  reader.Reset();
  EXPECT_EQ(Read(reader, {"PING :x\r\n"}), std::vector<std::string>{"PING :x"});
}

TEST(IrcText, CaseFoldingAsServersCompare) {
  EXPECT_TRUE(IrcSame("#KAB", "#kab"));
  // The brackets, backslash and tilde match the braces, bar and caret, so a comparison by tolower
  // alone would not pass.
  EXPECT_TRUE(IrcSame("Nick[]\\~", "nick{}|^"));
  EXPECT_FALSE(IrcSame("kab", "kab1"));
  EXPECT_FALSE(IrcSame("k\xC3\x84", "k\xC3\xA4")); // only ASCII folds
}

TEST(IrcText, CutUtf8NeverSplitsACharacter) {
  const std::string ae = "\xC3\xA4";           // 2 bytes
  const std::string euro = "\xE2\x82\xAC";     // 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E"; // 4 bytes
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // A cut inside a character moves back to its start: two euro signs are 6 bytes, a limit of 5
  // would leave 2 bytes of the second, so 3 bytes remain. If the first character does not fit, the
  // result is empty. Stray continuation bytes are kept up to the limit, so broken text is not
  // eaten back to its start.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a" + ae, 2, "a"},
      {"a" + ae, 3, "a" + ae},
      {euro + euro, 4, euro},
      {euro + euro, 5, euro},
      {euro + euro, 3, euro},
      {clef + "x", 3, ""},
      {clef + "x", 4, clef},
      {"a\x80\x80\x80\x80"
       "b",
       3, "a\x80\x80"}, // broken sequences count as bytes
      {"ab\xC3", 2, "ab"},
      {ae, 0, ""},
  };
  for (const Case& c : cases) {
    // PrintToString writes unprintable bytes as escapes, which keeps the trace of a broken
    // sequence readable.
    SCOPED_TRACE(::testing::PrintToString(c.text) + " " + std::to_string(c.max));
    EXPECT_EQ(std::string(CutUtf8(c.text, c.max)), c.expected);
  }
}

TEST(IrcText, FingerprintsAsSysopsWriteThem) {
  const std::string hex = "30FAABAE8AEFE7602FEC7338C7D2F029B299ABF3A3EB2E5B37E69742285438ED";
  std::string colons;
  for (size_t i = 0; i < hex.size(); i += 2)
    colons += (i ? ":" : "") + hex.substr(i, 2);
  std::string lower = hex;
  for (char& c : lower)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  // All three spellings have to give the same value, which is always written back in upper case
  // with colons.
  for (const std::string& text : {hex, colons, lower}) {
    auto parsed = ParseFingerprint(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(FormatFingerprint(*parsed), colons);
  }
  // Nothing at all, one byte too few, one byte too many, and the right length with a digit that is
  // not hexadecimal.
  for (const std::string& bad : {std::string(""), hex.substr(2), hex + "00", "G" + hex.substr(1)})
    EXPECT_FALSE(ParseFingerprint(bad)) << bad;
}

} // namespace
} // namespace runtime::bridge
