// The names a staged write gets besides its own: further names as hard
// links, or copies where the file system has none (files.h), a rename that
// never replaces, and the move of an open file to a new name (RenameFile).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"
#include "runtime/config/site.h"
#include "runtime/dos/chat_folder.h"
#include "runtime/dos/dosfs.h"
#include "runtime/dos/files.h"
#include "runtime/dos/line.h"
#include "runtime/dos/open_file.h"

namespace runtime {
namespace {

// The file systems on which link() was refused: a delivery there goes
// straight to the copies, instead of paying a failed link() per message.
// A handful of devices at most (the chat directory, maybe a folder beside
// it); beyond the room a refusal is simply found again.
constexpr int kNoLinkDevicesMax = 8;
dev_t noLinkDevices[kNoLinkDevicesMax];
int noLinkDeviceCount = 0;

bool LinksRefusedOn(dev_t device) {
  for (int i = 0; i < noLinkDeviceCount; ++i)
    if (noLinkDevices[i] == device) return true;
  return false;
}

void NoteLinksRefused(dev_t device) {
  if (!LinksRefusedOn(device) && noLinkDeviceCount < kNoLinkDevicesMax)
    noLinkDevices[noLinkDeviceCount++] = device;
}

// What link() answers on a file system that has no hard links at all:
// EPERM (vfat, exFAT), EOPNOTSUPP (SMB, some FUSE file systems), ENOSYS.
bool NoLinksThere(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS;
}

// Writes all of count bytes to fd; false when that failed.
bool WriteAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Places a copy of the staged file's bytes under target: a temporary file
// beside the staged one, with the staged file's time of change (when the
// message was made, by which receivers order what they find), renamed to
// target (in the folder toDir, AT_FDCWD for the current one) without
// replacing it. False, with errno, when no copy was placed (EEXIST: target
// is taken).
bool PlaceCopy(host::File& file, int toDir, const std::string& target) {
  const int source = fileno(file.fp);
  struct stat st;
  if (fstat(source, &st) != 0) return false;
  std::string copy =
      Parent(file.stagedPath) + "/" + StagingPrefix(host::NodeNumber, getpid()) + "XXXXXX";
  int fd = mkostemp(copy.data(), O_CLOEXEC);
  if (fd < 0) return false;
  fchmod(fd, FileMode());
  bool ok = true;
  char buffer[4096];
  for (off_t at = 0; ok && at < st.st_size;) {
    ssize_t n = pread(source, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0 && WriteAll(fd, buffer, static_cast<size_t>(n));
    at += n;
  }
  // Both times given: exFAT through FUSE keeps no change that leaves one
  // out. A copy with a time of its own would still arrive. Set on the open
  // copy, not by its name, which anyone of the group could have replaced.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok) futimens(fd, times);
  ok = close(fd) == 0 && ok;
  ok = ok && RenameNoReplaceAt(copy, toDir, target) == 0;
  if (!ok) {
    int error = errno;
    unlink(copy.c_str());
    errno = error;
  }
  return ok;
}

} // namespace

int RenameNoReplace(const std::string& from, const std::string& to) {
  return RenameNoReplaceAt(from, AT_FDCWD, to);
}

int RenameNoReplaceAt(const std::string& from, int toDir, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system has no such rename (a FUSE one, say).
  struct stat st;
  if (fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return renameat(AT_FDCWD, from.c_str(), toDir, to.c_str());
}

namespace {

// Gives the file at aside (moved there from path) its name path again,
// never over a file made there meanwhile: its bytes then go onto the end of
// that one (a history file's records, in another order but all there).
void PutBack(const std::string& aside, const std::string& path) {
  if (RenameNoReplace(aside, path) == 0) return;
  int from = open(aside.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  int to = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  bool whole = from >= 0 && to >= 0 && fstat(to, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[4096];
  while (whole) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    whole = WriteAll(to, buffer, static_cast<size_t>(n));
  }
  if (from >= 0) close(from);
  if (to >= 0 && close(to) != 0) whole = false;
  // Else it stays under its temporary name, which the next start clears.
  if (whole) unlink(aside.c_str());
}

} // namespace

bool ProbeDelivery(const std::string& dir, DeliveryWay& way, std::string& why) {
  std::string first = dir + "/.kab-check-XXXXXX";
  int fd = mkostemp(first.data(), O_CLOEXEC);
  if (fd < 0) {
    why = strerror(errno);
    return false;
  }
  close(fd);
  const std::string second = first + "-2";
  if (link(first.c_str(), second.c_str()) == 0) {
    way = DeliveryWay::Links;
    unlink(second.c_str());
  } else if (!NoLinksThere(errno)) {
    why = std::string("a hard link failed: ") + strerror(errno);
    unlink(first.c_str());
    return false;
  } else if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_NOREPLACE) == 0) {
    way = DeliveryWay::Copies;
    unlink(second.c_str());
  } else if (errno == EINVAL || errno == ENOSYS) {
    way = DeliveryWay::CopiesAfterTest;
  } else {
    why = std::string("a rename failed: ") + strerror(errno);
    unlink(first.c_str());
    return false;
  }
  unlink(first.c_str());
  return true;
}

} // namespace runtime

namespace host {

using runtime::CurrentLine;

// The new name is a hard link to the staged temporary file: it appears with
// the whole content at once, as a rename would make it appear, and costs no
// new file. The temporary file lies on the file system of the target's own
// directory; where a further name is on another one, link() fails and the
// caller writes that copy the ordinary way. Where the file system has no
// links, the name gets a copy, placed as whole and as safely (PlaceCopy).
int LinkFile(File* file, const char* dosPath) {
  if (!file || !dosPath || file->stagedPath.empty() || file->failed) return -1;
  if (std::fflush(file->fp) != 0 || std::ferror(file->fp)) {
    file->failed = true;
    return -1;
  }
  runtime::Line& line = CurrentLine();
  auto mapped = runtime::MapDosPath(dosPath, line.site.drives);
  if (!mapped || mapped->empty()) return -1;
  // The name goes into an inbox as itself, never through a link in its place.
  const std::string parent = runtime::Parent(*mapped);
  int dirFd = runtime::kNotInChatDir;
  if (file->finalDirFd >= 0 && parent == runtime::Parent(file->finalPath)) {
    dirFd = file->finalDirFd;
  } else if (file->linkDirFd >= 0 && parent == file->linkDir) {
    dirFd = file->linkDirFd;
  } else {
    dirFd = runtime::OpenChatFolder(line, parent, O_PATH);
    if (dirFd == -1) return -1;
    if (dirFd >= 0) {
      if (file->linkDirFd >= 0) close(file->linkDirFd);
      file->linkDirFd = dirFd;
      file->linkDir = parent;
    }
  }
  const int toDir = dirFd >= 0 ? dirFd : AT_FDCWD;
  const std::string target = dirFd >= 0 ? runtime::BaseName(*mapped) : *mapped;
  bool placed = false;
  bool copy = true;
  if (!runtime::LinksRefusedOn(file->stagedDevice)) {
    placed = linkat(AT_FDCWD, file->stagedPath.c_str(), toDir, target.c_str(), 0) == 0;
    // Too many links to this one file (EMLINK) is no verdict on the disk.
    copy = !placed && (errno == EMLINK || runtime::NoLinksThere(errno));
    if (copy && errno != EMLINK) runtime::NoteLinksRefused(file->stagedDevice);
  }
  if (copy) placed = runtime::PlaceCopy(*file, toDir, target);
  if (!placed) return -1;
  file->linked = true;
  return 0;
}

// The move is atomic with respect to the file it checked: the old name is
// first moved to a name of this process's own, which takes whatever file the
// name holds at that instant, and only when that is the open file does it
// go on to its new name. Testing the name and then renaming it would move a
// file that another line made under the name in between (after a move of
// its own: two lines moving one HISTORY aside at once), over the one that
// was moved before. A file caught so goes back under its name, or, when yet
// another was made there meanwhile, onto the end of that one, so that no
// line's records are lost.
int RenameFile(File* file, const char* dosPath) {
  if (!file || !dosPath || file->openedPath.empty()) return -1;
  auto mapped = runtime::MapDosPath(dosPath, CurrentLine().site.drives);
  if (!mapped || mapped->empty()) return -1;
  struct stat openSt, namedSt;
  // The common case of a name moved away long ago costs no more than this.
  if (fstat(fileno(file->fp), &openSt) != 0 || stat(file->openedPath.c_str(), &namedSt) != 0 ||
      !runtime::SameFile(openSt, namedSt)) {
    return -1;
  }
  std::string aside = runtime::Parent(file->openedPath) + "/" +
                      runtime::StagingPrefix(host::NodeNumber, getpid()) + "XXXXXX";
  int fd = mkostemp(aside.data(), O_CLOEXEC); // a name nobody else uses
  if (fd < 0) return -1;
  close(fd);
  if (std::rename(file->openedPath.c_str(), aside.c_str()) != 0) {
    unlink(aside.c_str());
    return -1;
  }
  struct stat asideSt;
  if (stat(aside.c_str(), &asideSt) == 0 && runtime::SameFile(asideSt, openSt) &&
      std::rename(aside.c_str(), mapped->c_str()) == 0) {
    file->openedPath = *mapped;
    return 0;
  }
  runtime::PutBack(aside, file->openedPath);
  return -1;
}

} // namespace host
