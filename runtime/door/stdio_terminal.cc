// A door caller on standard input and output (see stdio_terminal.h).
#include "runtime/door/stdio_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "runtime/base/signal_wait.h"

namespace runtime {

namespace {

// Past kMaxPending of collected output, Send waits for the terminal to take some.
constexpr size_t kMaxPending = 64 * 1024;
// How long the last output is given to reach the caller at the end.
constexpr int kFarewellMs = 1000;

// Sets O_NONBLOCK on fd; returns the flags it had (-1: none could be read).
int MakeNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return flags;
}

} // namespace

StdioTerminal::StdioTerminal(int inFd, int outFd, const StdioTerminalOptions& options)
    : in_(inFd), out_(outFd), options_(options) {
  // Raw mode for a terminal: every key as it comes, nothing echoed, no
  // signal keys; the door draws CR LF itself.
  if (isatty(in_) && tcgetattr(in_, &savedMode_) == 0) {
    struct termios raw = savedMode_;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    rawMode_ = tcsetattr(in_, TCSANOW, &raw) == 0;
  }
  savedInFlags_ = MakeNonBlocking(in_);
  savedOutFlags_ = MakeNonBlocking(out_);
  // Until Probe has run, output goes out as to a BBS terminal in CP437 (the
  // encoder's default) and keys wait in the decoder.
  lastProgressMs_ = NowMs();
}

