// Reading a site's host configuration (kabhost.ini) and preparing its folders.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/config/ini_check.h"
#include "runtime/config/settings.h"
#include "runtime/config/site.h"
#include "runtime/dos/dosfs.h"

namespace runtime {

namespace {

// Makes a folder and its parents; true when it exists afterwards.
bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  // Whatever already stands at path settles the answer: a folder is enough, a plain file of that
  // name is a failure.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  // The parents come first, by recursion; the result is ignored because the mkdir below fails
  // anyway when a parent is missing. The test slash > 0 ends the climb at the root: for "/a" there
  // is nothing above to make.
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  // EEXIST counts as success because several lines prepare the same chat directory, and another
  // process may make the folder between the stat above and this call. A path ending in '/' comes
  // here too: for "a/b/" the recursion has just made "a/b".
  return MakeSharedFolder(path) == 0 || errno == EEXIST;
}

} // namespace

bool ValidListenAddress(const std::string& address, bool anyPort, std::string& why) {
  std::string host, port;
  if (!SplitListenAddress(address, host, port)) {
    why = "is not ADDRESS:PORT";
    return false;
  }
  int number = 0;
  if (ParseNumber(port, anyPort ? 0 : 1, 65535, number) != Number::Good) {
    why = "needs a port from " + std::string(anyPort ? "0" : "1") + " to 65535";
    return false;
  }
  return true;
}

bool SplitListenAddress(const std::string& address, std::string& host, std::string& port) {
  // The last colon is the separator, so that a bracketed IPv6 address keeps its own: "[::1]:23"
  // gives host "::1" and port "23".
  size_t colon = address.rfind(':');
  // "host:" is refused here, since an empty port would otherwise reach getaddrinfo.
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // ":23" and "[]:23" both end up with an empty host and fail. By then host and port have been
  // overwritten, so callers must not use them after false.
  return !host.empty();
}

addrinfo* ResolveListenAddress(const std::string& address, std::string& error) {
  std::string host, port;
  if (!SplitListenAddress(address, host, port)) {
    error = "listen address " + address + " is not ADDRESS:PORT";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV makes the lookup take the port as a number only, so a service name such as
  // "telnet" is an error here.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "listen address " + address + ": " + gai_strerror(rc);
    return nullptr;
  }
  return found;
}

bool ParseSiteConfig(std::string_view iniText, SiteConfig& site, SiteProblems& problems) {
  // problems may already hold mistakes from the caller, so success is measured by whether this
  // call adds to them, not by whether the list is empty.
  const size_t mistakesBefore = problems.mistakes.size();
  std::vector<int> malformed;
  for (const IniEntry& entry : ParseIniText(iniText, &malformed))
    ApplySetting(entry, site, problems);
  for (int line : malformed)
    problems.warnings.push_back(MalformedLineWarning("kabhost.ini", line));
  // This has to wait until every entry is applied: the keys may stand in any order, and these
  // checks compare several of them with each other.
  CheckBridgeSettings(site, problems);
  return problems.mistakes.size() == mistakesBefore;
}

