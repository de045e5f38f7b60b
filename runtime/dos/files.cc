// The DOS file operations of host/host.h on Linux files.
//
// Text mode is DOS text mode: LF goes to disk as CR LF, CR LF comes back as LF
// (a lone CR stays a CR). "w" and "wb" write a temporary dot-file and rename
// it over the target on CloseFile, so that other lines, which poll the chat
// directory, never read half a file; the temporary file lies in the chat
// directory itself (outside every inbox) when the target is inside it, and
// its name tells the line, process and machine that write it (site.h).
//
// LinkFile gives a staged write further names as hard links; on a file
// system without them it places a copy under each name instead (files.h).
//
// Everyone in the site's group can put names into the chat directory and its
// inboxes, so nothing there is taken on trust: a name that is a link is never
// followed, a FIFO or device is never opened to block the line, and a folder
// below the chat directory is entered only as itself (links to folders
// elsewhere would lead reads, writes, deletes and listings anywhere the server
// user can reach). Such a name counts as absent, and the line logs it once.
// The plug-ins only ever mean ordinary files, so every file they open is held
// to that; only folders the sysop names (the chat directory itself, a drive's
// folder) may still be links.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "host/host.h"
#include "runtime/dos/dosfs.h"
#include "runtime/dos/files.h"
#include "runtime/dos/line.h"
#include "runtime/site.h"

struct host::File {
  FILE* fp = nullptr;
  bool text = false;
  bool failed = false;    // a write failed: CloseFile reports it
  int lastOp = 0;         // 1 read, 2 write: C streams need a seek in between
  std::string stagedPath; // temporary file, renamed to finalPath on close
  std::string finalPath;
  int finalDirFd = -1;    // finalPath's folder below the chat directory, held open
  std::string finalName;  // finalPath's last part, for finalDirFd
  std::string linkDir;    // the folder LinkFile last named a file in, held open
  int linkDirFd = -1;     // (a taken name is tried again under the next one)
  bool linked = false;    // other names share the content: no more writes
  bool exclusive = false; // "wx": named by LinkFile only, none at the close
  dev_t stagedDevice = 0; // the file system of the staged temporary file
  std::string openedPath; // the Linux name an ordinary open used
  // The stream's buffer: given to it at the open, so that the stream asks
  // the system for no block size and allocates nothing of its own.
  char buffer[4096];
};

namespace {

// A new open file's record; default-initialised, so its buffer is not
// cleared first (make_unique would zero all of it).
std::unique_ptr<host::File> NewFile() {
  return std::unique_ptr<host::File>(new host::File);
}

// Gives a newly opened stream its buffer inside file.
void UseFileBuffer(host::File& file) {
  std::setvbuf(file.fp, file.buffer, _IOFBF, sizeof file.buffer);
}

} // namespace

