// The IRC bridge's child: with IRC_SERVER set, the server runs the bridge
// on its own line (IRC_LINE) in one more child, started again whenever it
// ends, after a pause that grows while it keeps dying young.
#pragma once

#include "runtime/server/commands.h"
#include "runtime/server/pool.h"
#include "runtime/server/serve.h"
#include "runtime/session/session.h"

namespace runtime::serve {

// True when the bridge of a would run otherwise than the one of b: a
// setting the bridge reads differs (the chat's place aside, which only a
// restart changes).
bool BridgeSettingsDiffer(const SiteConfig& a, const SiteConfig& b);

class Supervisor {
public:
  Supervisor(const SiteConfig& site, Pool& pool, const ServerDescriptors& server,
             BridgeRunner runBridge);

  // Starts the bridge when its line is free and its pause is over. Returns
  // the milliseconds until it is due (-1: nothing to wait for).
  int Tend();
  // The bridge's process on slot has ended: its next start waits a pause.
  void Ended(LineSlot& slot);

private:
  void Start(int line);

  const SiteConfig& site_;
  Pool& pool_;
  const ServerDescriptors& server_;
  BridgeRunner runBridge_ = nullptr;
};

} // namespace runtime::serve
