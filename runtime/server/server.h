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

#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// Writes the site check's notes, warnings and mistakes to the log, as the
// start and a reload tell them; true when none was a mistake.
bool LogProblems(const SiteProblems& problems);

// Reads the site again as the start read it (kabhost.ini, with the command
// line's options over it) into site; false when it can't be read at all.
using SiteReader = std::function<bool(SiteConfig& site, SiteProblems& problems)>;

class Server : private ServerDescriptors {
public:
  // Serves the lines first..last of site (checked and locked already), and
  // with IRC_SERVER set runs runBridge on the bridge's line. On SIGHUP it
  // reads the site again with reread, checks it and applies it (without
  // reread a SIGHUP is refused as a reload).
  Server(SiteConfig site, int first, int last, BridgeRunner runBridge, SiteReader reread = {});

  // Runs until SIGTERM/SIGINT; SIGHUP reloads. Returns the exit status.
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
  // SIGHUP: the site is read and checked again and, without a mistake,
  // applied to everything the server holds, so that new callers get it;
  // the lines online keep their callers and the settings they started with.
  void Reload();
  // What only a restart changes stays as it runs (logged when the file
  // says otherwise).
  void KeepStartBound(SiteConfig& next);
  // The lines next adds to the pool or the bridge, locked and with their
  // folders made (each in added, with its working folder, also on a mistake).
  void PrepareLines(const SiteConfig& next, std::map<int, std::string>& added,
                    SiteProblems& problems);
  // Applies the pool and the bridge of site_ (just reloaded from before);
  // chatChanged: KAB.INI, which the bridge reads too, is another now.
  void ApplyLines(const SiteConfig& before, const std::map<int, std::string>& added,
                  bool chatChanged);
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
  SiteReader reread_;
  // KAB.INI as the lines started since the start or the last reload read it.
  std::optional<std::string> kabIni_;
  // The line locks (the pool's and the bridge's), for the server's life.
  int linesLock_ = -1;
  int signalFd_ = -1;
  int64_t statusDueMs_ = 0;
};

} // namespace runtime::serve