namespace runtime {
namespace {

struct Search {
  std::string dir; // Linux directory, "" for the current one
  std::string pattern;
  std::vector<std::string> names; // taken at FindFirst, so deleting during the search is safe
  size_t next = 0;
};

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The chat directory's Linux name without a closing slash; "" without one.
std::string ChatDirPath(const Line& line) {
  if (line.site.chatDir.empty()) return "";
  auto chat = MapDosPath(line.site.chatDir, line.site.drives);
  if (!chat) return "";
  std::string dir = std::move(*chat);
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

// What OpenChatFolder answers for a folder that is not below the chat
// directory: use its name as it is.
constexpr int kNotInChatDir = -2;

// Opens dir when it lies below the chat directory, one part at a time from
// the chat directory down, never through a link: the last part with
// lastFlags (O_PATH for a folder to work in, O_RDONLY to list it). -1 when
// it can't be opened so (missing, or a link or no folder, which is logged);
// kNotInChatDir for any other folder.
int OpenChatFolder(const Line& line, const std::string& dir, int lastFlags) {
  const std::string chat = ChatDirPath(line);
  if (chat.empty() || dir.size() <= chat.size() + 1 || dir.compare(0, chat.size(), chat) != 0 ||
      dir[chat.size()] != '/')
    return kNotInChatDir;
  std::vector<std::string> parts;
  for (size_t at = chat.size() + 1; at < dir.size();) {
    size_t end = std::min(dir.find('/', at), dir.size());
    if (end > at && dir.compare(at, end - at, ".") != 0) parts.push_back(dir.substr(at, end - at));
    at = end + 1;
  }
  if (parts.empty()) return kNotInChatDir;
  // The whole path at once where no link lies anywhere on it (openat2); a
  // link above the chat directory (the sysop's) takes the way part by part.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(lastFlags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how));
  if (fd >= 0 || errno == ENOENT) return fd;
  fd = open(chat.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
    const int flags = i + 1 == parts.size() ? lastFlags : O_PATH;
    int next = openat(fd, parts[i].c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    close(fd);
    fd = next;
    errno = error;
    if (fd < 0 && (error == ELOOP || error == ENOTDIR)) {
      NoteNotFollowed(dir);
      errno = error;
    }
  }
  return fd;
}

// The canonical path of a directory, "" if it can't be resolved. realpath()
// costs a readlink per path component, and a plug-in searches the same
// directory (its inbox) over and over; so an absolute directory's answer is
// kept and reused as long as both names still lead to the same directory.
std::string RealDir(const std::string& dir) {
  struct Known {
    struct stat st;
    std::string real;
  };
  static std::map<std::string, Known> known;
  struct stat st;
  const bool absolute = !dir.empty() && dir[0] == '/';
  if (absolute && stat(dir.c_str(), &st) == 0) {
    auto it = known.find(dir);
    struct stat now;
    // A name that is its own canonical form (an inbox, mostly) needs no
    // second look.
    if (it != known.end() && SameFile(it->second.st, st) &&
        (it->second.real == dir || (stat(it->second.real.c_str(), &now) == 0 && SameFile(now, st))))
      return it->second.real;
  }
  char resolved[PATH_MAX];
  if (!realpath(dir.c_str(), resolved)) return "";
  if (absolute && stat(resolved, &st) == 0) {
    if (known.size() >= 64) known.clear(); // a bound, not a policy
    known[dir] = Known{st, resolved};
  }
  return resolved;
}

// Group-writable whatever the umask: every process of the site's group
// must be able to read and remove what another one wrote.
mode_t FileMode() {
  return static_cast<mode_t>(kPrivateFileMode);
}

// Where the temporary file of a staged write into the directory parent
// (whose stat is parentSt) goes: the chat directory itself when parent is
// the chat directory or lies below it, so no temporary name ever shows in a
// watched inbox; else parent. The test follows the directories' real parents
// ("..") by device and inode rather than comparing resolved names, which
// would cost a readlink per component; it stops at another file system, so
// the closing rename never has to cross one.
std::string StagingDir(const Line& line, const std::string& parent, const struct stat& parentSt) {
  if (line.site.chatDir.empty()) return parent;
  auto chat = MapDosPath(line.site.chatDir, line.site.drives);
  struct stat chatSt;
  if (!chat || chat->empty() || stat(chat->c_str(), &chatSt) != 0 || !S_ISDIR(chatSt.st_mode))
    return parent;
  struct stat st = parentSt;
  std::string up = parent;
  for (int depth = 0; depth < 64 && st.st_dev == chatSt.st_dev; ++depth) {
    if (SameFile(st, chatSt)) return *chat;
    up += "/..";
    struct stat above;
    if (stat(up.c_str(), &above) != 0 || SameFile(above, st)) break; // the root
    st = above;
  }
  return parent;
}

// Orders a switch between reading and writing, as C streams require.
void Switch(host::File* file, int op) {
  if (file->lastOp != 0 && file->lastOp != op) std::fseek(file->fp, 0, SEEK_CUR);
  file->lastOp = op;
}

// Writes bytes as they go to disk (CR LF in text mode); false when that failed.
bool PutBytes(host::File* file, const char* data, size_t count) {
  Switch(file, 2);
  if (!file->text) return std::fwrite(data, 1, count, file->fp) == count;
  for (size_t i = 0; i < count; ++i) {
    if (data[i] == '\n' && std::fputc('\r', file->fp) == EOF) return false;
    if (std::fputc(static_cast<unsigned char>(data[i]), file->fp) == EOF) return false;
  }
  return true;
}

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

void NoteNotFollowed(const std::string& path) {
  // Once per name and process: a planted name is found again at every poll.
  static std::set<std::string> noted;
  if (noted.size() >= 256 || !noted.insert(path).second) return; // a bound, not a policy
  CurrentLine().Note("not opened, a link or no ordinary file: " + path);
}

DIR* OpenListedFolder(const std::string& dir) {
  const int fd = OpenChatFolder(CurrentLine(), dir, O_RDONLY);
  if (fd == kNotInChatDir) return opendir(dir.c_str());
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (!d) close(fd);
  return d;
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

File* OpenFile(const char* dosPath, const char* mode) {
  runtime::Line& line = CurrentLine();
  if (!dosPath || !mode || !*mode) return nullptr;
  auto mapped = runtime::MapDosPath(dosPath, line.site.drives);
  if (!mapped || mapped->empty()) return nullptr;
  const std::string& path = *mapped;
  const char kind = mode[0];
  const bool binary = std::strchr(mode, 'b') != nullptr;
  const bool update = std::strchr(mode, '+') != nullptr;
  const bool exclusive = std::strchr(mode, 'x') != nullptr;
  if (kind != 'r' && kind != 'w' && kind != 'a') return nullptr;
  if (exclusive && (kind != 'w' || update)) return nullptr;

  struct stat st;
  const std::string parent = runtime::Parent(path);
  const std::string name = runtime::BaseName(path);
  // A folder below the chat directory is held open, so the file's name is
  // taken in it and not wherever a link put in its place later would lead.
  const int dirFd = runtime::OpenChatFolder(line, parent, O_PATH);
  if (dirFd == -1) return nullptr;
  struct CloseDir {
    int fd;
    ~CloseDir() {
      if (fd >= 0) close(fd);
    }
  } closeDir{dirFd};
  if (kind == 'w' && !update) {
    // A directory is no file to write; as on DOS, writing into a missing
    // directory fails; nothing is created.
    if (dirFd >= 0 ? fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                   : stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return nullptr;
    }
    if ((dirFd >= 0 ? fstat(dirFd, &st) : stat(parent.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode))
      return nullptr;
    std::string dir = runtime::StagingDir(line, parent, st);
    // Named for the line and process, so a clean-up after a dead line
    // finds its leftovers and nobody else's.
    std::string tmpl = dir + "/" + runtime::StagingPrefix(host::NodeNumber, getpid()) + "XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto file = NewFile();
    file->text = !binary;
    fchmod(fd, runtime::FileMode());
    file->fp = fdopen(fd, "wb");
    if (!file->fp) {
      close(fd);
      unlink(tmpl.c_str());
      return nullptr;
    }
    UseFileBuffer(*file);
    file->stagedPath = tmpl;
    file->finalPath = path;
    file->finalName = name;
    file->finalDirFd = dirFd;
    closeDir.fd = -1; // the file holds it now
    file->exclusive = exclusive;
    file->stagedDevice = st.st_dev; // the staging folder lies on the parent's
    return file.release();
  }
  // Open first, then refuse what is no ordinary file by its descriptor: a
  // missing file (the common case of a probe for another line's file) costs
  // one call and no allocation of a stream. Never through a link as the last
  // part, and without waiting: a FIFO opened for reading, or for writing
  // with a reader, is open at once and then refused; for writing without
  // one the open itself fails.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (kind == 'r') flags |= update ? O_RDWR : O_RDONLY;
  if (kind == 'w') flags |= O_RDWR | O_CREAT | O_TRUNC; // "w+": "w" was staged above
  if (kind == 'a') flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
  int fd = dirFd >= 0 ? openat(dirFd, name.c_str(), flags, runtime::kPrivateFileMode)
                      : open(path.c_str(), flags, runtime::kPrivateFileMode);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) runtime::NoteNotFollowed(path);
    return nullptr;
  }
  if (fstat(fd, &st) != 0) st.st_mode = S_IFDIR; // refused, and nothing to tell
  if (!S_ISREG(st.st_mode)) {
    if (!S_ISDIR(st.st_mode)) runtime::NoteNotFollowed(path);
    close(fd);
    return nullptr;
  }
  // O_NONBLOCK stays: Linux reads and writes an ordinary file alike either way.
  // A file made just now lost its group bits to a stricter umask.
  if (kind != 'r' && (st.st_mode & runtime::kPrivateFileMode) != runtime::kPrivateFileMode &&
      st.st_size == 0 && st.st_uid == geteuid())
    fchmod(fd, runtime::FileMode());
  std::string cmode(1, kind);
  if (update) cmode += '+';
  cmode += 'b'; // the translation is ours
  auto file = NewFile();
  file->text = !binary;
  file->fp = fdopen(fd, cmode.c_str());
  if (!file->fp) {
    close(fd);
    return nullptr;
  }
  UseFileBuffer(*file);
  file->openedPath = path;
  return file.release();
}

int CloseFile(File* file) {
  if (!file) return -1;
  bool ok = !file->failed;
  if (std::fflush(file->fp) != 0 || std::ferror(file->fp)) ok = false;
  if (std::fclose(file->fp) != 0) ok = false;
  if (!file->stagedPath.empty() && file->exclusive) {
    // Its names were all made by LinkFile; the temporary one just goes.
    unlink(file->stagedPath.c_str());
  } else if (!file->stagedPath.empty()) {
    if (ok)
      ok = (file->finalDirFd >= 0
                ? renameat(AT_FDCWD, file->stagedPath.c_str(), file->finalDirFd,
                           file->finalName.c_str())
                : std::rename(file->stagedPath.c_str(), file->finalPath.c_str())) == 0;
    if (!ok) unlink(file->stagedPath.c_str());
  }
  if (file->finalDirFd >= 0) close(file->finalDirFd);
  if (file->linkDirFd >= 0) close(file->linkDirFd);
  delete file;
  return ok ? 0 : -1;
}

int ReadByte(File* file) {
  if (!file) return -1;
  runtime::Switch(file, 1);
  int c = std::fgetc(file->fp);
  if (c == '\r' && file->text) {
    int next = std::fgetc(file->fp);
    if (next == '\n') return '\n';
    if (next != EOF) std::ungetc(next, file->fp);
  }
  return c == EOF ? -1 : c;
}

char* ReadLine(char* buffer, int size, File* file) {
  if (!file || !buffer || size <= 0) return nullptr;
  int n = 0;
  while (n < size - 1) {
    int c = ReadByte(file);
    if (c < 0) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  if (n == 0 && size > 1) return nullptr;
  return buffer;
}

size_t ReadBytes(void* buffer, size_t count, File* file) {
  if (!file || !buffer) return 0;
  if (!file->text) {
    runtime::Switch(file, 1);
    return std::fread(buffer, 1, count, file->fp);
  }
  auto* out = static_cast<unsigned char*>(buffer);
  size_t n = 0;
  while (n < count) {
    int c = ReadByte(file);
    if (c < 0) break;
    out[n++] = static_cast<unsigned char>(c);
  }
  return n;
}

int WriteText(File* file, const char* format, ...) {
  if (!file || file->linked) return -1;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(args);
    return -1;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  if (!runtime::PutBytes(file, text.data(), static_cast<size_t>(n))) {
    file->failed = true;
    return -1;
  }
  return n;
}

size_t WriteBytes(const void* buffer, size_t count, File* file) {
  if (!file || !buffer || file->linked) return 0;
  if (!runtime::PutBytes(file, static_cast<const char*>(buffer), count)) {
    file->failed = true;
    return 0;
  }
  return count;
}

int FlushFile(File* file) {
  if (!file) return -1;
  if (std::fflush(file->fp) != 0) {
    file->failed = true;
    return -1;
  }
  return 0;
}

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

int32_t FileLength(File* file) {
  if (!file) return -1;
  std::fflush(file->fp);
  struct stat st;
  if (fstat(fileno(file->fp), &st) != 0) return -1;
  return st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
}

int SeekFile(File* file, int32_t offset, int origin) {
  if (!file || origin < 0 || origin > 2) return -1;
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (std::fseek(file->fp, offset, kWhence[origin]) != 0) return -1;
  file->lastOp = 0; // a seek is the switch between reading and writing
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

int DeleteFile(const char* dosPath) {
  if (!dosPath) return -1;
  runtime::Line& line = CurrentLine();
  auto path = runtime::MapDosPath(dosPath, line.site.drives);
  if (!path || path->empty()) return -1;
  // unlink() itself refuses a directory (EISDIR), so no test beforehand.
  const int dirFd = runtime::OpenChatFolder(line, runtime::Parent(*path), O_PATH);
  if (dirFd == runtime::kNotInChatDir) return unlink(path->c_str()) == 0 ? 0 : -1;
  if (dirFd < 0) return -1;
  const int rc = unlinkat(dirFd, runtime::BaseName(*path).c_str(), 0);
  close(dirFd);
  return rc == 0 ? 0 : -1;
}

// Finds the next ordinary file of the search; 0 found, 1 none left.
static int NextMatch(FindData* found) {
  auto* search = static_cast<runtime::Search*>(found->search);
  while (search->next < search->names.size()) {
    const std::string& name = search->names[search->next++];
    std::string full = search->dir.empty() ? name : search->dir + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue; // gone meanwhile
    // Cut to the record's room, as "%s" into it would.
    const size_t length = std::min(name.size(), sizeof found->name - 1);
    std::memcpy(found->name, name.data(), length);
    found->name[length] = '\0';
    found->size = st.st_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
    found->modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return 0;
  }
  delete search;
  found->search = nullptr;
  return 1;
}

int FindFirst(const char* pattern, int /*attributes*/, FindData* found) {
  if (!found) return 1;
  found->search = nullptr;
  found->name[0] = '\0';
  found->size = 0;
  found->modified = 0;
  if (!pattern) return 1;
  runtime::Line& line = CurrentLine();
  auto mapped = runtime::MapDosPath(pattern, line.site.drives);
  if (!mapped) return 1;
  auto search = std::make_unique<runtime::Search>();
  size_t slash = mapped->rfind('/');
  if (slash == std::string::npos) {
    search->pattern = *mapped;
  } else {
    search->dir = slash == 0 ? "/" : mapped->substr(0, slash);
    search->pattern = mapped->substr(slash + 1);
  }
  const std::string dir = search->dir.empty() ? "." : search->dir;
  DIR* d = runtime::OpenListedFolder(dir);
  if (!d) return 1;
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (runtime::DosWildcardMatch(search->pattern, entry->d_name))
      search->names.emplace_back(entry->d_name);
  }
  closedir(d);
  // A directory the plug-in polls: a new file in it ends a time-slice release.
  std::string real = runtime::RealDir(dir);
  if (!real.empty()) line.Watch(real);
  found->search = search.release();
  return NextMatch(found);
}

int FindNext(FindData* found) {
  if (!found || !found->search) return 1;
  return NextMatch(found);
}

int MakeDirectory(const char* dosPath) {
  if (!dosPath) return -1;
  runtime::Line& line = CurrentLine();
  auto path = runtime::MapDosPath(dosPath, line.site.drives);
  if (!path || path->empty()) return -1;
  // Never made through a link below the chat directory, nor is a link there
  // an existing folder.
  int fd = runtime::OpenChatFolder(line, runtime::Parent(*path), O_PATH);
  if (fd == -1) return -1;
  if (fd >= 0) close(fd);
  if (runtime::MakeSharedFolder(*path) == 0) return 0;
  if (errno != EEXIST) return -1;
  fd = runtime::OpenChatFolder(line, *path, O_PATH);
  if (fd >= 0) close(fd);
  struct stat st;
  if (fd != runtime::kNotInChatDir) return fd >= 0 ? 0 : -1;
  return stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int CountFiles(const char* pattern, int limit) {
  if (!pattern || limit <= 0) return 0;
  auto mapped = runtime::MapDosPath(pattern, CurrentLine().site.drives);
  if (!mapped) return 0;
  size_t slash = mapped->rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : mapped->substr(0, slash);
  std::string wildcard = slash == std::string::npos ? *mapped : mapped->substr(slash + 1);
  DIR* d = runtime::OpenListedFolder(dir);
  if (!d) return 0;
  int count = 0;
  while (count < limit) {
    dirent* entry = readdir(d);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (runtime::DosWildcardMatch(wildcard, entry->d_name)) ++count;
  }
  closedir(d);
  return count;
}

void FindClose(FindData* found) {
  if (!found || !found->search) return;
  delete static_cast<runtime::Search*>(found->search);
  found->search = nullptr;
}

} // namespace host
