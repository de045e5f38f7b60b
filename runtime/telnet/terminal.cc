// A caller on a telnet connection (see terminal.h).
#include "runtime/telnet/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/base/signal_wait.h"

namespace runtime {

namespace {

// The kernel's receive buffer asked for on the caller's connection.
constexpr size_t kSocketBuffer = 64 * 1024;

} // namespace

TelnetTerminal::TelnetTerminal(int fd, const TelnetOptions& options)
    : TerminalCore({options.maxPending, options.stallMs, options.floodMs}), fd_(fd),
      options_(options), protocol_(options.charset) {
  if (fd_ >= 0) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    if (options_.negotiated) {
      savedFlags_ = flags;
    } else {
      // Keys are small: a modest kernel buffer is plenty for any typist, and
      // a flood then pushes back on the sender at once instead of piling up
      // megabytes the line would have to work through (even after a hang-up).
      int size = static_cast<int>(kSocketBuffer);
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  if (options_.negotiated) protocol_.Adopt();
}

TelnetTerminal::~TelnetTerminal() {
  if (fd_ >= 0) {
    // A last try to deliver what is pending (the farewell), without waiting.
    Flush();
    Drop();
  }
}

void TelnetTerminal::CloseConnection() {
  // The server that keeps the connection after us finds it as it gave it.
  if (savedFlags_ >= 0) fcntl(fd_, F_SETFL, savedFlags_);
  close(fd_);
  fd_ = -1;
}

// The terminal type first: once it is there the caller's client has taken
// the server's echo and is in character mode, so the terminal's answers to
// the probe come back at once instead of waiting in a line buffer.
// A connection another server negotiated is only probed: its caller's
// client is in character mode already.
void TelnetTerminal::Negotiate(int waitMs) {
  if (!options_.negotiated) {
    protocol_.Start();
    WaitFor([this] { return protocol_.TerminalTypeSettled(); }, waitMs);
  }
  protocol_.SendProbe();
  WaitFor([this] { return protocol_.ProbeAnswered(); }, options_.probeWaitMs);
  protocol_.Decide();
}

void TelnetTerminal::Encode(std::string_view cp437, std::string& out) {
  protocol_.Send(cp437);
  TakeOutput(out);
}

void TelnetTerminal::TakeOutput(std::string& pending) {
  pending += protocol_.Wire();
  protocol_.Wire().clear();
}

void TelnetTerminal::ReadSocket() {
  char buffer[kTerminalReadSlice];
  while (fd_ >= 0 && !InputFull()) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      heard_ = true;
      protocol_.Receive(std::string_view(buffer, static_cast<size_t>(n)), NowMs());
      if (!protocol_.Healthy()) Drop("the telnet protocol failed");
      break; // one slice per look
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Drop(); // EOF or a broken connection: the carrier is gone
  }
  // Negotiation answers (and the like) go out with the next write.
}

size_t TelnetTerminal::Write(std::string_view bytes) {
  for (;;) {
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    Drop();
    return 0;
  }
}

TerminalCore::Polled TelnetTerminal::Wait(int waitMs, int wakeFd, bool reading) {
  if (fd_ < 0) return Polled::Nothing;
  // While the input is full the socket is not read; a hang-up is still seen.
  short events =
      static_cast<short>((reading ? POLLIN : POLLRDHUP) | (Pending().empty() ? 0 : POLLOUT));
  pollfd fds[2] = {{fd_, events, 0}, {wakeFd, POLLIN, 0}};
  int count = wakeFd >= 0 ? 2 : 1;
  int ready = PollOrSignal(fds, static_cast<nfds_t>(count), waitMs);
  bool interrupted = ready < 0 && errno == EINTR;
  socketQuiet_ = reading && ready >= 0 && fds[0].revents == 0;
  if (ready <= 0) return interrupted ? Polled::Interrupted : Polled::Nothing;
  if (!reading && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
    // The caller closed its end while its keys were backed up: what it sent
    // is not worth working through for nobody.
    Drop();
    return Polled::Nothing;
  }
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ReadSocket();
  bool woke = count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return woke ? Polled::Woke : Polled::Nothing;
}

Wake TelnetTerminal::Receive(std::string& into, int timeoutMs, int wakeFd) {
  // A line that never negotiated goes by what is known.
  if (!protocol_.Decided()) protocol_.Decide();
  return TerminalCore::Receive(into, timeoutMs, wakeFd);
}

// A look without waiting right after a quiet wait: nothing has come since
// that the line's next wait would not return with at once. Keys waiting
// here, a lone ESC whose wait runs and a gone caller are answered the
// ordinary way. Any other look or wait uses the quiet wait's finding up.
bool TelnetTerminal::AnswerWithoutLooking(int timeoutMs) {
  if (timeoutMs == 0 && quietLooks_ > 0 && fd_ >= 0 && protocol_.Keys().empty() &&
      protocol_.Deadline() < 0) {
    --quietLooks_;
    return true;
  }
  quietLooks_ = 0;
  return false;
}

// A wait (not a look) that ends with the socket quiet lets the next looks
// be answered from that.
Wake TelnetTerminal::QuietEnd(int timeoutMs, Wake wake) {
  quietLooks_ = timeoutMs != 0 && socketQuiet_ && fd_ >= 0 ? kQuietLooks : 0;
  return wake;
}

} // namespace runtime
