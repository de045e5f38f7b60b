// Paths below the chat directory (see chat_folder.h), and the listing and
// the note of the names the file operations do not follow (files.h).
#include "runtime/dos/chat_folder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "runtime/dos/dosfs.h"
#include "runtime/dos/files.h"

namespace runtime {
namespace {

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

} // namespace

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

} // namespace runtime