void CheckBridgeSettings(const SiteConfig& site, SiteProblems& problems) {
  // Without a server there is no bridge, so leftover IRC_ keys are not checked against each other.
  if (site.ircServer.empty()) return;
  auto mistake = [&](const std::string& what) { problems.mistakes.push_back(what); };
  // What the bridge needs before it can be a line of the room at all.
  if (site.ircChannel.empty())
    mistake("IRC_SERVER is set but IRC_CHANNEL is not: name the channel");
  if (site.ircLine < 0)
    mistake("IRC_SERVER is set but IRC_LINE is not: give the bridge a line of its own (0 to 999)");
  if (!site.ircPin.empty() && !site.ircTls)
    problems.warnings.push_back("IRC_PIN is set but IRC_TLS is not yes: the pin is not used");
  // A pattern lets in whoever takes a matching nick, and on a network the
  // host cannot check anyone may.
  for (const std::string& peer : site.ircPeers)
    if (peer.find('*') != std::string::npos)
      problems.warnings.push_back(
          "IRC_PEERS names the pattern " + peer +
          ": anyone who takes a nick that matches it on the IRC network speaks in the room under "
          "any nickname they like, and kabhost cannot check who holds those nicks; name the "
          "peer bridges exactly (IRC_PEERS = KAB-Graz, KAB-Linz)");
  // The SASL password: in a file only its owner may read, never in the ini.
  if (site.ircSaslUser.empty() != site.ircSaslPasswordFile.empty()) {
    // Exactly one of the two is set here, so an empty user means that the file is the one given.
    mistake(site.ircSaslUser.empty()
                ? "IRC_SASL_PASSWORD_FILE is set but IRC_SASL_USER is not"
                : "IRC_SASL_USER is set but IRC_SASL_PASSWORD_FILE is not: the password "
                  "belongs in a file of mode 0600");
    return;
  }
  // Past the test above both are set or both are empty, so an empty file name means that no SASL
  // is wanted.
  if (site.ircSaslPasswordFile.empty()) return;
  // With TLS neither branch applies. Without it the password would travel readable: that is a
  // mistake by default, and only a warning once IRC_SASL_INSECURE accepts it.
  if (!site.ircTls && !site.ircSaslInsecure)
    mistake("IRC_SASL_USER is set but IRC_TLS is not yes: the SASL password would go to the "
            "server in the clear; set IRC_TLS = yes (or IRC_SASL_INSECURE = yes to send it "
            "all the same)");
  else if (!site.ircTls)
    problems.warnings.push_back("IRC_SASL_INSECURE = yes and IRC_TLS is not yes: the SASL "
                                "password goes to the server in the clear");
  const std::string path = BridgePasswordPath(site);
  struct stat st;
  // stat follows links, so a symbolic link to a regular file is accepted, and the mode tested next
  // is that of the file it points to.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    mistake("IRC_SASL_PASSWORD_FILE: " + path + " is not a file");
  } else if ((st.st_mode & 077) != 0) {
    // The mask 07777 leaves at most four octal digits, so the text and its end fit: a file open to
    // all readers shows as "0644". There 0644 & 077 is 044, hence the mistake, while 0600 and 0400
    // give 0 and pass.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    mistake("IRC_SASL_PASSWORD_FILE: " + path + " has mode " + mode +
            "; others may read the password: chmod 600 it");
  } else if (access(path.c_str(), R_OK) != 0) {
    mistake("IRC_SASL_PASSWORD_FILE: " + path + " can't be read");
  }
}

std::string BridgeLineProblem(const SiteConfig& site) {
  if (site.ircServer.empty() || site.ircLine < site.firstLine || site.ircLine > site.lastLine)
    return "";
  return "IRC_LINE = " + std::to_string(site.ircLine) + " lies in the callers' pool " +
         std::to_string(site.firstLine) + "-" + std::to_string(site.lastLine) +
         ": the bridge needs a line no caller gets";
}

std::string BridgePasswordPath(const SiteConfig& site) {
  const std::string& file = site.ircSaslPasswordFile;
  // An empty name must stay empty rather than become the site folder's path, because "" tells
  // callers that no password file is set.
  return file.empty() || file[0] == '/' ? file : site.siteDir + "/" + file;
}

bool ReadSiteConfig(const std::string& siteDir, SiteConfig& site, SiteProblems& problems) {
  char resolved[PATH_MAX];
  struct stat st;
  // The order matters: resolved holds a usable path only once realpath has succeeded.
  if (!realpath(siteDir.c_str(), resolved) || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    problems.mistakes.push_back("site folder " + siteDir + " does not exist");
    return false;
  }
  // Starting from the defaults keeps values of an earlier read from surviving in site. siteDir is
  // set again before parsing, because the bridge check builds the password file's path from it.
  site = SiteConfig{};
  site.siteDir = resolved;
  auto text = ReadWholeFile(site.siteDir + "/kabhost.ini");
  if (!text) {
    problems.mistakes.push_back("can't read " + site.siteDir + "/kabhost.ini");
    return false;
  }
  return ParseSiteConfig(*text, site, problems);
}