void StdioTerminal::Probe() {
  if (decoder_.ModeKnown()) return;
  if (pending_.empty()) lastProgressMs_ = NowMs();
  pending_ += kTerminalProbe;
  Flush();
  const int64_t end = NowMs() + options_.probeWaitMs;
  while (!gone_ && !ProbeAnswered(decoder_)) {
    const int64_t left = end - NowMs();
    if (left <= 0) break;
    const bool reading = keys_.size() + decoder_.HeldBytes() < kTerminalMaxKeys;
    pollfd fds[2] = {{in_, static_cast<short>(reading ? POLLIN : 0), 0},
                     {out_, static_cast<short>(pending_.empty() ? 0 : POLLOUT), 0}};
    const int ready = PollOrSignal(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) break; // the host is stopping: no more waiting
    if (ready < 0) gone_ = true;
    if (ready > 0 && reading && (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
      ReadInput();
    Flush();
  }
  Decide();
}

void StdioTerminal::Decide() {
  if (decoder_.ModeKnown()) return;
  TerminalTypeRule rule;
  rule.type = options_.terminalType;
  rule.name = "TERM";
  rule.emptyIsBbs = true;
  kind_ = ChooseTerminalKind(options_.charset, decoder_, rule);
  ApplyTerminalKind(kind_, decoder_, encoder_, keys_);
}

StdioTerminal::~StdioTerminal() {
  // The farewell gets a moment to reach the caller, then the terminal is
  // the BBS's again.
  const int64_t end = NowMs() + kFarewellMs;
  Flush();
  while (!gone_ && !pending_.empty() && NowMs() < end) {
    pollfd out = {out_, POLLOUT, 0};
    if (poll(&out, 1, static_cast<int>(end - NowMs())) <= 0) break;
    Flush();
  }
  Restore();
}

void StdioTerminal::Restore() {
  // Output first: when both are one open file, its flags end as the input's were.
  if (savedOutFlags_ >= 0) fcntl(out_, F_SETFL, savedOutFlags_);
  if (savedInFlags_ >= 0) fcntl(in_, F_SETFL, savedInFlags_);
  if (rawMode_) tcsetattr(in_, TCSANOW, &savedMode_);
  savedOutFlags_ = savedInFlags_ = -1;
  rawMode_ = false;
}

int64_t StdioTerminal::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int StdioTerminal::Columns() const {
  struct winsize size = {};
  if (ioctl(out_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_col <= 1000)
    return size.ws_col;
  return 80;
}

int StdioTerminal::Rows() const {
  struct winsize size = {};
  if (ioctl(out_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_row <= 1000)
    return size.ws_row;
  return 25;
}

void StdioTerminal::Send(std::string_view bytes) {
  if (gone_) return;
  if (pending_.empty()) lastProgressMs_ = NowMs();
  encoder_.Encode(bytes, pending_);
  if (pending_.size() < kTerminalFlushAt) return;
  Flush();
  if (pending_.size() > kMaxPending) WaitForRoom();
}

void StdioTerminal::Flush() {
  while (!gone_ && !pending_.empty()) {
    ssize_t n = write(out_, pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<size_t>(n));
      lastProgressMs_ = NowMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    gone_ = true; // the terminal hung up (EIO) or was closed
  }
  if (!gone_ && !pending_.empty() && NowMs() - lastProgressMs_ >= options_.stallMs) gone_ = true;
  if (gone_) pending_.clear();
}

void StdioTerminal::WaitForRoom() {
  // Only the host's end signals interrupt: the host is stopping, and a caller
  // who reads nothing is given up at once so the line can log off.
  while (!gone_ && pending_.size() > kMaxPending) {
    const int64_t left = lastProgressMs_ + options_.stallMs - NowMs();
    pollfd out = {out_, POLLOUT, 0};
    int ready = PollOrSignal(&out, 1, static_cast<int>(std::max<int64_t>(0, left)));
    if (ready < 0 && errno == EINTR) gone_ = true;
    Flush();
  }
}

void StdioTerminal::ReadInput() {
  char buffer[kTerminalReadSlice];
  for (;;) {
    ssize_t n = read(in_, buffer, sizeof buffer);
    if (n > 0) {
      decoder_.Feed(std::string_view(buffer, static_cast<size_t>(n)), NowMs(), keys_);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    gone_ = true; // end of input, or a hung-up terminal (EIO)
    return;
  }
}

Wake StdioTerminal::Receive(std::string& into, int timeoutMs, int wakeFd) {
  // A line that never asked the terminal goes by TERM.
  Decide();
  // A prompt is on the screen before its answer is awaited.
  Flush();
  const int64_t end = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  for (bool first = true;; first = false) {
    const int64_t now = NowMs();
    decoder_.Flush(now, keys_);
    if (!keys_.empty() && inputRoom_ > 0) {
      const size_t n = std::min(keys_.size(), inputRoom_);
      into.append(keys_, 0, n);
      keys_.erase(0, n);
      return Wake::Input;
    }
    if (gone_) return Wake::HangUp;
    int64_t wait = end < 0 ? -1 : std::max<int64_t>(0, end - now);
    if (!first && wait == 0) return Wake::Timeout;
    // Never past a lone Esc's moment, nor past a stalled caller's.
    auto cap = [&](int64_t at) {
      const int64_t left = std::max<int64_t>(0, at - now);
      wait = wait < 0 ? left : std::min(wait, left);
    };
    if (decoder_.Deadline() >= 0) cap(decoder_.Deadline());
    if (!pending_.empty()) cap(lastProgressMs_ + options_.stallMs);
    const bool reading = keys_.size() < kTerminalMaxKeys;
    pollfd fds[3] = {{in_, static_cast<short>(reading ? POLLIN : 0), 0},
                     {out_, static_cast<short>(pending_.empty() ? 0 : POLLOUT), 0},
                     {wakeFd, POLLIN, 0}};
    const nfds_t count = wakeFd >= 0 ? 3 : 2;
    const int ready =
        PollOrSignal(fds, count, static_cast<int>(std::min<int64_t>(wait, INT32_MAX)));
    if (ready < 0) {
      if (errno != EINTR) gone_ = true;
      // A signal (SIGTERM, SIGHUP): the runtime looks at it now.
      return gone_ ? Wake::HangUp : Wake::Timeout;
    }
    const short trouble = POLLHUP | POLLERR | POLLNVAL;
    if (!reading && (fds[0].revents & trouble))
      gone_ = true; // hung up while its keys were backed up: nobody to serve
    else if (fds[0].revents & (POLLIN | trouble))
      ReadInput();
    if (fds[1].revents & (POLLERR | POLLNVAL)) gone_ = true;
    Flush(); // also the stall check
    const bool woke = count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (woke && (keys_.empty() || inputRoom_ == 0)) return Wake::Other;
  }
}

} // namespace runtime
