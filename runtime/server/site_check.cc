// The whole-site check of kabhost serve and kabhost check; see site_check.h.
#include "runtime/server/site_check.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "runtime/base/child.h"
#include "runtime/base/privilege.h"
#include "runtime/config/kab_ini.h"
#include "runtime/config/site.h"
#include "runtime/dos/dosfs.h"
#include "runtime/dos/files.h"
#include "runtime/dos/line.h"
#include "runtime/dos/menu.h"
#include "runtime/server/control.h"
#include "runtime/server/ways_in.h"
#include "runtime/session/bans.h"
#include "runtime/session/way_in.h"

namespace runtime {

namespace {

namespace fs = std::filesystem;

// How long the child that loads the plug-ins may take before it counts as hung.
constexpr int kPluginCheckMs = 20000;

// The symbol a plug-in may export to list the text screens it shows
// (KAB_PLUGIN_SCREENS in host/host.h): names, ending with a null pointer.
constexpr const char* kScreensSymbol = "PluginScreens";

// How long the check as the served user may take in all before it counts as
// hung (the plug-ins' own limit comes first).
constexpr int kServedCheckMs = kPluginCheckMs + 20000;

// What is wrong with folder path as a place to write in: "" when it is a
// writable folder, or when it is missing but the nearest folder above it is
// writable (so it can be made).
std::string FolderProblem(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (access(path.c_str(), W_OK | X_OK) != 0) return path + " is not writable";
    return "";
  }
  fs::path above = fs::path(path).lexically_normal();
  while (above.has_relative_path() && above.has_parent_path() && above != above.parent_path()) {
    above = above.parent_path();
    if (stat(above.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode))
      return path + " can't be made: " + above.string() + " is not a folder";
    if (access(above.c_str(), W_OK | X_OK) != 0)
      return path + " can't be made: " + above.string() + " is not writable";
    return "";
  }
  return path + " can't be made";
}

// The Linux path of a DOS setting, or nullopt with a mistake noted.
std::optional<std::string> Mapped(const SiteConfig& site, const char* key, const std::string& dos,
                                  SiteProblems& problems) {
  auto mapped = MapDosPath(dos, site.drives);
  if (!mapped || mapped->empty()) {
    problems.mistakes.push_back(
        std::string(key) + " = " + dos + ": its drive is not mapped (DRIVE_" +
        (dos.empty() ? '?' : static_cast<char>(std::toupper(dos[0]))) + " in kabhost.ini)");
    return std::nullopt;
  }
  return mapped;
}

// The same folder, however it was spelt (trailing slashes, ".", links).
std::string Canonical(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  std::string text = (ec ? fs::path(path).lexically_normal() : canonical).string();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

// True when a DOS path has a "." or ".." part, which the host's del refuses.
bool ClimbsAround(const std::string& dos) {
  size_t start = 0;
  for (;;) {
    size_t end = dos.find('\\', start);
    std::string part = dos.substr(start, end == std::string::npos ? end : end - start);
    if (!part.empty() && part.find_first_not_of('.') == std::string::npos) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

void CheckDrives(const SiteConfig& site, SiteProblems& problems) {
  for (const auto& [letter, folder] : site.drives) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      problems.mistakes.push_back(std::string("DRIVE_") + letter + ": folder " + folder +
                                  " does not exist");
  }
}

// The chat directory: set, mapped, writable or makeable, and so its inboxes.
void CheckChatDirectory(const SiteConfig& site, SiteProblems& problems) {
  if (site.chatDir.empty()) {
    problems.mistakes.push_back("CHATDIR is not set: the host can't make the lines' inboxes");
    return;
  }
  if (ClimbsAround(site.chatDir))
    problems.mistakes.push_back("CHATDIR = " + site.chatDir +
                                ": a \".\" or \"..\" part; name the folder through a drive");
  auto chat = Mapped(site, "CHATDIR", site.chatDir, problems);
  if (!chat) return;
  while (chat->size() > 1 && chat->back() == '/')
    chat->pop_back();
  if (std::string why = FolderProblem(*chat); !why.empty()) {
    problems.mistakes.push_back("chat directory " + site.chatDir + ": " + why);
    return;
  }
  if (!fs::is_directory(*chat)) return; // made at start with every inbox
  for (int n = site.firstLine; n <= site.lastLine; ++n) {
    std::string why = FolderProblem(*chat + "/LINE" + std::to_string(n));
    if (!why.empty())
      problems.mistakes.push_back("inbox of line " + std::to_string(n) + ": " + why);
  }
}

// Which way a message will reach the inboxes, tried with a hard link in the
// chat directory (or, before it is made, in the folder it will be made in).
// A note, not a mistake: a disk without links works too, with a copy per
// inbox.
void CheckDeliveryWay(const SiteConfig& site, SiteProblems& problems) {
  auto chat = site.chatDir.empty() ? std::nullopt : MapDosPath(site.chatDir, site.drives);
  if (!chat || chat->empty()) return; // told already
  fs::path folder = fs::path(*chat).lexically_normal();
  std::error_code ec;
  while (!fs::is_directory(folder, ec) && folder.has_relative_path() && folder.has_parent_path())
    folder = folder.parent_path();
  DeliveryWay way;
  std::string why;
  if (!ProbeDelivery(folder.string(), way, why)) return; // unwritable: told already
  const std::string where = "chat directory " + site.chatDir + ": ";
  switch (way) {
  case DeliveryWay::Links:
    problems.notes.push_back(where + "messages are delivered as hard links (one file per message)");
    break;
  case DeliveryWay::Copies:
    problems.notes.push_back(where + "the disk refuses hard links; every inbox gets a copy of "
                                     "each message, renamed into place without replacing an "
                                     "unread one");
    break;
  case DeliveryWay::CopiesAfterTest:
    problems.notes.push_back(where + "the disk refuses hard links and knows no rename that "
                                     "refuses to replace; every inbox gets a copy of each "
                                     "message, renamed into place once its name was found free");
    break;
  }
}

// "line N" or "lines N to M", for messages.
std::string LinesShown(int first, int last) {
  return first == last ? "line " + std::to_string(first)
                       : "lines " + std::to_string(first) + " to " + std::to_string(last);
}

// The lines the site serves (the pool, the bridge's line) all within the
// chat's LINES, which is the highest line any line of the chat sends to.
void CheckChatReachesTheLines(const SiteConfig& site, const ChatSettings& chat,
                              SiteProblems& problems) {
  const std::string lines =
      "KAB.INI: LINES = " + std::to_string(chat.maxLine) + (chat.hasMaxLine ? "" : " (not set)");
  if (site.lastLine > chat.maxLine) {
    problems.mistakes.push_back(
        lines + " is below the callers' pool " + std::to_string(site.firstLine) + "-" +
        std::to_string(site.lastLine) + ": " +
        LinesShown(std::max<int>(site.firstLine, chat.maxLine + 1), site.lastLine) +
        " would get no messages from the chat; set LINES=" + std::to_string(site.lastLine) +
        " at least");
  }
  if (!site.ircServer.empty() && site.ircLine > chat.maxLine)
    problems.mistakes.push_back(lines + " is below IRC_LINE = " + std::to_string(site.ircLine) +
                                ": no line of the chat would send to the bridge");
}

// KAB.INI at SYSTEMPATH: every mistake in it, the lines the chat reaches,
// and its KABPATH naming the host's chat directory.
void CheckPluginSettings(const SiteConfig& site, SiteProblems& problems) {
  if (site.systemPath.empty()) {
    problems.mistakes.push_back("SYSTEMPATH is not set: the plug-ins can't find KAB.INI");
    return;
  }
  auto ini = Mapped(site, "SYSTEMPATH", site.systemPath + "KAB.INI", problems);
  if (!ini) return;
  struct stat st;
  std::optional<std::string> text;
  if (stat(ini->c_str(), &st) == 0 && S_ISREG(st.st_mode)) text = ReadWholeFile(*ini);
  if (!text) {
    problems.mistakes.push_back("KAB.INI is missing at SYSTEMPATH " + site.systemPath + " (" +
                                *ini + ")");
    return;
  }
  const ChatSettings chat = ReadChatSettings(*text, &problems);
  CheckChatReachesTheLines(site, chat, problems);
  const std::string& kabPath = chat.kabPath;
  if (kabPath.empty()) {
    problems.mistakes.push_back("KAB.INI has no KABPATH: the plug-ins would not find the chat "
                                "directory");
    return;
  }
  if (kabPath.back() != '\\') {
    problems.mistakes.push_back("KAB.INI: KABPATH = " + kabPath + " must end with a backslash");
    return;
  }
  if (site.chatDir.empty()) return; // told already
  auto theirs = MapDosPath(kabPath, site.drives);
  auto ours = MapDosPath(site.chatDir, site.drives);
  if (!theirs || !ours) {
    if (!theirs)
      problems.mistakes.push_back("KAB.INI: KABPATH = " + kabPath + ": its drive is not mapped");
    return;
  }
  if (Canonical(*theirs) != Canonical(*ours))
    problems.mistakes.push_back("KAB.INI: KABPATH = " + kabPath + " is not the chat directory " +
                                "CHATDIR = " + site.chatDir +
                                " of kabhost.ini, where the host "
                                "makes and clears the inboxes");
}

void CheckWorkFolder(const SiteConfig& site, SiteProblems& problems) {
  std::string work = site.workDir.empty() ? site.siteDir : site.workDir;
  if (work[0] != '/') work = site.siteDir + "/" + work;
  if (std::string why = FolderProblem(work); !why.empty())
    problems.mistakes.push_back("WORKDIR: " + why);
}

void CheckUsersFile(const SiteConfig& site, SiteProblems& problems) {
  if (site.usersFile.empty()) return;
  std::string path =
      site.usersFile[0] == '/' ? site.usersFile : site.siteDir + "/" + site.usersFile;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    problems.mistakes.push_back("USERS: the users file " + path +
                                " is missing (kabhost passwd "
                                "NAME --site DIR makes it) and nobody could log in");
  } else if (!S_ISREG(st.st_mode) || access(path.c_str(), R_OK) != 0) {
    problems.mistakes.push_back("USERS: the users file " + path + " can't be read");
  }
}

// The bans: a ban file that can't be read would let nobody log in; a
// damaged line of it holds no ban.
void CheckBanFile(const SiteConfig& site, SiteProblems& problems) {
  BanList bans;
  std::string error;
  if (!ReadBans(BanFilePath(site), bans, error)) {
    problems.mistakes.push_back(error + ", so nobody could log in");
    return;
  }
  for (const std::string& damaged : bans.damaged)
    problems.warnings.push_back(BanFilePath(site) + ", " + damaged + "; that line holds no ban");
}

// The screens folder itself; the screens in it follow with the plug-ins.
bool CheckScreensFolder(const SiteConfig& site, SiteProblems& problems) {
  if (site.screensDir.empty()) {
    problems.mistakes.push_back("SCREENS is not set: callers would get blank screens");
    return false;
  }
  auto folder = Mapped(site, "SCREENS", site.screensDir, problems);
  if (!folder) return false;
  if (!fs::is_directory(ScreensFolder(site))) {
    problems.mistakes.push_back("SCREENS = " + site.screensDir + ": folder " + ScreensFolder(site) +
                                " does not exist, callers would get blank screens");
    return false;
  }
  return true;
}

// Every way in that is on has an address that resolves, and one at least is on.
void CheckListenAddresses(const SiteConfig& site, SiteProblems& problems) {
  bool anyOn = false;
  for (const WayInEntry& way : WaysIn()) {
    const std::string& address = site.*way.listen;
    if (address.empty()) continue;
    anyOn = true;
    // A malformed address or port was told where it was read (the key, the option).
    std::string why;
    if (!ValidListenAddress(address, true, why)) continue;
    addrinfo* found = ResolveListenAddress(address, why);
    if (found == nullptr) {
      problems.mistakes.push_back(std::string(way.setting) + ": " + why);
      continue;
    }
    freeaddrinfo(found);
  }
  if (!anyOn)
    problems.mistakes.push_back("every way in is off (LISTEN, SSH_LISTEN and WEB_LISTEN are "
                                "empty): nobody could call");
}

// A plug-in to check and the setting that names it.
struct NamedPlugin {
  std::string name;
  std::string namedBy;
};

// Every plug-in a line may run: the login and idle lists and the menu's chat.
std::vector<NamedPlugin> PluginsOfTheSite(const SiteConfig& site) {
  std::vector<NamedPlugin> plugins;
  auto add = [&](const std::string& name, const std::string& by) {
    for (const NamedPlugin& p : plugins)
      if (p.name == name) return;
    plugins.push_back({name, by});
  };
  for (const std::string& name : site.loginPlugins)
    add(name, "LOGIN");
  for (const std::string& name : site.idlePlugins)
    add(name, "IDLE");
  add("KAB", "the menu's C");
  return plugins;
}

// Writes all of text to fd (the report pipe).
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One report line: a mistake, without line breaks of its own.
std::string ReportLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text + "\n";
}

// The child's work: loads each plug-in of folder, then checks the screens it
// lists. Runs in a scratch folder; ends the process without destructors.
[[noreturn]] void CheckPluginsInChild(const SiteConfig& site, const std::string& folder,
                                      const std::vector<NamedPlugin>& plugins, bool screens,
                                      int reportFd) {
  std::string scratch = (fs::temp_directory_path() / "kabhost-check-XXXXXX").string();
  if (!mkdtemp(scratch.data()) || chdir(scratch.c_str()) != 0) {
    WriteAll(reportFd, ReportLine("the plug-ins can't be checked: no scratch folder in " +
                                  fs::temp_directory_path().string()));
    _exit(1);
  }
  for (const NamedPlugin& p : plugins) {
    const std::string path = folder + "/" + p.name + ".so";
    const std::string what = "plug-in " + p.name + " (" + p.namedBy + ")";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      WriteAll(reportFd, ReportLine(what + " is not installed: " + path + " is missing"));
      continue;
    }
    WriteAll(reportFd, "#" + p.name + "\n");
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* error = dlerror();
      WriteAll(reportFd, ReportLine(what + " can't be loaded: " + (error ? error : "?")));
      continue;
    }
    if (!dlsym(handle, "PluginMain")) {
      WriteAll(reportFd, ReportLine(what + " is no plug-in: " + path + " has no PluginMain"));
      continue;
    }
    auto names = reinterpret_cast<const char* const*>(dlsym(handle, kScreensSymbol));
    for (int i = 0; screens && names && names[i] && i < 64; ++i) {
      if (ScreenFile(site, names[i]).empty())
        WriteAll(reportFd, ReportLine("text screen " + std::string(names[i]) + ".ANS, shown by " +
                                      p.name + ", is missing in " + site.screensDir + " (" +
                                      ScreensFolder(site) + ")"));
    }
  }
  std::error_code ec;
  if (chdir("/") == 0) fs::remove_all(scratch, ec);
  _exit(0);
}

