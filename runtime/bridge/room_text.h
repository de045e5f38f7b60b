// The bridge's conversions between the room's lines and an IRC channel's
// messages, kept free of files and sockets so that every rule can be tried
// on its own.
//
// Conventions:
// - Room text is code page 437 as the chat's message files hold it; IRC text
//   is UTF-8 as the IRC side hands it over, format and colour codes included.
// - What goes into the room never holds a control code, a nickname of more
//   than kRoomNicknameMax characters or a text of more than kRoomTextMax, so
//   every message line the bridge writes is one a caller's line could have.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "room/message.h"

namespace runtime::bridge {

// The most characters a caller types into one line, and so the most the
// bridge puts into one; the nickname field of a message line.
inline constexpr size_t kRoomTextMax = room::kTextMax;
inline constexpr size_t kRoomNicknameMax = room::kNicknameMax;

// One message line of the chat as it lies in an inbox (room/message.h):
// " (%3d) %-8s: %s\n" public, ">(%3d) %-8s: %s\n" whispered.
struct RoomLine {
  bool whisper = false;
  int sender = 0;       // the sending line
  std::string nickname; // without the padding
  std::string text;     // without the line end
};

// Splits a message line as room::ParseMessageLine does; false for a line of
// any other form (a notice of the chat itself, a damaged file).
bool ParseRoomLine(std::string_view line, RoomLine& out);

// What a caller's line becomes in the channel: "<Nick> text" in UTF-8,
// control codes left out.
std::string RoomLineToIrc(const RoomLine& line);

// IRC text as room text: colour and format codes and every other control
// code removed (a tab becomes a blank), UTF-8 to CP437 with '?' for what
// has no CP437 form; bytes that are not UTF-8 are read as Latin-1, as older
// clients send them. Blanks at either end are dropped.
std::string IrcTextToRoom(std::string_view irc);

// An IRC nick (or a peer's caller's nickname) as a room nickname: converted
// as IrcTextToRoom does, blanks left out, cut to kRoomNicknameMax.
std::string RoomNickname(std::string_view irc);

// Splits room text into pieces of at most max characters, at blanks where
// there are any (a word longer than max is cut), in order; no piece is empty
// and none starts or ends with a blank. Empty text gives no piece.
std::vector<std::string> SplitForRoom(std::string_view text, size_t max = kRoomTextMax);

// True when nick matches pattern, ignoring case; '*' matches any run of
// characters (also none).
bool MatchesPattern(std::string_view nick, std::string_view pattern);
bool IsPeer(std::string_view nick, const std::vector<std::string>& patterns);

// A peer bridge's relay "<Nick> text": the caller's nickname and the text.
// False for any other form.
bool ParsePeerRelay(std::string_view irc, std::string& nickname, std::string& text);

// One line the bridge posts into the room from its own line.
struct RoomPost {
  std::string nickname; // CP437, at most kRoomNicknameMax
  std::string text;     // CP437, at most kRoomTextMax
  bool operator==(const RoomPost&) const = default;
};

// What a channel message (or with action set a CTCP ACTION) from nick
// becomes in the room: a peer's relay under its caller's nickname, an
// action as "* nick text", each split into pieces; nothing for a message
// that is empty once cleaned.
std::vector<RoomPost> ChannelToRoom(std::string_view nick, std::string_view text, bool action,
                                    const std::vector<std::string>& peers);

} // namespace runtime::bridge
