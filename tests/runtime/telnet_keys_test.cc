// The caller's keys after telnet framing, and host output on its way to the
// caller's terminal: tables of byte strings in and out. Times are virtual
// milliseconds handed to the decoder.
#include <gtest/gtest.h>

#include <string>

#include "runtime/codepage.h"
#include "runtime/telnet_input.h"
#include "runtime/telnet_output.h"

namespace runtime {
namespace {

struct KeyCase {
  const char* what;
  bool utf8;
  std::string in;
  std::string keys;
};

// Feeds in (all at time 0, then lets every pending ESC time out).
std::string Decode(bool utf8, const std::string& in) {
  KeyDecoder decoder;
  std::string out;
  decoder.SetMode(utf8, 0, out);
  decoder.Feed(in, 0, out);
  decoder.Flush(1000, out);
  return out;
}

TEST(KeyDecoder, TurnsTerminalBytesIntoBbsKeys) {
  const KeyCase cases[] = {
      {"CR LF is one Enter", false, "a\r\nb", "a\rb"},
      {"CR NUL is one Enter", false, std::string("a\r\0b", 4), "a\rb"},
      {"CR NUL is one Enter (utf8)", true, std::string("\r\0\r\n", 4), "\r\r"},
      {"bare CR stays", true, "\r\r", "\r\r"},
      {"bare LF stays", true, "x\ny", "x\ny"},
      {"NUL bytes are no keys", false, std::string("a\0b", 3), "ab"},
      {"BBS terminal bytes pass", false, "\x1b[2~\x7f\x81\xff", "\x1b[2~\x7f\x81\xff"},
      {"DEL from Backspace becomes BS", true, "ab\x7f", "ab\x08"},
      {"cursor keys stay", true, "\x1b[A\x1b[B\x1b[C\x1b[D", "\x1b[A\x1b[B\x1b[C\x1b[D"},
      {"application cursor keys", true, "\x1bOA\x1bOD", "\x1b[A\x1b[D"},
      {"modified cursor key", true, "\x1b[1;5C", "\x1b[C"},
      {"Home and End forms", true, "\x1b[H\x1bOH\x1b[1~\x1b[7~\x1b[F\x1bOF\x1b[4~\x1b[8~",
       "\x1b[H\x1b[H\x1b[H\x1b[H\x1b[K\x1b[K\x1b[K\x1b[K"},
      {"Delete key becomes DEL", true, "\x1b[3~", "\x7f"},
      {"function keys dropped whole", true, "a\x1bOP\x1b[15~\x1b[2~\x1b[5~\x1b[Zb", "ab"},
      {"overlong sequence dropped", true, "\x1b[" + std::string(200, '1') + "~x", "x"},
      {"lone ESC after its wait", true, "\x1b", "\x1b"},
      {"ESC ESC: first stands alone", true, "\x1b\x1b[A", "\x1b\x1b[A"},
      {"Alt-key: ESC then the key", true, "\x1bx", "\x1bx"},
      {"control byte breaks a sequence", true, "\x1b[1\r", "\r"},
      {"two-byte UTF-8 to one key", true, "\xc3\xbc\xc3\x9f", "\x81\xe1"},
      {"three-byte UTF-8 to one key", true, "\xe2\x96\x88", "\xdb"},
      {"guillemets are CP437", true, "\xc2\xab\xc2\xbb", "\xae\xaf"},
      {"typographic characters become ASCII", true,
       "\xe2\x80\x99\xe2\x82\xac\xe2\x80\x9e\xe2\x80\x9c\xe2\x80\xa6\xe2\x80\x93", "'EUR\"\"...-"},
      {"character without CP437 form dropped", true, "a\xe2\x98\x83z", "az"},
      {"four-byte character dropped", true, "a\xf0\x9f\x98\x80z", "az"},
      {"stray continuation dropped", true, "a\x80\xbfz", "az"},
      {"cut character dropped, next kept", true, "\xc3z", "z"},
      {"overlong form dropped", true, "\xc0\xaf\xe0\x80\xafz", "z"},
      {"surrogate dropped", true, "\xed\xa0\x80z", "z"},
      {"C1 control dropped", true, "\xc2\x9bz", "z"},
      {"invalid lead bytes dropped", true, "\xf8\xff\xfez", "z"},
  };
  for (const KeyCase& c : cases)
    EXPECT_EQ(Decode(c.utf8, c.in), c.keys) << c.what;
}

// Whole texts from UTF-8 (the sysop's --user and kabhost passwd) convert as
// a UTF-8 caller's keys do.
TEST(CodePage, Utf8TextBecomesCp437) {
  const struct {
    const char* what;
    std::string utf8;
    std::string cp437;
  } cases[] = {
      {"letters",
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       "Gr\x81\xe1"
       "e"},
      {"typographic characters",
       "\xe2\x80\x98\xe2\x80\x99\xe2\x80\x9a\xe2\x80\xb2\xe2\x80\x9c\xe2\x80\x9d\xe2\x80\x9e"
       "\xe2\x80\xb3\xe2\x82\xac\xe2\x80\x93\xe2\x80\x94\xe2\x80\xa6",
       "''''\"\"\"\"EUR--..."},
      {"guillemets are CP437", "\xc2\xab\xc2\xbb", "\xae\xaf"},
      {"neither form: dropped", "a\xe2\x98\x83\xf0\x9f\x98\x80z", "az"},
      {"broken bytes dropped", "a\xc3\xff\x80z", "az"},
      {"overlong ASCII dropped", "a\xc0\x80\xc1\xbfz", "az"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utf8ToCp437(c.utf8), c.cp437) << c.what;
}

TEST(KeyDecoder, EveryCp437LetterSurvivesTheRoundTrip) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    char byte = static_cast<char>(b);
    std::string utf8;
    OutputEncoder encoder;
    encoder.SetUtf8(true);
    encoder.Encode(std::string_view(&byte, 1), utf8);
    EXPECT_EQ(Decode(true, utf8), std::string(1, byte)) << "byte " << b;
  }
}

TEST(KeyDecoder, SplitInputGivesTheSameKeys) {
  const std::string input = "\xc3\xbc\r\n\x1b[A\x1b[15~\x7f\r\0x";
  const std::string whole = Decode(true, input);
  for (size_t cut = 1; cut < input.size(); ++cut) {
    KeyDecoder decoder;
    std::string out;
    decoder.SetMode(true, 0, out);
    decoder.Feed(input.substr(0, cut), 0, out);
    decoder.Feed(input.substr(cut), 10, out); // within the lone-ESC wait
    decoder.Flush(1000, out);
    EXPECT_EQ(out, whole) << "cut at " << cut;
  }
}

TEST(KeyDecoder, LoneEscWaitsOnlyItsTime) {
  KeyDecoder decoder;
  std::string out;
  decoder.SetMode(true, 0, out);
  decoder.Feed("\x1b", 100, out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(decoder.Deadline(), 100 + KeyDecoder::kLoneEscMs);
  decoder.Flush(100 + KeyDecoder::kLoneEscMs - 1, out);
  EXPECT_EQ(out, "");
  // A '[' arriving after the wait belongs to no sequence.
  decoder.Feed("[A", 100 + KeyDecoder::kLoneEscMs, out);
  EXPECT_EQ(out, "\x1b[A");
  EXPECT_EQ(decoder.Deadline(), -1);
  // Other bytes are never held back.
  out.clear();
  decoder.Feed("q", 500, out);
  EXPECT_EQ(out, "q");
}

TEST(KeyDecoder, BytesBeforeTheModeAreDecodedWithIt) {
  KeyDecoder decoder;
  std::string out;
  decoder.Feed("\xc3\xa4\x7f", 0, out);
  EXPECT_EQ(out, "");
  decoder.SetMode(true, 0, out);
  EXPECT_EQ(out, "\x84\x08");
  // The mode is fixed once.
  decoder.SetMode(false, 0, out);
  out.clear();
  decoder.Feed("\x7f", 0, out);
  EXPECT_EQ(out, "\x08");
}

TEST(KeyDecoder, TypeAheadBeforeTheModeIsBounded) {
  KeyDecoder decoder;
  std::string out;
  for (int i = 0; i < 100; ++i)
    decoder.Feed(std::string(1000, 'a'), 0, out);
  decoder.SetMode(false, 0, out);
  EXPECT_LE(out.size(), 4096u);
  EXPECT_FALSE(out.empty());
}

struct OutputCase {
  const char* what;
  bool utf8;
  std::vector<std::string> sends; // one Send each
  std::string wire;
};

TEST(OutputEncoder, EncodesForTheTerminal) {
  const OutputCase cases[] = {
      {"LF becomes CR LF", false, {"a\nb\n"}, "a\r\nb\r\n"},
      {"CR LF stays", true, {"a\r\nb"}, "a\r\nb"},
      {"CR LF split over sends stays", false, {"a\r", "\nb"}, "a\r\nb"},
      {"LF LF", false, {"\n\n"}, "\r\n\r\n"},
      {"CP437 bytes pass for BBS terminals", false, {"\x81\xdb\xff"}, "\x81\xdb\xff"},
      {"SGR passes for BBS terminals", false, {"\x1b[0;2;37m"}, "\x1b[0;2;37m"},
      {"CP437 letters in UTF-8", true, {"\x81\xe1\xdb"}, "\xc3\xbc\xc3\x9f\xe2\x96\x88"},
      {"control bytes pass", true, {"\x07\x08\x1a"}, "\x07\x08\x1a"},
      {"SGR 2 becomes 22",
       true,
       {"\x1b[2m\x1b[0;2;34m\x1b[2;2m"},
       "\x1b[22m\x1b[0;22;34m\x1b[22;22m"},
      {"other numbers stay", true, {"\x1b[12;20;32m\x1b[m"}, "\x1b[12;20;32m\x1b[m"},
      {"colour arguments stay",
       true,
       {"\x1b[38;5;2;2m\x1b[48;2;2;2;2m"},
       "\x1b[38;5;2;22m\x1b[48;2;2;2;2m"},
      {"non-SGR sequences stay", true, {"\x1b[2J\x1b[2;5H\x1b[2K"}, "\x1b[2J\x1b[2;5H\x1b[2K"},
      {"sequence split over sends", true, {"\x1b", "[", "2", "m"}, "\x1b[22m"},
      {"ESC without [",
       true,
       {"\x1b"
        "7x"},
       "\x1b"
       "7x"},
      {"broken sequence goes out as it came", true, {"\x1b[2\x81"}, "\x1b[2\xc3\xbc"},
      {"endless sequence is not held back",
       true,
       {"\x1b[" + std::string(100, '1') + "m"},
       "\x1b[" + std::string(100, '1') + "m"},
  };
  for (const OutputCase& c : cases) {
    OutputEncoder encoder;
    encoder.SetUtf8(c.utf8);
    std::string wire;
    for (const std::string& send : c.sends)
      encoder.Encode(send, wire);
    EXPECT_EQ(wire, c.wire) << c.what;
  }
}

} // namespace
} // namespace runtime
