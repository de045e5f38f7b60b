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
#include "runtime/telnet/terminal.h"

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
  EXPECT_EQ(terminal_->DropReason(), ""); // the caller's own hang-up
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
  EXPECT_EQ(terminal_->DropReason(), "it took no output for too long");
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

// Writes bytes (repeated) from the caller's end without waiting until the
// connection takes no more or limit bytes are in; the terminal gets `turns`
// looks in between. Returns what was written.
std::string CallerFloods(int fd, TelnetTerminal& terminal, const std::string& pattern, size_t limit,
                         int turns = 1) {
  std::string sent;
  for (int turn = 0; turn < turns && sent.size() < limit; ++turn) {
    for (;;) {
      ssize_t n = send(fd, pattern.data(), pattern.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      sent.append(pattern, 0, static_cast<size_t>(n));
      if (sent.size() >= limit) break;
    }
    std::string ignored;
    terminal.Receive(ignored, 0, -1);
  }
  return sent;
}

// A caller typing faster than the line takes keys: the terminal hands over no
// more than the line has room for, reads no further ahead than its own bound
// (the rest waits in the connection), and loses nothing.
TEST_F(TelnetTerminalTest, KeysBeyondTheLinesRoomWaitInTheConnection) {
  Open(TelnetOptions{"cp437"});
  terminal_->Negotiate(0);
  std::string alphabet;
  for (char c = 'a'; c <= 'z'; ++c)
    alphabet += c;
  std::string pattern;
  while (pattern.size() < 4000)
    pattern += alphabet;

  // No room: nothing is handed over, and the terminal soon reads no more.
  terminal_->SetInputRoom(0);
  std::string sent = CallerFloods(caller_, *terminal_, pattern, 64 << 20, 50);
  EXPECT_LT(sent.size(), 4u << 20) << "the terminal kept reading";
  std::string keys;
  EXPECT_EQ(terminal_->Receive(keys, 0, -1), Wake::Timeout);
  EXPECT_EQ(keys, "");

  // Room for 100 keys at a time: never more, in order, all of them.
  while (keys.size() < sent.size()) {
    terminal_->SetInputRoom(100);
    std::string more;
    ASSERT_EQ(terminal_->Receive(more, 1000, -1), Wake::Input) << keys.size();
    ASSERT_LE(more.size(), 100u);
    keys += more;
  }
  EXPECT_TRUE(keys == sent) << keys.size() << " keys of " << sent.size();
}

// A caller who floods requests whose answers it never reads: the answers the
// socket does not take stop the terminal reading, so the caller is pushed
// back instead of the server's memory growing.
TEST_F(TelnetTerminalTest, NegotiationFloodOfACallerWhoNeverReadsIsPushedBack) {
  TelnetOptions options;
  options.maxPending = 4096;
  Open(options);
  terminal_->Negotiate(0);
  // Each pair changes the echo's state, so each is answered.
  const char DONT = '\xfe', DO = '\xfd', ECHO = 1;
  std::string pattern;
  for (int i = 0; i < 1000; ++i)
    pattern += std::string{IAC, DONT, ECHO, IAC, DO, ECHO};
  std::string sent = CallerFloods(caller_, *terminal_, pattern, 64 << 20, 2000);
  EXPECT_LT(sent.size(), 4u << 20) << "the terminal kept reading";
  EXPECT_TRUE(terminal_->Connected());
}

// Keys that stay backed up past the flood limit (the line never catches up)
// end the call.
TEST_F(TelnetTerminalTest, CallerWhoseKeysStayBackedUpIsDropped) {
  TelnetOptions options{"cp437"};
  options.floodMs = 100;
  Open(options);
  terminal_->Negotiate(0);
  terminal_->SetInputRoom(0);
  CallerFloods(caller_, *terminal_, std::string(4096, 'x'), 64 << 20, 10);
  std::string keys;
  Wake wake = Wake::Timeout;
  for (int i = 0; i < 100 && wake != Wake::HangUp; ++i)
    wake = terminal_->Receive(keys, 100, -1);
  EXPECT_EQ(wake, Wake::HangUp);
  EXPECT_FALSE(terminal_->Connected());
  EXPECT_EQ(terminal_->DropReason(), "its keys stayed backed up, faster than the line takes them");
}

// A line whose caller types far ahead of it queues no more than its bound;
// the rest waits with the terminal and in the connection, and all of it
// arrives in order as the line takes keys.
TEST_F(TelnetTerminalTest, LineQueuesNoMoreKeysThanItsBound) {
  struct StillClock : Clock {
    int64_t NowMs() override { return 0; }
    uint32_t NowSeconds() override { return 0; }
  } clock;
  Open(TelnetOptions{"cp437"});
  terminal_->Negotiate(0);
  Line line(*terminal_, clock, nullptr);
  std::string pattern;
  for (int i = 0; i < 1000; ++i)
    pattern += static_cast<char>('a' + i % 26);
  std::string sent, taken;
  for (int round = 0; round < 200 && sent.size() < 256 * 1024; ++round) {
    for (ssize_t n = 1; n > 0 && sent.size() < 256 * 1024;) {
      n = send(caller_, pattern.data(), pattern.size(), MSG_DONTWAIT);
      if (n > 0) sent.append(pattern, 0, static_cast<size_t>(n));
    }
    for (int i = 0; i < 20; ++i) {
      line.Pump(0);
      ASSERT_LE(line.remote.size(), kMaxRemoteKeys);
    }
    // The line takes a few keys between looks.
    for (int i = 0; i < 500 && !line.remote.empty(); ++i) {
      taken += static_cast<char>(line.remote.front());
      line.remote.pop_front();
    }
  }
  for (int i = 0; i < 1000 && taken.size() < sent.size(); ++i) {
    line.Pump(100);
    while (!line.remote.empty()) {
      taken += static_cast<char>(line.remote.front());
      line.remote.pop_front();
    }
  }
  EXPECT_TRUE(taken == sent) << taken.size() << " keys of " << sent.size();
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
