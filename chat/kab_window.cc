// The chat's use of its static message window ChatWindow: the set-up on the
// chat screen (rows 2 to 21, all 80 columns, no frame, ANSI output to the
// user's terminal) and the two ways the chat writes into it afterwards.
#include "chat/kab.h"
#include "window/chat_window.h"

namespace chat {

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

void ShowInChatWindow(uint8_t character) {
  // Widened without its sign, so CP437 letters above 0x7F are inserted.
  ChatWindow.HandleKey(static_cast<int16_t>(character));
}

} // namespace chat
