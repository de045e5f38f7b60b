// The caller's keys, for every way in: from what a terminal sends to what a
// BBS terminal would have sent.
//
// Input bytes here are data bytes only (a way in's framing, such as telnet's
// IAC commands, is removed before).
// Output is code page 437 keys, one byte each, in three steps:
// - Enter: CR LF and CR NUL are one Enter (CR); NUL bytes are dropped (a key
//   code 0 means "no key" to the plug-ins).
// - Escape sequences, alike for every terminal: the cursor keys become
//   ESC [ A..D, Home ESC [ H, End ESC [ K, Delete DEL, which is what a BBS
//   terminal sends; every other sequence (Insert, Page Up/Down, function
//   keys, reports) is dropped whole, so that no part of it reaches a plug-in
//   as a typed character. The terminal's answers to the probe (cursor
//   position, device attributes) are noted here and dropped too.
// - The remaining bytes by the terminal's mode: a UTF-8 terminal's characters
//   become their CP437 form (one byte, or a short ASCII stand-in), a CP437
//   terminal's bytes pass; and where the terminal means Backspace by DEL (the
//   VT family: xterm, the Linux console and the like) DEL becomes BS, while a
//   BBS terminal's DEL is its Delete key and stays.
// Until the mode is set, keys are held in order and decoded when it is.
// Times are milliseconds of any monotonic clock; the decoder never reads a
// clock itself, so it can be fed bytes in tests and by the fuzzer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/escape_sequence.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

class KeyDecoder {
public:
  // How long a lone ESC waits for the rest of a sequence before it counts as
  // the Esc key.
  static constexpr int64_t kLoneEscMs = 30;

  // Sets the kind of terminal: utf8 (else its bytes are CP437), and whether
  // its DEL means Backspace. Keys held until now are decoded and appended to
  // out. The mode is fixed once; later calls change nothing.
  void SetMode(bool utf8, bool delIsBackspace, std::string& out);
  bool ModeKnown() const { return modeKnown_; }
  // How many bytes wait for the mode to be set.
  size_t HeldBytes() const { return held_.size(); }

  // Decodes bytes that arrived at nowMs and appends the keys to out.
  void Feed(std::string_view bytes, int64_t nowMs, std::string& out);
  // Appends a lone ESC to out once its wait has run out at nowMs.
  void Flush(int64_t nowMs, std::string& out);
  // When Flush next has something to do, or -1 when nothing is pending.
  int64_t Deadline() const;

  // The column of the first cursor position report (ESC [ row ; col R) that
  // came, 0 while none has.
  int ReportedColumn() const { return reportedColumn_; }
  // The first answer to a device attributes request.
  DeviceAttributes ReportedAttributes() const { return reportedAttributes_; }
  // Its parameters as sent (the first 16 characters), empty while none came.
  const std::string& ReportedAttributeParameters() const { return reportedParameters_; }
  // Its first number, the terminal's class (a VT's: 1 VT100, 6 VT102, 62 and
  // up VT220 and later); 0 when it had none or no answer came.
  int ReportedClass() const { return reportedClass_; }

private:
  void EnterByte(uint8_t byte, int64_t nowMs, std::string& out);
  void SequenceByte(uint8_t byte, int64_t nowMs, std::string& out);
  void EndCsi(uint8_t final, std::string& out);
  void EndSs3(uint8_t final, std::string& out);
  void NoteReport(uint8_t final);
  void Emit(std::string_view keys, std::string& out);
  void Break();
  void Plain(uint8_t byte, std::string& out);
  void ModeByte(uint8_t byte, std::string& out);

  bool modeKnown_ = false;
  bool utf8_ = false;
  bool delIsBackspace_ = false;
  // Before the mode is known: what the escape step gave, in order. A value
  // below 0x100 is a plain byte still to be decoded by the mode, kKey | b a
  // finished key b, kBreak the start of an escape sequence.
  std::vector<uint16_t> held_;
  bool afterCr_ = false; // the last byte was CR: a following LF or NUL is part of it
  // UTF-8 character being collected.
  uint32_t codePoint_ = 0;
  int utf8Needed_ = 0;
  int utf8Length_ = 0;
  // Escape sequence being collected, and when its ESC came.
  escape::Decoder sequence_;
  int64_t escSince_ = 0;
  int reportedColumn_ = 0;
  DeviceAttributes reportedAttributes_ = DeviceAttributes::None;
  std::string reportedParameters_;
  int reportedClass_ = 0;
};

} // namespace runtime
