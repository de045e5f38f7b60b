// Loopback clients for the end-to-end benchmark: a telnet caller that logs in
// to `kabhost serve` and keeps an 80 x 25 picture of its screen, an IRC
// client for the reference server, and the child processes both talk to.
//
// Conventions: every connection goes to 127.0.0.1 only; sockets are
// non-blocking and read by the caller's own poll loop through Pump(); times
// are CLOCK_MONOTONIC nanoseconds (NowNs). Screen rows and columns are
// 1-based as in tests/support/screen.h; the chat window is rows 2 to 21.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/screen.h"

struct telnet_t;
union telnet_event_t;

namespace e2e {

// Monotonic time in nanoseconds.
int64_t NowNs();
// The wall clock (CLOCK_REALTIME) in nanoseconds: the clock of the kernel's
// receive stamps.
int64_t WallNs();

// recv() that also tells when the kernel received the bytes (the software
// receive stamp of SO_TIMESTAMPING, WallNs clock; the time of the call where
// none came). Sockets from ConnectLoopback carry the stamps.
ssize_t ReceiveStamped(int fd, char* buffer, size_t size, int64_t* stampNs);

// Connects a non-blocking TCP socket to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port);

// A free TCP port on 127.0.0.1 (bound and released again), or 0.
int FreeLoopbackPort();

// True when a TCP socket listens on port (IPv4), from /proc/net/tcp. Unlike a
// test connection, asking this takes no line of a server's pool.
bool IsListening(int port);

// Raises the open-file limit to its hard maximum; returns the new soft limit.
long RaiseOpenFileLimit();

// The nearest-rank quantile p (0..1) of values; 0 for none.
double Quantile(std::vector<double> values, double p);

// A child process started with argv, its stdout and stderr appended to logPath.
class Child {
public:
  Child() = default;
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0] (a path) with the given arguments; false when fork failed.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath);
  // SIGTERM, up to 10 s of waiting, then SIGKILL. Returns the wait status.
  int Stop();
  // True while the process has not exited.
  bool Running();
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// One telnet caller: a libtelnet client that answers the server's options as
// an ANSI BBS terminal ("ansi", 80 x 25, code page 437) and feeds what it
// receives into its screen.
class TelnetCaller {
public:
  explicit TelnetCaller(int fd);
  ~TelnetCaller();
  TelnetCaller(const TelnetCaller&) = delete;
  TelnetCaller& operator=(const TelnetCaller&) = delete;

  int fd() const { return fd_; }
  // Reads everything that has arrived; returns the number of data bytes that
  // reached the screen (telnet commands excluded). Marks the caller closed at
  // end of file or on an error.
  size_t Pump();
  // Sends bytes as typed keys (IAC escaped by libtelnet). What the socket
  // does not take at once (a line that is behind with its keys) is kept and
  // sent, in order, by the next Type or Pump: no key is ever lost.
  void Type(std::string_view keys);
  // True while typed bytes wait for the socket (poll it for POLLOUT too).
  bool HasUnsent() const { return !unsent_.empty(); }
  // Closes the connection: the caller hangs up.
  void HangUp();
  bool closed() const { return fd_ < 0; }

  const kabtest::Screen& screen() const { return screen_; }
  // Time of the last data byte that arrived.
  int64_t lastDataNs() const { return lastDataNs_; }
  // When the kernel received the last bytes read (WallNs clock): the moment
  // they were there, whatever this process was busy with then.
  int64_t arrivedNs() const { return arrivedNs_; }
  // The screen as text, for a failure message.
  std::string Dump() const { return screen_.Dump(); }
  // True when a row from first to last holds text.
  bool RowsContain(std::string_view text, int first = 2, int last = 21) const;
  // Every data byte received so far.
  const std::string& received() const { return received_; }

private:
  static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
  void SendRaw(const char* data, size_t size);
  // Sends what waits in unsent_ as far as the socket takes it now.
  void SendUnsent();

  int fd_;
  std::string unsent_;
  telnet_t* telnet_ = nullptr;
  kabtest::Screen screen_;
  std::string received_;
  size_t pumped_ = 0;
  int64_t lastDataNs_ = 0;
  int64_t arrivedNs_ = 0;
};

// A plain IRC client: registers, joins one channel, and keeps the lines it
// received; answers PING.
class IrcClient {
public:
  explicit IrcClient(int fd) : fd_(fd) {}
  ~IrcClient();
  IrcClient(const IrcClient&) = delete;
  IrcClient& operator=(const IrcClient&) = delete;

  int fd() const { return fd_; }
  // Reads what arrived; returns the number of bytes.
  size_t Pump();
  void SendLine(std::string_view line);
  // True once a received line contains text (searched from line `from` on).
  bool Saw(std::string_view text, size_t from = 0) const;
  size_t lineCount() const { return lines_.size(); }
  bool closed() const { return fd_ < 0; }
  // As TelnetCaller::arrivedNs.
  int64_t arrivedNs() const { return arrivedNs_; }

private:
  int fd_;
  int64_t arrivedNs_ = 0;
  std::string partial_;
  std::vector<std::string> lines_;
};

} // namespace e2e
