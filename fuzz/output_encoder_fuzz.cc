// Fuzzes the output encoder: host output (CP437 bytes, escape sequences,
// line ends) -> the wire form for the caller's terminal. The first byte
// picks the kind of terminal (UTF-8 or not, BBS terminal or not); the rest is
// encoded in one send and again cut into sends at bytes the input chooses,
// and both must give the same wire: the encoder keeps its state between
// sends, and how text is taken in runs must never change what goes out.
// The wire has CR LF for every LF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/terminal/output_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool utf8 = data[0] & 1, bbs = data[0] & 2;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  runtime::OutputEncoder whole;
  whole.SetUtf8(utf8);
  whole.SetBbsTerminal(bbs);
  std::string once;
  whole.Encode(input, once);

  runtime::OutputEncoder pieces;
  pieces.SetUtf8(utf8);
  pieces.SetBbsTerminal(bbs);
  std::string cut;
  std::string_view rest = input;
  while (!rest.empty()) {
    size_t chunk = 1 + static_cast<unsigned char>(rest[0]) % 7;
    chunk = chunk < rest.size() ? chunk : rest.size();
    pieces.Encode(rest.substr(0, chunk), cut);
    rest.remove_prefix(chunk);
  }
  if (once != cut) __builtin_trap();

  // Every LF of the input reaches the wire right after a CR.
  for (size_t i = 0; i < once.size(); ++i) {
    if (once[i] == '\n' && (i == 0 || once[i - 1] != '\r')) __builtin_trap();
  }
  return 0;
}
