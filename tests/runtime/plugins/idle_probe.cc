// An idle plug-in for session tests: appends the virtual second of each run
// to IDLERUNS.TXT in the line's working directory and shows nothing.
#include "host/host.h"

KAB_PLUGIN_MAIN {
  uint32_t seconds = 0;
  host::CurrentTime(&seconds);
  if (host::File* f = host::OpenFile("IDLERUNS.TXT", "a")) {
    host::WriteText(f, "%u\n", seconds);
    host::CloseFile(f);
  }
  return 0;
}
