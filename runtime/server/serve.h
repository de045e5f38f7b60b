// What every part of kabhost serve shares: its log lines, its clock, and
// the way a part that forks a child learns which descriptors are the
// server's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/base/log.h"

namespace runtime::serve {

inline int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One line of the server's log.
inline void Log(const std::string& text) {
  WriteLog("kabhost serve: " + text);
}

// The server's own descriptors, none of which a child may hold (child.h).
class ServerDescriptors {
public:
  virtual std::vector<int> ServerOnly() const = 0;

protected:
  ~ServerDescriptors() = default;
};

// Forks a line's process (a caller's, a recovery, the bridge) without the
// server's descriptors and the ones in alsoClose. Returns what fork returns.
pid_t ForkLine(const ServerDescriptors& server, const std::vector<int>& alsoClose = {});

} // namespace runtime::serve
