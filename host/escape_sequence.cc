// The escape-sequence grammar (see escape_sequence.h).
#include "host/escape_sequence.h"

namespace escape {

namespace {

constexpr uint8_t kEsc = 0x1B;

bool IsParameter(uint8_t byte) {
  return byte >= 0x20 && byte <= 0x3F;
}

bool IsFinal(uint8_t byte) {
  return byte >= 0x40 && byte <= 0x7E;
}

} // namespace

// Moves the kind from open_ to ended_ before clearing it. The parameters and tooLong_ stay as they
// are, so the accessors can describe the ended sequence until the next ESC resets them.
void Decoder::End(uint8_t final) {
  ended_ = open_;
  final_ = final;
  open_ = Kind::None;
}

Kind Decoder::Cut() {
  if (open_ == Kind::None) return Kind::None;
  End(0);
  // End has already set open_ to None, so the kind must come from ended_.
  return ended_;
}

Step Decoder::Feed(uint8_t byte) {
  switch (open_) {
  case Kind::None:
    if (byte != kEsc) return Step::Outside;
    open_ = Kind::Esc;
    length_ = 0;
    tooLong_ = false;
    return Step::Started;
  case Kind::Esc:
    if (byte == '[') {
      open_ = Kind::Csi;
      return Step::Went;
    }
    if (byte == 'O') {
      open_ = Kind::Ss3;
      return Step::Went;
    }
    // Esc followed by another key, Esc typed twice among them.
    break;
  case Kind::Csi:
    if (IsParameter(byte)) {
      if (length_ < kMaxParameters) {
        parameters_[length_++] = static_cast<char>(byte);
      } else {
        tooLong_ = true;
      }
      return Step::Went;
    }
    if (IsFinal(byte)) {
      End(byte);
      return Step::Finished;
    }
    break;
  case Kind::Ss3:
    if (IsFinal(byte)) {
      End(byte);
      return Step::Finished;
    }
    break;
  }
  // Every break above lands here with the byte not taken. For ESC ESC, the second ESC ends the
  // first as Kind::Esc, and feeding it again returns Started.
  End(0);
  return Step::BrokenOff;
}

} // namespace escape
