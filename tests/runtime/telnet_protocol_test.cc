// Telnet as the server speaks it, without a socket: what it negotiates, how
// the terminal type picks the code page, IAC both ways, and garbage.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "runtime/telnet_protocol.h"

namespace runtime {
namespace {

const char IAC = '\xff', WILL = '\xfb', WONT = '\xfc', DO = '\xfd', SB = '\xfa', SE = '\xf0';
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

} // namespace
} // namespace runtime
