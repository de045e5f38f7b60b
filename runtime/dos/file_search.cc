// The directory operations of host/host.h: a search by DOS wildcard, the
// count of matching files, and a new folder. Folders below the chat
// directory are listed and made only as themselves (chat_folder.h).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/host.h"
#include "runtime/config/site.h"
#include "runtime/dos/chat_folder.h"
#include "runtime/dos/dosfs.h"
#include "runtime/dos/files.h"
#include "runtime/dos/line.h"

namespace runtime {
namespace {

struct Search {
  std::string dir; // Linux directory, "" for the current one
  std::string pattern;
  std::vector<std::string> names; // taken at FindFirst, so deleting during the search is safe
  size_t next = 0;
};

} // namespace
} // namespace runtime

namespace host {

using runtime::CurrentLine;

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
