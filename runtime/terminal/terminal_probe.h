// The question every way in asks a new caller's terminal, and the choice of
// code page and keys made from its answers, the site's CHARSET and the
// terminal type.
//
// A caller's terminal type (telnet's, an SSH pty's TERM, a door's TERM) says
// what the caller's program was told, not always what draws the screen: a
// Linux telnet or ssh in a UTF-8 terminal with TERM=ansi is no BBS terminal.
// So the terminal is asked. The probe prints a two-byte UTF-8 character at
// the start of the line and asks for the cursor position (column 2: the
// terminal reads UTF-8, column 3: one byte is one character) and for the
// device attributes (ESC [ ? ... c: a VT-family terminal), then erases what
// it drew. The answers are noted by the KeyDecoder, which keeps the keys
// typed meanwhile until the choice is made.
//
// The choice: the site's CHARSET if it names a code page, else the cursor
// column if the terminal told it, else the terminal type (a BBS type is
// CP437). A BBS terminal is one whose type is on the BBS list and whose
// answers do not show it to be a VT or to read UTF-8; it gets the plug-ins'
// bytes as they are and its DEL is its Delete key. Every other terminal's
// DEL is its Backspace, and SGR 2 goes out as 22.
#pragma once

#include <string>
#include <string_view>

#include "runtime/terminal/keys.h"
#include "runtime/terminal/output_encoder.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

// The probe's bytes as they go to the terminal (before a way in frames them).
// U+00E4 in UTF-8: two bytes that no 8-bit terminal takes for a control
// (0xC3 0xA4; 0x80-0x9F would be C1 controls to some).
inline constexpr std::string_view kTerminalProbe = "\r\xc3\xa4\x1b[6n\x1b[c\r\x1b[K";

// How long the answers are awaited at most; a terminal that answers is done
// far sooner, one that does not (a dumb client) costs the call this much.
inline constexpr int kTerminalProbeWaitMs = 400;

// True once decoder has both answers of the probe.
bool ProbeAnswered(const KeyDecoder& decoder);

// What the terminal type stands on when the probe had no answer.
struct TerminalTypeRule {
  std::string_view type;              // the terminal type as reported
  const char* name = "terminal type"; // what the log calls it: "terminal type", "TERM"
  // With no type at all the terminal counts as a BBS terminal in CP437 (a
  // door's caller, whom a BBS sent), named by emptyName.
  bool emptyIsBbs = false;
  const char* emptyName = "BBS";
};

// The choice (see above) from the site's CHARSET ("auto", "cp437", "utf8"),
// the answers decoder noted and the terminal type.
TerminalKind ChooseTerminalKind(std::string_view charset, const KeyDecoder& decoder,
                                const TerminalTypeRule& rule);

// Sets the decoder and the encoder up for kind; keys held until now are
// decoded into keys.
void ApplyTerminalKind(const TerminalKind& kind, KeyDecoder& decoder, OutputEncoder& encoder,
                       std::string& keys);

} // namespace runtime
