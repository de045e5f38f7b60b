// The probe of a caller's terminal and the choice made from it, shared by
// every way in; and the door's terminal on standard input and output, which
// asks its terminal the same way.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "runtime/door/stdio_terminal.h"
#include "runtime/terminal/terminal_probe.h"

namespace runtime {
namespace {

const std::string kUtf8Answers = "\x1b[1;2R\x1b[?62;1;6c";
const std::string k8BitAnswers = "\x1b[1;3R\x1b[=67;84;101;114;109;1;318c";

// The choice for a caller typed so, answering so, on a site with charset.
TerminalKind Choose(const char* charset, const TerminalTypeRule& rule, const std::string& answers) {
  KeyDecoder decoder;
  std::string keys;
  decoder.Feed(answers, 0, keys);
  return ChooseTerminalKind(charset, decoder, rule);
}

TEST(TerminalProbe, AnswersThenTypeChoose) {
  TerminalTypeRule term;
  term.name = "TERM";
  TerminalTypeRule door = term;
  door.emptyIsBbs = true;
  struct Case {
    const char* what;
    const char* charset;
    TerminalTypeRule rule;
    const char* type;
    std::string answers;
    bool utf8, bbs;
    std::string source;
  } cases[] = {
      {"UTF-8 terminal with TERM=ansi", "auto", term, "ansi", kUtf8Answers, true, false, "probe"},
      {"BBS terminal with TERM=ansi", "auto", term, "ansi", k8BitAnswers, false, true, "probe"},
      {"CP437 VT with TERM=ansi", "auto", term, "ansi", "\x1b[1;3R\x1b[?1;2c", false, false,
       "probe"},
      {"silent terminal with TERM=ansi", "auto", term, "ansi", "", false, true, "TERM"},
      {"silent terminal with TERM=xterm", "auto", term, "xterm", "", true, false, "TERM"},
      {"silent terminal without TERM", "auto", term, "", "", true, false, "TERM"},
      {"door without TERM, silent", "auto", door, "", "", false, true, "BBS"},
      {"door without TERM, UTF-8", "auto", door, "", kUtf8Answers, true, false, "probe"},
      {"door with TERM=xterm, silent", "auto", door, "xterm", "", true, false, "TERM"},
      {"CHARSET cp437 wins over the probe", "cp437", term, "ansi", kUtf8Answers, false, false,
       "CHARSET"},
      {"CHARSET UTF8 (any case) wins", "UTF8", door, "", k8BitAnswers, true, true, "CHARSET"},
  };
  for (Case& c : cases) {
    c.rule.type = c.type;
    const TerminalKind kind = Choose(c.charset, c.rule, c.answers);
    EXPECT_EQ(kind.utf8, c.utf8) << c.what;
    EXPECT_EQ(kind.bbs, c.bbs) << c.what;
    EXPECT_EQ(kind.source, c.source) << c.what;
    EXPECT_EQ(kind.terminalType, c.type) << c.what;
  }
}

// What the probe learnt stays readable: the column and the attributes'
// kind and parameters, for whatever else wants to tell terminals apart.
TEST(TerminalProbe, AnswersAreKept) {
  const TerminalKind vt = Choose("auto", {}, kUtf8Answers);
  EXPECT_EQ(vt.probedColumn, 2);
  EXPECT_EQ(vt.attributes, DeviceAttributes::Vt);
  EXPECT_EQ(vt.attributeParameters, "?62;1;6");
  const TerminalKind other = Choose("auto", {}, k8BitAnswers);
  EXPECT_EQ(other.probedColumn, 3);
  EXPECT_EQ(other.attributes, DeviceAttributes::Other);
  EXPECT_EQ(other.attributeParameters, std::string("=67;84;101;114;109;1;318").substr(0, 16));
  const TerminalKind none = Choose("auto", {}, "");
  EXPECT_EQ(none.probedColumn, 0);
  EXPECT_EQ(none.attributes, DeviceAttributes::None);
  EXPECT_EQ(none.attributeParameters, "");
}

// The door's terminal on a connected pair, standing for the pseudo-terminal.
class StdioProbe : public ::testing::Test {
protected:
  void Open(const std::string& term, int waitMs) {
    StdioTerminalOptions options;
    options.terminalType = term;
    options.probeWaitMs = waitMs;
    Open(options);
  }
  void Open(const StdioTerminalOptions& options) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours_ = fds[0];
    caller_ = fds[1];
    terminal_ = std::make_unique<StdioTerminal>(ours_, ours_, options);
  }
  void TearDown() override {
    terminal_.reset();
    if (ours_ >= 0) close(ours_);
    if (caller_ >= 0) close(caller_);
  }
  void CallerSends(const std::string& bytes) {
    ASSERT_EQ(write(caller_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string CallerReads() {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(caller_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      all.append(buffer, static_cast<size_t>(n));
    return all;
  }
  std::string Keys() {
    std::string keys;
    for (int i = 0; i < 50 && keys.empty(); ++i)
      if (terminal_->Receive(keys, 100, -1) == Wake::HangUp) break;
    return keys;
  }

  int ours_ = -1, caller_ = -1;
  std::unique_ptr<StdioTerminal> terminal_;
};

// A UTF-8 terminal behind TERM=ansi answers: UTF-8 both ways, and the keys
// typed before the answers came are decoded as UTF-8 too, in order. The
// wait is long: only the answers can end it in time.
TEST_F(StdioProbe, AnsweringTerminalIsTakenAtItsWord) {
  Open("ansi", 60 * 1000);
  CallerSends("\xc3\xa4" + kUtf8Answers + "\x7f");
  terminal_->Probe();
  EXPECT_EQ(CallerReads(), kTerminalProbe);
  const TerminalKind kind = terminal_->Kind();
  EXPECT_TRUE(kind.utf8);
  EXPECT_FALSE(kind.bbs);
  EXPECT_STREQ(kind.source, "probe");
  EXPECT_EQ(Keys(), "\x84\x08");
  terminal_->Send("\x81\n");
  terminal_->Flush();
  EXPECT_EQ(CallerReads(), "\xc3\xbc\r\n");
}

// A terminal that answers nothing goes by TERM; without one it is the BBS's
// terminal in CP437, as before the probe.
TEST_F(StdioProbe, SilentTerminalGoesByTerm) {
  struct Case {
    const char* term;
    bool utf8;
    const char* source;
  } cases[] = {{"", false, "BBS"}, {"ansi", false, "TERM"}, {"xterm", true, "TERM"}};
  for (const Case& c : cases) {
    Open(c.term, 50);
    terminal_->Probe();
    EXPECT_EQ(terminal_->Kind().utf8, c.utf8) << c.term;
    EXPECT_STREQ(terminal_->Kind().source, c.source) << c.term;
    CallerSends(c.utf8 ? "\xc3\xbc" : "\x81"); // the same letter in either code page
    EXPECT_EQ(Keys(), "\x81") << c.term;
    TearDown();
    ours_ = caller_ = -1;
  }
}

// A door's caller whose keys stay backed up (the line takes none) is gone
// after floodMs, as on every other way in, and the log is told why.
TEST_F(StdioProbe, KeysBackedUpEndTheCall) {
  StdioTerminalOptions options;
  options.floodMs = 100;
  Open(options);
  terminal_->SetInputRoom(0);
  CallerSends(std::string(2 * kTerminalMaxKeys, 'k'));
  std::string keys;
  Wake wake = Wake::Timeout;
  for (int i = 0; i < 100 && wake != Wake::HangUp; ++i)
    wake = terminal_->Receive(keys, 100, -1);
  EXPECT_EQ(wake, Wake::HangUp);
  EXPECT_FALSE(terminal_->Connected());
  EXPECT_EQ(terminal_->DropReason(), "its keys stayed backed up, faster than the line takes them");
  EXPECT_EQ(keys, "");
}

// A door's caller who takes no output is gone after stallMs, Send is never
// stuck, and the log is told why.
TEST_F(StdioProbe, CallerWhoTakesNoOutputIsDroppedWithItsReason) {
  StdioTerminalOptions options;
  options.stallMs = 200;
  Open(options);
  const std::string screen(1000, 'x');
  for (int i = 0; i < 100000 && terminal_->Connected(); ++i)
    terminal_->Send(screen);
  EXPECT_FALSE(terminal_->Connected());
  EXPECT_EQ(terminal_->DropReason(), "it took no output for too long");
}

} // namespace
} // namespace runtime
