// The SSH way in's connection and terminal against a libssh client in a
// thread of the test, over a socket pair: the pty's size and its changes,
// keys and output in both code pages' sense, a hang-up, and the bounds on
// both directions when one side stops taking bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "host/host.h"
#include "runtime/session/session.h"
#include "runtime/ssh/auth.h"
#include "runtime/ssh/connection.h"
#include "runtime/ssh/host_key.h"
#include "runtime/ssh/terminal.h"
#include "temp_site.h"

namespace runtime {
namespace {

// How long any one step may take at most: a deadline only stops a hang.
constexpr int64_t kStepMs = 20000;

// A libssh client on one end of the pair, driven from its own thread.
struct Client {
  explicit Client(int fd) : session(ssh_new()) {
    int off = 0;
    ssh_options_set(session, SSH_OPTIONS_FD, &fd);
    ssh_options_set(session, SSH_OPTIONS_HOST, "kab.test");
    ssh_options_set(session, SSH_OPTIONS_USER, "gast");
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &off);
  }
  ~Client() {
    if (session) {
      ssh_disconnect(session);
      ssh_free(session);
    }
  }
  // The way an interactive client comes in: none, a session, a pty, a shell.
  bool Open(int columns, int rows) {
    channel = nullptr;
    if (ssh_connect(session) != SSH_OK) return false;
    if (ssh_userauth_none(session, nullptr) != SSH_AUTH_SUCCESS) return false;
    channel = ssh_channel_new(session);
    return channel && ssh_channel_open_session(channel) == SSH_OK &&
           ssh_channel_request_pty_size(channel, "xterm", columns, rows) == SSH_OK &&
           ssh_channel_request_shell(channel) == SSH_OK;
  }
  // Reads until `until` has come (or the step's deadline).
  std::string ReadUntil(const std::string& until) {
    std::string got;
    const int64_t end = SshConnection::NowMs() + kStepMs;
    char buffer[4096];
    while (got.find(until) == std::string::npos && SshConnection::NowMs() < end) {
      int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 200);
      if (n < 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // The connection drops, as when the caller's network goes.
  void HangUp(int fd) {
    shutdown(fd, SHUT_RDWR);
    ssh_free(session);
    session = nullptr;
  }

  ssh_session session;
  ssh_channel channel = nullptr;
};

// The server's end: a site without a users file, the host key of a
// temporary folder, the connection opened up to the caller's shell while
// the client's thread comes in.
class SshConnectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    HostKeyFacts facts;
    std::string why;
    key_ = LoadOrMakeHostKey(dir_ / kSshHostKeyFile, facts, why);
    ASSERT_NE(key_, nullptr) << why;
    client_ = std::make_unique<Client>(pair[1]);
    clientFd_ = pair[1];
    ASSERT_TRUE(server_.Start(pair[0], key_, why)) << why;
    site_.siteDir = dir_.path();
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
    client_.reset();
    close(clientFd_);
    ssh_key_free(key_);
  }
  // Runs step in the client's thread (after the one before has ended).
  void InClient(std::function<void()> step) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(std::move(step));
  }
  void WaitForClient() {
    if (thread_.joinable()) thread_.join();
  }
  // Opens the connection for a caller whose pty is columns x rows.
  void Open(int columns, int rows) {
    std::atomic<bool> opened{false};
    InClient([&] { opened = client_->Open(columns, rows); });
    SshAuthentication authentication(site_, nullptr, "127.0.0.1", SshAuthentication::Hooks{});
    std::string why;
    ASSERT_EQ(server_.OpenShell(authentication, SshConnection::NowMs() + kStepMs, why),
              SshConnection::Opened::Shell)
        << why;
    WaitForClient();
    ASSERT_TRUE(opened);
  }
  // Lets the terminal take what comes until done() or the step's deadline.
  void ReceiveUntil(SshTerminal& terminal, std::string& keys, const std::function<bool()>& done) {
    const int64_t end = SshConnection::NowMs() + kStepMs;
    while (!done() && SshConnection::NowMs() < end) {
      if (terminal.Receive(keys, 50, -1) == Wake::HangUp) break;
    }
  }

  runtime_test::TempDir dir_;
  SiteConfig site_;
  ssh_key key_ = nullptr;
  SshConnection server_;
  std::unique_ptr<Client> client_;
  int clientFd_ = -1;
  std::thread thread_;
};

