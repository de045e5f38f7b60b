// The site's line locks (see node_lock.h).
#include "runtime/session/node_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/config/site_config.h"

namespace runtime {

int OpenLockFile(const std::string& path, const std::string& cantOpen, std::string& why) {
  // O_NOFOLLOW makes the open fail when the name itself is a symbolic link.
  int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kPrivateFileMode);
  if (fd < 0) {
    why = cantOpen + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  // Checked on the open descriptor, not the path, so a name swapped after the open changes
  // nothing; a link count of 1 rules out a hard link to some other file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    why = "the lock file " + path + " is not a plain file of its own; remove it";
    return -1;
  }
  return fd;
}

// All or nothing: ranges {1,4} and {9,9} lock bytes 1 to 4 and byte 9, or none stays held.
int LockLines(const std::string& siteDir, const std::vector<std::pair<int, int>>& ranges,
              int& busyLine, std::string& why) {
  busyLine = -1;
  const std::string path = siteDir + "/" + kLinesLockFile;
  int fd = OpenLockFile(path,
                        "can't open the lock file " + path + " (as uid " +
                            std::to_string(geteuid()) + ", gid " + std::to_string(getegid()) + ")",
                        why);
  if (fd < 0) return -1;
  for (const auto& [first, last] : ranges) {
    // An empty range must not reach fcntl: 5 to 4 would give l_len 0, which locks from byte 5 to
    // the end of the file and beyond.
    if (last < first) continue;
    // Zeroed because the F_OFD commands require l_pid to be 0.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = first;
    lock.l_len = last - first + 1;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) continue;
    // Saved before the F_OFD_GETLK query below can overwrite errno.
    const int error = errno;
    if (error == EAGAIN || error == EACCES) {
      // Which line is held, for the message.
      struct flock held = lock;
      busyLine = fcntl(fd, F_OFD_GETLK, &held) == 0 && held.l_type != F_UNLCK
                     ? static_cast<int>(held.l_start < first ? first : held.l_start)
                     : first;
      why = "line " + std::to_string(busyLine) + " is in use: another process holds it in " + path;
    } else {
      why = "can't lock " + path + ": " + std::strerror(error);
    }
    close(fd); // lets go of the ranges locked so far
    return -1;
  }
  return fd;
}

// A failure leaves fd open and its earlier locks in place. A line already held through fd succeeds
// again, since locks of one open file description don't conflict.
bool LockOneMoreLine(int fd, const std::string& siteDir, int line, int& busyLine,
                     std::string& why) {
  busyLine = -1;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = line;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  const int error = errno;
  const std::string path = siteDir + "/" + kLinesLockFile;
  if (error == EAGAIN || error == EACCES) {
    busyLine = line;
    why = "line " + std::to_string(line) + " is in use: another process holds it in " + path;
  } else {
    why = "can't lock " + path + ": " + std::strerror(error);
  }
  return false;
}

// Frees one byte even inside a locked range: 1 to 4 without 2 leaves 1 and 3 to 4 held.
void UnlockLine(int fd, int line) {
  struct flock lock = {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = line;
  lock.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &lock);
}

} // namespace runtime
