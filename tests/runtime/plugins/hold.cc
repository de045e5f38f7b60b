// A login plug-in that holds its line while the file KAB_HOLD_FILE names
// exists (at most a minute), so a test can look at the process meanwhile;
// without that variable it returns at once. It waits with plain sleeps, not
// the line's clock, so it holds a line without a caller (a recovery) too.
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "host/host.h"

KAB_PLUGIN_MAIN {
  const char* path = std::getenv("KAB_HOLD_FILE");
  if (!path || !*path) return 0;
  const timespec step{0, 20 * 1000 * 1000};
  for (int waited = 0; waited < 3000 && access(path, F_OK) == 0; ++waited)
    nanosleep(&step, nullptr);
  return 0;
}
