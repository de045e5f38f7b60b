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
    : TerminalCore({options.maxPending, options.stallMs, options.floodMs}), connection_(connection),
      options_(options),
      // TERM tells the screen features until the probe says more.
      screenFeatures_(ScreenFeaturesOfType(connection.TerminalType())) {
  // Until Probe has run, output goes out as to a BBS terminal in CP437 (the
  // encoder's default) and keys wait in the decoder.
}

void SshTerminal::Probe() {
  if (decoder_.ModeKnown()) return;
  SendRaw(kTerminalProbe);
  WaitFor([this] { return ProbeAnswered(decoder_); }, options_.probeWaitMs);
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

size_t SshTerminal::Write(std::string_view bytes) {
  return connection_.Write(bytes.data(), bytes.size());
}

void SshTerminal::Pull() {
  if (InputFull() || !connection_.Connected()) return;
  std::string raw;
  if (connection_.Read(raw, kTerminalReadSlice) > 0) decoder_.Feed(raw, NowMs(), keys_);
}

TerminalCore::Polled SshTerminal::Wait(int waitMs, int wakeFd, bool /*reading*/) {
  // The connection takes in what libssh buffers below the channel; Pull
  // then reads from that, within the input bound.
  switch (connection_.Poll(std::min(waitMs, 24 * 3600 * 1000), wakeFd)) {
  case SshConnection::Polled::Woke:
    return Polled::Woke;
  case SshConnection::Polled::Interrupted:
    return Polled::Interrupted;
  case SshConnection::Polled::Nothing:
    break;
  }
  return Polled::Nothing;
}

void SshTerminal::Send(std::string_view bytes) {
  if (!connection_.Connected()) return;
  Decide();
  TerminalCore::Send(bytes);
}

Wake SshTerminal::Receive(std::string& into, int timeoutMs, int wakeFd) {
  // A line that never asked the terminal goes by TERM.
  Decide();
  return TerminalCore::Receive(into, timeoutMs, wakeFd);
}

} // namespace runtime
