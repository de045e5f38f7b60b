// The telnet terminal on a real socket pair: the caller's side is the test.
// Hang-ups are seen at once, output to a caller who never reads gives up
// instead of blocking, and keys arrive decoded.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host/host.h"
#include "runtime/dos/line.h"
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
    caller_ = -1;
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

  // CP437 without the probe's wait: Negotiate(0) returns at once.
  static TelnetOptions Quick() {
    TelnetOptions options{"cp437"};
    options.probeWaitMs = 0;
    return options;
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

// After a wait that found the connection quiet (another descriptor ended
// it), the looks that follow may be answered from that finding; a key or a
// hang-up is still never lost and never late by more than those looks: a
// look then sees it, and so does the next wait, at once (a wait that slept
// would end with Timeout instead).
TEST_F(TelnetTerminalTest, KeysAndHangUpsAfterAQuietWaitAreSeenAtOnce) {
  enum class Caller { Types, HangsUp };
  struct Case {
    Caller does;
    bool duringTheWait; // already there when the wait looks, or only after it
  } cases[] = {
      {Caller::Types, true},
      {Caller::Types, false},
      {Caller::HangsUp, true},
      {Caller::HangsUp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.does == Caller::Types ? "types" : "hangs up")
                                    << (c.duringTheWait ? " during" : " after") << " the wait");
    Open(Quick());
    terminal_->Negotiate(0);
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    ASSERT_EQ(write(wake[1], "!", 1), 1);
    auto act = [&] {
      if (c.does == Caller::Types) {
        CallerSends("k");
      } else {
        close(caller_);
        caller_ = -1;
      }
    };
    if (c.duringTheWait) act();
    std::string keys;
    Wake woke = terminal_->Receive(keys, 10000, wake[0]);
    if (!c.duringTheWait) {
      EXPECT_EQ(woke, Wake::Other);
      act();
    }
    const Wake expected = c.does == Caller::Types ? Wake::Input : Wake::HangUp;
    int looks = 0;
    // What the wait itself saw is no finding of a quiet wait: the first look
    // reports it.
    const int looksAtMost = c.duringTheWait ? 1 : TelnetTerminal::kQuietLooks + 1;
    while (woke != expected && looks < looksAtMost) {
      woke = terminal_->Receive(keys, 0, -1);
      ++looks;
    }
    EXPECT_EQ(woke, expected) << "not seen by " << looks << " looks";
    if (c.does == Caller::Types) {
      EXPECT_EQ(keys, "k");
    } else {
      EXPECT_FALSE(terminal_->Connected());
    }
    close(wake[0]);
    close(wake[1]);
    TearDown();
  }
  // The wait after looks answered from a quiet wait does not sleep through
  // what came meanwhile.
  for (Caller does : {Caller::Types, Caller::HangsUp}) {
    Open(Quick());
    terminal_->Negotiate(0);
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    ASSERT_EQ(write(wake[1], "!", 1), 1);
    std::string keys;
    EXPECT_EQ(terminal_->Receive(keys, 10000, wake[0]), Wake::Other);
    if (does == Caller::Types) {
      CallerSends("k");
    } else {
      close(caller_);
      caller_ = -1;
    }
    Wake looked = terminal_->Receive(keys, 0, -1);
    Wake waited = looked == Wake::Timeout ? terminal_->Receive(keys, 10000, -1) : looked;
    EXPECT_EQ(waited, does == Caller::Types ? Wake::Input : Wake::HangUp);
    close(wake[0]);
    close(wake[1]);
    TearDown();
  }
}

// A look answered from a quiet wait still sends what was drawn since: a
// message shown after the wait reaches the caller with the line's next look.
TEST_F(TelnetTerminalTest, LookAfterAQuietWaitSendsWhatWasDrawn) {
  Open(Quick());
  terminal_->Negotiate(0);
  CallerReads();
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  ASSERT_EQ(write(wake[1], "!", 1), 1);
  std::string keys;
  EXPECT_EQ(terminal_->Receive(keys, 10000, wake[0]), Wake::Other);
  terminal_->Send("(  2) anna    : hallo");
  terminal_->Receive(keys, 0, -1);
  EXPECT_EQ(CallerReads(), "(  2) anna    : hallo");
  close(wake[0]);
  close(wake[1]);
}

// The chat's idle pass (carrier, key, time-slice release) on a line whose
// release a new file in a watched directory ended: a caller who hangs up
// right after ends the line within the passes whose carrier and key answers
// come from that quiet wake.
TEST_F(TelnetTerminalTest, HangUpAfterAWakeByANewFileEndsTheIdlePass) {
  struct StillClock : Clock {
    int64_t NowMs() override { return 0; }
    uint32_t NowSeconds() override { return 0; }
  } clock;
  Open(Quick());
  terminal_->Negotiate(0);
  Line line(*terminal_, clock, nullptr);
  Line* previous = SetCurrentLine(&line);
  char dir[] = "/tmp/kab-quiet-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  line.Watch(dir);
  const std::string file = std::string(dir) + "/1.2";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  host::Registers in, out;
  host::Interrupt(0x28, in, out); // woken by the file, nothing from the caller
  close(caller_);
  caller_ = -1;
  bool ended = false;
  for (int pass = 0; pass <= TelnetTerminal::kQuietLooks && !ended; ++pass) {
    if (host::CarrierStatus() != 0x80) {
      ended = true;
      break;
    }
    EXPECT_EQ(host::KeyWaiting(), 0);
    try {
      host::Interrupt(0x28, in, out);
    } catch (const LineEnded&) {
      ended = true;
    }
  }
  EXPECT_TRUE(ended);
  SetCurrentLine(previous);
  unlink(file.c_str());
  rmdir(dir);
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
