// One telnet connection's protocol, without the socket: libtelnet's parser
// and option negotiation, the caller's terminal type and size, the probe of
// the terminal's kind, the choice of code page and keys, the key decoder and
// the output encoder.
//
// The terminal's kind is told by its answers to the probe where it answers,
// else by its terminal type (runtime/terminal/terminal_probe.h).
//
// Bytes from the socket go into Receive; the caller's keys (CP437, as a BBS
// terminal sends them) collect in Keys(). What the host sends goes into Send;
// everything for the socket (data with IAC escaped, negotiation replies)
// collects in Wire(); a negotiation reply that only repeats the last one sent
// for its option is left out, so a caller repeating a request gets one answer
// however often it asks. Times are milliseconds of a monotonic clock passed in,
// so tests and the fuzzer feed it without a network or real time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/terminal/keys.h"
#include "runtime/terminal/output_encoder.h"

struct telnet_t;
union telnet_event_t;

namespace runtime {

class TelnetProtocol {
public:
  // charset: the site's CHARSET, "auto", "cp437" or "utf8".
  explicit TelnetProtocol(std::string_view charset);
  ~TelnetProtocol();
  TelnetProtocol(const TelnetProtocol&) = delete;
  TelnetProtocol& operator=(const TelnetProtocol&) = delete;

  // Queues the server's opening negotiation: WILL ECHO, WILL SUPPRESS-GO-AHEAD,
  // WILL/DO BINARY, DO TERMINAL-TYPE, DO NAWS.
  void Start();
  // Takes over a connection that another server has negotiated already (a
  // door's BBS): no negotiation is sent and no terminal type asked for; the
  // probe still may be, and without its answers the terminal counts as a
  // BBS terminal in code page 437. The caller's later commands (a new
  // window size) are still understood and answered.
  void Adopt();
  // Parses bytes that arrived from the caller at nowMs.
  void Receive(std::string_view bytes, int64_t nowMs);
  // Lets the key decoder finish a lone ESC whose wait is over.
  void Tick(int64_t nowMs);
  // When Tick next has something to do, or -1.
  int64_t Deadline() const;
  // Encodes host output (CP437) for the caller's terminal.
  void Send(std::string_view cp437);

  // True once the terminal type has been reported or refused.
  bool TerminalTypeSettled() const { return typeSettled_; }
  // Queues the probe for the wire (once the terminal type is known or its
  // wait is over, so that the caller's client is in character mode and
  // passes the answers on at once).
  void SendProbe();
  // True once the terminal has answered both questions of the probe.
  bool ProbeAnswered() const;
  // Fixes code page and kind of keys from the site's CHARSET, the probe's
  // answers and the terminal type known so far (called when the answers are
  // in or their wait is over); later answers and types change nothing.
  // Keys typed before are decoded now, in order.
  void Decide();
  bool Decided() const { return decided_; }
  bool Utf8() const;
  // True for a BBS terminal (see above).
  bool BbsTerminal() const;
  // What fixed the code page: "CHARSET", "probe", "terminal type" or "BBS".
  const char* CodePageSource() const { return kind_.source; }
  // The whole choice with the probe's answers (the default before Decide).
  const TerminalKind& Kind() const { return kind_; }
  // What the terminal draws beyond the common ANSI set (host::ScreenFeature
  // bits), fixed with the code page from the probe's device attributes and
  // the terminal type (runtime/terminal/screen_features.h); none for an adopted one.
  uint8_t ScreenFeatures() const { return screenFeatures_; }
  const std::string& TerminalType() const { return terminalType_; }
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  // False after libtelnet reported an error it cannot recover from.
  bool Healthy() const { return healthy_; }

  std::string& Keys() { return keys_; }
  const std::string& Keys() const { return keys_; }
  // The keys not yet taken: those in Keys() and those the decoder holds until
  // the code page is decided.
  size_t QueuedKeys() const { return keys_.size() + decoder_.HeldBytes(); }
  std::string& Wire() { return wire_; }
  const std::string& Wire() const { return wire_; }

private:
  static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
  void Event(telnet_event_t& event);
  // True for a negotiation command that repeats the last one sent for its
  // option (it is then not sent again).
  bool RepeatedNegotiation(const char* bytes, size_t size);

  telnet_t* telnet_ = nullptr;
  KeyDecoder decoder_;
  OutputEncoder encoder_;
  std::string charset_;
  std::string terminalType_;
  bool typeSettled_ = false;
  bool decided_ = false;
  bool adopted_ = false;
  TerminalKind kind_;
  uint8_t screenFeatures_ = 0;
  bool healthy_ = true;
  int columns_ = 80, rows_ = 25;
  int64_t nowMs_ = 0;
  std::string keys_, wire_;
  std::string encoded_; // Send's encoded bytes, kept for the next piece
  // Set while libtelnet sends data (not negotiation) for the caller.
  bool sendingData_ = false;
  // The last negotiation command sent per option, for this side (WILL/WONT)
  // and the caller's (DO/DONT); 0: none yet.
  unsigned char lastNegotiation_[2][256] = {};
};

} // namespace runtime
