// What the host and the plug-ins send, made fit for the caller's terminal.
//
// Input is code page 437 bytes exactly as produced; output is the bytes for
// the wire, before a way in frames them (telnet escapes IAC). For every
// terminal LF goes out as CR LF (a CR LF already sent stays as it is). For a
// UTF-8 terminal
// characters 0x80..0xFF become UTF-8; control bytes and escape sequences pass
// unchanged. For a terminal that is not a BBS terminal (whatever its code
// page) the SGR parameter 2 (normal intensity to the plug-ins, faint to such
// terminals) goes out as 22. The encoder keeps its state between calls, so a
// sequence split over two sends is still seen.
#pragma once

#include <string>
#include <string_view>

namespace runtime {

class OutputEncoder {
public:
  void SetUtf8(bool utf8) { utf8_ = utf8; }
  bool Utf8() const { return utf8_; }
  // False for a terminal that draws SGR 2 faint (every one but a BBS terminal).
  void SetBbsTerminal(bool bbs) { bbs_ = bbs; }
  bool BbsTerminal() const { return bbs_; }

  // Appends the wire form of bytes to out. An escape sequence that is not
  // finished yet is kept back until its end arrives (or it grows too long).
  void Encode(std::string_view bytes, std::string& out);

private:
  enum class State { Text, Esc, Csi };

  size_t PlainRun(std::string_view bytes) const;
  void Text(unsigned char byte, std::string& out);
  void EndSequence(std::string& out);
  void AbandonSequence(unsigned char byte, std::string& out);

  bool utf8_ = false;
  bool bbs_ = true;
  bool afterCr_ = false;
  State state_ = State::Text;
  std::string sequence_; // ESC [ and its parameters, kept back until the final byte
};

// Rewrites the parameters of an SGR sequence (the part between ESC [ and m)
// for a terminal that draws 2 faint: each parameter 2 becomes 22, colour
// arguments of 38 and 48 stay untouched. Returns the new parameter text.
std::string RewriteSgrParams(std::string_view params);

} // namespace runtime
