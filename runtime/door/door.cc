// kabhost door (see door.h): the command line, the checks of the drop
// file, the node and the handle, the caller's terminal, and the call.
#include "runtime/door/door.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/log.h"
#include "runtime/base/privilege.h"
#include "runtime/config/kab_ini.h"
#include "runtime/door/drop_file.h"
#include "runtime/door/stdio_terminal.h"
#include "runtime/dos/dosfs.h"
#include "runtime/session/node_lock.h"
#include "runtime/session/session.h"
#include "runtime/session/users.h"
#include "runtime/telnet/terminal.h"
#include "runtime/terminal/codepage.h"
#include "runtime/terminal/console.h"

namespace runtime {

namespace {

void Usage(FILE* to) {
  std::fprintf(to, "usage: kabhost door DROPFILE [--site DIR] [--stdio]\n"
                   "\n"
                   "Runs one line for a caller whom another BBS has logged in: the BBS\n"
                   "writes DROPFILE (DOOR32.SYS) and starts the door; the node number is the\n"
                   "line (outside the pool LINES of kabhost serve, not the bridge's IRC_LINE,\n"
                   "at most LINES of KAB.INI; one door per node at a time), the real name\n"
                   "the user. The caller goes through the login plug-ins, a waiting chat\n"
                   "request and the chat, then returns to the BBS.\n"
                   "\n"
                   "  --site DIR   the site folder (with kabhost.ini); default: this folder\n"
                   "  --stdio      the caller is on standard input and output (the BBS runs\n"
                   "               the door on a pseudo-terminal), whatever the comm type\n"
                   "\n"
                   "Comm type 2 (telnet) hands over an open, negotiated socket by its\n"
                   "descriptor number; comm type 0 (local) means standard input and output;\n"
                   "serial lines (1) are not served. Log lines go to stderr, or to the site's\n"
                   "LOG file while stderr is the caller's terminal.\n");
}

struct DoorArgs {
  std::string dropFile;
  std::string siteDir = ".";
  bool stdio = false;
};

// Reads the command line into args. Returns -1 to go on, else the status.
int ReadArgs(int argc, char** argv, DoorArgs& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--stdio") {
      args.stdio = true;
    } else if (arg == "--site" && i + 1 < argc) {
      args.siteDir = argv[++i];
    } else if (arg.empty() || arg[0] == '-' || !args.dropFile.empty()) {
      Usage(stderr);
      return 2;
    } else {
      args.dropFile = arg;
    }
  }
  if (args.dropFile.empty() || args.siteDir.empty()) {
    Usage(stderr);
    return 2;
  }
  return -1;
}