// What a check run in a child process wrote, and how the child ended.
struct ChildReport {
  bool ran = false;  // false: no child could be started (told in problems)
  bool hung = false; // killed at the deadline
  int status = 0;    // waitpid's status otherwise
  std::string text;
};

// Runs body in a forked child, which writes its report to the descriptor it
// is given and ends with _exit, and reads that report until the child ends,
// or kills a child still running after deadlineMs. A failed pipe or fork is
// noted as "WHAT can't be checked: why".
ChildReport RunCheckInChild(const std::function<void(int)>& body, int deadlineMs,
                            const std::string& what, SiteProblems& problems) {
  ChildReport result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    problems.mistakes.push_back(what + " can't be checked: " + strerror(errno));
    return result;
  }
  ChildSetup setup;
  setup.close = {fds[0]};
  pid_t pid = ForkChild(setup);
  if (pid == 0) {
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    problems.mistakes.push_back(what + " can't be checked: " + strerror(errno));
    return result;
  }
  result.ran = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd pfd{fds[0], POLLIN, 0};
    int ready = left > 0 ? poll(&pfd, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.hung = true;
      kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.text.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// Loads the site's plug-ins in a child process and notes what it reports.
void CheckPlugins(const SiteConfig& site, bool screens, SiteProblems& problems) {
  // Found here: a folder relative to the current directory means this one.
  const std::string folder = PluginDirectory(&site);
  if (!fs::is_directory(folder)) {
    problems.mistakes.push_back("the plug-in folder " + folder + " does not exist (PLUGINS)");
    return;
  }
  std::vector<NamedPlugin> plugins = PluginsOfTheSite(site);
  // Read the report until the child ends, or give up on a hung one.
  const ChildReport child = RunCheckInChild(
      [&](int reportFd) { CheckPluginsInChild(site, folder, plugins, screens, reportFd); },
      kPluginCheckMs, "the plug-ins", problems);
  if (!child.ran) return;
  const std::string& report = child.text;
  const bool hung = child.hung;
  const int status = child.status;
  std::string loading;
  ReadPluginReport(report, problems, loading);
  if (hung) {
    problems.mistakes.push_back("plug-in " + loading + " did not finish loading within " +
                                std::to_string(kPluginCheckMs / 1000) + " s");
  } else if (WIFSIGNALED(status)) {
    problems.mistakes.push_back("plug-in " + (loading.empty() ? "check" : loading) +
                                " crashed while loading (" + strsignal(WTERMSIG(status)) + ")");
  }
}

} // namespace

