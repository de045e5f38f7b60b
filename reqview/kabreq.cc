// KABREQ, the chat-request viewer. The host runs it while the caller is
// elsewhere in the BBS; when another line has left a request for this line
// (CHATREQ.<line> in the chat directory), it shows the pager's nickname, line
// and reason over the KAB-REQ text screen, deletes the request and lets the
// user choose: 1 into the chat now, 2 not now, 3 no more requests this call.
// Without a request it ends at once and shows nothing.
//
// Conventions: screen positions are 1-based, column first; colours are PC
// text attributes. The request file holds three text lines: the pager's
// nickname, the pager's line number as text, the reason. Text from the file
// is only ever printed as the argument of "%s".
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "chat/chat_files.h"
#include "host/host.h"

namespace {

// Paths and command lines are built in buffers of this size: the delete
// command of the longest chat directory KAB.INI gives (79 characters) and
// the longest line number ("-32768") fits with room to spare.
constexpr size_t kPathSize = 120;
static_assert(kPathSize > sizeof "del " - 1 + (chat::kChatDirSize - 1) + sizeof "CHATREQ." - 1 +
                              sizeof "-32768" - 1 + sizeof " *= *! *N *Q *Z" - 1);

// The terminal's own keeping of the cursor position.
constexpr const char* kSaveCursor = "\x1b[s";
constexpr const char* kRestoreCursor = "\x1b[u";

// The request as read, each field one line of the file without its newline.
struct ChatRequest {
  char pagerName[50];
  char pagerLine[5];
  char reason[80];
};

// Reads one line of the request into buffer (size bytes). A line longer than
// the buffer is cut there and the rest of it skipped, so it never spills into
// the next field. The newline is removed only when the line really ends in
// one; a missing line leaves the field empty. A NUL byte in the line ends the
// text shown, not the line.
void ReadField(host::File* file, char* buffer, int size) {
  // Prefilled with newlines, the buffer tells how many bytes the read stored
  // even when they include NUL bytes: its terminator is the last NUL.
  std::memset(buffer, '\n', static_cast<size_t>(size));
  if (host::ReadLine(buffer, size, file) == nullptr) {
    buffer[0] = '\0';
    return;
  }
  int count = size - 1;
  while (count > 0 && buffer[count] != '\0')
    --count;
  buffer[count] = '\0';
  if (count > 0 && buffer[count - 1] == '\n') {
    buffer[count - 1] = '\0';
  } else if (count == size - 1) {
    int c;
    do {
      c = host::ReadByte(file);
    } while (c != -1 && c != '\n');
  }
}

// Turns control bytes into '?'. Callers' typed texts never hold any; one
// found in the file would otherwise move the cursor or drive the caller's
// terminal (an escape sequence) instead of showing as text.
void MaskControls(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    auto b = static_cast<unsigned char>(*p);
    if (b < 0x20 || b == 0x7F) *p = '?';
  }
}

// Shows text at (column, row) in colour.
void ShowField(int column, int row, uint8_t colour, const char* text) {
  host::GotoXY(column, row);
  host::SetColor(colour);
  host::PrintUser("%s", text);
}

// Holds the user on the screen until Enter, so the last words stay readable
// before the host's menu comes back.
void PromptEnter() {
  host::PrintUser("\n\n[ENTER]");
  host::WaitForEnter();
}

} // namespace

KAB_PLUGIN_SCREENS("KAB-REQ");
// The viewer's run; it always ends through ExitPlugin (result 0).
KAB_PLUGIN_MAIN {
  char chatDir[chat::kChatDirSize];
  chat::ReadChatDir(chatDir);

  // Both the request's path and its delete command fit their buffers for
  // every chat directory KAB.INI can give; should one ever not, the viewer
  // acts as if no request waited rather than act on a cut path.
  char path[kPathSize];
  char command[kPathSize];
  int16_t line = host::NodeNumber;
  int n = std::snprintf(command, sizeof command, "del %sCHATREQ.%d *= *! *N *Q *Z", chatDir, line);
  if (!chat::LineFileName(path, sizeof path, chatDir, chat::LineFile::ChatRequest, line) || n < 0 ||
      static_cast<size_t>(n) >= sizeof command) {
    host::ExitPlugin();
  }

  host::File* file = host::OpenFile(path, "r");
  if (file == nullptr) host::ExitPlugin();
  ChatRequest request;
  ReadField(file, request.pagerName, sizeof request.pagerName);
  ReadField(file, request.pagerLine, sizeof request.pagerLine);
  ReadField(file, request.reason, sizeof request.reason);
  host::CloseFile(file);
  MaskControls(request.pagerName);
  MaskControls(request.pagerLine);
  MaskControls(request.reason);

  // The screen ends where the caller answers (after its prompt), which only
  // the site's file knows: the terminal keeps that place while the fields
  // are written and goes back to it. ESC [ s and ESC [ u are the save and
  // restore that ANSI.SYS, BBS terminals and xterm alike understand.
  host::RunMenuFunction(host::ShowTextScreen, "KAB-REQ");
  host::PrintUser("%s", kSaveCursor);
  ShowField(17, 5, 0x1A, request.pagerName);
  ShowField(36, 5, 0x1D, request.pagerLine);
  ShowField(7, 7, 0x1E, request.reason);
  host::PrintUser("%s", kRestoreCursor);

  // The request is gone before the user chooses, whatever the choice.
  host::RunMenuFunction(host::RunDosCommand, command);

  switch (host::WaitForKeys("123")) {
  case '1':
    // When the chat cannot be started the host says why; keep that message
    // on the screen instead of returning to the menu over it.
    if (host::RunMenuFunction(host::RunNamedPlugin, "KAB") != 0) PromptEnter();
    break;
  case '2':
    PromptEnter();
    break;
  case '3':
    // The AVAIL path is shorter than the request's, which fitted.
    if (chat::LineFileName(path, sizeof path, chatDir, chat::LineFile::Avail, line)) {
      host::DeleteFile(path);
    }
    PromptEnter();
    break;
  default:
    break; // no choice came (the caller hung up)
  }
  host::ExitPlugin();
}
