// A plug-in that tells which user loads it: its static object, built when
// the host loads it (at a line's login, or in the site check), appends the
// process's real and effective uid ("uid euid") as one line to the file that
// KAB_UID_RECORD names. Its run does nothing and returns.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/host.h"

namespace {

struct Recorder {
  Recorder() {
    const char* path = std::getenv("KAB_UID_RECORD");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    char line[48];
    int n = std::snprintf(line, sizeof line, "%u %u\n", static_cast<unsigned>(getuid()),
                          static_cast<unsigned>(geteuid()));
    if (n > 0) {
      ssize_t ignored = write(fd, line, static_cast<size_t>(n));
      (void)ignored;
    }
    close(fd);
  }
} recorder;

} // namespace

KAB_PLUGIN_MAIN {
  return 0;
}
