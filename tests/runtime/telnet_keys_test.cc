// The caller's keys after telnet framing, and host output on its way to the
// caller's terminal: tables of byte strings in and out. Times are virtual
// milliseconds handed to the decoder.
#include <gtest/gtest.h>

#include <string>

#include "chat/chat_keys.h"
#include "runtime/terminal/codepage.h"
#include "runtime/terminal/keys.h"
#include "runtime/terminal/output_encoder.h"

namespace runtime {
namespace {

// The kinds of terminal the decoder is set to.
struct Mode {
  bool utf8;
  bool delIsBackspace;
};
constexpr Mode kBbs{false, false};  // SyncTERM and the like: BS for Backspace, DEL for Delete
constexpr Mode kVt437{false, true}; // a Linux telnet with TERM=ansi in an 8-bit terminal
constexpr Mode kVtUtf8{true, true}; // xterm, or that telnet in a UTF-8 terminal

struct KeyCase {
  const char* what;
  Mode mode;
  std::string in;
  std::string keys;
};

// Feeds in (all at time 0, then lets every pending ESC time out); the mode
// is set before the bytes, or after them when late.
std::string Decode(Mode mode, const std::string& in, bool late = false) {
  KeyDecoder decoder;
  std::string out;
  if (!late) decoder.SetMode(mode.utf8, mode.delIsBackspace, out);
  decoder.Feed(in, 0, out);
  decoder.Flush(1000, out);
  if (late) decoder.SetMode(mode.utf8, mode.delIsBackspace, out);
  return out;
}

TEST(KeyDecoder, TurnsTerminalBytesIntoBbsKeys) {
  const KeyCase cases[] = {
      {"CR LF is one Enter", kBbs, "a\r\nb", "a\rb"},
      {"CR NUL is one Enter", kBbs, std::string("a\r\0b", 4), "a\rb"},
      {"CR NUL is one Enter (utf8)", kVtUtf8, std::string("\r\0\r\n", 4), "\r\r"},
      {"bare CR stays", kVtUtf8, "\r\r", "\r\r"},
      {"bare LF stays", kVtUtf8, "x\ny", "x\ny"},
      {"NUL bytes are no keys", kBbs, std::string("a\0b", 3), "ab"},
      {"BBS terminal: BS, DEL and CP437 bytes pass", kBbs, "\x08\x7f\x81\xff", "\x08\x7f\x81\xff"},
      {"BBS cursor keys, Home and End pass", kBbs, "\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[K",
       "\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[K"},
      {"BBS Insert, Page Up and Page Down dropped", kBbs, "a\x1b[@\x1b[V\x1b[Ub", "ab"},
      {"VT keys of a BBS terminal type rewritten", kBbs, "\x1b[1~\x1b[4~\x1b[3~\x1b[2~",
       "\x1b[H\x1b[K\x7f"},
      {"Home and End of a CP437 VT", kVt437, "Hallo\x1b[1~\x1b[4~", "Hallo\x1b[H\x1b[K"},
      {"DEL from a CP437 VT's Backspace becomes BS", kVt437, "ab\x7f", "ab\x08"},
      {"Delete of a CP437 VT becomes DEL", kVt437, "\x1b[3~", "\x7f"},
      {"Insert, Page Up, Page Down of a CP437 VT dropped", kVt437, "a\x1b[2~\x1b[5~\x1b[6~b", "ab"},
      {"CP437 letters of a CP437 VT pass", kVt437, "\x81\xe1", "\x81\xe1"},
      {"DEL from Backspace becomes BS", kVtUtf8, "ab\x7f", "ab\x08"},
      {"cursor keys stay", kVtUtf8, "\x1b[A\x1b[B\x1b[C\x1b[D", "\x1b[A\x1b[B\x1b[C\x1b[D"},
      {"application cursor keys", kVtUtf8, "\x1bOA\x1bOD", "\x1b[A\x1b[D"},
      {"modified cursor key", kVtUtf8, "\x1b[1;5C", "\x1b[C"},
      {"Home and End forms", kVtUtf8, "\x1b[H\x1bOH\x1b[1~\x1b[7~\x1b[F\x1bOF\x1b[4~\x1b[8~\x1b[K",
       "\x1b[H\x1b[H\x1b[H\x1b[H\x1b[K\x1b[K\x1b[K\x1b[K\x1b[K"},
      {"erase with a parameter is no End", kVtUtf8, "a\x1b[2Kb", "ab"},
      {"Delete key becomes DEL", kVtUtf8, "\x1b[3~", "\x7f"},
      {"function keys dropped whole", kVtUtf8, "a\x1bOP\x1b[15~\x1b[2~\x1b[5~\x1b[Zb", "ab"},
      {"overlong sequence dropped", kVtUtf8, "\x1b[" + std::string(200, '1') + "~x", "x"},
      {"lone ESC after its wait", kVtUtf8, "\x1b", "\x1b"},
      {"lone ESC after its wait (BBS)", kBbs, "\x1b", "\x1b"},
      {"ESC ESC: first stands alone", kVtUtf8, "\x1b\x1b[A", "\x1b\x1b[A"},
      {"Alt-key: ESC then the key", kVtUtf8, "\x1bx", "\x1bx"},
      {"control byte breaks a sequence", kVtUtf8, "\x1b[1\r", "\r"},
      {"two-byte UTF-8 to one key", kVtUtf8, "\xc3\xbc\xc3\x9f", "\x81\xe1"},
      {"three-byte UTF-8 to one key", kVtUtf8, "\xe2\x96\x88", "\xdb"},
      {"guillemets are CP437", kVtUtf8, "\xc2\xab\xc2\xbb", "\xae\xaf"},
      {"typographic characters become ASCII", kVtUtf8,
       "\xe2\x80\x99\xe2\x82\xac\xe2\x80\x9e\xe2\x80\x9c\xe2\x80\xa6\xe2\x80\x93", "'EUR\"\"...-"},
      {"character without CP437 form marked", kVtUtf8, "a\xe2\x98\x83z", "a?z"},
      {"four-byte character marked", kVtUtf8, "a\xf0\x9f\x98\x80z", "a?z"},
      {"CJK and an arrow marked", kVtUtf8, "\xe6\x97\xa5\xe6\x9c\xac\xe2\x86\x92.", "???."},
      {"an emoji's selector and skin tone add no mark", kVtUtf8,
       "\xe2\x9d\xa4\xef\xb8\x8f \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "? ?"},
      {"stray continuation dropped", kVtUtf8, "a\x80\xbfz", "az"},
      {"cut character dropped, next kept", kVtUtf8, "\xc3z", "z"},
      {"a sequence cuts a character short", kVtUtf8, "\xc3\x1b[A\xbcz", "\x1b[Az"},
      {"overlong form dropped", kVtUtf8, "\xc0\xaf\xe0\x80\xafz", "z"},
      {"surrogate dropped", kVtUtf8, "\xed\xa0\x80z", "z"},
      {"C1 control dropped", kVtUtf8, "\xc2\x9bz", "z"},
      {"invalid lead bytes dropped", kVtUtf8, "\xf8\xff\xfez", "z"},
  };
  // Keys typed before the mode is known come out the same once it is.
  for (const KeyCase& c : cases) {
    EXPECT_EQ(Decode(c.mode, c.in), c.keys) << c.what;
    EXPECT_EQ(Decode(c.mode, c.in, true), c.keys) << c.what << " (mode set late)";
  }
}

// Every key sequence a terminal sends, read the way the chat reads a remote
// Esc (the byte after the next one, plus 0xBB), lands on neither a command,
// nor Backspace, Enter or Esc, nor a character the input field takes: ESC [ U
// once reached the chat as Ctrl-P (whisper), ESC [ 1 ~ as an infinity sign.
TEST(KeyDecoder, NoKeySequenceReachesTheChatAsACommandOrCharacter) {
  const char* const sequences[] = {
      "\x1b[A",   "\x1b[B",    "\x1b[C",    "\x1b[D",    "\x1bOA",    "\x1bOB",    "\x1bOC",
      "\x1bOD",   "\x1b[1;5A", "\x1b[1;2D", "\x1b[H",    "\x1b[1~",   "\x1b[7~",   "\x1bOH",
      "\x1b[F",   "\x1b[4~",   "\x1b[8~",   "\x1bOF",    "\x1b[K",    "\x1b[3~",   "\x1b[2~",
      "\x1b[@",   "\x1b[5~",   "\x1b[6~",   "\x1b[V",    "\x1b[U",    "\x1bOP",    "\x1bOS",
      "\x1b[11~", "\x1b[15~",  "\x1b[24~",  "\x1b[Z",    "\x1b[1;5H", "\x1b[3;5~", "\x1b[E",
      "\x1b[G",   "\x1b[P",    "\x1b[200~", "\x1b[201~",
  };
  const uint8_t forbidden[] = {chat::KeyEscape,   chat::KeyWhisper, chat::KeyListOnline,
                               chat::KeyPage,     chat::KeyEnter,   chat::KeyLineFeed,
                               chat::KeyBackspace};
  for (Mode mode : {kBbs, kVt437, kVtUtf8}) {
    for (const char* sequence : sequences) {
      std::string keys = Decode(mode, sequence);
      for (size_t i = 0; i < keys.size();) {
        uint8_t key = static_cast<uint8_t>(keys[i]);
        if (key == 0x1B) {
          key = chat::DecodeRemoteEscape(i + 2 < keys.size() ? static_cast<uint8_t>(keys[i + 2])
                                                             : -1);
          i += 3;
        } else {
          ++i;
        }
        EXPECT_FALSE(chat::IsInputCharacter(key)) << sequence << " gives " << int(key);
        for (uint8_t command : forbidden)
          EXPECT_NE(key, command) << sequence;
      }
    }
  }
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
      {"neither form: marked", "a\xe2\x98\x83\xf0\x9f\x98\x80z", "a??z"},
      {"a selector adds no mark", "\xe2\x9d\xa4\xef\xb8\x8f\xe2\x80\x8d!", "?!"},
      {"surrogate and beyond Unicode dropped", "a\xed\xa0\x80\xf4\x90\x80\x80z", "az"},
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
    EXPECT_EQ(Decode(kVtUtf8, utf8), std::string(1, byte)) << "byte " << b;
  }
}

TEST(KeyDecoder, SplitInputGivesTheSameKeys) {
  const std::string input = "\xc3\xbc\r\n\x1b[A\x1b[15~\x1b[12;2R\x7f\r\0x";
  const std::string whole = Decode(kVtUtf8, input);
  for (size_t cut = 1; cut < input.size(); ++cut) {
    KeyDecoder decoder;
    std::string out;
    decoder.SetMode(true, true, out);
    decoder.Feed(input.substr(0, cut), 0, out);
    decoder.Feed(input.substr(cut), 10, out); // within the lone-ESC wait
    decoder.Flush(1000, out);
    EXPECT_EQ(out, whole) << "cut at " << cut;
    EXPECT_EQ(decoder.ReportedColumn(), 2) << "cut at " << cut;
  }
}

TEST(KeyDecoder, LoneEscWaitsOnlyItsTime) {
  KeyDecoder decoder;
  std::string out;
  decoder.SetMode(true, true, out);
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
  decoder.SetMode(true, true, out);
  EXPECT_EQ(out, "\x84\x08");
  // The mode is fixed once.
  decoder.SetMode(false, false, out);
  out.clear();
  decoder.Feed("\x7f", 0, out);
  EXPECT_EQ(out, "\x08");
}

// The terminal's answers to the probe are noted and never reach the plug-ins
// as keys, whether they come before the mode is known or late, after it;
// keys typed around them keep their order.
TEST(KeyDecoder, ProbeAnswersAreNotedAndDropped) {
  const std::string vtAttributes = "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";
  struct Case {
    const char* what;
    std::string in;
    int column;
    DeviceAttributes attributes;
    std::string keys; // for a UTF-8 VT
  } cases[] = {
      {"cursor report", "\x1b[5;2R", 2, DeviceAttributes::None, ""},
      {"long VT answer", vtAttributes, 0, DeviceAttributes::Vt, ""},
      {"short VT answer", "\x1b[?6c", 0, DeviceAttributes::Vt, ""},
      {"another kind's answer", "\x1b[=67;84;101;114;109;1;318c", 0, DeviceAttributes::Other, ""},
      {"secondary attributes are no answer", "\x1b[>0;95;0c", 0, DeviceAttributes::None, ""},
      {"keys around the answers keep their order", "a\x1b[24;3Rb\x1b[?6c\x7f\xc3\xbc", 3,
       DeviceAttributes::Vt, "ab\x08\x81"},
      {"only the first answers count", "\x1b[1;2R\x1b[1;3R\x1b[=1c\x1b[?1c", 2,
       DeviceAttributes::Other, ""},
      {"malformed reports count for nothing",
       "\x1b[;3R\x1b[1;R\x1b[1;3;4R\x1b[1;99999R\x1b[1;0R\x1b[3R\x1b[c\x1b[0c", 0,
       DeviceAttributes::None, ""},
      {"a long cursor report counts for nothing", "\x1b[1;2" + std::string(20, '0') + "R", 0,
       DeviceAttributes::None, ""},
  };
  for (const Case& c : cases) {
    for (bool late : {false, true}) {
      KeyDecoder decoder;
      std::string out;
      if (late) decoder.SetMode(true, true, out);
      decoder.Feed(c.in, 0, out);
      decoder.SetMode(true, true, out);
      decoder.Flush(1000, out);
      EXPECT_EQ(out, c.keys) << c.what;
      EXPECT_EQ(decoder.ReportedColumn(), c.column) << c.what;
      EXPECT_EQ(decoder.ReportedAttributes(), c.attributes) << c.what;
    }
  }
}

// The first number of the device attributes answer is kept, the terminal's
// class, also from an answer too long to be kept whole.
TEST(KeyDecoder, DeviceAttributesTellTheTerminalsClass) {
  const struct {
    std::string in;
    int terminalClass;
  } cases[] = {
      {"\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c", 64},
      {"\x1b[?6c", 6},
      {"\x1b[?1;2c", 1},
      {"\x1b[=67;84;101;114;109;1;318c", 67},
      {"\x1b[?c", 0},
      {"\x1b[?" + std::string(20, '6') + "c", 0}, // cut off: no number
      {"\x1b[>0;95;0c\x1b[?62;4c", 62},           // secondary attributes are no answer
      {"\x1b[?1;2c\x1b[?64c", 1},                 // only the first answer counts
      {"\x1b[5;2R", 0},
  };
  for (const auto& c : cases) {
    KeyDecoder decoder;
    std::string out;
    decoder.Feed(c.in, 0, out);
    EXPECT_EQ(decoder.ReportedClass(), c.terminalClass) << c.in.substr(1);
  }
}

TEST(KeyDecoder, TypeAheadBeforeTheModeIsBounded) {
  KeyDecoder decoder;
  std::string out;
  for (int i = 0; i < 100; ++i)
    decoder.Feed(std::string(1000, 'a'), 0, out);
  decoder.SetMode(false, false, out);
  EXPECT_LE(out.size(), 4096u);
  EXPECT_FALSE(out.empty());
}

// The kinds of terminal the encoder is set to.
struct Screen {
  bool utf8;
  bool bbs;
};
constexpr Screen kBbsScreen{false, true};
constexpr Screen kUtf8Screen{true, false};

struct OutputCase {
  const char* what;
  Screen screen;
  std::vector<std::string> sends; // one Send each
  std::string wire;
};

TEST(OutputEncoder, EncodesForTheTerminal) {
  const OutputCase cases[] = {
      {"LF becomes CR LF", kBbsScreen, {"a\nb\n"}, "a\r\nb\r\n"},
      {"CR LF stays", kUtf8Screen, {"a\r\nb"}, "a\r\nb"},
      {"CR LF split over sends stays", kBbsScreen, {"a\r", "\nb"}, "a\r\nb"},
      {"LF LF", kBbsScreen, {"\n\n"}, "\r\n\r\n"},
      {"a message line between sequences",
       kUtf8Screen,
       {"\x1b[4;2H\x1b[0;37;40;2m(  2) anna    : M\x81ller\r\n"},
       "\x1b[4;2H\x1b[0;37;40;22m(  2) anna    : M\xc3\xbcller\r\n"},
      {"text ending in CR, then LF", kBbsScreen, {"ab\r", "\ncd\n"}, "ab\r\ncd\r\n"},
      {"CP437 bytes pass for BBS terminals", kBbsScreen, {"\x81\xdb\xff"}, "\x81\xdb\xff"},
      {"SGR passes for BBS terminals", kBbsScreen, {"\x1b[0;2;37m"}, "\x1b[0;2;37m"},
      {"CP437 letters in UTF-8", kUtf8Screen, {"\x81\xe1\xdb"}, "\xc3\xbc\xc3\x9f\xe2\x96\x88"},
      {"control bytes pass", kUtf8Screen, {"\x07\x08\x1a"}, "\x07\x08\x1a"},
      {"SGR 2 becomes 22",
       kUtf8Screen,
       {"\x1b[2m\x1b[0;2;34m\x1b[2;2m"},
       "\x1b[22m\x1b[0;22;34m\x1b[22;22m"},
      {"other numbers stay", kUtf8Screen, {"\x1b[12;20;32m\x1b[m"}, "\x1b[12;20;32m\x1b[m"},
      {"colour arguments stay",
       kUtf8Screen,
       {"\x1b[38;5;2;2m\x1b[48;2;2;2;2m"},
       "\x1b[38;5;2;22m\x1b[48;2;2;2;2m"},
      {"non-SGR sequences stay",
       kUtf8Screen,
       {"\x1b[2J\x1b[2;5H\x1b[2K"},
       "\x1b[2J\x1b[2;5H\x1b[2K"},
      {"sequence split over sends", kUtf8Screen, {"\x1b", "[", "2", "m"}, "\x1b[22m"},
      {"ESC without [",
       kUtf8Screen,
       {"\x1b"
        "7x"},
       "\x1b"
       "7x"},
      {"broken sequence goes out as it came", kUtf8Screen, {"\x1b[2\x81"}, "\x1b[2\xc3\xbc"},
      {"SGR 2 becomes 22 for a CP437 VT", {false, false}, {"\x1b[2m\x81"}, "\x1b[22m\x81"},
      {"SGR 2 stays for a BBS terminal in UTF-8", {true, true}, {"\x1b[2m\x81"}, "\x1b[2m\xc3\xbc"},
      {"endless sequence is not held back",
       kUtf8Screen,
       {"\x1b[" + std::string(100, '1') + "m"},
       "\x1b[" + std::string(100, '1') + "m"},
  };
  for (const OutputCase& c : cases) {
    OutputEncoder encoder;
    encoder.SetUtf8(c.screen.utf8);
    encoder.SetBbsTerminal(c.screen.bbs);
    std::string wire;
    for (const std::string& send : c.sends)
      encoder.Encode(send, wire);
    EXPECT_EQ(wire, c.wire) << c.what;
    // However the same bytes are cut into two sends, the wire is the same.
    std::string joined;
    for (const std::string& send : c.sends)
      joined += send;
    for (size_t at = 0; at <= joined.size(); ++at) {
      OutputEncoder split;
      split.SetUtf8(c.screen.utf8);
      split.SetBbsTerminal(c.screen.bbs);
      std::string splitWire;
      split.Encode(std::string_view(joined).substr(0, at), splitWire);
      split.Encode(std::string_view(joined).substr(at), splitWire);
      EXPECT_EQ(splitWire, c.wire) << c.what << ", cut at " << at;
    }
  }
}

} // namespace
} // namespace runtime
