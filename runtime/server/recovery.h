// Lines whose process died half-way. While a caller is logged in, the
// line's child keeps the user's name in a small state file in the line's
// working directory and removes it after its orderly log-off. A state file
// that is still there when a line's process has ended means the session
// died half-way: the server then runs a recovery session for the line (in a
// child of its own) before the line is free again. The same happens at
// start-up for state files an earlier server left behind, under the lock.
#pragma once

#include <string>

#include "runtime/server/pool.h"
#include "runtime/server/serve.h"
#include "runtime/session/session.h"

namespace runtime::serve {

// The user name in a state file, or "" when there is none.
std::string ReadStateFile(const std::string& path);

class Recovery {
public:
  Recovery(const SiteConfig& site, Pool& pool, const ServerDescriptors& server);

  // Makes every line's folders, and cleans up after the lines an earlier
  // server left behind, waiting for each. False with error.
  bool Prepare(std::string& error);
  // A line's process has ended: its leftovers go, and a recovery starts if
  // the session did not log off. Logs "line N: free" when the line is.
  void LineEnded(int line);
  // A reload added line to the pool (its folders made already): what a
  // server that had it before left behind is cleaned up as at the start,
  // the recovery running in its child meanwhile.
  void Added(int line);
  // The recovery of line has ended with status (as from waitpid); how is
  // that status as logged.
  void Ended(int line, int status, const std::string& how);

private:
  void RemoveLeftovers(int line);
  void Start(int line, const std::string& userName);
  void Now(int line);

  const SiteConfig& site_;
  Pool& pool_;
  const ServerDescriptors& server_;
};

} // namespace runtime::serve
