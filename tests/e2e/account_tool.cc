// A stand-in for the sysop's client in the end-to-end tests: runs one
// command on bans or users on a site as the server runs it for its control
// socket, prints the answer and exits with its status.
//   account_tool SITE_DIR [--at UNIX_SECONDS] COMMAND ARGS...
// --at gives the time the command is given (a ban made in the past).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/config/site_config.h"
#include "runtime/server/account_commands.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: account_tool SITE_DIR [--at UNIX_SECONDS] COMMAND ARGS...\n");
    return 2;
  }
  runtime::SiteConfig site;
  std::string error;
  if (!runtime::LoadSiteConfig(argv[1], site, error)) {
    std::fprintf(stderr, "account_tool: %s\n", error.c_str());
    return 1;
  }
  int first = 2;
  int64_t now = static_cast<int64_t>(time(nullptr));
  if (std::string(argv[2]) == "--at" && argc > 4) {
    now = std::strtoll(argv[3], nullptr, 10);
    first = 4;
  }
  const std::vector<std::string> args(argv + first, argv + argc);
  const runtime::serve::ControlAnswer answer =
      runtime::serve::RunAccountCommandAs(site, args, "test", now);
  std::fputs(answer.text.c_str(), stdout);
  return answer.status;
}
