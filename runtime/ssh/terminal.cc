// An SSH caller (see terminal.h).
#include "runtime/ssh/terminal.h"

#include <algorithm>

#include "runtime/codepage.h"
#include "runtime/screen_features.h"

namespace runtime {

SshCodePage ChooseSshCodePage(std::string_view terminalType, std::string_view charset) {
  SshCodePage page;
  page.bbs = IsBbsTerminalType(terminalType);
  page.utf8 = !page.bbs;
  page.source = "TERM";
  if (charset == "utf8" || charset == "cp437") {
    page.utf8 = charset == "utf8";
    page.source = "CHARSET";
  }
  return page;
}

SshTerminal::SshTerminal(SshConnection& connection, const SshTerminalOptions& options)
    : connection_(connection), options_(options),
      codePage_(ChooseSshCodePage(connection.TerminalType(), options.charset)),
      screenFeatures_(ScreenFeaturesOfType(connection.TerminalType())) {
  encoder_.SetUtf8(codePage_.utf8);
  encoder_.SetBbsTerminal(codePage_.bbs);
  decoder_.SetMode(codePage_.utf8, !codePage_.bbs, keys_);
  lastProgressMs_ = SshConnection::NowMs();
}

SshTerminal::~SshTerminal() {
  // A last try to deliver what is pending (the farewell), without waiting.
  Flush();
}

void SshTerminal::Drop() {
  connection_.Drop();
  pending_.clear();
}

void SshTerminal::Flush() {
  const int64_t now = SshConnection::NowMs();
  while (!pending_.empty() && connection_.Connected()) {
    const size_t n = connection_.Write(pending_.data(), pending_.size());
    if (n == 0) break;
    pending_.erase(0, n);
    lastProgressMs_ = now;
  }
  if (pending_.empty()) {
    lastProgressMs_ = now;
  } else if (now - lastProgressMs_ >= options_.stallMs) {
    Drop();
  }
}

void SshTerminal::ReadIn() {
  if (keys_.size() >= kTerminalMaxKeys || !connection_.Connected()) {
    CheckBacklog();
    return;
  }
  std::string raw;
  if (connection_.Read(raw, kTerminalReadSlice) > 0)
    decoder_.Feed(raw, SshConnection::NowMs(), keys_);
  CheckBacklog();
}

void SshTerminal::CheckBacklog() {
  if (keys_.empty()) {
    backedUpSinceMs_ = -1;
    return;
  }
  if (keys_.size() < kTerminalMaxKeys) return;
  const int64_t now = SshConnection::NowMs();
  if (backedUpSinceMs_ < 0) backedUpSinceMs_ = now;
  if (now - backedUpSinceMs_ >= options_.floodMs) Drop();
}

int SshTerminal::CapWait(int64_t waitMs) const {
  const int64_t now = SshConnection::NowMs();
  auto cap = [&](int64_t until) {
    const int64_t left = std::max<int64_t>(0, until - now);
    waitMs = waitMs < 0 ? left : std::min(waitMs, left);
  };
  if (!pending_.empty()) cap(lastProgressMs_ + options_.stallMs);
  if (backedUpSinceMs_ >= 0) cap(backedUpSinceMs_ + options_.floodMs);
  return static_cast<int>(std::min<int64_t>(waitMs, 24 * 3600 * 1000));
}

void SshTerminal::Send(std::string_view bytes) {
  if (!connection_.Connected()) return;
  // The stall clock starts when output starts waiting, not at the last
  // write of long ago.
  if (pending_.empty()) lastProgressMs_ = SshConnection::NowMs();
  encoder_.Encode(bytes, pending_);
  if (pending_.size() < std::min(options_.maxPending, kTerminalFlushAt)) return;
  Flush();
  // Past the bound, wait for the caller to take some (a hang-up is seen
  // meanwhile); one who takes nothing for stallMs is dropped. The host's end
  // signals give the caller up at once, so the line can log off.
  while (connection_.Connected() && pending_.size() > options_.maxPending) {
    if (connection_.Poll(CapWait(-1), -1) == SshConnection::Polled::Interrupted) Drop();
    Flush();
  }
}

Wake SshTerminal::Receive(std::string& into, int timeoutMs, int wakeFd) {
  // A prompt must be on the screen before its reply is awaited.
  Flush();
  const int64_t end = timeoutMs < 0 ? -1 : SshConnection::NowMs() + timeoutMs;
  bool first = true;
  for (;;) {
    const int64_t now = SshConnection::NowMs();
    decoder_.Flush(now, keys_);
    ReadIn();
    if (!keys_.empty() && inputRoom_ > 0) {
      // No more than the line has room for; the rest waits here.
      const size_t n = std::min(keys_.size(), inputRoom_);
      into.append(keys_, 0, n);
      keys_.erase(0, n);
      CheckBacklog();
      return Wake::Input;
    }
    if (!connection_.Connected()) return Wake::HangUp;
    int64_t wait = end < 0 ? -1 : std::max<int64_t>(0, end - now);
    if (!first && wait == 0) return Wake::Timeout;
    first = false;
    const int64_t escape = decoder_.Deadline();
    if (escape >= 0) {
      const int64_t escapeWait = std::max<int64_t>(0, escape - now);
      wait = wait < 0 ? escapeWait : std::min(wait, escapeWait);
    }
    const SshConnection::Polled polled = connection_.Poll(CapWait(wait), wakeFd);
    Flush();
    if (polled == SshConnection::Polled::Interrupted) {
      // A signal (SIGTERM, SIGHUP): let the runtime look at it now.
      decoder_.Flush(SshConnection::NowMs(), keys_);
      ReadIn();
      if (!keys_.empty() && inputRoom_ > 0) continue;
      return connection_.Connected() ? Wake::Timeout : Wake::HangUp;
    }
    if (polled == SshConnection::Polled::Woke && (keys_.empty() || inputRoom_ == 0)) {
      ReadIn();
      if (keys_.empty() || inputRoom_ == 0) return Wake::Other;
    }
  }
}

} // namespace runtime
