// A login plug-in that holds its process while a file exists (at most a
// minute each time), so a test can look at the process meanwhile: its run
// while the file KAB_HOLD_FILE names exists, its load (the static object
// built by the site check or a line's login) while KAB_HOLD_LOAD_FILE's
// does. Without those variables it returns at once. It waits with plain
// sleeps, not the line's clock, so it holds a line without a caller (a
// recovery) too.
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "host/host.h"

namespace {

void HoldWhile(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path || !*path) return;
  const timespec step{0, 20 * 1000 * 1000};
  for (int waited = 0; waited < 3000 && access(path, F_OK) == 0; ++waited)
    nanosleep(&step, nullptr);
}

struct HoldAtLoad {
  HoldAtLoad() { HoldWhile("KAB_HOLD_LOAD_FILE"); }
} holdAtLoad;

} // namespace

KAB_PLUGIN_MAIN {
  HoldWhile("KAB_HOLD_FILE");
  return 0;
}
