// Telnet as the server speaks it, without a socket: what it negotiates, how
// the probe's answers and the terminal type pick the code page and the kind
// of keys, IAC both ways, and garbage.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "host/host.h"
#include "runtime/telnet/protocol.h"
#include "runtime/terminal/codepage.h"
#include "runtime/terminal/terminal_probe.h"
#include "tests/support/screen.h"

namespace runtime {
namespace {

const char IAC = '\xff', WILL = '\xfb', WONT = '\xfc', DO = '\xfd', DONT = '\xfe', SB = '\xfa',
           SE = '\xf0';
const char TTYPE = 24, NAWS = 31, ECHO = 1, SGA = 3, BINARY = 0;

std::string Neg(char command, char option) {
  return {IAC, command, option};
}
std::string TtypeIs(const std::string& name) {
  return std::string{IAC, SB, TTYPE, 0} + name + std::string{IAC, SE};
}

TEST(TelnetProtocol, OpensWithCharacterModeBinaryTtypeAndNaws) {
  TelnetProtocol protocol("auto");
  protocol.Start();
  const std::string& wire = protocol.Wire();
  for (const std::string& expected : {Neg(WILL, ECHO), Neg(WILL, SGA), Neg(WILL, BINARY),
                                      Neg(DO, BINARY), Neg(DO, TTYPE), Neg(DO, NAWS)})
    EXPECT_NE(wire.find(expected), std::string::npos);
  protocol.Wire().clear();
  // The caller offers its type: the server asks for it.
  protocol.Receive(Neg(WILL, TTYPE), 0);
  EXPECT_NE(protocol.Wire().find(std::string{IAC, SB, TTYPE, 1, IAC, SE}), std::string::npos);
  EXPECT_FALSE(protocol.TerminalTypeSettled());
  protocol.Receive(TtypeIs("xterm-256color"), 0);
  EXPECT_TRUE(protocol.TerminalTypeSettled());
  EXPECT_EQ(protocol.TerminalType(), "xterm-256color");
}

TEST(TelnetProtocol, TerminalTypeAndSiteSettingPickTheCodePage) {
  struct Case {
    const char* charset;
    const char* type; // nullptr: the caller never tells it
    bool utf8;
  } cases[] = {
      {"auto", "ansi", false},     {"auto", "ANSI-BBS", false}, {"auto", "PCANSI", false},
      {"auto", "syncterm", false}, {"auto", "QANSI", false},    {"auto", "xterm", true},
      {"auto", "linux", true},     {"auto", "vt100", true},     {"auto", "ansi-x", true},
      {"auto", "", true},          {"auto", nullptr, true},     {"cp437", "xterm", false},
      {"utf8", "syncterm", true},  {"CP437", nullptr, false},
  };
  for (const Case& c : cases) {
    TelnetProtocol protocol(c.charset);
    protocol.Start();
    if (c.type) {
      protocol.Receive(Neg(WILL, TTYPE) + TtypeIs(c.type), 0);
      EXPECT_TRUE(protocol.TerminalTypeSettled());
    } else {
      protocol.Receive(Neg(WONT, TTYPE), 0); // the wait for the type runs out
    }
    protocol.Decide();
    EXPECT_EQ(protocol.Utf8(), c.utf8) << c.charset << " " << (c.type ? c.type : "(none)");
  }
}

// The probe as it reaches the caller's screen: the cursor stands in column 3
// after its character on a terminal that shows one byte as one character
// (and in column 2 on a UTF-8 one, which reads the two bytes as one), and
// afterwards nothing of it is left on the screen, whichever kind reads it.
TEST(TelnetProtocol, ProbeMeasuresAndLeavesNothingBehind) {
  TelnetProtocol protocol("auto");
  protocol.Start();
  protocol.Receive(Neg(WILL, TTYPE) + TtypeIs("ansi"), 0);
  protocol.Wire().clear();
  protocol.SendProbe();
  const std::string probe = protocol.Wire();
  const size_t question = probe.find("\x1b[6n");
  ASSERT_NE(question, std::string::npos);
  EXPECT_NE(probe.find("\x1b[c"), std::string::npos);
  for (bool utf8 : {false, true}) {
    kabtest::Screen screen;
    screen.Feed("Connected.\n");
    // A UTF-8 terminal shows the text as CP437 would after decoding it.
    auto shown = [&](std::string_view bytes) {
      return utf8 ? Utf8ToCp437(bytes) : std::string(bytes);
    };
    screen.Feed(shown(probe.substr(0, question)));
    EXPECT_EQ(screen.Cursor().col, utf8 ? 2 : 3);
    screen.Feed(shown(probe.substr(question)));
    EXPECT_EQ(screen.Text(1), "Connected.");
    for (int row = 2; row <= 25; ++row)
      EXPECT_EQ(screen.Text(row), "") << "row " << row << (utf8 ? " (UTF-8)" : " (CP437)");
    EXPECT_EQ(screen.Cursor(), (kabtest::CursorPos{1, 2}));
  }
}

// The probe's answers decide where the terminal gives them: the cursor
// column the code page, a VT-style device attributes answer (or UTF-8) the
// kind of keys; where it is silent the terminal type lists decide, and the
// site's CHARSET still forces the code page.
TEST(TelnetProtocol, ProbeAnswersPickCodePageAndKeys) {
  const std::string column2 = "\x1b[1;2R", column3 = "\x1b[1;3R", column1 = "\x1b[1;1R";
  const std::string vt = "\x1b[?1;2c", other = "\x1b[=1;2c";
  struct Case {
    const char* what;
    const char* charset;
    const char* type; // nullptr: the caller never tells it
    std::string answers;
    bool utf8;
    bool bbs;
    const char* source;
  } cases[] = {
      {"UTF-8 terminal announcing ansi", "auto", "ansi", column2 + vt, true, false, "probe"},
      {"8-bit VT announcing ansi", "auto", "ansi", column3 + vt, false, false, "probe"},
      {"BBS terminal", "auto", "ansi", column3 + other, false, true, "probe"},
      {"BBS terminal without attributes", "auto", "ansi", column3, false, true, "probe"},
      {"VT that tells no column", "auto", "ansi", vt, false, false, "terminal type"},
      {"silent BBS type", "auto", "ansi", "", false, true, "terminal type"},
      {"UTF-8 BBS type is no BBS terminal", "auto", "syncterm", column2 + other, true, false,
       "probe"},
      {"xterm in an 8-bit locale", "auto", "xterm", column3 + vt, false, false, "probe"},
      {"silent xterm", "auto", "xterm", "", true, false, "terminal type"},
      {"column 1 tells nothing", "auto", "ansi", column1 + other, false, true, "terminal type"},
      {"no type, UTF-8 answer", "auto", nullptr, column2, true, false, "probe"},
      {"CHARSET cp437 forces the code page", "cp437", "ansi", column2 + vt, false, false,
       "CHARSET"},
      {"CHARSET utf8 forces the code page", "utf8", "ansi", column3 + other, true, true, "CHARSET"},
  };
  for (const Case& c : cases) {
    TelnetProtocol protocol(c.charset);
    protocol.Start();
    protocol.Receive(c.type ? Neg(WILL, TTYPE) + TtypeIs(c.type) : Neg(WONT, TTYPE), 0);
    protocol.SendProbe();
    // The caller types while the probe runs; its keys wait for the decision.
    protocol.Receive("a" + c.answers + "\x7f", 0);
    EXPECT_EQ(protocol.Keys(), "") << c.what;
    EXPECT_EQ(protocol.ProbeAnswered(),
              c.answers.find('R') != std::string::npos && c.answers.find('c') != std::string::npos)
        << c.what;
    protocol.Decide();
    EXPECT_EQ(protocol.Utf8(), c.utf8) << c.what;
    EXPECT_EQ(protocol.BbsTerminal(), c.bbs) << c.what;
    EXPECT_STREQ(protocol.CodePageSource(), c.source) << c.what;
    EXPECT_EQ(protocol.Keys(), c.bbs ? "a\x7f" : "a\x08") << c.what;
    protocol.Wire().clear();
    protocol.Send("\x1b[2m");
    EXPECT_EQ(protocol.Wire(), c.bbs ? "\x1b[2m" : "\x1b[22m") << c.what;
  }
}

// What the terminal draws beyond the common ANSI set is fixed with the code
// page: the xterm family (by a VT102-or-later device attributes answer, or an
// xterm type) and SyncTERM (by its CTerm answer, or its type) insert and
// delete lines and erase in colour; a plain VT100 answer (screen, tmux), an
// ANSI.SYS-class terminal, or one that says nothing, is not known to. A
// connection another server negotiated is not known to either.
TEST(TelnetProtocol, ProbeAnswersAndTypeTellTheScreenFeatures) {
  const uint8_t all = host::ScreenLineMoves | host::ScreenColourErase;
  const std::string xterm = "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";
  struct Case {
    const char* what;
    const char* type; // nullptr: the caller never tells it
    std::string answers;
    uint8_t features;
  } cases[] = {
      {"xterm", "xterm", "\x1b[1;2R" + xterm, all},
      {"xterm-class answer, ansi type", "ansi", "\x1b[1;2R" + xterm, all},
      {"VTE", "vt100", "\x1b[?65;1;9c", all},
      {"VT220 answer, no type", nullptr, "\x1b[?62;1;4c", all},
      {"Windows Terminal", "vt100", "\x1b[?61;6;7;22;23;24;28;32;42c", all},
      {"PuTTY or the Linux console", "linux", "\x1b[?6c", all},
      {"silent xterm type", "XTERM-256COLOR", "", all},
      {"SyncTERM by its answer", "ansi", "\x1b[1;3R\x1b[=67;84;101;114;109;1;318c", all},
      {"SyncTERM by its type", "syncterm", "\x1b[1;3R", all},
      {"screen answers as a VT100", "screen", "\x1b[1;2R\x1b[?1;2c", 0},
      {"tmux", "tmux-256color", "\x1b[?1;2c", 0},
      {"ANSI.SYS-class", "ansi", "\x1b[1;3R", 0},
      {"another kind's answer", "pcansi", "\x1b[=1;2c", 0},
      {"nothing known", nullptr, "", 0},
      {"a VT100 answer leaves it to the type", "xterm", "\x1b[?1;2c", all},
  };
  for (const Case& c : cases) {
    TelnetProtocol protocol("auto");
    protocol.Start();
    protocol.Receive(c.type ? Neg(WILL, TTYPE) + TtypeIs(c.type) : Neg(WONT, TTYPE), 0);
    protocol.SendProbe();
    protocol.Receive(c.answers, 0);
    EXPECT_EQ(protocol.ScreenFeatures(), 0) << c.what; // not before the decision
    protocol.Decide();
    EXPECT_EQ(protocol.ScreenFeatures(), c.features) << c.what;
  }
  TelnetProtocol adopted("auto");
  adopted.Adopt();
  adopted.Receive(xterm, 0);
  adopted.Decide();
  EXPECT_EQ(adopted.ScreenFeatures(), 0);
}

TEST(TelnetProtocol, OnlyTheFirstTerminalTypeCounts) {
  TelnetProtocol protocol("auto");
  protocol.Start();
  protocol.Receive(Neg(WILL, TTYPE) + TtypeIs("ansi") + TtypeIs("xterm"), 0);
  EXPECT_EQ(protocol.TerminalType(), "ansi");
}

TEST(TelnetProtocol, WindowSize) {
  TelnetProtocol protocol("auto");
  protocol.Start();
  protocol.Receive(Neg(WILL, NAWS) + std::string{IAC, SB, NAWS, 0, 120, 0, 40, IAC, SE}, 0);
  EXPECT_EQ(protocol.Columns(), 120);
  EXPECT_EQ(protocol.Rows(), 40);
  // "unknown" (0) keeps what was known
  protocol.Receive(std::string{IAC, SB, NAWS, 0, 0, 0, 0, IAC, SE}, 0);
  EXPECT_EQ(protocol.Columns(), 120);
}

TEST(TelnetProtocol, IacIsEscapedOutAndParsedIn) {
  TelnetProtocol protocol("cp437");
  protocol.Start();
  protocol.Decide();
  protocol.Wire().clear();
  protocol.Send("a\xff"
                "b\n");
  EXPECT_EQ(protocol.Wire(), "a\xff\xff"
                             "b\r\n");
  // IAC IAC is the byte 0xFF; commands and negotiations are no keys.
  protocol.Receive(std::string{'x', IAC, IAC, IAC, '\xf1', IAC, DO, ECHO, 'y'}, 0);
  EXPECT_EQ(protocol.Keys(), "x\xffy");
}

TEST(TelnetProtocol, CrLfAndCrNulArriveAsOneEnter) {
  TelnetProtocol protocol("auto");
  protocol.Start();
  protocol.Decide();
  protocol.Receive(std::string("a\r\nb\r\0c", 7), 0);
  EXPECT_EQ(protocol.Keys(), "a\rb\rc");
}

// A connection a door's BBS negotiated gets no negotiation of its own, only
// the probe: a UTF-8 terminal behind the BBS is found out, one that answers
// nothing stays the BBS's CP437 terminal.
TEST(TelnetProtocol, AdoptedConnectionIsOnlyProbed) {
  struct Case {
    const char* what;
    std::string answers;
    bool utf8, bbs;
    std::string source;
  } cases[] = {
      {"UTF-8 terminal", "\x1b[1;2R\x1b[?62;1;6c", true, false, "probe"},
      {"BBS terminal", "\x1b[1;3R\x1b[=67;84;101;114;109;1;318c", false, true, "probe"},
      {"no answer", "", false, true, "BBS"},
  };
  for (const Case& c : cases) {
    TelnetProtocol protocol("auto");
    protocol.Adopt();
    protocol.SendProbe();
    EXPECT_EQ(protocol.Wire(), kTerminalProbe) << c.what;
    protocol.Receive("\xc3\xa4" + c.answers, 0);
    protocol.Decide();
    EXPECT_EQ(protocol.Utf8(), c.utf8) << c.what;
    EXPECT_EQ(protocol.BbsTerminal(), c.bbs) << c.what;
    EXPECT_EQ(protocol.CodePageSource(), c.source) << c.what;
    // The key typed while the probe ran, read in the code page chosen.
    EXPECT_EQ(protocol.Keys(), c.utf8 ? "\x84" : "\xc3\xa4") << c.what;
  }
}

TEST(TelnetProtocol, KeysTypedBeforeTheDecisionWait) {
  TelnetProtocol protocol("auto");
  protocol.Start();
  protocol.Receive("\xc3\xa4", 0);
  EXPECT_EQ(protocol.Keys(), "");
  protocol.Receive(Neg(WILL, TTYPE) + TtypeIs("xterm"), 0);
  protocol.Decide();
  EXPECT_EQ(protocol.Keys(), "\x84");
}

TEST(TelnetProtocol, GarbageNeitherCrashesNorFloodsKeys) {
  std::mt19937 random(7);
  std::string noise;
  for (int i = 0; i < 200000; ++i)
    noise += static_cast<char>(random() & 0xFF);
  const std::string endlessSb = std::string{IAC, SB, TTYPE, 0} + std::string(100000, 'x');
  const std::string iacFlood(100000, IAC);
  for (const std::string* input :
       std::initializer_list<const std::string*>{&noise, &endlessSb, &iacFlood}) {
    TelnetProtocol protocol("utf8");
    protocol.Start();
    protocol.Decide();
    for (size_t at = 0; at < input->size(); at += 1000) {
      protocol.Receive(input->substr(at, 1000), 0);
      protocol.Wire().clear();
    }
    protocol.Tick(1000);
    EXPECT_LE(protocol.Keys().size(), input->size());
    EXPECT_LE(protocol.TerminalType().size(), 40u);
  }
}

// A caller asking again and again for what it was told gets one answer: a
// flood of requests makes no flood of replies. A request that changes the
// state is still answered each time.
TEST(TelnetProtocol, RepeatedRequestsAreAnsweredOnce) {
  const char kUnknown = 42;
  struct Case {
    const char* what;
    std::string request; // sent once, then 1000 times more
    std::string reply;   // the answer
    bool everyTime;      // the request changes the state: answered each time
  } cases[] = {
      {"DO of an option the server refuses", Neg(DO, kUnknown), Neg(WONT, kUnknown), false},
      {"WILL of an option the server refuses", Neg(WILL, kUnknown), Neg(DONT, kUnknown), false},
      {"DO of an option the server does", Neg(DO, ECHO), "", false},
      {"DONT then DO of the echo", Neg(DONT, ECHO) + Neg(DO, ECHO),
       Neg(WONT, ECHO) + Neg(WILL, ECHO), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TelnetProtocol protocol("auto");
    protocol.Start();
    protocol.Receive(Neg(DO, ECHO) + Neg(DO, SGA) + Neg(DO, BINARY) + Neg(WILL, BINARY), 0);
    protocol.Wire().clear();
    std::string flood;
    for (int i = 0; i < 1001; ++i)
      flood += c.request;
    protocol.Receive(flood, 0);
    std::string expected;
    for (int i = 0; i < (c.everyTime ? 1001 : 1); ++i)
      expected += c.reply;
    EXPECT_EQ(protocol.Wire(), expected);
  }
  // Data that looks like a negotiation is data: sent as often as it is sent.
  TelnetProtocol protocol("cp437");
  protocol.Start();
  protocol.Decide();
  protocol.Wire().clear();
  const std::string looksLikeWont{IAC, WONT, kUnknown};
  protocol.Send(looksLikeWont);
  protocol.Send(looksLikeWont);
  const std::string escaped{IAC, IAC, WONT, kUnknown};
  EXPECT_EQ(protocol.Wire(), escaped + escaped);
}

} // namespace
} // namespace runtime
