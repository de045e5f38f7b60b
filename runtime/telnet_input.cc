// The caller's keys after telnet framing (see telnet_input.h).
#include "runtime/telnet_input.h"

#include <algorithm>

#include "runtime/codepage.h"

namespace runtime {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kBs = 0x08;
constexpr uint8_t kDel = 0x7F;
// Longest parameter part of an escape sequence that is still looked at; a
// longer one is skipped to its end without being stored.
constexpr size_t kMaxCsiParams = 16;
// Most bytes kept from before the terminal type is known.
constexpr size_t kMaxHeld = 4096;

} // namespace

void KeyDecoder::SetMode(bool utf8, int64_t nowMs, std::string& out) {
  if (modeKnown_) return;
  utf8_ = utf8;
  modeKnown_ = true;
  std::string held;
  held.swap(held_);
  Feed(held, nowMs, out);
}

int64_t KeyDecoder::Deadline() const {
  return esc_ == Esc::Esc ? escSince_ + kLoneEscMs : -1;
}

void KeyDecoder::Flush(int64_t nowMs, std::string& out) {
  if (esc_ == Esc::Esc && nowMs - escSince_ >= kLoneEscMs) {
    out += static_cast<char>(kEsc);
    esc_ = Esc::None;
  }
}

void KeyDecoder::Feed(std::string_view bytes, int64_t nowMs, std::string& out) {
  if (!modeKnown_) {
    // Typed ahead while the terminal type is awaited; a flood is cut off.
    held_.append(bytes.substr(0, kMaxHeld - std::min(kMaxHeld, held_.size())));
    return;
  }
  Flush(nowMs, out);
  for (char c : bytes)
    FeedByte(static_cast<uint8_t>(c), nowMs, out);
}

// Handles Enter and NUL, then hands the byte on: BBS terminals' bytes are
// keys already, other terminals' go through UTF-8 and escape decoding.
void KeyDecoder::FeedByte(uint8_t byte, int64_t nowMs, std::string& out) {
  if (afterCr_) {
    afterCr_ = false;
    // Telnet sends Enter as CR LF or CR NUL: one key.
    if (byte == kLf || byte == 0) return;
  }
  if (byte == 0) return;
  if (byte == kCr) afterCr_ = true;
  if (!utf8_) {
    out += static_cast<char>(byte);
    return;
  }
  if (utf8Needed_ > 0) {
    if ((byte & 0xC0) == 0x80) {
      codePoint_ = (codePoint_ << 6) | (byte & 0x3F);
      if (--utf8Needed_ > 0) return;
      // Overlong forms and surrogates are not characters: dropped.
      bool overlong = (utf8Length_ == 2 && codePoint_ < 0x80) ||
                      (utf8Length_ == 3 && codePoint_ < 0x800) ||
                      (utf8Length_ == 4 && codePoint_ < 0x10000);
      bool surrogate = codePoint_ >= 0xD800 && codePoint_ <= 0xDFFF;
      if (overlong || surrogate || codePoint_ > 0x10FFFF) return;
      // C1 controls and characters without a CP437 form are dropped; a
      // typographic one may become several keys (EUR for the euro sign).
      for (char key : Cp437Form(codePoint_))
        KeyByte(static_cast<uint8_t>(key), nowMs, out);
      return;
    }
    // A character cut short is dropped; this byte starts afresh.
    utf8Needed_ = 0;
  }
  if (byte < 0x80) {
    KeyByte(byte, nowMs, out);
  } else if ((byte & 0xE0) == 0xC0) {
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
  // Stray continuation bytes and invalid lead bytes are dropped.
}

// One key of a terminal that is not a BBS terminal: cursor and editing
// sequences are rewritten into what a BBS terminal sends, the rest of the
// escape sequences are dropped whole.
void KeyDecoder::KeyByte(uint8_t byte, int64_t nowMs, std::string& out) {
  switch (esc_) {
  case Esc::None:
    break;
  case Esc::Esc:
    if (byte == '[') {
      esc_ = Esc::Csi;
      csiParams_.clear();
      csiTooLong_ = false;
      return;
    }
    if (byte == 'O') {
      esc_ = Esc::Ss3;
      return;
    }
    // Esc followed by another key (Alt-key, or Esc typed twice): the Esc
    // stands alone and the byte is a key of its own.
    out += static_cast<char>(kEsc);
    esc_ = Esc::None;
    break;
  case Esc::Csi:
    if (byte >= 0x20 && byte <= 0x3F) {
      if (csiParams_.size() < kMaxCsiParams) {
        csiParams_ += static_cast<char>(byte);
      } else {
        csiTooLong_ = true;
      }
      return;
    }
    if (byte >= 0x40 && byte <= 0x7E) {
      esc_ = Esc::None;
      if (!csiTooLong_) EndCsi(byte, out);
      return;
    }
    // A control byte or a non-ASCII character breaks the sequence off: it is
    // dropped and the byte counts as a key.
    esc_ = Esc::None;
    break;
  case Esc::Ss3:
    esc_ = Esc::None;
    if (byte >= 'A' && byte <= 'D') {
      out += "\x1b[";
      out += static_cast<char>(byte);
      return;
    }
    if (byte == 'H') {
      out += "\x1b[H";
      return;
    }
    if (byte == 'F') {
      out += "\x1b[K";
      return;
    }
    if (byte >= 0x40 && byte <= 0x7E) return; // F1-F4, keypad: no plug-in reads them
    break;
  }
  if (byte == kEsc) {
    esc_ = Esc::Esc;
    escSince_ = nowMs;
    return;
  }
  // Such terminals send DEL for Backspace; BBS terminals send BS.
  out += static_cast<char>(byte == kDel ? kBs : byte);
}

// Rewrites a finished ESC [ params final sequence, or drops it.
void KeyDecoder::EndCsi(uint8_t final, std::string& out) {
  // Modifiers (ESC [ 1 ; 5 A for Ctrl-Up) keep the key it modifies.
  std::string_view params = csiParams_;
  std::string_view first = params.substr(0, params.find(';'));
  if (final >= 'A' && final <= 'D') {
    out += "\x1b[";
    out += static_cast<char>(final);
  } else if (final == 'H' || (final == '~' && (first == "1" || first == "7"))) {
    out += "\x1b[H";
  } else if (final == 'F' || (final == '~' && (first == "4" || first == "8"))) {
    out += "\x1b[K";
  } else if (final == '~' && first == "3") {
    out += static_cast<char>(kDel); // the Delete key, as BBS terminals send it
  }
  // Everything else (function keys, Insert, Page Up/Down, reports) is dropped.
}

} // namespace runtime
