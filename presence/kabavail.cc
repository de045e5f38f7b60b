// KABAVAIL, the presence plug-in. The host runs it right after login: it
// writes the line's AVAIL file with the user's name, installs a logoff handler
// and stays loaded. When the call ends the handler removes the line's
// NICKNAME file (left behind by a chat that lost its carrier) and then the
// AVAIL file, so the line counts neither as in the chat nor as online.
//
// Conventions: file names are DOS paths in the chat directory (KABPATH of
// KAB.INI, used verbatim as a prefix); the handler works from the directory
// and line number saved by the run, not from the host's values at logoff.
#include <cstdint>
#include <cstdio>

#include "chat/chat_files.h"
#include "host/host.h"

namespace {

// Delete commands are built here; any 79-character chat directory, the
// longest line number and the options fit with room to spare.
constexpr size_t kCommandSize = 120;
static_assert(kCommandSize > sizeof "del " - 1 + (chat::kChatDirSize - 1) + sizeof "NICKNAME." - 1 +
                                 sizeof "-32768" - 1 + sizeof " *= *N *! *Q *Z" - 1);

// Saved by the run for the logoff handler; the plug-in stays loaded between.
char savedChatDir[chat::kChatDirSize];
int16_t savedLine = 0;

// Formats "del <dir><name>.<line> *= *N *! *Q *Z" and hands it to the host's
// DOS command line. A command that would not fit is not run at all, so a cut
// path can never delete a different file.
void DeleteThroughHost(const char* format) {
  char command[kCommandSize];
  int n = std::snprintf(command, sizeof command, format, savedChatDir, savedLine);
  if (n < 0 || static_cast<size_t>(n) >= sizeof command) return;
  host::RunMenuFunction(host::RunDosCommand, command);
}

// The logoff handler: deletes NICKNAME first, then AVAIL. Files already gone
// change nothing. Returns 1 as every logoff handler does.
int LogoffCleanup() {
  DeleteThroughHost("del %sNICKNAME.%d *= *N *! *Q *Z");
  DeleteThroughHost("del %sAVAIL.%d *= *N *! *Q *Z");
  return 1;
}

} // namespace

// Writes AVAIL.<line> with the user's name and stays resident. A second run
// in the same call installs the handler again and rewrites the same file; the
// handler is harmless to run twice. An AVAIL file that cannot be created is
// not reported: the user simply does not show as online.
KAB_PLUGIN_MAIN {
  host::InstallHandler(host::LogoffHandlerType, LogoffCleanup);
  chat::ReadChatDir(savedChatDir);
  savedLine = host::NodeNumber;

  char path[kCommandSize];
  if (chat::LineFileName(path, sizeof path, savedChatDir, chat::LineFile::Avail, savedLine)) {
    chat::WriteFormattedFile(path, "%s\n", host::UserName);
  }
  host::ExitResident();
}
