// An SSH caller (see terminal.h).
#include "runtime/ssh/terminal.h"

#include <algorithm>

#include "runtime/terminal/codepage.h"
#include "runtime/terminal/screen_features.h"

namespace runtime {

namespace {

TerminalTypeRule TermRule(std::string_view terminalType) {
  TerminalTypeRule rule;
  rule.type = terminalType;
  rule.name = "TERM";
  return rule;
}

} // namespace

SshCodePage ChooseSshCodePage(std::string_view terminalType, std::string_view charset) {
  const TerminalKind kind = ChooseTerminalKind(charset, KeyDecoder(), TermRule(terminalType));
  return SshCodePage{kind.utf8, kind.bbs, kind.source};
}

SshTerminal::SshTerminal(SshConnection& connection, const SshTerminalOptions& options)
    : connection_(connection), options_(options),
      // TERM tells the screen features until the probe says more.
      screenFeatures_(ScreenFeaturesOfType(connection.TerminalType())) {
  // Until Probe has run, output goes out as to a BBS terminal in CP437 (the
  // encoder's default) and keys wait in the decoder.
  lastProgressMs_ = SshConnection::NowMs();
}

void SshTerminal::Probe() {
  if (decoder_.ModeKnown()) return;
  if (pending_.empty()) lastProgressMs_ = SshConnection::NowMs();
  pending_ += kTerminalProbe;
  Flush();
  const int64_t end = SshConnection::NowMs() + options_.probeWaitMs;
  while (connection_.Connected() && !ProbeAnswered(decoder_)) {
    ReadIn();
    if (ProbeAnswered(decoder_)) break;
    const int64_t left = end - SshConnection::NowMs();
    if (left <= 0) break;
    // The host stopping ends the wait; the call then ends at once anyway.
    if (connection_.Poll(CapWait(left), -1) == SshConnection::Polled::Interrupted) break;
    Flush();
  }
  Decide();
}

void SshTerminal::Decide() {
  if (decoder_.ModeKnown()) return;
  kind_ = ChooseTerminalKind(options_.charset, decoder_, TermRule(connection_.TerminalType()));
  ApplyTerminalKind(kind_, decoder_, encoder_, keys_);
  screenFeatures_ =
      ScreenFeaturesOfProbe(kind_.attributes, decoder_.ReportedClass(), connection_.TerminalType());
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

size_t SshTerminal::QueuedKeys() const {
  return keys_.size() + decoder_.HeldBytes();
}

void SshTerminal::ReadIn() {
  if (QueuedKeys() >= kTerminalMaxKeys || !connection_.Connected()) {
    CheckBacklog();
    return;
  }
  std::string raw;
  if (connection_.Read(raw, kTerminalReadSlice) > 0)
    decoder_.Feed(raw, SshConnection::NowMs(), keys_);
  CheckBacklog();
}

void SshTerminal::CheckBacklog() {
  if (QueuedKeys() == 0) {
    backedUpSinceMs_ = -1;
    return;
  }
  if (QueuedKeys() < kTerminalMaxKeys) return;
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
  Decide();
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
  // A line that never asked the terminal goes by TERM.
  Decide();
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
