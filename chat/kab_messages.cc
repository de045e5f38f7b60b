// Sending and receiving chat messages through the inboxes of the chat
// directory. A message file holds one line: a 17-character head (for lines
// below 1000) and the text. The receiver reads lines as long as the longest
// one any sender writes, so every typed character arrives.
#include <cstdio>
#include <cstring>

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

} // namespace

void SendMessage() {
  char line[kMessageLineSize];
  snprintf(line, sizeof line, " (%3d) %-8s: %s\n", host::NodeNumber, chatState.nickname,
           chatState.inputText);
  // One number for this message in every recipient's inbox; it wraps to
  // -32768 after 32767.
  chatState.sequence = NextSequence(chatState.sequence);

  ScanLines(chatConfig.chatDir, LineFile::Nickname, chatConfig.maxLine, [&](int n) {
    char path[kPathSize];
    if (MessageFileName(path, sizeof path, chatConfig.chatDir, n, chatState.sequence,
                        host::NodeNumber)) {
      WriteTextFile(path, line); // a line whose inbox is unusable gets nothing
    }
  });
}

void ReceiveMessages() {
  char pattern[kPathSize];
  if (!InboxPattern(pattern, sizeof pattern, chatConfig.chatDir, host::NodeNumber)) return;

  host::FindData found;
  memset(&found, 0, sizeof found);
  if (host::FindFirst(pattern, 0, &found) != 0) return;
  do {
    found.name[sizeof found.name - 1] = '\0';
    char path[kFoundPathSize];
    if (!InboxFileName(path, sizeof path, chatConfig.chatDir, host::NodeNumber, found.name)) {
      continue;
    }
    char line[kMessageLineSize];
    bool opened = ReadFirstLine(path, line, sizeof line);
    // Deleted before it is shown, also when it could not be read.
    host::DeleteFile(path);
    if (!opened) continue; // vanished since the search found it

    // Each byte as the character it is (0..255), so CP437 letters show.
    // Control codes are left out: they would act on the receiver's window
    // as editing keys (and the message's own newline ends nothing here).
    for (const char* p = line; *p != '\0'; ++p) {
      uint8_t c = static_cast<uint8_t>(*p);
      if (c >= 0x20) ShowInChatWindow(c);
    }
    ShowInChatWindow(0x0D);
    ShowInChatWindow(0x20);
  } while (host::FindNext(&found) == 0);
}

} // namespace chat
