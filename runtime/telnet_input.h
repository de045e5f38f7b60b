// The caller's keys after telnet framing: from what a terminal sends to what
// a BBS terminal would have sent.
//
// Input bytes here are data bytes only (libtelnet has removed IAC commands).
// Output is code page 437 keys, one byte each. Two kinds of terminal:
// - a BBS terminal (code page 437): its bytes pass as they are;
// - any other terminal (UTF-8): a UTF-8 character becomes its CP437 form (one
//   key, or a short ASCII stand-in such as EUR) or is dropped, DEL from its
//   Backspace becomes BS, cursor keys become ESC [ A..D, Home/End become
//   ESC [ H / ESC [ K, its Delete key becomes DEL, and every other escape
//   sequence (function keys and the like) is dropped whole.
// For both, CR LF and CR NUL are one Enter (CR), and NUL bytes are dropped
// (a key code 0 means "no key" to the plug-ins). Times are milliseconds of
// any monotonic clock; the decoder never reads a clock itself, so it can be
// fed bytes in tests and by the fuzzer without a socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace runtime {

class KeyDecoder {
public:
  // How long a lone ESC waits for the rest of a sequence before it counts as
  // the Esc key.
  static constexpr int64_t kLoneEscMs = 30;

  // Sets the kind of terminal; bytes fed before this are held and decoded
  // now (keys appended to out), because until the terminal type is known
  // they cannot be read. The mode is fixed once; later calls change nothing
  // of what was decoded.
  void SetMode(bool utf8, int64_t nowMs, std::string& out);
  bool ModeKnown() const { return modeKnown_; }

  // Decodes bytes that arrived at nowMs and appends the keys to out.
  void Feed(std::string_view bytes, int64_t nowMs, std::string& out);
  // Appends a lone ESC to out once its wait has run out at nowMs.
  void Flush(int64_t nowMs, std::string& out);
  // When Flush next has something to do, or -1 when nothing is pending.
  int64_t Deadline() const;

private:
  enum class Esc : uint8_t { None, Esc, Csi, Ss3 };

  void FeedByte(uint8_t byte, int64_t nowMs, std::string& out);
  void KeyByte(uint8_t byte, int64_t nowMs, std::string& out);
  void EndCsi(uint8_t final, std::string& out);

  bool modeKnown_ = false;
  bool utf8_ = false;
  std::string held_;     // bytes before the mode was known
  bool afterCr_ = false; // the last byte was CR: a following LF or NUL is part of it
  // UTF-8 character being collected.
  uint32_t codePoint_ = 0;
  int utf8Needed_ = 0;
  int utf8Length_ = 0;
  // Escape sequence being collected (UTF-8 terminals only).
  Esc esc_ = Esc::None;
  int64_t escSince_ = 0;
  std::string csiParams_; // parameter and intermediate bytes, bounded
  bool csiTooLong_ = false;
};

} // namespace runtime