bool LoadSiteConfig(const std::string& siteDir, SiteConfig& site, std::string& error) {
  SiteProblems problems;
  if (ReadSiteConfig(siteDir, site, problems)) return true;
  error.clear();
  for (const std::string& mistake : problems.mistakes)
    error += (error.empty() ? "" : "; ") + mistake;
  return false;
}

int MakeSharedFolder(const std::string& path) {
  if (mkdir(path.c_str(), kPrivateFolderMode) != 0) return -1;
  // mkdir keeps neither the setgid bit nor what the umask takes away.
  const int made = errno;
  // mkdir above used the private mode, so the folder is never open to others, even before this
  // call widens it to setgid.
  chmod(path.c_str(), kSharedFolderMode);
  errno = made;
  return 0;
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
    // The pool's inboxes, and the line's own when it is outside the pool (a door).
    std::vector<int> inboxes;
    // n is an int, wider than the int16_t bounds, so the loop also ends when lastLine is 32767.
    for (int n = site.firstLine; n <= site.lastLine; ++n)
      inboxes.push_back(n);
    if (line < site.firstLine || line > site.lastLine) inboxes.push_back(line);
    for (int n : inboxes) {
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
  // The link itself is looked at, not its target, so a symbolic link counts as not regular and
  // stays. A name that has vanished meanwhile is as good as deleted.
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return true;
  return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
}

} // namespace

namespace {

// This machine's name as staging names carry it: letters, digits, '.', '_'
// and '-' only (anything else becomes '_'), at most 32 characters.
std::string MachineName() {
  char name[256] = "";
  // The size passed leaves out the last byte, which the initialiser set to zero, so even a cut-off
  // name is terminated.
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) std::strcpy(name, "localhost");
  std::string shown;
  for (const char* c = name; *c && shown.size() < 32; ++c)
    shown += std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '-' ? *c : '_';
  return shown;
}

// True when name is a staging temporary of line on this machine (machine as
// MachineName has it) written by a process other than self.
bool IsLineStagingName(const std::string& name, int line, const std::string& machine, long self) {
  const std::string start = ".kab-" + std::to_string(line) + "-";
  if (name.compare(0, start.size(), start) != 0) return false;
  size_t at = start.size();
  size_t digits = at;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits])))
    ++digits;
  // Eighteen digits at most fit a 64-bit long, so atol can't overflow there; a longer run is not
  // taken for a pid.
  if (digits == at || digits - at > 18) return false;
  const long pid = std::atol(name.substr(at, digits - at).c_str());
  const std::string rest = "-" + machine + "-";
  if (name.compare(digits, rest.size(), rest) != 0) return false;
  // mkostemp's six characters end the name.
  return name.size() == digits + rest.size() + 6 && pid != self;
}

// True for a window spool file: _INPUT_. or _OUTPUT_. and a number.
bool IsSpoolName(const std::string& name) {
  for (const char* start : {"_INPUT_.", "_OUTPUT_."}) {
    const size_t length = std::strlen(start);
    // A bare "_INPUT_." has no number and is passed over; letter case is ignored.
    if (name.size() <= length || strncasecmp(name.c_str(), start, length) != 0) continue;
    return std::all_of(name.begin() + static_cast<long>(length), name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  }
  return false;
}

// Deletes the regular files of directory path that wanted picks. Returns
// false with a message in error when one stays.
template <typename Picks>
bool DeleteFilesIn(const std::string& path, Picks wanted, std::string& error) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return true; // no folder: nothing left in it
  bool clean = true;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!wanted(name)) continue;
    // The delete comes before the test of clean, so the loop goes on after a failure, while error
    // keeps the first one.
    if (!DeleteRegularFile(dirfd(dir), name.c_str()) && clean) {
      clean = false;
      error = "can't delete " + path + "/" + name + ": " + std::strerror(errno);
    }
  }
  closedir(dir);
  return clean;
}

} // namespace

