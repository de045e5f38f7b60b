// The caller's keys, for every way in (see keys.h).
#include "runtime/terminal/keys.h"

#include <algorithm>

#include "runtime/terminal/codepage.h"

namespace runtime {

namespace {

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kBs = 0x08;
constexpr uint8_t kDel = 0x7F;
// Most steps kept from before the mode is known; a flood is cut off.
constexpr size_t kMaxHeld = 4096;
// Marks in held_ (see keys.h).
constexpr uint16_t kKey = 0x100;
constexpr uint16_t kBreak = 0x200;

// A decimal number of one to four digits that is all of text, or -1.
int SmallNumber(std::string_view text) {
  if (text.empty() || text.size() > 4) return -1;
  int number = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return -1;
    number = number * 10 + (digit - '0');
  }
  return number;
}

} // namespace

void KeyDecoder::SetMode(bool utf8, bool delIsBackspace, std::string& out) {
  if (modeKnown_) return;
  utf8_ = utf8;
  delIsBackspace_ = delIsBackspace;
  modeKnown_ = true;
  std::vector<uint16_t> held;
  held.swap(held_);
  for (uint16_t step : held) {
    if (step == kBreak) {
      Break();
    } else if (step & kKey) {
      Emit(std::string(1, static_cast<char>(step & 0xFF)), out);
    } else {
      ModeByte(static_cast<uint8_t>(step), out);
    }
  }
}

int64_t KeyDecoder::Deadline() const {
  return sequence_.Open() == escape::Kind::Esc ? escSince_ + kLoneEscMs : -1;
}

void KeyDecoder::Flush(int64_t nowMs, std::string& out) {
  if (sequence_.Open() == escape::Kind::Esc && nowMs - escSince_ >= kLoneEscMs) {
    sequence_.Cut();
    Emit("\x1b", out);
  }
}

void KeyDecoder::Feed(std::string_view bytes, int64_t nowMs, std::string& out) {
  Flush(nowMs, out);
  for (char c : bytes)
    EnterByte(static_cast<uint8_t>(c), nowMs, out);
}

// Enter and NUL first, alike for every terminal; the rest goes on to the
// escape sequences.
void KeyDecoder::EnterByte(uint8_t byte, int64_t nowMs, std::string& out) {
  if (afterCr_) {
    afterCr_ = false;
    // Telnet sends Enter as CR LF or CR NUL: one key.
    if (byte == kLf || byte == 0) return;
  }
  if (byte == 0) return;
  if (byte == kCr) afterCr_ = true;
  SequenceByte(byte, nowMs, out);
}

// One byte on its way through escape sequences: cursor and editing keys are
// rewritten into what a BBS terminal sends, every other sequence is dropped
// whole, and bytes outside sequences go on as plain bytes.
void KeyDecoder::SequenceByte(uint8_t byte, int64_t nowMs, std::string& out) {
  escape::Step step = sequence_.Feed(byte);
  if (step == escape::Step::BrokenOff) {
    // Esc followed by another key (Alt-key, or Esc typed twice): the Esc
    // stands alone and the byte is a key of its own. A sequence broken off
    // by a control byte or a non-ASCII byte is dropped and the byte counts
    // as a key.
    if (sequence_.Ended() == escape::Kind::Esc) Emit("\x1b", out);
    step = sequence_.Feed(byte);
  }
  switch (step) {
  case escape::Step::Outside:
    Plain(byte, out);
    return;
  case escape::Step::Started:
    escSince_ = nowMs;
    Break();
    return;
  case escape::Step::Finished:
    if (sequence_.Ended() == escape::Kind::Csi) {
      EndCsi(sequence_.Final(), out);
    } else {
      EndSs3(sequence_.Final(), out);
    }
    return;
  case escape::Step::Went:
  case escape::Step::BrokenOff:
    return;
  }
}

// Rewrites a finished ESC O final sequence, or drops it.
void KeyDecoder::EndSs3(uint8_t final, std::string& out) {
  if (final >= 'A' && final <= 'D') {
    Emit(std::string("\x1b[") + static_cast<char>(final), out);
  } else if (final == 'H') {
    Emit("\x1b[H", out);
  } else if (final == 'F') {
    Emit("\x1b[K", out);
  }
  // F1-F4, keypad: no plug-in reads them.
}

// Rewrites a finished ESC [ params final sequence, or drops it. Every form
// given out reads harmlessly in the chat, which takes the byte after ESC [
// plus 0xBB as its key: the arrows land on its cursor codes (0xFC..0xFF),
// Home on 0x03 and End on 0x06, neither a command nor a character.
void KeyDecoder::EndCsi(uint8_t final, std::string& out) {
  std::string_view params = sequence_.Parameters();
  bool privateForm = !params.empty() && params[0] >= 0x3C && params[0] <= 0x3F;
  if (privateForm || final == 'R') {
    NoteReport(final);
    return;
  }
  if (sequence_.TooLong()) return;
  // Modifiers (ESC [ 1 ; 5 A for Ctrl-Up) keep the key they modify.
  std::string_view first = params.substr(0, params.find(';'));
  if (final >= 'A' && final <= 'D') {
    Emit(std::string("\x1b[") + static_cast<char>(final), out);
  } else if (final == 'H' || (final == '~' && (first == "1" || first == "7"))) {
    Emit("\x1b[H", out);
  } else if (final == 'F' || (final == '~' && (first == "4" || first == "8")) ||
             (final == 'K' && params.empty())) {
    Emit("\x1b[K", out); // ESC [ K is a BBS terminal's own End
  } else if (final == '~' && first == "3") {
    Emit("\x7f", out); // the Delete key, as BBS terminals send it
  }
  // Everything else is dropped: Insert (ESC [ 2 ~, ESC [ @), Page Up and Down
  // (ESC [ 5 ~, ESC [ 6 ~, and the BBS forms ESC [ V, ESC [ U), function keys.
}

