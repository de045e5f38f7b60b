// kabhost: the KAB host on Linux.
//   kabhost local --line N [--user NAME] --site DIR   one line on this console
//   kabhost serve --site DIR [--listen ADDR:PORT] [--lines A-B]   telnet callers
//   kabhost check --site DIR [--listen ADDR:PORT] [--lines A-B]   the site's check
//   kabhost passwd NAME --site DIR                    set a caller's password
//   kabhost door DROPFILE [--site DIR] [--stdio]      a door under another BBS
//   kabhost bridge --site DIR                         the site's IRC bridge alone
//   kabhost who|say|kick|stop|ban|unban|users ... --site DIR   the sysop's commands
// Every command answers --help with its usage on stdout and exit status 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/base/log.h"
#include "runtime/base/privilege.h"
#include "runtime/bridge/bridge.h"
#include "runtime/door/door.h"
#include "runtime/dos/line.h"
#include "runtime/server/commands.h"
#include "runtime/session/session.h"
#include "runtime/session/users.h"
#include "runtime/terminal/codepage.h"
#include "runtime/terminal/console.h"

namespace {

void Usage(FILE* to) {
  std::fprintf(to, "usage: kabhost local --line N [--user NAME] --site DIR\n"
                   "       kabhost serve --site DIR [--listen ADDR:PORT] [--lines A-B]\n"
                   "       kabhost check --site DIR [--listen ADDR:PORT] [--lines A-B]\n"
                   "       kabhost passwd NAME --site DIR\n"
                   "       kabhost door DROPFILE [--site DIR] [--stdio]\n"
                   "       kabhost bridge --site DIR\n");
  runtime::ControlCommandsUsage(to);
  std::fprintf(to, "\n"
                   "local   runs one line on this console (the sysop's keyboard and screen);\n"
                   "        without --user the caller is asked for a name. Works with pipes:\n"
                   "        printf 'c\\r...' | kabhost local --line 1 --user Anna --site DIR\n"
                   "serve   checks the site, then serves telnet callers, one line of the pool\n"
                   "        per connection (one server per site)\n"
                   "check   checks the site as serve does at its start, and serves nobody\n"
                   "passwd  sets a password in the site's users file\n"
                   "door    runs one line for a caller another BBS hands over (DOOR32.SYS)\n"
                   "bridge  runs the site's bridge to its IRC channel alone (serve runs it\n"
                   "        by itself when IRC_SERVER is set)\n"
                   "who, say, kick, stop, ban, unban, users\n"
                   "        the sysop's commands to the server running on the site\n"
                   "\n"
                   "kabhost COMMAND --help tells more of one command.\n");
}

void LocalUsage(FILE* to) {
  std::fprintf(to, "usage: kabhost local --line N [--user NAME] --site DIR\n"
                   "\n"
                   "Runs one line (0 to 999) on this console: the sysop's keyboard and\n"
                   "screen, or pipes. Without --user the caller is asked for a name. Log\n"
                   "lines go to stderr when it is not this console's screen (redirected),\n"
                   "else to the site's log file (LOG in kabhost.ini, log/kabhost.log).\n");
}

// Ends the line in order on SIGINT too, and puts the console back at once.
extern "C" void OnConsoleSignal(int) {
  runtime::RestoreConsole();
  runtime::RequestLineEnd();
}

// True when fd is the terminal the caller of the console sits at: a
// terminal, and the same one as the console's input or output.
bool IsConsoleScreen(int fd) {
  struct stat own, console;
  if (!isatty(fd) || fstat(fd, &own) != 0) return false;
  for (int other : {STDIN_FILENO, STDOUT_FILENO}) {
    if (fstat(other, &console) == 0 && isatty(other) && console.st_rdev == own.st_rdev) return true;
  }
  return false;
}

// Keeps log lines off the caller's screen: while stderr is that screen, they
// go to the site's log file (or nowhere when the site names none).
void RouteLocalLog(const runtime::SiteConfig& site) {
  if (!IsConsoleScreen(STDERR_FILENO)) return;
  static int discard = -1;
  if (site.logFile.empty()) {
    discard = open("/dev/null", O_WRONLY | O_CLOEXEC);
    runtime::SetLogDescriptor(discard);
    return;
  }
  std::string path = site.logFile[0] == '/' ? site.logFile : site.siteDir + "/" + site.logFile;
  std::string error;
  if (!runtime::UseLogFile(path, error)) {
    std::fprintf(stderr, "kabhost local: %s; log lines are dropped\n", error.c_str());
    discard = open("/dev/null", O_WRONLY | O_CLOEXEC);
    runtime::SetLogDescriptor(discard);
  }
}

int LocalMain(int argc, char** argv) {
  runtime::SessionOptions options;
  std::string siteDir;
  bool haveLine = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      LocalUsage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      LocalUsage(stderr);
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--line") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (*end || end == value.c_str() || n < 0 || n > 999) {
        std::fprintf(stderr, "kabhost local: --line wants a number 0-999\n");
        return 2;
      }
      options.line = static_cast<int16_t>(n);
      haveLine = true;
    } else if (arg == "--user") {
      // Typed in the sysop's UTF-8 shell; the plug-ins and files speak CP437.
      options.userName = runtime::Utf8ToCp437(value);
      if (!runtime::ValidUserName(options.userName)) {
        std::fprintf(stderr, "kabhost local: --user wants a name of 1 to 35 printable characters "
                             "without blanks at either end\n");
        return 2;
      }
    } else if (arg == "--site") {
      siteDir = value;
    } else {
      LocalUsage(stderr);
      return 2;
    }
  }
  if (!haveLine || siteDir.empty()) {
    LocalUsage(stderr);
    return 2;
  }
  // The site's settings; every mistake in them is told before the line starts.
  runtime::SiteConfig site;
  runtime::SiteProblems problems;
  if (!runtime::ReadSiteConfig(siteDir, site, problems)) {
    for (const std::string& mistake : problems.mistakes)
      std::fprintf(stderr, "kabhost local: %s\n", mistake.c_str());
    return 1;
  }
  // Started as root: the site (its log file, its plug-ins) is touched as its
  // own user only.
  std::string why, rootWarning;
  if (!runtime::LeaveRootForSite(site, why, rootWarning)) {
    std::fprintf(stderr, "kabhost local: %s\n", why.c_str());
    return 1;
  }
  RouteLocalLog(site);
  if (!rootWarning.empty()) problems.warnings.push_back(rootWarning);
  for (const std::string& warning : problems.warnings)
    runtime::WriteLog("kabhost local: warning: " + warning);
  std::signal(SIGPIPE, SIG_IGN);
  runtime::ConsoleTerminal console(STDIN_FILENO, STDOUT_FILENO);
  runtime::SystemClock clock;
  return runtime::RunLineSession(site, options, console, clock);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  // Whatever the umask of whoever starts it (a BBS running the door, the
  // sysop's shell), what kabhost makes is for the site's owner and group:
  // files 0660, folders 0770, nothing for the world.
  umask(007);
  // The log is set up to never block while this process may still be root.
  runtime::PrepareLog();
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    Usage(stdout);
    return 0;
  }
  if (command == "local") {
    struct sigaction action = {};
    action.sa_handler = OnConsoleSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    std::atexit(runtime::RestoreConsole);
    return LocalMain(argc - 1, argv + 1);
  }
  if (command == "serve")
    return runtime::ServeMain(argc - 1, argv + 1, &runtime::bridge::RunBridge);
  if (command == "check") return runtime::CheckMain(argc - 1, argv + 1);
  if (command == "passwd") return runtime::PasswdMain(argc - 1, argv + 1);
  if (command == "door") return runtime::DoorMain(argc - 1, argv + 1);
  if (command == "bridge") return runtime::bridge::BridgeMain(argc - 1, argv + 1);
  if (runtime::IsControlCommand(command.c_str())) return runtime::ControlMain(argc - 1, argv + 1);
  Usage(stderr);
  return 2;
}
