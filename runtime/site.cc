// Reading a site's host configuration (kabhost.ini) and preparing its folders.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/dosfs.h"
#include "runtime/session.h"
#include "runtime/site.h"

namespace runtime {

namespace {

std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string item = value.substr(start, comma - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string::npos) items.push_back(item.substr(b, e - b + 1));
    start = comma + 1;
  }
  return items;
}

bool ParseInt(const std::string& text, long low, long high, int& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno || end == text.c_str() || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

// Makes a folder and its parents; true when it exists afterwards.
bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

// The choice that value names (ignoring case), or "" when it names none.
std::string OneOf(const std::string& value, std::initializer_list<const char*> choices) {
  for (const char* choice : choices)
    if (EqualsNoCase(value, choice)) return choice;
  return "";
}

} // namespace

bool LoadSiteConfig(const std::string& siteDir, SiteConfig& site, std::string& error) {
  char resolved[PATH_MAX];
  if (!realpath(siteDir.c_str(), resolved)) {
    error = "site folder " + siteDir + " does not exist";
    return false;
  }
  site = SiteConfig{};
  site.siteDir = resolved;
  auto entries = ReadIniFile(site.siteDir + "/kabhost.ini");
  if (!entries) {
    error = "can't read " + site.siteDir + "/kabhost.ini";
    return false;
  }
  auto relative = [&](const std::string& p) {
    if (!p.empty() && p[0] == '/') return p;
    if (p.empty() || p == ".") return site.siteDir;
    return site.siteDir + "/" + p;
  };
  for (const auto& entry : *entries) {
    const std::string& rawKey = entry.first;
    const std::string& value = entry.second;
    std::string key;
    for (char c : rawKey)
      key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto number = [&](long low, long high, int& out) {
      if (!ParseInt(value, low, high, out)) error = key + " = " + value + " is not a number";
    };
    if (key.size() == 7 && key.rfind("DRIVE_", 0) == 0 && std::isalpha(key[6])) {
      std::string p = relative(value);
      if (realpath(p.c_str(), resolved)) p = resolved;
      site.drives[key[6]] = p;
    } else if (key == "SYSTEMPATH") {
      site.systemPath = value;
    } else if (key == "CHATDIR") {
      site.chatDir = value;
    } else if (key == "SCREENS") {
      site.screensDir = value;
    } else if (key == "WORKDIR") {
      site.workDir = value;
    } else if (key == "LINES") {
      int first = 0, last = 0;
      size_t dash = value.find('-');
      bool ok = dash == std::string::npos ? ParseInt(value, 0, 999, first) && ((last = first), true)
                                          : ParseInt(value.substr(0, dash), 0, 999, first) &&
                                                ParseInt(value.substr(dash + 1), 0, 999, last);
      if (!ok || first > last) {
        error = "LINES = " + value + " is not a line range like 1-8";
      } else {
        site.firstLine = static_cast<int16_t>(first);
        site.lastLine = static_cast<int16_t>(last);
      }
    } else if (key == "LISTEN") {
      site.listen = value;
    } else if (key == "LOGIN") {
      site.loginPlugins = SplitList(value);
    } else if (key == "IDLE") {
      site.idlePlugins = SplitList(value);
    } else if (key == "IDLE_SECONDS") {
      number(1, 86400, site.idleSeconds);
    } else if (key == "SLICE_MS") {
      number(1, 60000, site.sliceMs);
    } else if (key == "CHARSET") {
      site.charset = OneOf(value, {"auto", "cp437", "utf8", "utf-8"});
      if (site.charset == "utf-8") site.charset = "utf8";
      if (site.charset.empty()) error = "CHARSET = " + value + " is not auto, cp437 or utf8";
    } else if (key == "USERS") {
      site.usersFile = value;
    } else if (key == "MULTITASKER") {
      site.multitasker = OneOf(value, {"none", "desqview", "os2", "windows"});
      if (site.multitasker.empty())
        error = "MULTITASKER = " + value + " is not none, desqview, os2 or windows";
    } else if (key == "PLUGINS") {
      site.pluginDir = value;
    } else if (key == "IDLE_LOGOFF_SECONDS") {
      number(1, 86400, site.idleLogoffSeconds);
    }
    if (!error.empty()) return false;
  }
  return true;
}

bool PrepareSiteFolders(const SiteConfig& site, int16_t line, std::string& workDir,
                        std::string& error) {
  if (!site.chatDir.empty()) {
    auto chat = MapDosPath(site.chatDir, site.drives);
    if (!chat || !MakeDirs(*chat)) {
      error = "can't create the chat directory " + site.chatDir;
      return false;
    }
    std::string base = *chat;
    if (!base.empty() && base.back() != '/') base += '/';
    for (int n = site.firstLine; n <= site.lastLine; ++n) {
      if (!MakeDirs(base + "LINE" + std::to_string(n))) {
        error = "can't create the inbox LINE" + std::to_string(n);
        return false;
      }
    }
  }
  std::string work = site.workDir.empty() ? site.siteDir : site.workDir;
  if (work[0] != '/') work = site.siteDir + "/" + work;
  workDir = work + "/LINE" + std::to_string(line);
  if (!MakeDirs(workDir)) {
    error = "can't create the working directory " + workDir;
    return false;
  }
  return true;
}

namespace {

// Deletes name in the directory dirFd when it is a regular file. Returns
// false only when such a file stays.
bool DeleteRegularFile(int dirFd, const char* name) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return true;
  return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
}

} // namespace

bool ClearLineMail(const SiteConfig& site, int16_t line, std::string& error) {
  if (site.chatDir.empty()) return true;
  auto chat = MapDosPath(site.chatDir, site.drives);
  if (!chat || chat->empty()) return true; // nothing the host knows of
  const std::string number = std::to_string(line);
  bool clean = true;
  // The request waiting for the line.
  int chatFd = open(chat->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (chatFd < 0) return true; // no chat directory: nothing waits
  if (!DeleteRegularFile(chatFd, ("CHATREQ." + number).c_str())) {
    clean = false;
    error = "can't delete CHATREQ." + number + ": " + std::strerror(errno);
  }
  // Every message in the line's inbox.
  int inboxFd = openat(chatFd, ("LINE" + number).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(chatFd);
  if (inboxFd < 0) return clean;
  DIR* inbox = fdopendir(inboxFd);
  if (!inbox) {
    close(inboxFd);
    return clean;
  }
  while (dirent* entry = readdir(inbox)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!DeleteRegularFile(dirfd(inbox), entry->d_name) && clean) {
      clean = false;
      error = "can't delete LINE" + number + "/" + entry->d_name + ": " + std::strerror(errno);
    }
  }
  closedir(inbox);
  return clean;
}

} // namespace runtime
