// Running the IRC bridge in a child of the server (see supervisor.h).
#include "runtime/server/supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace runtime::serve {

namespace {

// The bridge is started again kBridgeFirstPauseMs after it ended, twice as
// long after each life shorter than kBridgeSteadyMs, at most
// kBridgeLongestPauseMs: a bridge that dies at once costs a start a minute,
// not a busy loop.
constexpr int64_t kBridgeLongestPauseMs = 60000;
constexpr int64_t kBridgeSteadyMs = 60000;

} // namespace

Supervisor::Supervisor(const SiteConfig& site, Pool& pool, const ServerDescriptors& server,
                       BridgeRunner runBridge)
    : site_(site), pool_(pool), server_(server), runBridge_(runBridge) {}

int Supervisor::Tend() {
  for (auto& [n, slot] : pool_.Lines()) {
    if (!slot.bridge || slot.state != LineSlot::Free) continue;
    const int64_t due = slot.restartAtMs - MonotonicMs();
    if (due > 0) return static_cast<int>(std::min<int64_t>(due, INT_MAX));
    Start(n);
    return slot.state == LineSlot::Free ? static_cast<int>(slot.pauseMs) : -1;
  }
  return -1;
}

// Forks the bridge's process on its line.
void Supervisor::Start(int line) {
  LineSlot& slot = pool_.Slot(line);
  slot.startedMs = MonotonicMs();
  if (runBridge_ == nullptr) {
    Log("line " + std::to_string(line) + ": this kabhost has no IRC bridge");
    slot.bridge = false; // the line stays out of the pool all the same
    slot.state = LineSlot::Busy;
    return;
  }
  pid_t pid = ForkLine(server_);
  if (pid == 0) {
    const int status = runBridge_(site_);
    std::fflush(nullptr);
    std::exit(status);
  }
  if (pid < 0) {
    Log("line " + std::to_string(line) + ": cannot start the bridge: " + std::strerror(errno));
    slot.pauseMs = std::min(slot.pauseMs * 2, kBridgeLongestPauseMs);
    slot.restartAtMs = MonotonicMs() + slot.pauseMs;
    return;
  }
  slot.state = LineSlot::Busy;
  slot.pid = pid;
  Log("line " + std::to_string(line) + ": bridge to " + site_.ircChannel + " on " +
      site_.ircServer + " (process " + std::to_string(pid) + ")");
}

bool BridgeSettingsDiffer(const SiteConfig& a, const SiteConfig& b) {
  return a.ircServer != b.ircServer || a.ircTls != b.ircTls || a.ircPin != b.ircPin ||
         a.ircChannel != b.ircChannel || a.ircNick != b.ircNick || a.ircLine != b.ircLine ||
         a.ircPeers != b.ircPeers || a.ircSaslUser != b.ircSaslUser ||
         a.ircSaslPasswordFile != b.ircSaslPasswordFile || a.ircSaslInsecure != b.ircSaslInsecure ||
         a.ircPaceMs != b.ircPaceMs || a.sliceMs != b.sliceMs;
}

void Supervisor::Ended(LineSlot& slot) {
  // Started again after a pause, once its line is clean again.
  const int64_t now = MonotonicMs();
  if (slot.restartSoon) {
    // Ended for new settings, not of its own accord.
    slot.restartSoon = false;
    slot.pauseMs = kBridgeFirstPauseMs / 2;
    slot.restartAtMs = now;
    return;
  }
  slot.pauseMs = now - slot.startedMs >= kBridgeSteadyMs
                     ? kBridgeFirstPauseMs
                     : std::min(slot.pauseMs * 2, kBridgeLongestPauseMs);
  slot.restartAtMs = now + slot.pauseMs;
}

} // namespace runtime::serve
