// An SSH caller: the Terminal of a line that the SSH way in serves.
//
// Bytes go both ways over the connection's one session channel. The
// terminal is probed as a telnet caller's is (runtime/terminal/terminal_probe.h): an
// SSH client passes the TERM it was given, which need not be what draws the
// screen (TERM=ansi in a UTF-8 terminal). A terminal that does not answer
// goes by the pty's TERM; the site's CHARSET can force the code page.
// Window changes are the caller's new size at once. A closed connection or channel, or the
// client's EOF, is a hang-up, seen by the next Receive.
//
// Output is collected and written when the line next looks for input or
// waits (Receive), at destruction, or once a good amount has gathered, and
// never more than the caller's SSH window takes; what waits is bounded, and
// a caller that takes nothing for stallMs while output is pending is gone.
// Input is bounded the same way as telnet's: at most a few KB of keys wait
// for the line, and while they do nothing more is taken from the channel, so
// the channel's window closes and the client stops sending; a caller whose
// keys stay backed up for floodMs is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/ssh/connection.h"
#include "runtime/terminal/core.h"
#include "runtime/terminal/keys.h"
#include "runtime/terminal/output_encoder.h"
#include "runtime/terminal/terminal.h"
#include "runtime/terminal/terminal_probe.h"

namespace runtime {

// How a pty's TERM and the site's CHARSET set up a caller's terminal that
// does not answer the probe.
struct SshCodePage {
  bool utf8 = true;        // else CP437
  bool bbs = false;        // a BBS terminal: bytes as sent, DEL is Delete
  const char* source = ""; // what fixed the code page: "CHARSET" or "TERM"
};
SshCodePage ChooseSshCodePage(std::string_view terminalType, std::string_view charset);

struct SshTerminalOptions {
  std::string charset = "auto";           // the site's CHARSET
  int probeWaitMs = kTerminalProbeWaitMs; // how long the answers to the probe are awaited
  size_t maxPending = 64 * 1024;          // output bytes kept before Send waits for the caller
  int stallMs = 60 * 1000;                // a caller reading nothing this long is gone
  int floodMs = 30 * 1000;                // a caller whose keys stay backed up this long is gone
};

class SshTerminal : public TerminalCore {
public:
  // Runs on connection, whose shell the caller asked for.
  SshTerminal(SshConnection& connection, const SshTerminalOptions& options = {});
  ~SshTerminal() override;
  SshTerminal(const SshTerminal&) = delete;
  SshTerminal& operator=(const SshTerminal&) = delete;

  bool IsRemote() const override { return true; }
  bool Connected() const override { return connection_.Connected(); }
  void Send(std::string_view bytes) override;
  Wake Receive(std::string& into, int timeoutMs, int wakeFd) override;
  int Columns() const override { return connection_.Columns(); }
  int Rows() const override { return connection_.Rows(); }
  // From the pty's TERM (runtime/terminal/screen_features.h): an xterm's has them.
  uint8_t ScreenFeatures() const override { return screenFeatures_; }

  // Sends the probe and waits up to probeWaitMs for its answers (less when
  // they come sooner), then fixes the code page and the kind of keys. Keys
  // typed meanwhile are kept. It must come before any Send or Receive.
  void Probe();
  // Fixes code page and keys from what is known now (once): without the
  // probe by TERM and CHARSET alone, for a caller who is only told that no
  // line is free. The first Send or Receive does this when nothing was fixed
  // before.
  void Decide();
  TerminalKind Kind() const override { return kind_; }

private:
  // The channel, for the core.
  void Encode(std::string_view cp437, std::string& out) override { encoder_.Encode(cp437, out); }
  size_t Write(std::string_view bytes) override;
  Polled Wait(int waitMs, int wakeFd, bool reading) override;
  void CloseConnection() override { connection_.Drop(); }
  std::string& Keys() override { return keys_; }
  size_t QueuedKeys() const override { return keys_.size() + decoder_.HeldBytes(); }
  void Tick(int64_t nowMs) override { decoder_.Flush(nowMs, keys_); }
  int64_t KeyDeadline() const override { return decoder_.Deadline(); }
  // Takes one slice of what the caller typed from the channel, unless the
  // keys waiting are past their bound.
  void Pull() override;

  SshConnection& connection_;
  SshTerminalOptions options_;
  TerminalKind kind_;
  uint8_t screenFeatures_ = 0;
  KeyDecoder decoder_;
  OutputEncoder encoder_;
  std::string keys_; // decoded keys the line has not taken yet
};

} // namespace runtime
