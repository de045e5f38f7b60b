// A door caller on standard input and output (see stdio_terminal.h).
#include "runtime/door/stdio_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/base/signal_wait.h"

namespace runtime {

namespace {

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
    : TerminalCore({options.maxPending, options.stallMs, options.floodMs}), in_(inFd), out_(outFd),
      options_(options) {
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
}

void StdioTerminal::Probe() {
  if (decoder_.ModeKnown()) return;
  SendRaw(kTerminalProbe);
  WaitFor([this] { return ProbeAnswered(decoder_); }, options_.probeWaitMs);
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
  while (!gone_ && !Pending().empty() && NowMs() < end) {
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

size_t StdioTerminal::Write(std::string_view bytes) {
  for (;;) {
    ssize_t n = write(out_, bytes.data(), bytes.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    Drop(); // the terminal hung up (EIO) or was closed
    return 0;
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
    Drop(); // end of input, or a hung-up terminal (EIO)
    return;
  }
}

TerminalCore::Polled StdioTerminal::Wait(int waitMs, int wakeFd, bool reading) {
  pollfd fds[3] = {{in_, static_cast<short>(reading ? POLLIN : 0), 0},
                   {out_, static_cast<short>(Pending().empty() ? 0 : POLLOUT), 0},
                   {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 3 : 2;
  const int ready = PollOrSignal(fds, count, waitMs);
  if (ready < 0) {
    if (errno == EINTR) return Polled::Interrupted; // the runtime looks at the signal now
    Drop();
    return Polled::Nothing;
  }
  const short trouble = POLLHUP | POLLERR | POLLNVAL;
  if (!reading && (fds[0].revents & trouble))
    Drop(); // hung up while its keys were backed up: nobody to serve
  else if (fds[0].revents & (POLLIN | trouble))
    ReadInput();
  if (fds[1].revents & (POLLERR | POLLNVAL)) Drop();
  const bool woke = count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return woke ? Polled::Woke : Polled::Nothing;
}

Wake StdioTerminal::Receive(std::string& into, int timeoutMs, int wakeFd) {
  // A line that never asked the terminal goes by TERM.
  Decide();
  return TerminalCore::Receive(into, timeoutMs, wakeFd);
}

} // namespace runtime