void ReadPluginReport(std::string_view report, SiteProblems& problems, std::string& loading) {
  size_t start = 0;
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    if (end == std::string_view::npos) end = report.size();
    std::string_view line = report.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line[0] == '#')
      loading = std::string(line.substr(1));
    else
      problems.mistakes.emplace_back(line);
  }
}

// The user a server started as root serves as must exist; whether it can
// write the site is tried at the start of kabhost serve, as that user.
void CheckRunAs(const SiteConfig& site, SiteProblems& problems) {
  if (site.runAs.empty() || getpwnam(site.runAs.c_str()) != nullptr) return;
  problems.mistakes.push_back("RUN_AS names the user " + site.runAs + ", who does not exist");
}

// The server makes its control socket in the site at each start and
// replaces one a killed server left, but never anything else of its name.
void CheckControlSocketName(const SiteConfig& site, SiteProblems& problems) {
  const std::string path = site.siteDir + "/" + serve::kControlSocket;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
    problems.mistakes.push_back(path + " is there but is no socket; move it away (the server "
                                       "makes its control socket under that name)");
}

void CheckSite(const SiteConfig& site, SiteProblems& problems) {
  if (std::string why = BridgeLineProblem(site); !why.empty()) problems.mistakes.push_back(why);
  CheckDrives(site, problems);
  CheckPluginSettings(site, problems);
  CheckChatDirectory(site, problems);
  CheckDeliveryWay(site, problems);
  CheckWorkFolder(site, problems);
  CheckUsersFile(site, problems);
  CheckBanFile(site, problems);
  bool screens = CheckScreensFolder(site, problems);
  CheckPlugins(site, screens, problems);
  CheckListenAddresses(site, problems);
  CheckRunAs(site, problems);
  CheckControlSocketName(site, problems);
}

