// kabhost serve, check and passwd: their command lines, the site's lock,
// and reading a password from the sysop.
//
// At start the server reads and checks the whole site (site_check.h) and
// refuses to start on any mistake. Before it touches anything in the site it
// takes the site's lock (kLockFile): one server per site, so a second start
// never takes the running lines for crashed ones.
#include "runtime/server/commands.h"
#include "runtime/server/ways_in.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "runtime/base/child.h"
#include "runtime/base/privilege.h"
#include "runtime/config/settings.h"
#include "runtime/config/site.h"
#include "runtime/server/serve.h"
#include "runtime/server/server.h"
#include "runtime/server/site_check.h"
#include "runtime/session/node_lock.h"
#include "runtime/session/session.h"
#include "runtime/session/users.h"
#include "runtime/session/way_in.h"
#include "runtime/terminal/codepage.h"

namespace runtime {

namespace {

using serve::Log;
using serve::LogProblems;

// The command line of kabhost serve and kabhost check.
struct ServeArgs {
  std::string siteDir;
  std::map<WayIn, std::string> listen; // --listen and the like; missing: the site's
  int first = 0, last = -1;            // --lines; last < first: the site's LINES
  std::string logFile;                 // --log; empty: stderr
  bool help = false;
};

// The site's lock file. kabhost serve holds an advisory lock on it for its
// whole life, and so does every line process it forks (they share the open
// file), so the lock is held until the last process of a server has ended,
// even when the server itself was killed and its lines live on. The kernel
// lets go of it when they are gone, however they ended.
constexpr const char* kLockFile = "kabhost.lock";

void ServeUsage(FILE* to, const char* command) {
  std::string ways;
  for (const WayInEntry& way : WaysIn()) {
    char option[96];
    std::snprintf(option, sizeof option, "  %-16s the %s way in's address instead of %s\n",
                  (std::string(way.option) + " A:P").c_str(), WayInName(way.way), way.setting);
    ways += option;
  }
  std::fprintf(to,
               "usage: kabhost %s --site DIR [--listen ADDRESS:PORT] [--lines A-B]\n"
               "\n"
               "%s"
               "  --site DIR       the site folder (with kabhost.ini)\n"
               "%s"
               "                   (port 0: any free port, named in the log; an empty\n"
               "                   address turns that way in off)\n"
               "  --lines A-B      the line pool instead of the site's LINES (0 to 999)\n"
               "%s",
               command,
               std::strcmp(command, "check") == 0
                   ? "Checks the site as kabhost serve would at its start and reports every\n"
                     "mistake (exit status 1) and warning; serves nobody, changes nothing.\n\n"
                   : "Serves callers on every way in that is on, one line of the pool per\n"
                     "caller, after checking the whole site; refuses to start on a mistake or\n"
                     "when another kabhost serve (or its lines) runs on the site. Logs to\n"
                     "stderr, or to the file --log names.\n\n",
               ways.c_str(),
               std::strcmp(command, "check") == 0
                   ? ""
                   : "  --log FILE       log to FILE (appended) instead of stderr; SIGUSR1\n"
                     "                   opens it anew after a rotation moved it away\n");
}

// The way in whose command line option arg is, or null.
const WayInEntry* WayOfOption(const std::string& arg) {
  for (const WayInEntry& way : WaysIn())
    if (arg == way.option) return &way;
  return nullptr;
}

// Reads the command line of kabhost serve or check (command). Returns -1 to
// go on, else the exit status (the usage printed).
int ParseServeArgs(const char* command, int argc, char** argv, ServeArgs& args) {
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == command && i == 0) continue;
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--help" || arg == "-h") {
      ServeUsage(stdout, command);
      return 0;
    } else if (arg == "--site") {
      args.siteDir = value();
    } else if (const WayInEntry* way = WayOfOption(arg)) {
      const std::string address = value();
      std::string why;
      if (!address.empty() && !ValidListenAddress(address, true, why)) {
        std::fprintf(stderr, "kabhost %s: %s %s %s\n", command, way->option, address.c_str(),
                     why.c_str());
        return 2;
      }
      args.listen[way->way] = address;
    } else if (arg == "--log" && std::strcmp(command, "serve") == 0) {
      args.logFile = value();
      if (args.logFile.empty()) {
        std::fprintf(stderr, "kabhost %s: --log wants a file\n", command);
        return 2;
      }
    } else if (arg == "--lines") {
      if (!ParseLineRange(value(), args.first, args.last)) {
        std::fprintf(stderr, "kabhost %s: --lines wants a range like 1-8 (lines 0 to 999)\n",
                     command);
        return 2;
      }
    } else {
      ServeUsage(stderr, command);
      return 2;
    }
  }
  if (args.siteDir.empty()) {
    ServeUsage(stderr, command);
    return 2;
  }
  return -1;
}

