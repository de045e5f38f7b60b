// The one start of every child process the server and the site check fork:
// what a child must not inherit from its parent is put right before it runs
// anything of its own.
#pragma once

#include <sys/types.h>

#include <vector>

namespace runtime {

// What a child needs done right after the fork.
struct ChildSetup {
  // The parent's descriptors the child must not hold: the server's signal
  // descriptor and listening sockets, every other child's socket pair, the
  // parent's end of a pipe to the child. A listener or a socket pair a child
  // keeps would outlive the server (its port stays bound, another child's
  // question finds a second reader). The site's lock and the line locks are
  // not among them: they are meant to stay with every process of a server.
  std::vector<int> close;
  // A line's process (a caller's, a recovery, the bridge) rather than a
  // check of the site: see ForkChild.
  bool line = false;
};

// Names the descriptor of the site's lock, which the server and its lines
// hold for their whole life, so that a child that is no line (a check of the
// site) lets go of it: such a child changes nothing in the site, and one
// that hung would otherwise keep the site locked after the server died.
void SetSiteLock(int fd);

// Flushes stdio's buffers (so no child writes them a second time) and forks.
// In the child, closes setup.close (and the site's lock unless it is a
// line's process) before fork returns there; a line's
// process then also gets the signals a line needs instead of the server's:
// none blocked, SIGINT, SIGPIPE and SIGHUP (the server's reload) ignored,
// SIGTERM ending the line in order, and SIGTERM when the server dies. Returns what fork returns.
pid_t ForkChild(const ChildSetup& setup);

} // namespace runtime
