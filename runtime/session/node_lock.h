// Which process runs which line of a site: one caller per line. Each line's
// number is a byte of kabhost.lines.lock in the site folder, and a process
// that runs lines holds those bytes locked (kabhost serve its pool and its
// bridge's line, a door its node) for as long as it runs them. A second
// process that wants a held line is refused instead of sharing the line's
// inbox with the first, when each would take half of the lines meant for
// both.
//
// The locks are open file description locks: the kernel lets go of them
// however the holder ends, a forked child (a line of kabhost serve) shares
// them, and a program started by exec (a plug-in) gets none. They cover the
// processes of one site folder on one machine; another machine sharing the
// chat directory keeps its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace runtime {

constexpr const char* kLinesLockFile = "kabhost.lines.lock";

// Opens a lock file of the site (made if need be) for reading and writing.
// Anyone in the site's group may plant a name in the site, so only a plain
// file of its own is taken, never what a link names. Returns -1 with why:
// cantOpen and the system's reason when the open fails.
int OpenLockFile(const std::string& path, const std::string& cantOpen, std::string& why);

// Locks the lines of every range (first, last) of the site in siteDir.
// Returns the lock's descriptor (closed on exec; the locks last as long as
// it is open here or in a forked child), or -1 with why. busyLine is the
// first line another process holds when that is the reason, else -1.
int LockLines(const std::string& siteDir, const std::vector<std::pair<int, int>>& ranges,
              int& busyLine, std::string& why);

// Adds line to the locks held through fd (a descriptor LockLines returned),
// so that they last as long as those do. False with why (busyLine set when
// another process holds it).
bool LockOneMoreLine(int fd, const std::string& siteDir, int line, int& busyLine, std::string& why);
// Lets go of line's lock held through fd, for this process and every child
// that shares the descriptor: a door may then run on it.
void UnlockLine(int fd, int line);

} // namespace runtime