// Reads and parses the drop file; false with the reason in error.
bool ReadDropFile(const std::string& path, DropFile& drop, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "can't read the drop file " + path;
    return false;
  }
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  // One byte past the limit is enough to tell a file that is too large.
  while (text.size() <= kMaxDropFileSize && (n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  close(fd);
  if (n < 0) {
    error = "can't read the drop file " + path;
    return false;
  }
  if (!ParseDropFile(text, drop, error)) {
    error = "the drop file " + path + " " + error;
    return false;
  }
  return true;
}

// The user the call is for: the real name (the handle when the BBS left it
// empty), cut to the longest name the host keeps.
bool ChooseUser(const DropFile& drop, std::string& user, std::string& error) {
  user = drop.realName.empty() ? drop.alias : drop.realName;
  if (user.size() > kMaxUserName) user.resize(kMaxUserName);
  while (!user.empty() && user.back() == ' ')
    user.pop_back();
  if (ValidUserName(user)) return true;
  error = "the drop file's real name \"" + PrintableForLog(user) +
          "\" (line 6) is no user name: 1 to 35 printable characters, no ':'";
  return false;
}

// The chat's highest line (LINES in KAB.INI, 0 when not set) as the chat
// takes it, or -1 when KAB.INI can't be read.
int ChatHighestLine(const SiteConfig& site) {
  auto settings = ReadSiteChatSettings(site);
  return settings ? settings->maxLine : -1;
}

// A door's line must be none of kabhost serve's, which may hand its lines
// out at any time, and one the chat's messages reach.
bool CheckNode(const SiteConfig& site, int node, std::string& error) {
  if (node >= site.firstLine && node <= site.lastLine) {
    error = "node " + std::to_string(node) + " (drop file line 11) is a line of the pool of " +
            "kabhost serve (LINES = " + std::to_string(site.firstLine) + "-" +
            std::to_string(site.lastLine) +
            " in kabhost.ini): give the BBS's nodes numbers outside it";
    return false;
  }
  // The bridge's line is a line of the room too: a caller on it would share
  // its inbox, and each would take lines meant for the other.
  if (!site.ircServer.empty() && node == site.ircLine) {
    error = "node " + std::to_string(node) + " (drop file line 11) is the IRC bridge's line " +
            "(IRC_LINE in kabhost.ini): give the BBS's nodes other numbers";
    return false;
  }
  const int highest = ChatHighestLine(site);
  if (highest >= 0 && node > highest) {
    error = "node " + std::to_string(node) + " (drop file line 11) is above the chat's " +
            "highest line (LINES = " + std::to_string(highest) +
            " in KAB.INI), which no message reaches: raise LINES there";
    return false;
  }
  return true;
}

// What keeps this process from talking with the other lines: "" when it can
// write the chat directory (or make it) and every inbox in it, else why. A
// door runs as the BBS's user, who must share the site's group.
std::string ChatDirectoryProblem(const SiteConfig& site) {
  if (site.chatDir.empty()) return "";
  auto mapped = MapDosPath(site.chatDir, site.drives);
  if (!mapped || mapped->empty()) return "";
  std::string chat = *mapped;
  while (chat.size() > 1 && chat.back() == '/')
    chat.pop_back();
  auto writable = [](const std::string& path) {
    return faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  };
  const std::string as = "as uid " + std::to_string(geteuid()) + ", gid " +
                         std::to_string(getegid()) +
                         ": run the door as a user in the site's group, which the chat "
                         "directory's folders are set to (README: a door under another BBS)";
  struct stat st;
  if (stat(chat.c_str(), &st) != 0) {
    const size_t slash = chat.rfind('/');
    const std::string above = slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : chat.substr(0, slash);
    if (!writable(above))
      return "the chat directory " + chat + " is missing and can't be made in " + above + " " + as;
    return "";
  }
  if (!S_ISDIR(st.st_mode)) return "the chat directory " + chat + " is not a folder";
  if (!writable(chat)) return "can't write the chat directory " + chat + " " + as;
  DIR* folder = opendir(chat.c_str());
  if (!folder) return "can't read the chat directory " + chat + " " + as;
  std::string problem;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.size() < 5 || name.compare(0, 4, "LINE") != 0) continue;
    const std::string inbox = chat + "/" + name;
    if (stat(inbox.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!writable(inbox)) {
      problem = "can't write the inbox " + inbox + " of another line " + as;
      break;
    }
  }
  closedir(folder);
  return problem;
}

// The BBS's connection: an open stream socket this process inherited.
bool CheckSocket(int handle, std::string& error) {
  const std::string which = "the handle " + std::to_string(handle) + " (drop file line 2) ";
  struct stat st;
  if (fstat(handle, &st) != 0) {
    error = which + "is not an open descriptor: the BBS must pass its socket on";
    return false;
  }
  int type = 0;
  socklen_t size = sizeof type;
  sockaddr_storage peer;
  socklen_t peerSize = sizeof peer;
  if (!S_ISSOCK(st.st_mode) || getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
      type != SOCK_STREAM ||
      getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
    error = which + "is not a connected socket";
    return false;
  }
  return true;
}

// True when fd is one of the caller's descriptors (the same terminal, or
// the same socket or file).
bool IsCallers(int fd, const std::vector<int>& callers) {
  struct stat own, other;
  if (fstat(fd, &own) != 0) return false;
  for (int caller : callers) {
    if (fstat(caller, &other) != 0) continue;
    if (isatty(fd) && isatty(caller) && own.st_rdev == other.st_rdev) return true;
    if (own.st_dev == other.st_dev && own.st_ino == other.st_ino) return true;
  }
  return false;
}

// Keeps log lines off the caller's screen: while stderr is the caller's,
// they go to the site's log file (or nowhere when the site names none).
void RouteLog(const SiteConfig& site, const std::vector<int>& callers) {
  if (!IsCallers(STDERR_FILENO, callers)) return;
  static int discard = -1;
  std::string error;
  if (!site.logFile.empty()) {
    const std::string path =
        site.logFile[0] == '/' ? site.logFile : site.siteDir + "/" + site.logFile;
    if (UseLogFile(path, error)) return;
    // Said once, before the call starts, rather than losing the log unsaid.
    std::fprintf(stderr, "kabhost door: %s; log lines are dropped\n", error.c_str());
  }
  discard = open("/dev/null", O_WRONLY | O_CLOEXEC);
  SetLogDescriptor(discard);
}

} // namespace

