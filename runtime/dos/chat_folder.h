// Paths below the chat directory, as the file operations take them: a
// folder there is entered only as itself, one part at a time, never through
// a link that anyone of the site's group could have put in its place; and
// the folder a staged write's temporary file goes to.
#pragma once

#include <string>
#include <sys/stat.h>

#include "runtime/dos/line.h"

namespace runtime {

// The folder of path ("." for none, "/" for the root) and its last part.
std::string Parent(const std::string& path);
std::string BaseName(const std::string& path);
// True when both are the same file (device and inode).
bool SameFile(const struct stat& a, const struct stat& b);

// What OpenChatFolder answers for a folder that is not below the chat
// directory: use its name as it is.
constexpr int kNotInChatDir = -2;

// Opens dir when it lies below the chat directory, one part at a time from
// the chat directory down, never through a link: the last part with
// lastFlags (O_PATH for a folder to work in, O_RDONLY to list it). -1 when
// it can't be opened so (missing, or a link or no folder, which is logged);
// kNotInChatDir for any other folder.
int OpenChatFolder(const Line& line, const std::string& dir, int lastFlags);

// The canonical path of a directory, "" if it can't be resolved. realpath()
// costs a readlink per path component, and a plug-in searches the same
// directory (its inbox) over and over; so an absolute directory's answer is
// kept and reused as long as both names still lead to the same directory.
std::string RealDir(const std::string& dir);

// Where the temporary file of a staged write into the directory parent
// (whose stat is parentSt) goes: the chat directory itself when parent is
// the chat directory or lies below it, so no temporary name ever shows in a
// watched inbox; else parent. The test follows the directories' real parents
// ("..") by device and inode rather than comparing resolved names, which
// would cost a readlink per component; it stops at another file system, so
// the closing rename never has to cross one.
std::string StagingDir(const Line& line, const std::string& parent, const struct stat& parentSt);

} // namespace runtime
