// The DOS file operations of host/host.h on Linux files.
//
// Text mode is DOS text mode: LF goes to disk as CR LF, CR LF comes back as LF
// (a lone CR stays a CR). "w" and "wb" write a temporary dot-file and rename
// it over the target on CloseFile, so that other lines, which poll the chat
// directory, never read half a file; the temporary file lies in the chat
// directory itself (outside every inbox) when the target is inside it.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/host.h"
#include "runtime/dosfs.h"
#include "runtime/line.h"

struct host::File {
  FILE* fp = nullptr;
  bool text = false;
  bool failed = false;    // a write failed: CloseFile reports it
  int lastOp = 0;         // 1 read, 2 write: C streams need a seek in between
  std::string stagedPath; // temporary file, renamed to finalPath on close
  std::string finalPath;
};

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

std::string RealDir(const std::string& dir) {
  char resolved[PATH_MAX];
  if (!realpath(dir.c_str(), resolved)) return "";
  return resolved;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t FileMode() {
  static const mode_t mode = [] {
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// Where the temporary file of a staged write to target goes.
std::string StagingDir(const Line& line, const std::string& target) {
  std::string parent = RealDir(Parent(target));
  if (!line.site.chatDir.empty()) {
    if (auto chat = MapDosPath(line.site.chatDir, line.site.drives)) {
      std::string chatReal = RealDir(*chat);
      if (!chatReal.empty() && (parent == chatReal || parent.rfind(chatReal + "/", 0) == 0))
        return chatReal;
    }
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

} // namespace
} // namespace runtime

namespace host {

using runtime::CurrentLine;

File* OpenFile(const char* dosPath, const char* mode) {
  runtime::Line& line = CurrentLine();
  if (!dosPath || !mode || !*mode) return nullptr;
  auto mapped = runtime::MapDosPath(dosPath, line.site.drives);
  if (!mapped || mapped->empty()) return nullptr;
  const std::string path = *mapped;
  const char kind = mode[0];
  const bool binary = std::strchr(mode, 'b') != nullptr;
  const bool update = std::strchr(mode, '+') != nullptr;
  if (kind != 'r' && kind != 'w' && kind != 'a') return nullptr;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;

  auto file = std::make_unique<File>();
  file->text = !binary;
  if (kind == 'w' && !update) {
    // As on DOS, writing into a missing directory fails; nothing is created.
    if (!runtime::IsDirectory(runtime::Parent(path))) return nullptr;
    std::string dir = runtime::StagingDir(line, path);
    if (dir.empty()) return nullptr;
    std::string tmpl = dir + "/.kab-XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    fchmod(fd, runtime::FileMode());
    file->fp = fdopen(fd, "wb");
    if (!file->fp) {
      close(fd);
      unlink(tmpl.c_str());
      return nullptr;
    }
    file->stagedPath = tmpl;
    file->finalPath = path;
    return file.release();
  }
  std::string cmode(1, kind);
  if (update) cmode += '+';
  cmode += "be"; // the translation is ours; close-on-exec
  file->fp = std::fopen(path.c_str(), cmode.c_str());
  if (!file->fp) return nullptr;
  return file.release();
}

int CloseFile(File* file) {
  if (!file) return -1;
  bool ok = !file->failed;
  if (std::fflush(file->fp) != 0 || std::ferror(file->fp)) ok = false;
  if (std::fclose(file->fp) != 0) ok = false;
  if (!file->stagedPath.empty()) {
    if (ok && std::rename(file->stagedPath.c_str(), file->finalPath.c_str()) != 0) ok = false;
    if (!ok) unlink(file->stagedPath.c_str());
  }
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
  if (!file) return -1;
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
  if (!file || !buffer) return 0;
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

int DeleteFile(const char* dosPath) {
  if (!dosPath) return -1;
  auto path = runtime::MapDosPath(dosPath, CurrentLine().site.drives);
  if (!path || path->empty()) return -1;
  struct stat st;
  if (lstat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return unlink(path->c_str()) == 0 ? 0 : -1;
}

// Finds the next ordinary file of the search; 0 found, 1 none left.
static int NextMatch(FindData* found) {
  auto* search = static_cast<runtime::Search*>(found->search);
  while (search->next < search->names.size()) {
    const std::string& name = search->names[search->next++];
    std::string full = search->dir.empty() ? name : search->dir + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue; // gone meanwhile
    std::snprintf(found->name, sizeof found->name, "%s", name.c_str());
    found->size = st.st_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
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
  DIR* d = opendir(dir.c_str());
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

void FindClose(FindData* found) {
  if (!found || !found->search) return;
  delete static_cast<runtime::Search*>(found->search);
  found->search = nullptr;
}

} // namespace host