namespace {

// The served user's part of the check: becomes that user for good, then
// checks the site and writes each warning ("w ") and mistake ("m ") as one
// line to reportFd. Ends the process without destructors.
[[noreturn]] void CheckAsServedUserInChild(const SiteConfig& site, int reportFd) {
  SiteProblems problems;
  std::string why;
  if (!BecomeUser(site.runAs, why)) {
    problems.mistakes.push_back(why);
  } else {
    if (faccessat(AT_FDCWD, site.siteDir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      problems.mistakes.push_back("the site " + site.siteDir + " is not writable by the user " +
                                  site.runAs + " (RUN_AS)");
    CheckSite(site, problems);
  }
  std::string report;
  for (const std::string& warning : problems.warnings)
    report += "w " + ReportLine(warning);
  for (const std::string& mistake : problems.mistakes)
    report += "m " + ReportLine(mistake);
  for (const std::string& note : problems.notes)
    report += "n " + ReportLine(note);
  WriteAll(reportFd, report);
  _exit(0);
}

} // namespace

void CheckSiteAsServed(const SiteConfig& site, SiteProblems& problems) {
  if (!ServedAsOtherUser(site)) {
    CheckSite(site, problems);
    return;
  }
  // Root loads nothing of the site: a user who does not exist leaves
  // nobody to check it as.
  if (getpwnam(site.runAs.c_str()) == nullptr) {
    CheckRunAs(site, problems);
    if (!problems.mistakes.empty())
      problems.mistakes.back() += "; the rest of the site is checked only as that user";
    return;
  }
  const ChildReport child =
      RunCheckInChild([&](int reportFd) { CheckAsServedUserInChild(site, reportFd); },
                      kServedCheckMs, "the site", problems);
  if (!child.ran) return;
  const std::string& report = child.text;
  const bool hung = child.hung;
  const int status = child.status;
  size_t start = 0;
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    std::string_view line(report.data() + start, end - start);
    start = end + 1;
    if (line.size() < 2) continue;
    auto& kind = line[0] == 'w'   ? problems.warnings
                 : line[0] == 'n' ? problems.notes
                                  : problems.mistakes;
    kind.emplace_back(line.substr(2));
  }
  if (hung)
    problems.mistakes.push_back("the check as the user " + site.runAs + " did not end within " +
                                std::to_string(kServedCheckMs / 1000) + " s");
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    problems.mistakes.push_back("the check as the user " + site.runAs + " ended abnormally");
}

} // namespace runtime
