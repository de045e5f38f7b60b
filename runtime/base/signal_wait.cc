// Waiting for descriptors without losing a signal (see signal_wait.h).
#include "runtime/base/signal_wait.h"

#include <ctime>

namespace runtime {

namespace {

bool holding = false;
sigset_t waitMask; // the process's mask with the held signals let through

} // namespace

void HoldSignalsForPoll(const sigset_t& signals) {
  sigset_t previous;
  if (sigprocmask(SIG_BLOCK, &signals, &previous) != 0) return;
  // Once held, the open mask stays the one from before the first hold.
  if (!holding) waitMask = previous;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&signals, s) == 1) sigdelset(&waitMask, s);
  holding = true;
}

int PollOrSignal(pollfd* fds, nfds_t count, int timeoutMs) {
  if (!holding) return poll(fds, count, timeoutMs);
  timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
  return ppoll(fds, count, timeoutMs < 0 ? nullptr : &limit, &waitMask);
}

} // namespace runtime