// Notes the first answer of each kind to the probe: a cursor position
// report ESC [ row ; col R, a device attributes answer ESC [ ? ... c (a VT)
// or ESC [ = ... c (another kind). Any report is then dropped.
void KeyDecoder::NoteReport(uint8_t final) {
  std::string_view params = sequence_.Parameters();
  if (final == 'R' && !sequence_.TooLong() && reportedColumn_ == 0) {
    size_t semicolon = params.find(';');
    if (semicolon != std::string_view::npos && SmallNumber(params.substr(0, semicolon)) > 0) {
      int column = SmallNumber(params.substr(semicolon + 1));
      if (column > 0) reportedColumn_ = column;
    }
  }
  if (final == 'c' && !params.empty() && reportedAttributes_ == DeviceAttributes::None) {
    if (params[0] == '?') reportedAttributes_ = DeviceAttributes::Vt;
    if (params[0] == '=') reportedAttributes_ = DeviceAttributes::Other;
    if (reportedAttributes_ != DeviceAttributes::None) reportedParameters_ = params;
    // A long answer (xterm's lists a dozen features) is kept only in part,
    // but its first number ends well inside that part.
    const size_t end = params.find(';');
    if (reportedAttributes_ != DeviceAttributes::None &&
        (end != params.npos || !sequence_.TooLong()))
      reportedClass_ =
          std::max(0, SmallNumber(params.substr(1, end == params.npos ? end : end - 1)));
  }
}

// Finished keys: they go out as they are, or wait in order for the mode.
void KeyDecoder::Emit(std::string_view keys, std::string& out) {
  if (!modeKnown_) {
    for (char key : keys)
      if (held_.size() < kMaxHeld) held_.push_back(kKey | static_cast<uint8_t>(key));
    return;
  }
  utf8Needed_ = 0; // a key cuts a UTF-8 character short
  out += keys;
}

// An escape sequence starts: a UTF-8 character it cuts short is dropped.
void KeyDecoder::Break() {
  if (!modeKnown_) {
    if (held_.size() < kMaxHeld) held_.push_back(kBreak);
    return;
  }
  utf8Needed_ = 0;
}

// A byte outside escape sequences, read by the terminal's mode.
void KeyDecoder::Plain(uint8_t byte, std::string& out) {
  if (!modeKnown_) {
    if (held_.size() < kMaxHeld) held_.push_back(byte);
    return;
  }
  ModeByte(byte, out);
}

// A plain byte of a terminal whose mode is known: its character in CP437,
// with DEL as Backspace where the terminal means that.
void KeyDecoder::ModeByte(uint8_t byte, std::string& out) {
  if (byte < 0x80 || !utf8_) {
    utf8Needed_ = 0; // a character cut short is dropped
    if (byte == kDel && delIsBackspace_) byte = kBs;
    out += static_cast<char>(byte);
    return;
  }
  if (utf8Needed_ > 0 && (byte & 0xC0) == 0x80) {
    codePoint_ = (codePoint_ << 6) | (byte & 0x3F);
    if (--utf8Needed_ > 0) return;
    // Overlong forms and surrogates are not characters: dropped.
    bool overlong = (utf8Length_ == 2 && codePoint_ < 0x80) ||
                    (utf8Length_ == 3 && codePoint_ < 0x800) ||
                    (utf8Length_ == 4 && codePoint_ < 0x10000);
    bool surrogate = codePoint_ >= 0xD800 && codePoint_ <= 0xDFFF;
    if (overlong || surrogate || codePoint_ > 0x10FFFF) return;
    // C1 controls are dropped, a character without a CP437 form becomes
    // the mark, so the caller sees where it was; a typographic one may
    // become several keys (EUR for the euro sign).
    out += Cp437FormOrMark(codePoint_);
    return;
  }
  // A new character starts; one cut short before it is dropped, and so are
  // stray continuation bytes and invalid lead bytes.
  utf8Needed_ = 0;
  if ((byte & 0xE0) == 0xC0) {
    codePoint_ = byte & 0x1F;
    utf8Length_ = 2;
    utf8Needed_ = 1;
  } else if ((byte & 0xF0) == 0xE0) {
    codePoint_ = byte & 0x0F;
    utf8Length_ = 3;
    utf8Needed_ = 2;
  } else if ((byte & 0xF8) == 0xF0) {
    codePoint_ = byte & 0x07;
    utf8Length_ = 4;
    utf8Needed_ = 3;
  }
}

} // namespace runtime
