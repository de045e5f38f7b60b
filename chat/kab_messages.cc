// Sending and receiving chat messages through the inboxes of the chat
// directory. A message file holds one line: a 17-character head (for lines
// below 1000) and the text. The receiver reads lines as long as the longest
// one any sender writes, so every typed character arrives, and shows a
// message whose file it cannot delete only once. A public message also goes
// into the room's history (kab_history.cc) before any inbox gets it, and a
// joiner passes over an inbox copy of what it has shown from there.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "chat/history.h"
#include "chat/kab.h"
#include "host/host.h"

namespace chat {
namespace {

// The longest message line a sender writes: the head with a line number of
// up to six characters ("-32768"), 69 typed characters and the newline, 90 in
// all; the receiver's buffer has room beyond it, and anything longer in a
// file is cut there and dropped with the file.
constexpr int kMessageLineSize = 128;

// Room for the chat directory, the inbox name and any name the search finds.
constexpr int kFoundPathSize = kChatDirSize + 16 + 256;

// Messages whose file could not be deleted (a read-only or failing disk).
// Each is shown once and then passed over while its file stays, instead of
// being shown again on every scan; the entry goes when the delete works at
// last. An entry is a hash of the file's name and line, so a new message
// under the same name still shows. When the table is full the oldest entry
// gives way, and its message may show once more.
constexpr int kStuckMax = 256;
uint64_t stuckMessages[kStuckMax];
int stuckCount = 0;
int stuckNext = 0; // the entry that gives way next once the table is full

// The table index of key, or -1.
int FindStuck(uint64_t key) {
  for (int i = 0; i < stuckCount; ++i) {
    if (stuckMessages[i] == key) return i;
  }
  return -1;
}

// Tells whether the message (key) was shown before and is to be passed over
// now; keeps the table in step with whether its file could be deleted.
bool ShownBefore(uint64_t key, bool deleted) {
  int i = FindStuck(key);
  if (i >= 0) {
    if (deleted) stuckMessages[i] = stuckMessages[--stuckCount];
    return true;
  }
  if (!deleted) {
    if (stuckCount < kStuckMax) {
      stuckMessages[stuckCount++] = key;
    } else {
      stuckMessages[stuckNext] = key;
      stuckNext = (stuckNext + 1) % kStuckMax;
    }
  }
  return false;
}

} // namespace

void SendMessage() {
  char line[kMessageLineSize];
  snprintf(line, sizeof line, " (%3d) %-8s: %s\n", host::NodeNumber, chatState.nickname,
           chatState.inputText);
  // One number for this message in every recipient's inbox; it wraps to
  // -32768 after 32767.
  chatState.sequence = NextSequence(chatState.sequence);
  // Into the room's history first, so that a line joining meanwhile finds
  // the message there if it is too late for the delivery.
  AppendToHistory(chatState.sequence, line);

  // The first recipient's file is written once and every further inbox gets
  // it under its own name, so a message costs one file however many lines
  // are in the chat. The first name itself appears when the file is closed,
  // after the others. An inbox the host cannot link into (a name in the way,
  // another disk) gets a copy written of its own.
  host::File* message = nullptr;
  ScanLines(chatConfig.chatDir, LineFile::Nickname, chatConfig.maxLine, [&](int n) {
    char path[kPathSize];
    if (!MessageFileName(path, sizeof path, chatConfig.chatDir, n, chatState.sequence,
                         host::NodeNumber)) {
      return;
    }
    if (message != nullptr && host::LinkFile(message, path) == 0) return;
    if (message == nullptr) {
      message = host::OpenFile(path, "w");
      if (message != nullptr && host::WriteText(message, "%s", line) >= 0) return;
      if (message != nullptr) host::CloseFile(message); // a failed write leaves nothing
      message = nullptr;
      return; // a line whose inbox is unusable gets nothing
    }
    WriteTextFile(path, line);
  });
  if (message != nullptr) host::CloseFile(message);
}

namespace {

// Shows and deletes every message of the own inbox; returns how many it
// showed.
int ScanInbox() {
  char pattern[kPathSize];
  if (!InboxPattern(pattern, sizeof pattern, chatConfig.chatDir, host::NodeNumber)) return 0;

  host::FindData found;
  memset(&found, 0, sizeof found);
  if (host::FindFirst(pattern, 0, &found) != 0) return 0;
  int shownCount = 0;
  do {
    found.name[sizeof found.name - 1] = '\0';
    char path[kFoundPathSize];
    if (!InboxFileName(path, sizeof path, chatConfig.chatDir, host::NodeNumber, found.name)) {
      continue;
    }
    char line[kMessageLineSize];
    bool opened = ReadFirstLine(path, line, sizeof line);
    // Deleted before it is shown, also when it could not be read.
    bool deleted = host::DeleteFile(path) == 0;
    if (!opened) continue; // vanished since the search found it
    // Both are asked, so that a copy already shown from the history whose
    // file stays is not shown on a later scan either.
    bool fromHistory = ShownFromHistory(found.name, line);
    if (ShownBefore(MessageKey(found.name, line), deleted) || fromHistory) continue;
    ShowMessageLine(line);
    ++shownCount;
  } while (host::FindNext(&found) == 0);
  return shownCount;
}

} // namespace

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
  uint8_t shown[kMessageLineSize + 2];
  uint16_t count = 0;
  for (const char* p = line; *p != '\0' && count < kMessageLineSize; ++p) {
    uint8_t c = static_cast<uint8_t>(*p);
    if (c >= 0x20) shown[count++] = c;
  }
  shown[count++] = 0x0D;
  shown[count++] = 0x20;
  ShowInChatWindow(shown, count);
}

int ShowWaitingMessages() {
  int shown = ScanInbox();
  EndOfInboxScan();
  return shown;
}

} // namespace chat
