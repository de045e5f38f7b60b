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

namespace host {
struct File;
}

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
  bool joined = false; // the NICKNAME file is meant to exist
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

// Writes inputText as a public message into the inbox of every line in the
// chat, the own line included.
void SendMessage();
// Delivers one message line (text, newline included) into line n's inbox
// under the name of sequence, or where that is taken the next free number
// after it; never replaces a file, nothing goes into an inbox that holds
// inboxMax waiting messages. shared, when not null, is a "wx" write of the
// same text that gets the name as a link. Returns how far past sequence the
// name lies; kNotWritten when the inbox would not take the file (missing,
// full disk, read-only), kInboxRefused when it holds inboxMax already.
inline constexpr int kNotWritten = -1;
inline constexpr int kInboxRefused = -2;
int DeliverMessage(int n, int16_t sequence, const char* text, host::File* shared);
// Tells the sysop's log when writes into line's inbox (-1: the own NICKNAME
// file) start failing and when they work again: one line each, never one
// per message.
void NoteWrite(int line, bool written);
// While the line is in the chat, makes its inbox and NICKNAME file again
// when they are gone (a chat directory deleted and made afresh, say; a
// join whose NICKNAME file cannot be written is refused). Checks at most
// every few seconds; now (at the join, which writes the NICKNAME file
// itself) makes only the inbox.
void RepairOwnFiles(bool now);
// Takes a raised LINES from KAB.INI while the chat runs, so that lines the
// sysop adds are reached without anyone joining afresh. Looks at most every
// few seconds (every send and inbox scan asks); a lowered LINES is noted in
// the log and applies from the next join only.
void FollowMaxLine();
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

// The room's history (HISTORY in KAB.INI; 0 turns it off).
// Appends the public message line that sequence numbers to the history; a
// sender does so before it delivers the message. False when the record
// could not be written (true with the history turned off).
bool AppendToHistory(int16_t sequence, const char* messageLine);
// Shows the room's last HISTORY public lines in the chat window, oldest
// first; a joiner calls it once its NICKNAME file is written.
void ShowRecentHistory();
// True when the inbox message (its file's name and line) is one that the
// joiner has shown from the history already; it is passed over then.
bool ShownFromHistory(const char* name, const char* line);
// Marks the end of an inbox scan for ShownFromHistory.
void EndOfInboxScan();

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
