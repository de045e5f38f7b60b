// The chat's part in the room (room/room.h): the line's Member, whose lines
// and notices go to the chat window, and the sends and inbox scans of the
// input loop and the commands. The room owns the files: the message format,
// the delivery to every line in the chat, the inbox scan in the order sent,
// the history a joiner sees first.
#include <cstdint>

#include "chat/kab.h"
#include "host/host.h"

namespace chat {
namespace {

// What the room shows goes to the chat window: the lines others sent as
// received messages, the room's notices as the chat's own, which wait while
// a command's screen is up.
class ChatWindowSink final : public room::Sink {
public:
  void ShowLine(const char* line) override { ShowMessageLine(line); }
  void ShowNotice(const char* line) override { ShowChatNotice(line); }
};

ChatWindowSink windowSink;

} // namespace

room::Member chatRoom(chatConfig, windowSink);

room::Sender OwnSender() {
  return {host::NodeNumber, chatState.nickname};
}

void SendMessage() {
  chatRoom.Send(OwnSender(), chatState.sequence, chatState.inputText);
}

void ReceiveMessages() {
  // The window leaves the terminal's cursor in its own rows; the caller's
  // next key belongs in the input field.
  if (ShowWaitingMessages() > 0) PlaceInputCursor();
}

void ShowMessageLine(const char* line) {
  MakeRoomInChatWindow();
  // Each byte as the character it is (0..255), so CP437 letters show.
  // Control codes are left out: they would act on the receiver's window
  // as editing keys (and the message's own newline ends nothing here).
  constexpr int kLineSize = room::kMessageLineSize;
  uint8_t shown[kLineSize + 2];
  uint16_t count = 0;
  for (const char* p = line; *p != '\0' && count < kLineSize; ++p) {
    uint8_t c = static_cast<uint8_t>(*p);
    if (c >= 0x20) shown[count++] = c;
  }
  shown[count++] = 0x0D;
  shown[count++] = 0x20;
  ShowInChatWindow(shown, count);
}

int ShowWaitingMessages() {
  return chatRoom.Receive(host::NodeNumber);
}

void ShowRecentHistory() {
  chatRoom.ShowRecentHistory(host::NodeNumber);
}

} // namespace chat
