// Fuzzes what the bridge makes of a channel's messages (outside input from
// any IRC user) and of the message lines in its inbox: the input is split
// into a nick, a flag for an action and the text. Besides crashes and
// sanitizer findings, every line for the room must be one a caller's line
// could have written (a nickname of 1 to 8 characters and a text of 1 to 69,
// no control code, no blank at either end of the text), and nothing for the
// channel may hold a line end or a NUL.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/bridge/room_text.h"

namespace {

void ExpectRoomText(const std::string& text, size_t most) {
  if (text.empty() || text.size() > most) __builtin_trap();
  for (char c : text)
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string nick = in.ConsumeRandomLengthString(64);
  const bool action = in.ConsumeBool();
  const std::string text = in.ConsumeRemainingBytesAsString();
  static const std::vector<std::string> peers = {"KAB-*", "*bridge"};

  // The channel's message into the room.
  for (const runtime::bridge::RoomPost& post :
       runtime::bridge::ChannelToRoom(nick, text, action, peers)) {
    ExpectRoomText(post.nickname, runtime::bridge::kRoomNicknameMax);
    ExpectRoomText(post.text, runtime::bridge::kRoomTextMax);
    if (post.text.front() == ' ' || post.text.back() == ' ') __builtin_trap();
  }

  // The same bytes as a message line in the inbox, and on to the channel.
  runtime::bridge::RoomLine line;
  if (runtime::bridge::ParseRoomLine(text, line)) {
    const std::string irc = runtime::bridge::RoomLineToIrc(line);
    if (irc.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) __builtin_trap();
  }
  return 0;
}
