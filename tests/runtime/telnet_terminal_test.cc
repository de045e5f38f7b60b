// The telnet terminal on a real socket pair: the caller's side is the test.
// Hang-ups are seen at once, output to a caller who never reads gives up
// instead of blocking, and keys arrive decoded.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "runtime/line.h"
#include "runtime/telnet_terminal.h"

namespace runtime {
namespace {

const char IAC = '\xff', WILL = '\xfb', SB = '\xfa', SE = '\xf0';
const char TTYPE = 24;

// A connected pair: terminal on one end, the test's caller on the other.
class TelnetTerminalTest : public ::testing::Test {
protected:
  void Open(const TelnetOptions& options = {}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    caller_ = fds[1];
    terminal_ = std::make_unique<TelnetTerminal>(fds[0], options);
  }
  void TearDown() override {
    terminal_.reset();
    if (caller_ >= 0) close(caller_);
  }
  void CallerSends(const std::string& bytes) {
    ASSERT_EQ(write(caller_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the caller has received so far (without waiting).
  std::string CallerReads() {
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(caller_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      all.append(buffer, n);
    return all;
  }
  // Receives until keys arrive or the terminal reports something else.
  Wake ReceiveKeys(std::string& keys) {
    Wake wake = Wake::Timeout;
    for (int i = 0; i < 100 && wake == Wake::Timeout; ++i)
      wake = terminal_->Receive(keys, 100, -1);
    return wake;
  }

  int caller_ = -1;
  std::unique_ptr<TelnetTerminal> terminal_;
};

TEST_F(TelnetTerminalTest, NegotiatesTheTypeAndDecodesKeys) {
  Open();
  CallerSends(std::string{IAC, WILL, TTYPE, IAC, SB, TTYPE, 0} + "xterm" + std::string{IAC, SE} +
              "\xc3\xbc\x7f\r\n");
  terminal_->Negotiate(5000); // returns as soon as the type is there
  EXPECT_EQ(terminal_->TerminalType(), "xterm");
  EXPECT_TRUE(terminal_->Utf8());
  std::string keys;
  EXPECT_EQ(ReceiveKeys(keys), Wake::Input);
  EXPECT_EQ(keys, "\x81\x08\r");
  terminal_->Send("\x81\n");
  terminal_->Receive(keys, 0, -1); // the line looks for keys: output goes out
  std::string seen = CallerReads();
  EXPECT_NE(seen.find("\xc3\xbc\r\n"), std::string::npos);
}

// A terminal that answers the probe is read by its answers: a UTF-8 terminal
// that announces "ansi" gets UTF-8, and its Backspace (DEL) is Backspace.
// Negotiate goes on as soon as both answers are there (else this test would
// sit out the minute).
TEST_F(TelnetTerminalTest, ProbeAnswersDecideTheCodePage) {
  TelnetOptions options;
  options.probeWaitMs = 60 * 1000;
  Open(options);
  CallerSends(std::string{IAC, WILL, TTYPE, IAC, SB, TTYPE, 0} + "ansi" + std::string{IAC, SE} +
              "\x1b[1;2R\x1b[?6c\xc3\xbc\x7f\r\n");
  terminal_->Negotiate(5000);
  EXPECT_EQ(terminal_->TerminalType(), "ansi");
  EXPECT_TRUE(terminal_->Utf8());
  EXPECT_FALSE(terminal_->BbsTerminal());
  std::string keys;
  EXPECT_EQ(ReceiveKeys(keys), Wake::Input);
  EXPECT_EQ(keys, "\x81\x08\r");
  EXPECT_NE(CallerReads().find("\x1b[6n"), std::string::npos);
}

// Output is collected and written in one go when the line next looks for
// keys or waits, so a prompt is on the caller's screen before the answer is
// awaited; what is left at the end (the farewell) goes out at destruction,
// and a long screen streams without waiting for a Receive.
TEST_F(TelnetTerminalTest, OutputGoesOutBeforeEveryWaitAndAtTheEnd) {
  TelnetOptions options;
  options.maxPending = 4096;
  Open(options);
  terminal_->Negotiate(0);
  CallerReads(); // the opening negotiation
  terminal_->Send("Name: ");
  terminal_->Send("?");
  EXPECT_EQ(CallerReads(), "");
  std::string keys;
  EXPECT_EQ(terminal_->Receive(keys, 0, -1), Wake::Timeout);
  EXPECT_EQ(CallerReads(), "Name: ?");

  // An echo goes out with the next look for keys.
  CallerSends("k");
  EXPECT_EQ(ReceiveKeys(keys), Wake::Input);
  terminal_->Send("k");
  CallerSends("\r");
  keys.clear();
  EXPECT_EQ(ReceiveKeys(keys), Wake::Input);
  EXPECT_EQ(CallerReads(), "k");

  const std::string screen(5000, 's');
  terminal_->Send(screen);
  EXPECT_EQ(CallerReads(), screen);

  terminal_->Send("Bis bald");
  terminal_.reset();
  EXPECT_EQ(CallerReads(), "Bis bald");
}

TEST_F(TelnetTerminalTest, HangUpIsSeenAtOnceAndStays) {
  Open();
  terminal_->Negotiate(0);
  CallerSends("x");
  close(caller_);
  caller_ = -1;
  std::string keys;
  Wake first = terminal_->Receive(keys, 10000, -1);
  if (first == Wake::Input) {
    EXPECT_EQ(keys, "x");
    first = terminal_->Receive(keys, 10000, -1);
  }
  EXPECT_EQ(first, Wake::HangUp);
  EXPECT_FALSE(terminal_->Connected());
  EXPECT_EQ(terminal_->Receive(keys, 10000, -1), Wake::HangUp);
  terminal_->Send("nobody hears this"); // must neither block nor crash
}

TEST_F(TelnetTerminalTest, WakeDescriptorEndsTheWait) {
  Open();
  terminal_->Negotiate(0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], "!", 1), 1);
  std::string keys;
  EXPECT_EQ(terminal_->Receive(keys, 10000, pipeFds[0]), Wake::Other);
  EXPECT_EQ(terminal_->Receive(keys, 0, -1), Wake::Timeout);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST_F(TelnetTerminalTest, CallerWhoNeverReadsIsDropped) {
  TelnetOptions options;
  options.maxPending = 4096;
  options.stallMs = 200;
  Open(options);
  terminal_->Negotiate(0);
  const std::string block(4096, 'x');
  // The socket buffers fill up; then Send waits out the stall limit, once.
  for (int i = 0; i < 10000 && terminal_->Connected(); ++i)
    terminal_->Send(block);
  EXPECT_FALSE(terminal_->Connected());
  std::string keys;
  EXPECT_EQ(terminal_->Receive(keys, 0, -1), Wake::HangUp);
}

// The host stops while output waits for a caller who reads nothing: the line
// gives that caller up at once instead of waiting out the stall limit, so it
// can still log off in order. Run in a child process (the stop is
// process-wide); the alarm only bounds a broken run.
TEST_F(TelnetTerminalTest, HostStopEndsAWaitForACallerWhoNeverReads) {
  auto stopWhileBlocked = [this] {
    alarm(30);
    TelnetOptions options;
    options.maxPending = 4096;
    options.stallMs = 10 * 60 * 1000;
    Open(options);
    terminal_->Negotiate(0);
    runtime::InstallEndSignals();
    raise(SIGTERM); // held until the terminal waits
    const std::string block(4096, 'x');
    for (int i = 0; i < 10000 && terminal_->Connected(); ++i)
      terminal_->Send(block);
    std::_Exit(!terminal_->Connected() && runtime::LineEndRequested() ? 0 : 1);
  };
  EXPECT_EXIT(stopWhileBlocked(), testing::ExitedWithCode(0), "");
}

TEST_F(TelnetTerminalTest, LoneEscArrivesAfterItsWait) {
  Open(TelnetOptions{"utf8"});
  terminal_->Negotiate(0);
  CallerSends("\x1b");
  std::string keys;
  EXPECT_EQ(ReceiveKeys(keys), Wake::Input);
  EXPECT_EQ(keys, "\x1b");
  CallerSends("\x1b[A\x1bOP");
  keys.clear();
  EXPECT_EQ(ReceiveKeys(keys), Wake::Input);
  EXPECT_EQ(keys, "\x1b[A");
}

} // namespace
} // namespace runtime
