// What the runtime's file operations (files.cc, delivery.cc, chat_folder.cc,
// behind host/host.h) tell the rest of the runtime: how a message reaches the
// inboxes of a directory.
//
// A message is written once, to a staged temporary file, and each inbox gets
// it as a hard link, which appears whole and never replaces a file. Where the
// file system refuses hard links (vfat, exFAT, some SMB shares), each inbox
// gets a copy of its own instead, staged beside the message and renamed into
// place by a rename that refuses to replace (renameat2 RENAME_NOREPLACE);
// where the file system does not know that rename either, by a rename after
// a test that the name is free.
#pragma once

#include <dirent.h>
#include <string>

namespace runtime {

enum class DeliveryWay {
  Links,           // one file, a hard link per inbox
  Copies,          // a copy per inbox, renamed without replacing
  CopiesAfterTest, // a copy per inbox, renamed once the name was found free
};

// Tries in the directory dir what a delivery there does, with two temporary
// dot-files that it removes again. False, with why, when it can't be tried
// (the directory can't be written).
bool ProbeDelivery(const std::string& dir, DeliveryWay& way, std::string& why);

// Moves from to to unless to exists: 0, or -1 with errno (EEXIST for a taken
// name). Atomic where the file system knows RENAME_NOREPLACE; elsewhere the
// name is tested first, so only a file made in between (by a writer of the
// same name, of which a chat message has one) could be replaced.
int RenameNoReplace(const std::string& from, const std::string& to);

// The same, with to named in the folder toDir (a descriptor, or AT_FDCWD).
int RenameNoReplaceAt(const std::string& from, int toDir, const std::string& to);

// Opens dir to list it; a folder below the chat directory only as itself,
// never through a link (chat_folder.cc). Null when it can't be listed.
DIR* OpenListedFolder(const std::string& dir);

// Logs, once per name, that the current line took path for absent: a link
// or a file that is no ordinary one, where only ordinary files are opened.
void NoteNotFollowed(const std::string& path);

} // namespace runtime
