// The server of every way in (telnet, SSH, the web): the loop that ties the
// listeners, the pool of lines, the recoveries and the bridge's child
// together, its start and its stop.
//
// The parent only listens, hands out lines and reaps; it never reads a byte
// a caller sends. Each connection gets a child process at once (pool.h).
// Lines are the site's line numbers (1-based as the sysop counts them). Log
// lines (runtime/log.h) go to stderr, one per event; no password ever
// reaches them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/server/commands.h"
#include "runtime/server/control.h"
#include "runtime/server/listeners.h"
#include "runtime/server/pool.h"
#include "runtime/server/recovery.h"
#include "runtime/server/serve.h"
#include "runtime/server/supervisor.h"
#include "runtime/server/sysop.h"
#include "runtime/session/guess_brake.h"
#include "runtime/session/session.h"

namespace runtime::serve {

class Server : private ServerDescriptors {
public:
  // Serves the lines first..last of site (checked and locked already), and
  // with IRC_SERVER set runs runBridge on the bridge's line.
  Server(SiteConfig site, int first, int last, BridgeRunner runBridge);

  // Runs until SIGTERM/SIGINT. Returns the exit status.
  int Run();

private:
  std::vector<int> ServerOnly() const override;
  // Everything before the first caller; false (logged) when the server
  // cannot start.
  bool Start();
  void Loop();
  bool Accept(const Listener& listener);
  void Reap();
  void ReopenLog();
  void Shutdown();
  // The service manager's status line: lines in use, callers in the chat.
  std::string Status();
  // Sends the status line when it is due; returns the milliseconds until
  // the next (-1: no service manager listens).
  int TendStatus();

  SiteConfig site_;
  Listeners listeners_;
  Pool pool_;
  Recovery recovery_;
  Supervisor supervisor_;
  // The sysop's commands and the socket they come through.
  Sysop sysop_;
  ControlSocket control_;
  // Shared with every line: password failures per address.
  std::unique_ptr<GuessBrake> guessBrake_;
  int signalFd_ = -1;
  int64_t statusDueMs_ = 0;
};

} // namespace runtime::serve
