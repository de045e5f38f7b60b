// A door caller on standard input and output: the pseudo-terminal (or the
// pipes) a BBS runs its doors on.
//
// The caller is remote. Its terminal is probed as on every way in
// (runtime/terminal/terminal_probe.h): one that does not answer goes by TERM, and
// without a TERM it is the BBS's terminal in code page 437. Output is what
// the host and the plug-ins send, in that code page (LF as CR LF); keys are
// what the terminal sends, with Enter, cursor keys and stray sequences made
// as a BBS terminal's keys are (runtime/terminal/keys.h). A terminal on standard input goes
// into raw mode for the call (no echo, no line editing, no signal keys: a
// Ctrl-C is the caller's key, not the door's end) and is put back as it was
// at the end. Both descriptors are non-blocking for the call and get their
// flags back at the end too, since the BBS shares them.
//
// Output is collected and written when the line next waits for input, once
// enough has gathered, or at the end; what the terminal does not take waits
// in a bounded buffer, and a caller that takes nothing for stallMs while
// output waits counts as gone, as does end of input or a hung-up terminal.
// Keys are bounded as on every way in: while too many wait for the line,
// nothing more is read, and keys that stay backed up for floodMs end the
// call (runtime/terminal/core.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>

#include "runtime/terminal/core.h"
#include "runtime/terminal/keys.h"
#include "runtime/terminal/output_encoder.h"
#include "runtime/terminal/terminal.h"
#include "runtime/terminal/terminal_probe.h"

namespace runtime {

struct StdioTerminalOptions {
  std::string charset = "auto"; // the site's CHARSET
  std::string terminalType;     // TERM of the door's environment; empty: none
  int probeWaitMs = kTerminalProbeWaitMs;
  size_t maxPending = 64 * 1024; // output bytes kept before Send waits for the caller
  int stallMs = 60 * 1000;       // a caller reading nothing this long is gone
  int floodMs = 30 * 1000;       // a caller whose keys stay backed up this long is gone
};

class StdioTerminal : public TerminalCore {
public:
  explicit StdioTerminal(int inFd, int outFd, const StdioTerminalOptions& options = {});
  ~StdioTerminal() override;
  StdioTerminal(const StdioTerminal&) = delete;
  StdioTerminal& operator=(const StdioTerminal&) = delete;

  bool IsRemote() const override { return true; }
  bool Connected() const override { return !gone_; }
  Wake Receive(std::string& into, int timeoutMs, int wakeFd) override;
  // The terminal's size when standard output is one, else 80 x 25.
  int Columns() const override;
  int Rows() const override;

  // Sends the probe and waits up to probeWaitMs for its answers (less when
  // they come sooner), then fixes the code page and the kind of keys. Keys
  // typed meanwhile are kept. A Receive before it decides without asking.
  void Probe();
  TerminalKind Kind() const override { return kind_; }

private:
  // Standard input and output, for the core.
  void Encode(std::string_view cp437, std::string& out) override { encoder_.Encode(cp437, out); }
  size_t Write(std::string_view bytes) override;
  Polled Wait(int waitMs, int wakeFd, bool reading) override;
  void CloseConnection() override { gone_ = true; }
  std::string& Keys() override { return keys_; }
  size_t QueuedKeys() const override { return keys_.size() + decoder_.HeldBytes(); }
  void Tick(int64_t nowMs) override { decoder_.Flush(nowMs, keys_); }
  int64_t KeyDeadline() const override { return decoder_.Deadline(); }

  // Reads one slice of input into keys_; end of input or an error: gone.
  void ReadInput();
  void Restore();
  // Fixes code page and keys from what is known now (once).
  void Decide();

  int in_, out_;
  StdioTerminalOptions options_;
  TerminalKind kind_;
  bool gone_ = false;
  KeyDecoder decoder_;
  OutputEncoder encoder_;
  std::string keys_; // decoded keys not yet handed to the line
  bool rawMode_ = false;
  struct termios savedMode_ = {};
  int savedInFlags_ = -1, savedOutFlags_ = -1;
};

} // namespace runtime
