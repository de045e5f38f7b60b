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

class TelnetTerminal : public Terminal {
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
  // Collects the bytes for the caller; they are written at the next Receive,
  // at destruction or once enough have gathered (see Flush).
  void Send(std::string_view bytes) override;
  Wake Receive(std::string& into, int timeoutMs, int wakeFd) override;
  void SetInputRoom(size_t bytes) override { inputRoom_ = bytes; }
  std::string DropReason() const override { return dropReason_; }
  bool HeardFromCaller() const override { return heard_; }
  int Columns() const override { return protocol_.Columns(); }
  int Rows() const override { return protocol_.Rows(); }
  TerminalKind Kind() const override { return protocol_.Kind(); }
  uint8_t ScreenFeatures() const override { return protocol_.ScreenFeatures(); }

  // Writes the collected output as far as the socket takes it now, without
  // waiting. Receive and the destructor do this themselves.
  void Flush();

  const std::string& TerminalType() const { return protocol_.TerminalType(); }
  bool Utf8() const { return protocol_.Utf8(); }
  bool BbsTerminal() const { return protocol_.BbsTerminal(); }
  const char* CodePageSource() const { return protocol_.CodePageSource(); }

private:
  // Reads what the socket has into the protocol, at most one slice and not
  // past the input bounds; drops the caller on EOF or error.
  void ReadSocket();
  // True while the keys or the bytes for the socket are past their bounds:
  // nothing is read then.
  bool InputFull() const;
  // Notes when the keys became backed up, forgets it once they are all
  // taken, and drops a caller whose keys stayed backed up for floodMs.
  void CheckBacklog();
  // Writes as much pending output as the socket takes now.
  void WriteSocket();
  // Writes what the protocol has for the wire and reads what comes until
  // done() holds, the caller is gone or waitMs have passed.
  template <typename Done> void WaitUntil(Done done, int waitMs);
  enum class Polled { Nothing, Woke, Interrupted };
  // One poll of the socket (and wakeFd) for at most waitMs (-1: no limit):
  // reads and writes what it can. Woke: wakeFd became readable; Interrupted:
  // a signal arrived. Sets socketQuiet_ to whether the socket had nothing.
  Polled PollOnce(int waitMs, int wakeFd);
  // True when a look without waiting is answered from the last quiet wait
  // (and uses one of its looks up).
  bool AnswerFromQuietWait();
  // Returns wake, after granting the looks of a quiet wait when this was one.
  Wake QuietEnd(int timeoutMs, Wake wake);
  // Closes the connection; why (null: the caller's own hang-up) is kept for the log.
  void Drop(const char* why = nullptr);
  static int64_t NowMs();

  int fd_;
  TelnetOptions options_;
  TelnetProtocol protocol_;
  std::string pending_;          // wire bytes the socket has not taken yet
  std::string dropReason_;       // why this side closed the connection, if it did
  int64_t lastProgressMs_ = 0;   // when the socket last took output (or had none waiting)
  size_t inputRoom_ = SIZE_MAX;  // keys Receive may hand over
  int64_t backedUpSinceMs_ = -1; // since when the keys are backed up (-1: they are not)
  int savedFlags_ = -1;          // the socket's file flags before, put back at the end
  bool socketQuiet_ = false;     // the last poll found nothing to read and no hang-up
  bool heard_ = false;           // a byte came from the caller's side
  int quietLooks_ = 0;           // looks still answered from the last quiet wait
};

} // namespace runtime
