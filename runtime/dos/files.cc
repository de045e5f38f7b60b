// The DOS file operations of host/host.h on Linux files: open, read, write,
// close, seek and delete. Further names of a staged write are delivery.cc's,
// searches and folders file_search.cc's, paths below the chat directory
// chat_folder.cc's.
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
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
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

} // namespace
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

} // namespace host
