// The host's own lines in the room: the sysop's (kabhost say, the warning
// before a stop) and the farewell of a caller the sysop logged off. They go
// through the room's one writer (room/room.h) as every line of the chat
// does, on the current line's host operations, so the history, every
// window and the bridge to IRC see them like any public line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace runtime {

// The nickname the sysop's lines show.
inline constexpr const char* kSysopNickname = "SYSOP";

// Sends each text (CP437, at most the room's line length) in turn as a
// public line of nickname from line `from` into every line in the chat.
// Returns how many lines of the chat received the last text; problem tells
// what kept a text from some of them ("" when none).
int PostToRoom(int16_t from, const std::string& nickname, const std::vector<std::string>& texts,
               std::string& problem);

// The room's farewell of the current line's caller, as the chat sends it
// when the caller leaves, when the line is in the chat (its NICKNAME file
// names the nickname), and the line out of the chat (its NICKNAME file
// gone). Returns true when there was a farewell to send.
bool LeaveRoomForLine(int16_t line);

} // namespace runtime
