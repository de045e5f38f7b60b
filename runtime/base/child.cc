// The start of every forked child (see child.h).
#include "runtime/base/child.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/base/log.h"
#include "runtime/base/signal_wait.h"

namespace runtime {

namespace {

int siteLock = -1;

// Ctrl-C in the sysop's terminal reaches every process of the group; the
// server answers it by logging each line off in order, so a line itself
// ignores SIGINT. A log reader that went away (EPIPE on stderr) must not
// kill a line half-way either.
//
// A line outlives no server: when the server dies, however, the kernel
// sends the line SIGTERM, which ends its call in order as the sysop's stop
// would (logoff handlers, state file removed), and the site's lock goes
// with the last of them. The end handlers are in place before the signals
// open, so no SIGTERM kills a line by default half-way; and a server that
// died before the request was made (the child then already has another
// parent) counts as that signal.
//
// SIGHUP is the server's as well (it reads the site again): one sent to
// the whole process group, or a terminal's hang-up, must not end a call.
// The line has no terminal of its own, so it ignores SIGHUP for good.
void BecomeLine(pid_t server) {
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  IgnoreHangUps();
  // SIGUSR1 is the server's (its log file rotated); one sent to the whole
  // service (systemctl kill) must not end a call, so its handler is in
  // place before the server's mask is let go.
  ReopenLogOnSignal();
  // Only the end signals stay blocked (let through in the waits) when the
  // server's mask goes; their handlers are in place before it does.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigprocmask(SIG_SETMASK, &ending, nullptr);
  InstallEndSignals();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != server) RequestLineEnd();
}

} // namespace

void SetSiteLock(int fd) {
  siteLock = fd;
}

pid_t ForkChild(const ChildSetup& setup) {
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (int fd : setup.close)
    if (fd >= 0) close(fd);
  if (!setup.line && siteLock >= 0) {
    close(siteLock);
    siteLock = -1; // the number may be another file's from now on
  }
  if (setup.line) BecomeLine(parent);
  return 0;
}

} // namespace runtime
