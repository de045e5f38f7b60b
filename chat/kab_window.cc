// The chat's use of its static message window ChatWindow: the set-up on the
// chat screen (rows 2 to 21, all 80 columns, no frame, ANSI output to the
// user's terminal) and the ways the chat writes into it afterwards.
//
// The window keeps the whole conversation of a visit as its text, and its
// buffer holds at most 65,024 bytes; beyond that every received character
// would be lost. So before each received message the oldest lines give way
// once the text nears that size.
#include <cstdint>

#include "chat/kab.h"
#include "window/chat_window.h"

namespace chat {

namespace {

// Above this length the oldest lines go before the next message. The room
// left below the cap (over 5,000 bytes) far exceeds one message (at most 127
// characters, a line end and a blank).
constexpr uint16_t kTextLimit = 60000;
// About a quarter of the buffer: the drop and its full redraw come rarely,
// and over 40,000 bytes of the conversation stay to scroll back through.
constexpr uint16_t kDropBytes = 16384;
// The most characters handed over at once: a message line and its end.
constexpr uint16_t kMaxShownKeys = 256;

} // namespace

void SetUpChatWindow() {
  // The order matters: Move redraws with the settings the window has so far.
  ChatWindow.Move(1, 2, 80, 21, 0);
  ChatWindow.SetTargets(0x01); // the user's terminal only, no capture file
  ChatWindow.SetMode(2);       // colours and cursor moves as ANSI sequences
  ChatWindow.SetEditable(1);
  ChatWindow.SetTextColour(chatConfig.publicAttr);
  ChatWindow.SetHighlightColour(chatConfig.privateAttr);
  ChatWindow.SetFrameStyle(-1);
  ChatWindow.SetSources(0x20); // the remote line; the chat reads keys itself
  ChatWindow.Redraw();
}

void RedrawChatWindow() {
  ChatWindow.Redraw();
}

void MakeRoomInChatWindow() {
  if (ChatWindow.TextLength() <= kTextLimit) return;
  // The rows shown stay the same; the redraw only makes sure the caller's
  // screen matches the window afresh.
  if (ChatWindow.DropOldestLines(kDropBytes) != 0) ChatWindow.Redraw();
}

void ShowInChatWindow(const uint8_t* characters, uint16_t count) {
  // Widened without their sign, so CP437 letters above 0x7F are inserted.
  int16_t keys[kMaxShownKeys];
  if (count > kMaxShownKeys) count = kMaxShownKeys;
  for (uint16_t i = 0; i < count; ++i)
    keys[i] = static_cast<int16_t>(characters[i]);
  ChatWindow.HandleKeys(keys, count);
}

} // namespace chat