int DoorMain(int argc, char** argv) {
  DoorArgs args;
  if (int status = ReadArgs(argc, argv, args); status >= 0) return status;
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "kabhost door: %s\n", why.c_str());
    return 1;
  };
  // The drop file, the user, the site and the node, before anything is made.
  DropFile drop;
  std::string error, user;
  if (!ReadDropFile(args.dropFile, drop, error)) return fail(error);
  if (!ChooseUser(drop, user, error)) return fail(error);
  SiteConfig site;
  SiteProblems problems;
  if (!ReadSiteConfig(args.siteDir, site, problems)) {
    for (const std::string& mistake : problems.mistakes)
      fail(mistake);
    return 1;
  }
  // Started as root: the site's code runs as its own user only.
  std::string rootWarning;
  if (!LeaveRootForSite(site, error, rootWarning)) return fail(error);
  if (!CheckNode(site, drop.node, error)) return fail(error);
  // A door that nobody could hear, or that hears nobody, refuses.
  if (std::string why = ChatDirectoryProblem(site); !why.empty()) return fail(why);
  // The caller's connection.
  const bool stdio = args.stdio || drop.commType == CommType::Local;
  if (!stdio && drop.commType == CommType::Serial)
    return fail("the drop file names a serial line (comm type 1), which kabhost does not "
                "serve: give the door a telnet socket (2) or run it with --stdio");
  if (!stdio && !CheckSocket(drop.handle, error)) return fail(error);
  // One caller per node, for the whole call (the descriptor stays open).
  int busy = -1;
  if (LockLines(site.siteDir, {{drop.node, drop.node}}, busy, error) < 0) {
    if (busy < 0) return fail(error);
    return fail("node " + std::to_string(drop.node) + " (drop file line 11) is in use: " +
                "another door or kabhost serve runs it and holds its lock in " + site.siteDir +
                "/" + kLinesLockFile + "; each node takes one caller");
  }

  RouteLog(site,
           stdio ? std::vector<int>{STDIN_FILENO, STDOUT_FILENO} : std::vector<int>{drop.handle});
  if (!rootWarning.empty()) problems.warnings.push_back(rootWarning);
  for (const std::string& warning : problems.warnings)
    WriteLog("kabhost door: warning: " + warning);
  std::signal(SIGPIPE, SIG_IGN);
  // The caller's terminal is asked for its code page as on every way in;
  // without an answer it is the BBS's terminal in CP437 (or what TERM says
  // on standard input and output).
  std::unique_ptr<StdioTerminal> stdioTerminal;
  std::unique_ptr<TelnetTerminal> telnetTerminal;
  Terminal* terminal = nullptr;
  if (stdio) {
    StdioTerminalOptions options;
    options.charset = site.charset;
    const char* term = std::getenv("TERM");
    options.terminalType = term != nullptr ? term : "";
    stdioTerminal = std::make_unique<StdioTerminal>(STDIN_FILENO, STDOUT_FILENO, options);
    terminal = stdioTerminal.get();
  } else {
    TelnetOptions options;
    options.charset = site.charset;
    options.negotiated = true;
    telnetTerminal = std::make_unique<TelnetTerminal>(drop.handle, options);
    terminal = telnetTerminal.get();
  }
  WriteLog("kabhost door: line " + std::to_string(drop.node) + ": " + PrintableForLog(user) +
           " from \"" + PrintableForLog(drop.bbsName) + "\" on " +
           (stdio ? std::string("standard input and output")
                  : "telnet socket " + std::to_string(drop.handle)) +
           ", " + std::to_string(drop.minutesLeft) + " minutes left");
  // The chat draws with ANSI: a plain ASCII terminal is told so.
  if (drop.emulation == 0) {
    WriteLog("kabhost door: line " + std::to_string(drop.node) + ": an ASCII terminal, no chat");
    terminal->Send("\r\nDer Chat braucht ein ANSI-Terminal. Bitte stelle in der Mailbox "
                   "ANSI ein.\r\n");
    return 0;
  }
  // An ANSI terminal (only such a one) is asked.
  if (stdioTerminal) stdioTerminal->Probe();
  if (telnetTerminal) telnetTerminal->Negotiate(0);
  const TerminalKind kind = terminal->Kind();
  WriteLog("kabhost door: line " + std::to_string(drop.node) + ": " +
           (kind.utf8 ? "UTF-8" : "CP437") + " (" + kind.source + "), " +
           (kind.bbs ? "BBS keys" : "VT keys (DEL is Backspace)"));
  DoorOptions options;
  options.line = static_cast<int16_t>(drop.node);
  options.userName = user;
  options.minutesLeft = drop.minutesLeft;
  SystemClock clock;
  return RunDoorSession(site, options, *terminal, clock);
}

} // namespace runtime
