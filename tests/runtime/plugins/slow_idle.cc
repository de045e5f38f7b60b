// An idle plug-in for session tests that takes its time: each run waits 20
// seconds (of the line's clock) and shows nothing.
#include "host/host.h"

KAB_PLUGIN_MAIN {
  host::Pause(20000);
  return 0;
}
