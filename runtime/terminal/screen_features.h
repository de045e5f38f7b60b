// Which screen operations beyond the ANSI every terminal shares a caller's
// terminal is known to have: inserting and deleting lines, and erasing in
// the background colour in effect (host::ScreenFeatures). The window moves
// rows and blanks row ends with them where they are known; everywhere else
// it writes the cells out, which every terminal shows alike.
//
// Known to have both: the xterm family, told by a device attributes answer
// of a VT102 (class 6: PuTTY, the Linux console) or of a VT220 and later
// (61 and up: xterm, VTE, Konsole, Windows Terminal, ...), or by an xterm
// terminal type; SyncTERM-class BBS terminals, told by their CTerm answer
// (ESC [ = 67 ; 84 ; ... c, "CTerm") or their type; the web's xterm.js.
// Not known: ANSI.SYS-class terminals (ansi, pcansi, a door's caller), and
// screen and tmux, which answer as a plain VT100 (class 1) and lack the
// colour erase; every unknown type.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/host.h"
#include "runtime/terminal/keys.h"

namespace runtime {

// Every feature there is.
constexpr uint8_t kAllScreenFeatures = host::ScreenLineMoves | host::ScreenColourErase;

// From a terminal type alone (telnet's, an SSH pty's TERM, the console's):
// "xterm" and its variants ("xterm-256color", ...) and "syncterm" have every
// feature (case-insensitive); any other type, or none, has none.
uint8_t ScreenFeaturesOfType(std::string_view terminalType);

// From the answer to a device attributes request (its kind and first
// number, see KeyDecoder) and the terminal type: an answer of the xterm
// family or of SyncTERM gives every feature; any other answer, or none,
// leaves it to the type.
uint8_t ScreenFeaturesOfProbe(DeviceAttributes answer, int terminalClass,
                              std::string_view terminalType);

} // namespace runtime