// Reads the site as the command line has it: kabhost.ini, then --lines and
// the listen options over its LINES and listen keys. False when the site
// can't be read.
bool ReadServedSite(const ServeArgs& args, SiteConfig& site, SiteProblems& problems) {
  if (!ReadSiteConfig(args.siteDir, site, problems) && site.siteDir.empty()) return false;
  if (args.last >= args.first) {
    site.firstLine = static_cast<int16_t>(args.first);
    site.lastLine = static_cast<int16_t>(args.last);
  }
  for (const WayInEntry& way : WaysIn()) {
    auto given = args.listen.find(way.way);
    if (given != args.listen.end()) site.*way.listen = given->second;
  }
  return !site.siteDir.empty();
}

// Takes the site's lock for this process and every line it will fork.
// Returns the lock's descriptor (never closed), or -1 with why.
int LockSite(const std::string& siteDir, std::string& why) {
  const std::string path = siteDir + "/" + kLockFile;
  // Taken before root is given up, in a folder the served user may change.
  int fd = OpenLockFile(path, "can't open the lock file " + path, why);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    char holder[32] = "";
    ssize_t n = pread(fd, holder, sizeof holder - 1, 0);
    holder[n > 0 ? n : 0] = '\0';
    close(fd);
    if (error != EWOULDBLOCK) {
      why = "can't lock " + path + ": " + std::strerror(error);
      return -1;
    }
    std::string pid = std::to_string(std::atol(holder));
    why = "the site " + siteDir + " is served already: another kabhost serve" +
          (pid != "0" ? " (started as process " + pid + ")" : "") +
          ", or lines it started, still runs and holds the lock " + path +
          "; stop it first. Nothing was changed";
    return -1;
  }
  // Kept by the lines, not by a check's child.
  SetSiteLock(fd);
  // For the sysop: which server took the lock.
  if (ftruncate(fd, 0) == 0) {
    std::string pid = std::to_string(getpid()) + "\n";
    ssize_t ignored = pwrite(fd, pid.data(), pid.size(), 0);
    (void)ignored;
  }
  return fd;
}

// Reads a password from the terminal without echo, or a line from stdin
// when it is not a terminal. Returns false at the end of input.
bool ReadSecret(const char* prompt, std::string& secret) {
  bool tty = isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  secret.clear();
  bool got = false;
  char c;
  while (read(STDIN_FILENO, &c, 1) == 1) {
    got = true;
    if (c == '\n') break;
    if (secret.size() <= kMaxPassword) secret += c;
  }
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return got;
}

} // namespace

int ServeMain(int argc, char** argv, BridgeRunner runBridge) {
  // Nothing the server or its lines create is for the world: files come out
  // 0660 and folders 0770 even where a library picks its own mode.
  umask(007);
  // The command line and the site's settings.
  ServeArgs args;
  if (int status = ParseServeArgs("serve", argc, argv, args); status >= 0) return status;
  if (!args.logFile.empty()) {
    std::string error;
    if (!UseLogFile(args.logFile, error)) {
      std::fprintf(stderr, "kabhost serve: %s\n", error.c_str());
      return 1;
    }
  }
  SiteConfig site;
  SiteProblems problems;
  if (!ReadServedSite(args, site, problems)) {
    LogProblems(problems);
    return 1;
  }
  // One server per site: the lock comes before anything in the site is
  // touched, recovery of dead lines included.
  std::string why;
  if (LockSite(site.siteDir, why) < 0) {
    Log(why);
    return 1;
  }
  // The whole site, with every mistake told before the start is refused;
  // as the served user, so root runs no code of the site.
  CheckSiteAsServed(site, problems);
  if (!LogProblems(problems)) {
    Log("not started: " + std::to_string(problems.mistakes.size()) + " mistake" +
        (problems.mistakes.size() == 1 ? "" : "s") + " in the site " + site.siteDir +
        " (kabhost check --site DIR shows them again)");
    return 1;
  }
  // SIGHUP reads the site as this start did: the command line's options
  // still win over kabhost.ini.
  ServeArgs again = args;
  again.siteDir = site.siteDir;
  auto reread = [again](SiteConfig& next, SiteProblems& found) {
    return ReadServedSite(again, next, found);
  };
  serve::Server server(site, site.firstLine, site.lastLine, runBridge, reread);
  return server.Run();
}

