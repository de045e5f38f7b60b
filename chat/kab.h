// The chat plug-in KAB: its run-time state and the operations its parts share.
//
// One instance of each record lives as long as the plug-in is loaded; the
// host loads the plug-in afresh for every run, so every run starts with zero
// fields. Screen positions are 1-based, column first, on an 80 x 25 screen.
// All text is CP437; texts from users and files are always printed as the
// argument of "%s", never as a format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chat/chat_files.h"
#include "chat/multitasker.h"
#include "room/room.h"

namespace chat {

inline constexpr int kNicknameSize = 10; // 8 characters, with room to spare
inline constexpr int kInputSize = 80;    // the input line and announcements
inline constexpr int kInputMax = 69;     // characters the user may type
inline constexpr char kBell = '\a';      // rung for a key the input field can't take
inline constexpr int kPathSize = 120;    // any path the chat builds
inline constexpr int kInputRow = 24;     // the input field's row ...
inline constexpr int kInputColumn = 11;  // ... and its first column
inline constexpr uint8_t kInputColour = 0x0F;
// A nickname shorter than this never joins the chat.
inline constexpr size_t kNicknameMin = 2;

// The chat's state for one run.
struct ChatState {
  char nickname[kNicknameSize] = {};
  int16_t sequence = 0; // message files written in this run
  char inputText[kInputSize] = {};
  int16_t inputLen = 0;
  // The caller's send budget: lines it may send now, and the second it was
  // last topped up (filled to SEND_BURST at the first line of the run).
  int32_t sendTokens = 0;
  uint32_t sendToppedUpAt = 0;
  bool sendBudgetStarted = false;
};

extern ChatConfig chatConfig;
extern ChatState chatState;
extern int16_t Multitasker; // a MultitaskerKind, set once at start-up
extern HookKey HookKeySlot; // filled by SpecialKeyHook, emptied by ReadChatKey
// The line's part in the room (kab_messages.cc): what it shows goes to the
// chat window.
extern room::Member chatRoom;

// Installs the key hook, then finds the multitasker of the line.
void DetectMultitasker();
// Gives the rest of the time slice back to the multitasker found.
void ReleaseTimeSlice();
// The key handler: takes the nine hooked keys into HookKeySlot (returns 1),
// leaves every other key to the host (returns 0).
int SpecialKeyHook(uint16_t code);

// Waits for the next key and returns the chat's 8-bit code for it; ends the
// plug-in when the remote caller's carrier is lost.
uint8_t ReadChatKey();
// The input loop; never returns.
[[noreturn]] void RunInputLoop();

// The line as the room knows it: its number and its nickname.
room::Sender OwnSender();
// Writes inputText as a public message into the inbox of every line in the
// chat, the own line included.
void SendMessage();
// Shows every message waiting in the own inbox in the chat window and deletes
// its file; after a message was shown, the cursor goes back where the caller
// types.
void ReceiveMessages();
// As ReceiveMessages, but leaves the cursor where the window put it; returns
// how many messages it showed.
int ShowWaitingMessages();
// Moves the terminal cursor to where typing goes on in the input field,
// behind the typed text. Only a cursor move: no colour, nothing redrawn.
void PlaceInputCursor();
// Draws the whole input field with the typed text, blanks the rest of its
// row and leaves the cursor behind the text.
void RedrawInputField();
// Shows one message line (as read from a message file) in the chat window,
// as every received message is shown.
void ShowMessageLine(const char* line);
// Shows a line of the chat's own for the caller in the chat window. While a
// command's screen is up it waits, and shows once the chat screen is back.
void ShowChatNotice(const char* line);

// Shows the room's last HISTORY (KAB.INI) public lines in the chat window,
// oldest first; a joiner calls it once its NICKNAME file is written.
void ShowRecentHistory();

// Says goodbye to the chat (only after a real join), empties the inbox,
// leaves and ends the plug-in.
[[noreturn]] void LeaveChat();

// The commands of the input loop. Each ends on the chat screen again.
void Whisper();
void ListOnline();
void ListAvailable();
void PageLine();
// Shows the chat screen with its status fields and window again, then the
// notices that waited for it, scans the inbox and draws the input field with
// the kept text, the cursor behind it.
void RestoreChatScreen();
// Draws the nickname and line number on row 1 of the chat screen.
void DrawStatusFields();

// The chat window, behind the few operations the chat needs of it.
void SetUpChatWindow();
void RedrawChatWindow();
// Drops the window's oldest lines when its text nears the buffer's cap, so
// that the next received message fits; call before handing one over.
void MakeRoomInChatWindow();
// Hands count characters (0..255) to the window as its keys, each in turn,
// and brings the screen up to date once after the last.
void ShowInChatWindow(const uint8_t* characters, uint16_t count);

} // namespace chat
