// kabhost: the KAB host on Linux.
//   kabhost local --line N [--user NAME] --site DIR   one line on this console
//   kabhost serve --site DIR [--listen ADDR:PORT] [--lines A-B]   telnet callers
//   kabhost passwd NAME --site DIR                    set a caller's password
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "runtime/codepage.h"
#include "runtime/console.h"
#include "runtime/line.h"
#include "runtime/server.h"
#include "runtime/session.h"
#include "runtime/users.h"

namespace {

void Usage(FILE* to) {
  std::fprintf(to, "usage: kabhost local --line N [--user NAME] --site DIR\n"
                   "       kabhost serve --site DIR [--listen ADDR:PORT] [--lines A-B]\n"
                   "       kabhost passwd NAME --site DIR\n"
                   "\n"
                   "local   runs one line on this console (the sysop's keyboard and screen);\n"
                   "        without --user the caller is asked for a name. Works with pipes:\n"
                   "        printf 'c\\r...' | kabhost local --line 1 --user Anna --site DIR\n"
                   "serve   serves telnet callers, one line of the pool per connection\n"
                   "passwd  sets a password in the site's users file\n");
}

// Ends the line in order on SIGINT too, and puts the console back at once.
extern "C" void OnConsoleSignal(int) {
  runtime::RestoreConsole();
  runtime::RequestLineEnd();
}

int LocalMain(int argc, char** argv) {
  runtime::SessionOptions options;
  std::string siteDir;
  bool haveLine = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      Usage(stderr);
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
      Usage(stderr);
      return 2;
    }
  }
  if (!haveLine || siteDir.empty()) {
    Usage(stderr);
    return 2;
  }
  runtime::SiteConfig site;
  std::string error;
  if (!runtime::LoadSiteConfig(siteDir, site, error)) {
    std::fprintf(stderr, "kabhost local: %s\n", error.c_str());
    return 1;
  }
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
  if (command == "serve") return runtime::ServeMain(argc - 1, argv + 1);
  if (command == "passwd") return runtime::PasswdMain(argc - 1, argv + 1);
  Usage(stderr);
  return 2;
}