int CheckMain(int argc, char** argv) {
  ServeArgs args;
  if (int status = ParseServeArgs("check", argc, argv, args); status >= 0) return status;
  SiteConfig site;
  SiteProblems problems;
  if (ReadServedSite(args, site, problems)) CheckSiteAsServed(site, problems);
  for (const std::string& note : problems.notes)
    std::printf("note: %s\n", note.c_str());
  for (const std::string& warning : problems.warnings)
    std::printf("warning: %s\n", warning.c_str());
  for (const std::string& mistake : problems.mistakes)
    std::printf("mistake: %s\n", mistake.c_str());
  const size_t count = problems.mistakes.size();
  if (count == 0)
    std::printf("site %s: no mistakes, %zu warning%s; kabhost serve can start\n",
                site.siteDir.c_str(), problems.warnings.size(),
                problems.warnings.size() == 1 ? "" : "s");
  else
    std::printf("site %s: %zu mistake%s; kabhost serve would not start\n",
                site.siteDir.empty() ? args.siteDir.c_str() : site.siteDir.c_str(), count,
                count == 1 ? "" : "s");
  return count == 0 ? 0 : 1;
}

int PasswdMain(int argc, char** argv) {
  std::string name, siteDir;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "passwd" && i == 0) continue;
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: kabhost passwd NAME --site DIR\n\n"
                  "Sets NAME's password in the site's users file (USERS in kabhost.ini),\n"
                  "asked twice on a terminal, or read as one line from stdin.\n");
      return 0;
    }
    if (arg == "--site" && i + 1 < argc) {
      siteDir = argv[++i];
    } else if (name.empty() && !arg.empty() && arg[0] != '-') {
      name = arg;
    } else {
      name.clear();
      siteDir.clear();
      break;
    }
  }
  if (name.empty() || siteDir.empty()) {
    std::fprintf(stderr, "usage: kabhost passwd NAME --site DIR\n");
    return 2;
  }
  SiteConfig site;
  std::string error;
  if (!LoadSiteConfig(siteDir, site, error)) {
    std::fprintf(stderr, "kabhost passwd: %s\n", error.c_str());
    return 1;
  }
  if (site.usersFile.empty()) {
    std::fprintf(stderr,
                 "kabhost passwd: the site has no users file; add \"USERS = users\" to %s/"
                 "kabhost.ini\n",
                 site.siteDir.c_str());
    return 1;
  }
  std::string path =
      site.usersFile[0] == '/' ? site.usersFile : site.siteDir + "/" + site.usersFile;
  // Run as root on a site served as another user: the file is read and
  // written as that user, so the server can read it (its own, mode 0600,
  // nobody else's), and root follows no name that user has put in the site.
  const bool asServed = ServedAsOtherUser(site);
  if (asServed && !BecomeUser(site.runAs, error)) {
    std::fprintf(stderr, "kabhost passwd: %s; nothing changed\n", error.c_str());
    return 1;
  }
  // Callers type names in code page 437; the sysop's shell speaks UTF-8.
  std::string cp437Name = Utf8ToCp437(name);
  std::string password, again;
  bool ok = ReadSecret("Passwort: ", password);
  if (ok && isatty(STDIN_FILENO)) {
    ok = ReadSecret("Passwort wiederholen: ", again);
    if (ok && again != password) {
      explicit_bzero(password.data(), password.size());
      explicit_bzero(again.data(), again.size());
      std::fprintf(stderr, "kabhost passwd: the passwords differ, nothing changed\n");
      return 1;
    }
  }
  // The password as a caller's terminal would send it: CP437.
  std::string cp437Password = Utf8ToCp437(password);
  explicit_bzero(password.data(), password.size());
  explicit_bzero(again.data(), again.size());
  if (!ok) {
    std::fprintf(stderr, "kabhost passwd: no password given, nothing changed\n");
    return 1;
  }
  bool keptLock = false;
  bool done = SetPassword(path, cp437Name, cp437Password, error, &keptLock);
  explicit_bzero(cp437Password.data(), cp437Password.size());
  if (!done) {
    if (asServed)
      error += " as the user " + site.runAs +
               " (RUN_AS), who must own the users file and be "
               "able to write its folder (chown " +
               site.runAs + ": it)";
    std::fprintf(stderr, "kabhost passwd: %s; nothing changed\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "kabhost passwd: password of %s set in %s%s\n", name.c_str(), path.c_str(),
               asServed ? (", readable by the user " + site.runAs + " (RUN_AS) only").c_str() : "");
  if (keptLock)
    std::fprintf(stderr,
                 "kabhost passwd: %s stays locked; kabhost users unlock %s lets it in again\n",
                 name.c_str(), name.c_str());
  return 0;
}

} // namespace runtime
