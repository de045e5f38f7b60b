// The console terminal: raw keyboard input translated into PC keys, CP437
// output shown as UTF-8.
#include "runtime/terminal/console.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "runtime/base/signal_wait.h"
#include "runtime/terminal/codepage.h"
#include "runtime/terminal/output_encoder.h"
#include "runtime/terminal/screen_features.h"

namespace runtime {

namespace {

// Collected screen output is written without waiting for the next Receive
// once it is this large.
constexpr size_t kConsoleFlushAt = 16 * 1024;

struct termios savedMode;
volatile int savedFd = -1;

// The scan code of a cursor or editing key's final byte or number, 0 if none.
int ScanOfFinal(char final) {
  switch (final) {
  case 'A':
    return 0x48;
  case 'B':
    return 0x50;
  case 'C':
    return 0x4D;
  case 'D':
    return 0x4B;
  case 'H':
    return 0x47;
  case 'F':
    return 0x4F;
  default:
    return 0;
  }
}

int ScanOfNumber(int n) {
  switch (n) {
  case 1:
    return 0x47; // Home
  case 2:
    return 0x52; // Insert
  case 3:
    return 0x53; // Delete
  case 4:
    return 0x4F; // End
  case 5:
    return 0x49; // Page Up
  case 6:
    return 0x51; // Page Down
  case 7:
    return 0x47;
  case 8:
    return 0x4F;
  default:
    return 0;
  }
}

// The scan code of a finished cursor or editing key sequence (ESC [ n ~ by
// its first number, else by its final byte), 0 if it is none of them.
int ScanOfSequence(const escape::Decoder& sequence) {
  if (sequence.TooLong()) return 0;
  if (sequence.Final() != '~') return ScanOfFinal(static_cast<char>(sequence.Final()));
  int n = 0;
  for (char p : sequence.Parameters()) {
    if (p == ';') break;
    if (p >= '0' && p <= '9') n = n * 10 + (p - '0');
  }
  return ScanOfNumber(n);
}

// Length of the UTF-8 character led by b (1 for ASCII and stray bytes).
size_t Utf8Length(unsigned char b) {
  if ((b >> 5) == 6) return 2;
  if ((b >> 4) == 14) return 3;
  if ((b >> 3) == 30) return 4;
  return 1;
}

} // namespace

void RestoreConsole() {
  if (savedFd >= 0) tcsetattr(savedFd, TCSAFLUSH, &savedMode);
}

ConsoleTerminal::ConsoleTerminal(int inFd, int outFd) : in_(inFd), out_(outFd) {
  encoder_.SetUtf8(true);
  encoder_.SetBbsTerminal(false);
  // The sysop's own terminal says what it is in TERM; output into a pipe
  // goes to nobody knows what.
  const char* type = std::getenv("TERM");
  if (isatty(out_) && type != nullptr) screenFeatures_ = ScreenFeaturesOfType(type);
  if (isatty(in_) && tcgetattr(in_, &savedMode) == 0) {
    struct termios raw = savedMode;
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST); // CR LF is ours
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(in_, TCSAFLUSH, &raw) == 0) savedFd = in_;
  }
}

ConsoleTerminal::~ConsoleTerminal() {
  Flush(); // the last screen, before the terminal's own mode is back
  RestoreConsole();
  savedFd = -1;
}

void ConsoleTerminal::Send(std::string_view bytes) {
  // The console is a UTF-8 terminal: it needs what a UTF-8 telnet caller gets.
  // Collected like a telnet caller's output: written at the next Receive.
  encoder_.Encode(bytes, screen_);
  if (screen_.size() >= kConsoleFlushAt) Flush();
}

void ConsoleTerminal::Flush() {
  size_t done = 0;
  while (done < screen_.size()) {
    ssize_t n = write(out_, screen_.data() + done, screen_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break; // the screen is gone; the line goes on
    done += static_cast<size_t>(n);
  }
  screen_.clear();
}

std::string ConsoleTerminal::Translate(std::string_view bytes, bool final) {
  std::string in = pending_ + std::string(bytes);
  pending_.clear();
  std::string keys;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    escape::Step step = sequence_.Feed(c);
    if (step == escape::Step::BrokenOff) {
      // A lone Esc, then an ordinary key; a sequence broken off by a control
      // or non-ASCII byte is dropped, and the byte is a key.
      if (sequence_.Ended() == escape::Kind::Esc) keys += '\x1b';
      step = sequence_.Feed(c);
    }
    if (step == escape::Step::Started) {
      afterCr_ = false; // CR, then a key: a following LF is an Enter of its own
      ++i;
      continue;
    }
    if (step == escape::Step::Went) {
      ++i;
      continue;
    }
    if (step == escape::Step::Finished) {
      // Other sequences (function keys, reports) are dropped.
      if (int scan = ScanOfSequence(sequence_)) {
        keys += '\0';
        keys += static_cast<char>(scan);
      }
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t length = Utf8Length(c);
      if (i + length > in.size() && !final) {
        pending_ = in.substr(i);
        break;
      }
      std::string cp = Utf8ToCp437(in.substr(i, length));
      keys += cp;
      i += length;
      afterCr_ = false;
      continue;
    }
    ++i;
    if (c == '\n' && afterCr_) {
      afterCr_ = false; // CR LF is one Enter
      continue;
    }
    afterCr_ = (c == '\r');
    if (c == '\n')
      keys += '\r';
    else if (c == 0x7F)
      keys += '\x08';
    else if (c == 0)
      continue; // NUL would start an extended key
    else
      keys += static_cast<char>(c);
  }
  // At the end, a pending ESC is a lone Esc; a sequence cut short means
  // nothing sensible.
  if (final && sequence_.Cut() == escape::Kind::Esc) keys += '\x1b';
  return keys;
}

Wake ConsoleTerminal::Receive(std::string& into, int timeoutMs, int wakeFd) {
  Flush(); // the screen is complete before the line waits for a key
  if (eof_) return Wake::HangUp;
  pollfd fds[2] = {{in_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  int count = wakeFd >= 0 ? 2 : 1;
  // A lone Esc is told from a cursor key by the rest not following soon.
  const bool unfinished = !pending_.empty() || sequence_.Open() != escape::Kind::None;
  int wait = !unfinished ? timeoutMs : (timeoutMs < 0 || timeoutMs > 50 ? 50 : timeoutMs);
  int ready = PollOrSignal(fds, static_cast<nfds_t>(count), wait);
  if (ready < 0) return Wake::Timeout; // a signal: the line looks at it
  if (ready == 0) {
    if (unfinished) {
      into += Translate("", true);
      return Wake::Input;
    }
    return Wake::Timeout;
  }
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    char buffer[4096];
    ssize_t n = read(in_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Wake::Timeout;
    if (n <= 0) {
      eof_ = true;
      std::string rest = Translate("", true);
      if (rest.empty()) return Wake::HangUp;
      into += rest;
      return Wake::Input;
    }
    into += Translate(std::string_view(buffer, static_cast<size_t>(n)), false);
    return Wake::Input;
  }
  if (count == 2 && (fds[1].revents & POLLIN)) return Wake::Other;
  return Wake::Timeout;
}

int64_t SystemClock::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint32_t SystemClock::NowSeconds() {
  return static_cast<uint32_t>(std::time(nullptr));
}

} // namespace runtime
