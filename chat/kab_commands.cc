// The chat's commands: whisper (Ctrl-P), who is online (Ctrl-O) and paging a
// line (Ctrl-R), and the way back to the chat screen that all three share.
// They draw on the KAB-CIAO screen from its top-left corner, in the colours
// the texts name; German texts are CP437 bytes. A notice for the chat window
// that comes up meanwhile waits for the chat screen, so that it neither
// draws over the command's screen nor goes unseen.
#include <cstdio>
#include <cstring>

#include "chat/kab.h"
#include "host/host.h"

namespace chat {
namespace {

constexpr uint8_t kHeadingColour = 0x0F; // bright white on black
constexpr uint8_t kLabelColour = 0x0B;   // bright cyan on black
constexpr uint8_t kNameColour = 0x0D;    // bright magenta on black
constexpr uint8_t kNoticeColour = 0x0E;  // yellow on black

constexpr int kTypedSize = 120;  // typed line numbers, messages, reasons
constexpr int kNicknameRow = 10; // a NICKNAME file's line, newline included
constexpr int kNameRow = 50;     // an AVAIL file's line, newline included

const char kWhisperRefused[] =
    "\n\nDie Fl\x81sternachricht konnte nicht zugestellt werden. [ENTER]";

// Notices for the chat window held while a command's screen is up. One
// command brings one at most; should more ever come, the rest are shown at
// once rather than lost.
constexpr int kHeldNoticesMax = 4;
constexpr int kNoticeSize = 128;
char heldNotices[kHeldNoticesMax][kNoticeSize];
int heldCount = 0;
bool commandScreenUp = false;

// Leaves the chat screen for a command's own.
void ShowCommandScreen() {
  host::RunMenuFunction(host::ShowTextScreen, "KAB-CIAO");
  commandScreenUp = true;
}

// Prints one list row: the line's label and the name row as read. A row that
// was cut (or a file without any line) still ends its screen line, so that
// the next row starts on a line of its own.
void PrintListRow(int line, const char* row) {
  host::SetColor(kLabelColour);
  host::PrintUser("Line %-3d -   ", line);
  host::SetColor(kNameColour);
  host::PrintUser("%s", row);
  size_t len = strlen(row);
  if (len == 0 || row[len - 1] != '\n') host::PrintUser("\n");
}

// Shows a short notice with [ENTER] and waits for it.
void ShowNotice(const char* text) {
  host::SetColor(kNoticeColour);
  host::PrintUser("%s", text);
  host::WaitForEnter();
}

} // namespace

void ShowChatNotice(const char* line) {
  if (commandScreenUp && heldCount < kHeldNoticesMax) {
    snprintf(heldNotices[heldCount++], kNoticeSize, "%s", line);
    return;
  }
  ShowMessageLine(line);
}

void RestoreChatScreen() {
  host::RunMenuFunction(host::ShowTextScreen, "KAB-CHAT");
  commandScreenUp = false;
  DrawStatusFields();
  RedrawChatWindow();
  for (int i = 0; i < heldCount; ++i)
    ShowMessageLine(heldNotices[i]);
  heldCount = 0;
  ShowWaitingMessages();
  // The text kept from before the command is what Enter sends, so it shows
  // again; this also takes the cursor out of the window.
  RedrawInputField();
}

void Whisper() {
  ShowCommandScreen();
  host::SetColor(kHeadingColour);
  host::PrintUser("%s", "Folgende Lines sind verf\x81gbar: \n\n");
  ScanLines(chatConfig.chatDir, LineFile::Nickname, chatConfig.maxLine, [](int n) {
    char row[kNicknameRow];
    if (ReadLineFile(chatConfig.chatDir, LineFile::Nickname, n, row, sizeof row)) {
      PrintListRow(n, row);
    }
  });
  host::PrintUser("\n\n");
  host::SetColor(kLabelColour);
  host::PrintUser("%s", "An welche Line soll die Fl\x81sternachricht gehen? ");

  char typed[kTypedSize] = {};
  host::InputLine(typed, 3, 3);
  typed[3] = '\0';
  // Only a line in the chat reads its inbox: a whisper to any other would
  // wait there unread for whoever calls on that line next. The caller learns
  // so before typing a message for nobody.
  int16_t target = ParseInt16(typed);
  if (typed[0] != '\0' && !LineFileExists(chatConfig.chatDir, LineFile::Nickname, target)) {
    ShowNotice(kWhisperRefused);
  } else if (typed[0] != '\0') {
    host::PrintUser("\n\n");
    host::SetColor(kLabelColour);
    host::PrintUser("%s", "Message> ");
    memset(typed, 0, sizeof typed);
    host::InputLine(typed, kInputMax, 0);
    typed[kInputMax] = '\0';

    // The line may have left the chat while the message was typed; the
    // message's number is used up all the same.
    bool sent = false;
    if (LineFileExists(chatConfig.chatDir, LineFile::Nickname, target)) {
      sent =
          chatRoom.SendTo(target, room::Kind::Whisper, OwnSender(), chatState.sequence, typed) >= 0;
    } else {
      chatState.sequence = NextSequence(chatState.sequence);
    }
    // Say so rather than let the message vanish without a word.
    if (!sent) ShowNotice(kWhisperRefused);
  }
  RestoreChatScreen();
}

void ListOnline() {
  ShowCommandScreen();
  host::SetColor(kHeadingColour);
  host::PrintUser("%s", "Folgende User sind online: \n\n");
  ScanLines(chatConfig.chatDir, LineFile::Avail, chatConfig.maxLine, [](int n) {
    char row[kNameRow];
    if (ReadLineFile(chatConfig.chatDir, LineFile::Avail, n, row, sizeof row)) {
      PrintListRow(n, row);
    }
  });
  host::PrintUser("\n\n");
  host::SetColor(kLabelColour);
  host::PrintUser("%s", "[ENTER]");
  host::WaitForEnter();
  RestoreChatScreen();
}

void ListAvailable() {
  ShowCommandScreen();
  host::SetColor(kHeadingColour);
  host::PrintUser("%s", "Folgende User sind online und nicht im Chat: \n\n");
  LineSet inChat;
  FindLines(chatConfig.chatDir, LineFile::Nickname, chatConfig.maxLine, inChat);
  ScanLines(chatConfig.chatDir, LineFile::Avail, chatConfig.maxLine, [&inChat](int n) {
    if (inChat.Has(n)) return;
    char row[kNameRow];
    if (ReadLineFile(chatConfig.chatDir, LineFile::Avail, n, row, sizeof row)) PrintListRow(n, row);
  });
}

void PageLine() {
  ListAvailable();
  host::PrintUser("\n\n");
  host::SetColor(kLabelColour);
  host::PrintUser("%s", "Welche Line rufen? ");

  char typed[kTypedSize] = {};
  host::InputLine(typed, 3, 0);
  typed[3] = '\0';
  if (typed[0] != '\0') {
    int16_t called = ParseInt16(typed);
    host::SetColor(kHeadingColour);
    host::PrintUser("%s", "\nGrund: ");
    memset(typed, 0, sizeof typed);
    host::InputLine(typed, 70, 0);
    typed[70] = '\0';

    // Only a line that is online runs the request viewer; a request for any
    // other would lie there unread, and the pager be told it was informed.
    char path[kPathSize];
    bool written =
        LineFileExists(chatConfig.chatDir, LineFile::Avail, called) &&
        LineFileName(path, sizeof path, chatConfig.chatDir, LineFile::ChatRequest, called) &&
        WriteFormattedFile(path, "%s\n%d\n%s\n", chatState.nickname, host::NodeNumber, typed);
    if (written) {
      ShowNotice("\n\nDie gew\x81nschte Line wird so schnell wie m\x94glich informiert und "
                 "wird bei\nInteresse dann in den Chat kommen! [ENTER]");
    } else {
      // Promising a call that can never reach the line would mislead the pager.
      ShowNotice("\n\nDie Anfrage konnte nicht abgelegt werden. [ENTER]");
    }
  }
  RestoreChatScreen();
}

} // namespace chat
