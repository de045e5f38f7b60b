// A plug-in that proves how the host loads and runs plug-ins.
//
// It reads one command per run with InputLine and reports what it sees with
// PrintUser in brackets, so a test reads the story from the output:
//   "return"      prints its globals and returns
//   "exit"        calls ExitPlugin three calls deep
//   "resident"    installs a key handler and a logoff handler, ExitResident
//   "nest NAME"   runs plug-in NAME through menu function 60, then "[back N]"
//   "wait"        waits for another line of input (to be hung up on)
// Its static object announces construction and destruction, and a global
// counter counts the runs since load: fresh globals show "[run 1]" every time.
#include <cstring>

#include "host/host.h"

namespace {

int runs = 0;

struct Tracker {
  Tracker() { host::PrintUser("[ctor]"); }
  ~Tracker() { host::PrintUser("[dtor]"); }
} tracker;

// Takes Up and 'q', to show that a taken key reaches the plug-in no more.
int TakeKey(uint16_t code) {
  if (code != 0x4800 && code != 'q') return 0;
  host::PrintUser("[took %04x runs %d]", code, runs);
  return 1;
}

int AtLogoff() {
  host::PrintUser("[logoff runs %d]", runs);
  return 1;
}

[[noreturn]] void Deep(int level) {
  if (level == 0) host::ExitPlugin();
  Deep(level - 1);
}

} // namespace

KAB_PLUGIN_MAIN {
  ++runs;
  host::PrintUser("[run %d]", runs);
  char command[41];
  host::InputLine(command, 40, 0);
  if (std::strcmp(command, "exit") == 0) {
    Deep(3);
  } else if (std::strcmp(command, "resident") == 0) {
    host::InstallHandler(host::KeyHandlerType, TakeKey);
    host::InstallHandler(host::LogoffHandlerType, AtLogoff);
    host::InstallHandler(host::LogoffHandlerType, AtLogoff); // twice: still one entry
    host::ExitResident();
  } else if (std::strncmp(command, "nest ", 5) == 0) {
    int result = host::RunMenuFunction(host::RunNamedPlugin, command + 5);
    host::PrintUser("[back %d]", result);
  } else if (std::strcmp(command, "wait") == 0) {
    host::InputLine(command, 40, 0);
    host::PrintUser("[not reached]");
  }
  return 0;
}
