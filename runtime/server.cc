// Placeholder until the telnet server lands: says so instead of failing silently.
#include "runtime/server.h"

#include <cstdio>

namespace runtime {

int ServeMain(int, char**) {
  std::fprintf(stderr, "kabhost serve: not built yet\n");
  return 2;
}

int PasswdMain(int, char**) {
  std::fprintf(stderr, "kabhost passwd: not built yet\n");
  return 2;
}

} // namespace runtime
