// The runtime's view of one caller's connection and of time.
//
// A Terminal carries code page 437 bytes both ways: what the host and the
// plug-ins send, and the keys the caller types, already in the form a BBS
// terminal sends them (telnet, UTF-8 and key translation live in the
// terminal's implementation, not above it). A Clock gives milliseconds; tests
// use a virtual one that waiting advances, so they need no real time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace runtime {

// Bounds every way in's terminal keeps, so that a connection costs its line
// the same whichever way it came in:
// - keys queued for the line at most: past this nothing more is read until
//   the line has taken some, and the connection pushes back on a caller
//   typing faster than the line takes keys;
// - bytes read in one go: the line goes back to its work (and its other
//   sources) between slices however fast the caller sends;
// - collected output written without waiting for the next Receive once it is
//   this large (or the terminal's own output bound, if smaller), so a long
//   screen streams.
constexpr size_t kTerminalMaxKeys = 4096;
constexpr size_t kTerminalReadSlice = 4096;
constexpr size_t kTerminalFlushAt = 16 * 1024;

class Clock {
public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start.
  virtual int64_t NowMs() = 0;
  // Seconds of the wall clock (what CurrentTime reports).
  virtual uint32_t NowSeconds() = 0;
};

// Why Terminal::Receive stopped waiting.
enum class Wake {
  Input,   // bytes arrived (appended to the caller's string)
  Timeout, // the time ran out
  Other,   // the extra descriptor became readable (e.g. a watched directory)
  HangUp,  // the caller is gone; no more input will come
};

// What a terminal answered to a device attributes request (ESC [ c).
enum class DeviceAttributes : uint8_t {
  None,  // no answer (yet)
  Vt,    // ESC [ ? ... c: a VT-family terminal
  Other, // ESC [ = ... c and the like: not a VT (BBS terminals answer so)
};

// What a way in learnt of its caller's terminal at the start of the call:
// the code page and kind of keys it chose, and the answers to its probe
// (runtime/terminal/terminal_probe.h) behind that choice.
struct TerminalKind {
  bool utf8 = false; // else CP437
  bool bbs = true;   // a BBS terminal: bytes as sent, DEL is Delete
  // What fixed the code page: "CHARSET", "probe", the type's name ("terminal type",
  // "TERM"), "BBS" (a door's caller without a type) or "web" (the page, never asked).
  const char* source = "";
  int probedColumn = 0; // the cursor column after the probe's character; 0: no answer
  DeviceAttributes attributes = DeviceAttributes::None;
  // The device attributes answer's parameters as sent ("?62;1;6" of
  // ESC [ ? 62 ; 1 ; 6 c), their first 16 characters; empty without one.
  std::string attributeParameters;
  // The terminal type the caller's side reported (telnet's, the pty's or the
  // door's TERM, "xterm" for the web page); empty when none was.
  std::string terminalType;
};

class Terminal {
public:
  virtual ~Terminal() = default;
  // True for a remote caller (telnet), false for the local console.
  virtual bool IsRemote() const = 0;
  // False once the caller is gone.
  virtual bool Connected() const = 0;
  // Sends CP437 bytes exactly as the host or a plug-in produced them.
  virtual void Send(std::string_view bytes) = 0;
  // Appends input bytes that have arrived to `into`. Waits at most timeoutMs
  // (0: only looks) for the first; also wakes when wakeFd (-1: none) becomes
  // readable. Tests' terminals advance their virtual clock instead of waiting.
  virtual Wake Receive(std::string& into, int timeoutMs, int wakeFd) = 0;
  // How many input bytes the following Receive calls may append at most (the
  // room left in the line's queue). A terminal that keeps its own bounded
  // queue holds the rest, and stops reading from the caller while that is
  // full; one without a queue of its own may ignore this.
  virtual void SetInputRoom(size_t /*bytes*/) {}
  // Why this side ended the connection (a flood, a caller who reads nothing,
  // a protocol fault), for the log; empty when the caller hung up or the
  // connection is still there.
  virtual std::string DropReason() const { return ""; }
  // False while the caller's side has sent no byte at all (not even its
  // half of the protocol), so that a silent connection can be told from a
  // caller who is there but slow to type.
  virtual bool HeardFromCaller() const { return true; }
  // The caller's screen size as the terminal reported it (80 x 25 if unknown).
  virtual int Columns() const { return 80; }
  virtual int Rows() const { return 25; }
  // What the way in learnt of the caller's terminal (final once the call
  // runs). A terminal that asks nothing reports a CP437 BBS terminal.
  virtual TerminalKind Kind() const { return {}; }
  // What the caller's terminal is known to do beyond the common ANSI set
  // (bits of host::ScreenFeature); 0, nothing, where its kind is not known.
  // Fixed once the terminal is set up, before the session starts.
  virtual uint8_t ScreenFeatures() const { return 0; }
};

} // namespace runtime
