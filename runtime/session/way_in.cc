// The call on a line, the same for every way in (see way_in.h): the state
// file is written whole (temporary name, then rename) as soon as the caller
// is logged in, and removed after the orderly log-off, so a state file that
// outlives its process means the session died half-way.
#include "runtime/session/way_in.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "runtime/session/login.h"
#include "runtime/session/session.h"
#include "runtime/terminal/console.h"

namespace runtime {

namespace {

// The state file's path in this child (set before the session runs).
std::string childStatePath;

// Writes the logged-in user's name into the state file, whole.
void RememberUser(const std::string& userName) {
  if (childStatePath.empty()) return;
  std::string temp = childStatePath + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << userName << '\n';
    if (!out.flush()) return;
  }
  std::rename(temp.c_str(), childStatePath.c_str());
}

} // namespace

const char* WayInName(WayIn way) {
  switch (way) {
  case WayIn::Telnet:
    return "telnet";
  case WayIn::Ssh:
    return "SSH";
  case WayIn::Web:
    return "web";
  }
  return "?";
}

int RunCall(const SiteConfig& site, const Connection& connection, int line,
            const std::string& workDir, Terminal& terminal, const std::string& userName) {
  childStatePath = workDir + "/" + kStateFile;
  SetLoginObserver(&RememberUser);
  SetGuessBrake(connection.brake, connection.address);
  // A caller the way in logged in passes no prompt, so no observer sees it.
  if (!userName.empty()) RememberUser(userName);
  SystemClock clock;
  SessionOptions options;
  options.line = static_cast<int16_t>(line);
  options.userName = userName;
  const int status = RunLineSession(site, options, terminal, clock);
  // The session logged off in order: nothing left to recover.
  unlink(childStatePath.c_str());
  return status;
}

} // namespace runtime
