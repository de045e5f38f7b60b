// The drop file another BBS writes for a door it starts: DOOR32.SYS.
//
// Eleven lines, each ended by CR LF or LF (the last one may lack its end):
//    1 comm type: 0 local, 1 serial, 2 telnet
//    2 comm or socket handle (a descriptor the door inherited)
//    3 baud rate
//    4 the BBS's name
//    5 the user's record number
//    6 the user's real name
//    7 the user's handle (alias)
//    8 security level
//    9 minutes left in the call
//   10 emulation: 0 ASCII, 1 ANSI, 2 AVATAR, 3 RIP, 4 MAX
//   11 node number
// Lines past the eleventh are ignored. Numbers are decimal, blanks around
// them allowed; the fields the door does not use (baud, record number,
// security level) are kept as the text they are. Text is code page 437, as
// the BBS holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace runtime {

// The longest drop file read: a real one has a few hundred bytes.
constexpr size_t kMaxDropFileSize = 64 * 1024;

// The kinds of connection line 1 names.
enum class CommType { Local = 0, Serial = 1, Telnet = 2 };

struct DropFile {
  CommType commType = CommType::Local;
  int handle = -1;
  std::string baud;
  std::string bbsName;
  std::string userRecord;
  std::string realName; // trimmed of blanks at either end
  std::string alias;    // trimmed of blanks at either end
  std::string securityLevel;
  int minutesLeft = 0;
  int emulation = 1;
  int node = 0;
};

// Reads the text of a DOOR32.SYS into drop. Returns false with one English
// sentence in error, naming the line, when the file is short, too long or a
// field the door uses is not what it must be: comm type 0 to 2, a handle
// 0 or more, minutes left 0 or more, emulation 0 to 4, node 0 to 999.
bool ParseDropFile(std::string_view text, DropFile& drop, std::string& error);

} // namespace runtime
