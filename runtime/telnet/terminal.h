// A caller on a telnet connection: the Terminal of every line that kabhost
// serve runs.
//
// The terminal owns the connected socket (non-blocking). Keys it delivers are
// CP437 bytes as a BBS terminal sends them; output is encoded for the
// caller's terminal (CP437 or UTF-8) and IAC-escaped. A caller that closes
// the connection is noticed by the next Receive, which then reports HangUp.
// Output is collected and written when the line next looks for input or
// waits (Receive), at destruction, or once a good amount has gathered: one
// write per screen update instead of one per piece. Output never blocks for
// good: what the socket does not take waits in a bounded buffer, and a caller
// that takes nothing for stallMs while output is pending counts as gone.
//
// Input is bounded the same way: each look at the socket reads at most a few
// KB, and nothing is read while the caller's keys not yet taken by the line,
// or the bytes waiting for the socket (negotiation replies among them), are
// past their bounds; the connection then pushes back on the caller. A caller
// whose keys stay backed up for floodMs (the line never catches up) is gone.
//
// A waiting line looks at its caller between its waits (the chat's key
// reader asks for the carrier and for a key on every pass). A wait that
// ended with nothing from the socket (the time ran out, or the extra
// descriptor woke it) has just seen the connection quiet; the next
// kQuietLooks looks without waiting are answered from that finding instead of
// another poll. Nothing is missed by it: bytes or a hang-up that come in the
// meantime leave the socket readable, so the line's next wait returns at
// once with them, and any further look polls again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/telnet/protocol.h"
#include "runtime/terminal/core.h"
#include "runtime/terminal/terminal.h"
#include "runtime/terminal/terminal_probe.h"

namespace runtime {

struct TelnetOptions {
  std::string charset = "auto";           // the site's CHARSET
  int probeWaitMs = kTerminalProbeWaitMs; // how long the answers to the probe are awaited
  size_t maxPending = 64 * 1024;          // output bytes kept before Send waits for the caller
  int stallMs = 60 * 1000;                // a caller reading nothing this long is gone
  int floodMs = 30 * 1000;                // a caller whose keys stay backed up this long is gone
  // The connection was negotiated by another server that keeps it after us
  // (a door's BBS): nothing is negotiated again, only the probe is sent; a
  // terminal that does not answer it is a BBS terminal in CP437 (unless
  // charset names a code page), and the socket's settings are left as they
  // were (its file flags are put back at the end, since the BBS shares them).
  bool negotiated = false;
};

class TelnetTerminal : public TerminalCore {
public:
  // Looks answered from a quiet wait's finding: the key reader's pass looks
  // twice (carrier, then keys) between two waits.
  static constexpr int kQuietLooks = 2;

  // Takes over the connected socket fd (this process's descriptor of it is
  // closed by the destructor).
  TelnetTerminal(int fd, const TelnetOptions& options = {});
  ~TelnetTerminal() override;
  TelnetTerminal(const TelnetTerminal&) = delete;
  TelnetTerminal& operator=(const TelnetTerminal&) = delete;

  // Sends the opening negotiation and waits up to waitMs for the terminal
  // type (a negotiated connection skips both), then probes the terminal and
  // waits up to probeWaitMs for its answers (less when they come sooner),
  // then fixes the code page and the kind of keys. Keys typed meanwhile are
  // kept; none is handed over before this has run.
  void Negotiate(int waitMs);

  bool IsRemote() const override { return true; }
  bool Connected() const override { return fd_ >= 0; }
  Wake Receive(std::string& into, int timeoutMs, int wakeFd) override;
  bool HeardFromCaller() const override { return heard_; }
  int Columns() const override { return protocol_.Columns(); }
  int Rows() const override { return protocol_.Rows(); }
  TerminalKind Kind() const override { return protocol_.Kind(); }
  uint8_t ScreenFeatures() const override { return protocol_.ScreenFeatures(); }

  const std::string& TerminalType() const { return protocol_.TerminalType(); }
  bool Utf8() const { return protocol_.Utf8(); }
  bool BbsTerminal() const { return protocol_.BbsTerminal(); }
  const char* CodePageSource() const { return protocol_.CodePageSource(); }

private:
  // The socket, for the core.
  void Encode(std::string_view cp437, std::string& out) override;
  size_t Write(std::string_view bytes) override;
  Polled Wait(int waitMs, int wakeFd, bool reading) override;
  void CloseConnection() override;
  std::string& Keys() override { return protocol_.Keys(); }
  size_t QueuedKeys() const override { return protocol_.QueuedKeys(); }
  void Tick(int64_t nowMs) override { protocol_.Tick(nowMs); }
  int64_t KeyDeadline() const override { return protocol_.Deadline(); }
  // Negotiation replies count against the output bound: a caller that
  // sends requests and reads no answers is not read from any more.
  bool OutputHoldsInput() const override {
    return Pending().size() + protocol_.Wire().size() >= Bounds().maxPending;
  }
  void TakeOutput(std::string& pending) override;
  bool AnswerWithoutLooking(int timeoutMs) override;
  Wake QuietEnd(int timeoutMs, Wake wake) override;

  // Reads what the socket has into the protocol, at most one slice and not
  // past the input bounds; drops the caller on EOF or error.
  void ReadSocket();

  int fd_;
  TelnetOptions options_;
  TelnetProtocol protocol_;
  int savedFlags_ = -1;      // the socket's file flags before, put back at the end
  bool socketQuiet_ = false; // the last wait found nothing to read and no hang-up
  bool heard_ = false;       // a byte came from the caller's side
  int quietLooks_ = 0;       // looks still answered from the last quiet wait
};

} // namespace runtime