std::string StagingPrefix(int line, long pid) {
  static const std::string machine = MachineName();
  // IsLineStagingName takes this form apart again, so the two must change together, or leftovers
  // would no longer be recognised.
  return ".kab-" + std::to_string(line) + "-" + std::to_string(pid) + "-" + machine + "-";
}

bool RemoveLineLeftovers(const SiteConfig& site, int16_t line, const std::string& workDir,
                         std::string& error) {
  const std::string machine = MachineName();
  const long self = static_cast<long>(getpid());
  auto staged = [&](const std::string& name) {
    return IsLineStagingName(name, line, machine, self);
  };
  bool clean = true;
  // Writes the dead line had under way in the chat directory.
  if (!site.chatDir.empty()) {
    auto chat = MapDosPath(site.chatDir, site.drives);
    if (chat && !chat->empty()) clean = DeleteFilesIn(*chat, staged, error);
  }
  // Its own folder: staged writes and the windows' spool files.
  std::string workError;
  auto own = [&](const std::string& name) { return staged(name) || IsSpoolName(name); };
  // The work folder is cleaned even when the chat directory failed. Its message goes to workError
  // first, so that it can't replace the earlier one.
  if (!workDir.empty() && !DeleteFilesIn(workDir, own, workError) && clean) {
    clean = false;
    error = workError;
  }
  return clean;
}

bool ClearLineMail(const SiteConfig& site, int16_t line, std::string& error) {
  return ClearLineMessages(site, line, true, error);
}

bool ClearLineMessages(const SiteConfig& site, int16_t line, bool request, std::string& error) {
  if (site.chatDir.empty()) return true;
  auto chat = MapDosPath(site.chatDir, site.drives);
  if (!chat || chat->empty()) return true; // nothing the host knows of
  const std::string number = std::to_string(line);
  bool clean = true;
  // The request waiting for the line.
  int chatFd = open(chat->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (chatFd < 0) return true; // no chat directory: nothing waits
  if (request && !DeleteRegularFile(chatFd, ("CHATREQ." + number).c_str())) {
    clean = false;
    error = "can't delete CHATREQ." + number + ": " + std::strerror(errno);
  }
  // Every message in the line's inbox.
  int inboxFd = openat(chatFd, ("LINE" + number).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The inbox descriptor stands on its own once opened, so the chat directory's can go before any
  // return below.
  close(chatFd);
  // A missing inbox holds no messages, but a request that could not be deleted must still be
  // reported.
  if (inboxFd < 0) return clean;
  DIR* inbox = fdopendir(inboxFd);
  if (!inbox) {
    // fdopendir takes over the descriptor only when it succeeds; then closedir closes it. On
    // failure it is still ours to close.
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

bool WriteSecretFile(const std::string& path, const std::string& text, std::string& why) {
  return WriteWholeFile(path, text, 0600, why);
}

bool WriteWholeFile(const std::string& path, const std::string& text, unsigned mode,
                    std::string& why) {
  // The temporary sits beside the target, because rename can't replace a file across file systems.
  const std::string temp = path + ".new";
  // A temporary left by a crash would make the O_EXCL open below fail on every later write.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                static_cast<mode_t>(mode));
  if (fd < 0) {
    why = "can't write " + temp + ": " + std::strerror(errno);
    return false;
  }
  // The umask may have taken bits the file is meant to have.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    why = "can't write " + temp + ": " + std::strerror(errno);
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write is simply tried again; a short one moves done forward, and the loop
    // sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  bool written = done == text.size() && fsync(fd) == 0;
  int error = errno;
  // close stands first in the expression so that it runs even after a failed write; errno was
  // saved above because close and unlink may change it.
  written = close(fd) == 0 && written;
  if (written && rename(temp.c_str(), path.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    why = "can't write " + path + ": " + std::strerror(error);
    // path itself has not been touched on any failure, so only the temporary has to go.
    unlink(temp.c_str());
  }
  return written;
}

} // namespace runtime