TEST_F(SshConnectionTest, SizeKeysOutputAndHangUp) {
  Open(100, 30);
  EXPECT_EQ(server_.TerminalType(), "xterm");
  SshTerminal terminal(server_);
  EXPECT_EQ(terminal.Columns(), 100);
  EXPECT_EQ(terminal.Rows(), 30);
  // An xterm's TERM: the window may move rows and erase in colour.
  EXPECT_EQ(terminal.ScreenFeatures(), host::ScreenLineMoves | host::ScreenColourErase);
  // The window grows, then the caller types UTF-8 umlauts and Enter.
  InClient([&] {
    ssh_channel_change_pty_size(client_->channel, 120, 40);
    ssh_channel_write(client_->channel,
                      "Gr\xC3\xBC\xC3\x9F"
                      "e\r",
                      9);
  });
  std::string keys;
  ReceiveUntil(terminal, keys, [&] { return keys.find('\r') != std::string::npos; });
  WaitForClient();
  EXPECT_EQ(keys, "Gr\x81\xE1"
                  "e\r");
  EXPECT_EQ(terminal.Columns(), 120);
  EXPECT_EQ(terminal.Rows(), 40);
  // CP437 output reaches a UTF-8 terminal as UTF-8, LF as CR LF.
  std::string shown;
  InClient([&] { shown = client_->ReadUntil("\r\n"); });
  terminal.Send("\x84\n");
  terminal.Flush();
  WaitForClient();
  EXPECT_EQ(shown, "\xC3\xA4\r\n");
  // The connection drops: the next look at the terminal is a hang-up.
  client_->HangUp(clientFd_);
  Wake wake = Wake::Timeout;
  const int64_t end = SshConnection::NowMs() + kStepMs;
  while (wake != Wake::HangUp && SshConnection::NowMs() < end)
    wake = terminal.Receive(keys, 100, -1);
  EXPECT_EQ(wake, Wake::HangUp);
  EXPECT_FALSE(terminal.Connected());
}

// Output to a caller who reads nothing waits in a bounded buffer, beyond
// what the caller's window takes; after stallMs the caller is gone, and the
// line is never stuck in Send.
TEST_F(SshConnectionTest, ACallerWhoReadsNothingIsDroppedAndOutputStaysBounded) {
  Open(80, 25);
  SshTerminalOptions options;
  options.stallMs = 300;
  SshTerminal terminal(server_, options);
  const std::string piece(64 * 1024, 'x');
  size_t taken = 0;
  while (terminal.Connected() && taken < (size_t(64) << 20)) {
    terminal.Send(piece);
    taken += piece.size();
  }
  EXPECT_FALSE(terminal.Connected());
  EXPECT_LT(taken, size_t(8) << 20);
  EXPECT_EQ(terminal.DropReason(), "it took no output for too long");
}

// A caller who types into a line that takes nothing is pushed back: the
// channel's window closes after a bounded amount, and once the line takes
// keys again every byte arrives.
TEST_F(SshConnectionTest, TypingIntoALineThatTakesNothingIsPushedBack) {
  Open(80, 25);
  SshTerminal terminal(server_);
  terminal.SetInputRoom(0);
  std::atomic<bool> typing{true};
  std::atomic<size_t> typed{0};
  InClient([&] {
    ssh_set_blocking(client_->session, 0);
    const std::string piece(16 * 1024, 'k');
    int64_t stuckSince = -1;
    const int64_t end = SshConnection::NowMs() + kStepMs;
    // Until the window stays shut for a while, or much more than any bound.
    while (typed < (size_t(32) << 20) && SshConnection::NowMs() < end) {
      int n = ssh_channel_write(client_->channel, piece.data(), piece.size());
      if (n < 0) break;
      typed += static_cast<size_t>(n);
      if (n > 0) {
        stuckSince = -1;
        continue;
      }
      if (stuckSince < 0) stuckSince = SshConnection::NowMs();
      if (SshConnection::NowMs() - stuckSince > 500) break;
      usleep(2000);
    }
    // What was written must still go out to the server.
    while (ssh_get_poll_flags(client_->session) & SSH_WRITE_PENDING) {
      if (ssh_blocking_flush(client_->session, 100) == SSH_ERROR) break;
    }
    typing = false;
  });
  std::string keys;
  while (typing)
    terminal.Receive(keys, 20, -1);
  WaitForClient();
  EXPECT_TRUE(keys.empty());
  EXPECT_LT(typed.load(), size_t(8) << 20);
  // The line takes keys again: nothing is lost.
  terminal.SetInputRoom(SIZE_MAX);
  ReceiveUntil(terminal, keys, [&] { return keys.size() >= typed; });
  EXPECT_EQ(keys.size(), typed.load());
  EXPECT_EQ(keys.find_first_not_of('k'), std::string::npos);
}

// SSH writes a packet in several small pieces; with Nagle's algorithm each
// second piece would wait for the client's delayed acknowledgement.
TEST(SshConnectionSocket, SendsWithoutWaitingForAcknowledgements) {
  runtime_test::TempDir dir;
  HostKeyFacts facts;
  std::string why;
  ssh_key key = LoadOrMakeHostKey(dir / kSshHostKeyFile, facts, why);
  ASSERT_NE(key, nullptr) << why;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  {
    SshConnection connection;
    ASSERT_TRUE(connection.Start(accepted, key, why)) << why;
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_EQ(noDelay, 1);
  }
  close(client);
  close(listener);
  ssh_key_free(key);
}

} // namespace
} // namespace runtime
