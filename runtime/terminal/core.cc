// The part of a terminal every remote way in shares (see core.h).
#include "runtime/terminal/core.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace runtime {

TerminalCore::TerminalCore(const TerminalBounds& bounds) : bounds_(bounds) {
  lastProgressMs_ = NowMs();
}

int64_t TerminalCore::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TerminalCore::Drop(const char* why) {
  if (Connected()) {
    if (why) dropReason_ = why;
    CloseConnection();
  }
  pending_.clear();
}

void TerminalCore::WriteOut() {
  if (!Connected()) return;
  TakeOutput(pending_);
  while (!pending_.empty() && Connected()) {
    const size_t n = Write(pending_);
    if (n == 0) break;
    pending_.erase(0, n);
    lastProgressMs_ = NowMs();
  }
}

void TerminalCore::Flush() {
  if (!Connected()) return;
  WriteOut();
  AfterWrite();
  if (!Connected()) {
    pending_.clear();
    return;
  }
  const int64_t now = NowMs();
  if (!OutputWaiting()) {
    lastProgressMs_ = now;
  } else if (now - lastProgressMs_ >= bounds_.stallMs) {
    Drop(kStalled);
  }
}

void TerminalCore::SendRaw(std::string_view bytes) {
  // The stall clock starts when output starts waiting, not at the last
  // write of long ago.
  if (!OutputWaiting()) lastProgressMs_ = NowMs();
  pending_ += bytes;
}

void TerminalCore::Send(std::string_view bytes) {
  if (!Connected()) return;
  if (!OutputWaiting()) lastProgressMs_ = NowMs();
  // A screen is drawn in many small pieces; they are collected here and go
  // out in one write when the line next looks for input or waits, instead
  // of one write per piece.
  Encode(bytes, pending_);
  if (pending_.size() < std::min(bounds_.maxPending, kTerminalFlushAt)) return;
  Flush();
  // Past the bound, wait for the caller to take some (a hang-up is seen
  // meanwhile); one who takes nothing for stallMs is dropped. Only the
  // host's end signals interrupt the wait: the host is stopping, and a
  // caller who reads nothing is given up at once so the line can log off.
  while (Connected() && pending_.size() > bounds_.maxPending) {
    if (WaitOnce(-1, -1) == Polled::Interrupted) Drop();
  }
}

bool TerminalCore::InputFull() const {
  return QueuedKeys() >= kTerminalMaxKeys || OutputHoldsInput();
}

void TerminalCore::CheckBacklog() {
  if (!Connected()) return;
  const size_t queued = QueuedKeys();
  if (queued == 0) {
    backedUpSinceMs_ = -1;
    return;
  }
  if (queued < kTerminalMaxKeys) return;
  const int64_t now = NowMs();
  if (backedUpSinceMs_ < 0) backedUpSinceMs_ = now;
  if (now - backedUpSinceMs_ >= bounds_.floodMs) Drop(kFlooded);
}

int TerminalCore::CapWait(int64_t waitMs) const {
  const int64_t now = NowMs();
  auto cap = [&](int64_t until) {
    const int64_t left = std::max<int64_t>(0, until - now);
    waitMs = waitMs < 0 ? left : std::min(waitMs, left);
  };
  if (OutputWaiting()) cap(lastProgressMs_ + bounds_.stallMs);
  if (backedUpSinceMs_ >= 0) cap(backedUpSinceMs_ + bounds_.floodMs);
  return static_cast<int>(std::min<int64_t>(waitMs, INT_MAX));
}

TerminalCore::Polled TerminalCore::WaitOnce(int64_t waitMs, int wakeFd) {
  if (!Connected()) return Polled::Nothing;
  const Polled polled = Wait(CapWait(waitMs), wakeFd, !InputFull());
  CheckBacklog();
  Flush(); // what the wait made room for; the stall check
  return polled;
}

void TerminalCore::WaitFor(const std::function<bool()>& done, int waitMs) {
  const int64_t end = NowMs() + waitMs;
  for (;;) {
    Flush();
    Pull();
    CheckBacklog();
    if (done() || !Connected()) return;
    const int64_t left = end - NowMs();
    if (left <= 0) return;
    // The host stopping ends the wait; the call then ends at once anyway.
    if (WaitOnce(left, -1) == Polled::Interrupted) return;
  }
}

void TerminalCore::TakeKeys(int64_t nowMs) {
  Tick(nowMs);
  Pull();
  CheckBacklog();
}

bool TerminalCore::HandKeys(std::string& into) {
  if (!KeysToHand()) return false;
  // No more than the line has room for; the rest waits here.
  std::string& keys = Keys();
  const size_t n = std::min(keys.size(), inputRoom_);
  into.append(keys, 0, n);
  keys.erase(0, n);
  CheckBacklog();
  KeysTaken();
  return true;
}

Wake TerminalCore::Receive(std::string& into, int timeoutMs, int wakeFd) {
  // Whatever was drawn goes out before the line looks at or waits for the
  // caller's answer: a prompt must be on the screen before its reply is
  // awaited.
  Flush();
  if (AnswerWithoutLooking(timeoutMs)) return Wake::Timeout;
  const int64_t end = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  for (bool first = true;; first = false) {
    const int64_t now = NowMs();
    TakeKeys(now);
    if (HandKeys(into)) return Wake::Input;
    if (!Connected()) return Wake::HangUp;
    int64_t wait = end < 0 ? -1 : std::max<int64_t>(0, end - now);
    if (!first && wait == 0) return QuietEnd(timeoutMs, Wake::Timeout);
    // Never past a lone Esc's moment.
    const int64_t deadline = KeyDeadline();
    if (deadline >= 0) {
      const int64_t escWait = std::max<int64_t>(0, deadline - now);
      wait = wait < 0 ? escWait : std::min(wait, escWait);
    }
    const Polled polled = WaitOnce(wait, wakeFd);
    if (polled == Polled::Interrupted) {
      // A signal (SIGTERM, SIGHUP): let the runtime look at it now.
      TakeKeys(NowMs());
      if (KeysToHand()) continue;
      return Connected() ? Wake::Timeout : Wake::HangUp;
    }
    if (polled == Polled::Woke) {
      Pull();
      CheckBacklog();
      if (!KeysToHand()) return QuietEnd(timeoutMs, Wake::Other);
    }
  }
}

} // namespace runtime
