// A caller on a telnet connection (see terminal.h).
#include "runtime/telnet/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "runtime/base/signal_wait.h"

namespace runtime {

namespace {

// The kernel's receive buffer asked for on the caller's connection.
constexpr size_t kSocketBuffer = 64 * 1024;

} // namespace

TelnetTerminal::TelnetTerminal(int fd, const TelnetOptions& options)
    : fd_(fd), options_(options), protocol_(options.charset) {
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
  lastProgressMs_ = NowMs();
}

TelnetTerminal::~TelnetTerminal() {
  if (fd_ >= 0) {
    // A last try to deliver what is pending (the farewell), without waiting.
    Flush();
    if (fd_ >= 0) Drop();
  }
}

int64_t TelnetTerminal::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TelnetTerminal::Drop(const char* why) {
  if (fd_ < 0) return;
  if (why) dropReason_ = why;
  // The server that keeps the connection after us finds it as it gave it.
  if (savedFlags_ >= 0) fcntl(fd_, F_SETFL, savedFlags_);
  close(fd_);
  fd_ = -1;
  pending_.clear();
}

// The terminal type first: once it is there the caller's client has taken
// the server's echo and is in character mode, so the terminal's answers to
// the probe come back at once instead of waiting in a line buffer.
// A connection another server negotiated is only probed: its caller's
// client is in character mode already.
void TelnetTerminal::Negotiate(int waitMs) {
  if (!options_.negotiated) {
    protocol_.Start();
    WaitUntil([this] { return protocol_.TerminalTypeSettled(); }, waitMs);
  }
  protocol_.SendProbe();
  WaitUntil([this] { return protocol_.ProbeAnswered(); }, options_.probeWaitMs);
  protocol_.Decide();
}

template <typename Done> void TelnetTerminal::WaitUntil(Done done, int waitMs) {
  int64_t end = NowMs() + waitMs;
  for (;;) {
    WriteSocket();
    if (done() || fd_ < 0) return;
    int64_t left = end - NowMs();
    if (left <= 0) return;
    PollOnce(static_cast<int>(left), -1);
  }
}

void TelnetTerminal::Flush() {
  if (fd_ >= 0 && (!pending_.empty() || !protocol_.Wire().empty())) WriteSocket();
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
  CheckBacklog();
  // Negotiation answers (and the like) go out with the next write.
}

bool TelnetTerminal::InputFull() const {
  return protocol_.QueuedKeys() >= kTerminalMaxKeys ||
         pending_.size() + protocol_.Wire().size() >= options_.maxPending;
}

void TelnetTerminal::CheckBacklog() {
  if (fd_ < 0) return;
  if (protocol_.QueuedKeys() == 0) {
    backedUpSinceMs_ = -1;
    return;
  }
  int64_t now = NowMs();
  if (protocol_.QueuedKeys() < kTerminalMaxKeys) return;
  if (backedUpSinceMs_ < 0) backedUpSinceMs_ = now;
  if (now - backedUpSinceMs_ >= options_.floodMs)
    Drop("its keys stayed backed up, faster than the line takes them");
}

void TelnetTerminal::WriteSocket() {
  pending_ += protocol_.Wire();
  protocol_.Wire().clear();
  while (fd_ >= 0 && !pending_.empty()) {
    ssize_t n = send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pending_.erase(0, static_cast<size_t>(n));
      lastProgressMs_ = NowMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Drop();
    return;
  }
  if (fd_ >= 0 && pending_.empty()) lastProgressMs_ = NowMs();
  if (fd_ >= 0 && !pending_.empty() && NowMs() - lastProgressMs_ >= options_.stallMs)
    Drop("it took no output for too long");
}

TelnetTerminal::Polled TelnetTerminal::PollOnce(int waitMs, int wakeFd) {
  if (fd_ < 0) return Polled::Nothing;
  auto capWait = [&](int64_t left) {
    int cap = static_cast<int>(std::max<int64_t>(0, left));
    waitMs = waitMs < 0 ? cap : std::min(waitMs, cap);
  };
  // Never sleep past the moment a stalled or flooding caller counts as gone.
  if (!pending_.empty()) capWait(lastProgressMs_ + options_.stallMs - NowMs());
  if (backedUpSinceMs_ >= 0) capWait(backedUpSinceMs_ + options_.floodMs - NowMs());
  // While the input is full the socket is not read; a hang-up is still seen.
  bool reading = !InputFull();
  short events =
      static_cast<short>((reading ? POLLIN : POLLRDHUP) | (pending_.empty() ? 0 : POLLOUT));
  pollfd fds[2] = {{fd_, events, 0}, {wakeFd, POLLIN, 0}};
  int count = wakeFd >= 0 ? 2 : 1;
  int ready = PollOrSignal(fds, static_cast<nfds_t>(count), waitMs);
  bool interrupted = ready < 0 && errno == EINTR;
  socketQuiet_ = reading && ready >= 0 && fds[0].revents == 0;
  if (ready <= 0) {
    CheckBacklog();
    WriteSocket(); // checks the stall limit
    return interrupted ? Polled::Interrupted : Polled::Nothing;
  }
  if (!reading && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
    // The caller closed its end while its keys were backed up: what it sent
    // is not worth working through for nobody.
    Drop();
    return Polled::Nothing;
  }
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ReadSocket();
  WriteSocket();
  bool woke = count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return woke ? Polled::Woke : Polled::Nothing;
}

void TelnetTerminal::Send(std::string_view bytes) {
  if (fd_ < 0) return;
  protocol_.Send(bytes);
  // A screen is drawn in many small pieces; they are collected here and go
  // out in one write when the line next looks for input or waits (Receive),
  // instead of one write per piece. The stall clock starts when output
  // starts waiting, not at the last write of long ago.
  if (pending_.empty()) lastProgressMs_ = NowMs();
  pending_ += protocol_.Wire();
  protocol_.Wire().clear();
  if (pending_.size() < std::min(options_.maxPending, kTerminalFlushAt)) return;
  WriteSocket();
  // Past the bound, wait for the caller to take some (reading meanwhile, so a
  // hang-up is seen); a caller who takes nothing for stallMs is dropped. Only
  // the host's end signals interrupt the wait: the host is stopping, and a
  // caller who reads nothing is given up at once so the line can log off.
  while (fd_ >= 0 && pending_.size() > options_.maxPending) {
    if (PollOnce(-1, -1) == Polled::Interrupted) Drop();
  }
}

Wake TelnetTerminal::Receive(std::string& into, int timeoutMs, int wakeFd) {
  // Whatever was drawn goes out before the line looks at or waits for the
  // caller's answer: a prompt must be on the screen before its reply is
  // awaited. A line that never negotiated goes by what is known.
  if (!protocol_.Decided()) protocol_.Decide();
  Flush();
  if (timeoutMs == 0 && AnswerFromQuietWait()) return Wake::Timeout;
  quietLooks_ = 0;
  int64_t end = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  bool first = true;
  for (;;) {
    int64_t now = NowMs();
    protocol_.Tick(now);
    std::string& keys = protocol_.Keys();
    if (!keys.empty() && inputRoom_ > 0) {
      // No more than the line has room for; the rest waits here.
      size_t n = std::min(keys.size(), inputRoom_);
      into.append(keys, 0, n);
      keys.erase(0, n);
      CheckBacklog();
      return Wake::Input;
    }
    if (fd_ < 0) return Wake::HangUp;
    int64_t wait = end < 0 ? -1 : std::max<int64_t>(0, end - now);
    if (!first && wait == 0) return QuietEnd(timeoutMs, Wake::Timeout);
    first = false;
    int64_t deadline = protocol_.Deadline();
    if (deadline >= 0) {
      int64_t escWait = std::max<int64_t>(0, deadline - now);
      wait = wait < 0 ? escWait : std::min(wait, escWait);
    }
    Polled polled = PollOnce(static_cast<int>(wait), wakeFd);
    bool keysToHand = !protocol_.Keys().empty() && inputRoom_ > 0;
    if (polled == Polled::Interrupted) {
      // A signal (SIGTERM, SIGHUP): let the runtime look at it now.
      protocol_.Tick(NowMs());
      if (!protocol_.Keys().empty() && inputRoom_ > 0) continue;
      return fd_ < 0 ? Wake::HangUp : Wake::Timeout;
    }
    if (polled == Polled::Woke && !keysToHand) return QuietEnd(timeoutMs, Wake::Other);
  }
}

// A look without waiting right after a quiet wait: nothing has come since
// that the line's next wait would not return with at once. Keys waiting
// here, a lone ESC whose wait runs and a gone caller are answered the
// ordinary way.
bool TelnetTerminal::AnswerFromQuietWait() {
  if (quietLooks_ <= 0 || fd_ < 0 || !protocol_.Keys().empty() || protocol_.Deadline() >= 0) {
    return false;
  }
  --quietLooks_;
  return true;
}

// A wait (not a look) that ends with the socket quiet lets the next looks
// be answered from that.
Wake TelnetTerminal::QuietEnd(int timeoutMs, Wake wake) {
  quietLooks_ = timeoutMs != 0 && socketQuiet_ && fd_ >= 0 ? kQuietLooks : 0;
  return wake;
}

} // namespace runtime
