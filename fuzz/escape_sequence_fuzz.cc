// Fuzzes the escape-sequence grammar: arbitrary bytes, fed one at a time as
// its users feed them, must give what a second reading of the whole input at
// once gives (a plain scan over the buffer, written apart from the decoder),
// and the decoder's own promises must hold after every byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/escape_sequence.h"

namespace {

using escape::Kind;
using escape::Step;

constexpr uint8_t kEsc = 0x1B;

bool IsParameter(uint8_t b) {
  return b >= 0x20 && b <= 0x3F;
}
bool IsFinal(uint8_t b) {
  return b >= 0x40 && b <= 0x7E;
}

// One word of a transcript: what (p plain, f finished, l lost, c cut), the
// kind, the final byte, the parameters kept and whether more came.
void Word(std::string& out, char what, Kind kind, uint8_t final, std::string_view params,
          bool tooLong) {
  out += what;
  out += static_cast<char>(kind);
  out += static_cast<char>(final);
  out += static_cast<char>(params.size());
  out += params;
  out += tooLong ? '+' : '-';
}

// The whole input read at once.
std::string Scanned(const uint8_t* d, size_t n) {
  std::string out;
  size_t i = 0;
  while (i < n) {
    if (d[i] != kEsc) {
      Word(out, 'p', Kind::None, d[i], {}, false);
      ++i;
      continue;
    }
    if (i + 1 >= n) {
      Word(out, 'c', Kind::Esc, 0, {}, false);
      break;
    }
    if (d[i + 1] == '[') {
      size_t j = i + 2;
      while (j < n && IsParameter(d[j]))
        ++j;
      const size_t count = j - (i + 2);
      const std::string_view params(
          reinterpret_cast<const char*>(d + i + 2),
          count < escape::Decoder::kMaxParameters ? count : escape::Decoder::kMaxParameters);
      const bool tooLong = count > escape::Decoder::kMaxParameters;
      if (j >= n) {
        Word(out, 'c', Kind::Csi, 0, params, tooLong);
        break;
      }
      if (IsFinal(d[j])) {
        Word(out, 'f', Kind::Csi, d[j], params, tooLong);
        i = j + 1;
      } else {
        Word(out, 'l', Kind::Csi, 0, params, tooLong);
        i = j; // the byte is read again
      }
    } else if (d[i + 1] == 'O') {
      if (i + 2 >= n) {
        Word(out, 'c', Kind::Ss3, 0, {}, false);
        break;
      }
      if (IsFinal(d[i + 2])) {
        Word(out, 'f', Kind::Ss3, d[i + 2], {}, false);
        i += 3;
      } else {
        Word(out, 'l', Kind::Ss3, 0, {}, false);
        i += 2;
      }
    } else {
      Word(out, 'l', Kind::Esc, 0, {}, false);
      i += 1;
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  escape::Decoder d;
  std::string fed;
  auto ended = [&](char what) {
    if (d.Parameters().size() > escape::Decoder::kMaxParameters) __builtin_trap();
    Word(fed, what, d.Ended(), d.Final(), d.Parameters(), d.TooLong());
  };
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = data[i];
    const Kind before = d.Open();
    Step step = d.Feed(byte);
    if (step == Step::BrokenOff) {
      if (before == Kind::None || d.Ended() != before || d.Final() != 0) __builtin_trap();
      ended('l');
      step = d.Feed(byte);
      if (step == Step::BrokenOff) __builtin_trap(); // outside, every byte is taken
    }
    switch (step) {
    case Step::Outside:
      Word(fed, 'p', Kind::None, byte, {}, false);
      break;
    case Step::Finished:
      if (!IsFinal(d.Final()) || d.Final() != byte) __builtin_trap();
      ended('f');
      break;
    case Step::Started:
    case Step::Went:
    case Step::BrokenOff:
      break;
    }
    if ((step == Step::Started) != (byte == kEsc && d.Open() == Kind::Esc)) __builtin_trap();
    if ((d.Open() == Kind::None) != (step == Step::Outside || step == Step::Finished))
      __builtin_trap();
  }
  const Kind open = d.Open();
  if (d.Cut() != open) __builtin_trap();
  if (open != Kind::None) ended('c');
  if (d.Open() != Kind::None || d.Cut() != Kind::None) __builtin_trap();
  if (fed != Scanned(data, size)) __builtin_trap();
  return 0;
}
