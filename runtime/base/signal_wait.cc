// Waiting for descriptors without losing a signal (see signal_wait.h).
#include "runtime/base/signal_wait.h"

#include <csignal>
#include <ctime>

namespace runtime {

namespace {

bool holding = false;
sigset_t waitMask; // the process's mask with the held signals let through
volatile std::sig_atomic_t endRequested = 0;
bool hangUpsIgnored = false;

extern "C" void OnEndSignal(int) {
  endRequested = 1;
}

// The server left the line a request on the board (line_table.h): the
// signal only ends the wait, the line looks at the board then.
extern "C" void OnServerRequest(int) {}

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

void RequestLineEnd() {
  endRequested = 1;
}
bool LineEndRequested() {
  return endRequested != 0;
}

void InstallEndSignals() {
  struct sigaction action = {};
  action.sa_handler = OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: a blocking poll or read must return
  sigaction(SIGTERM, &action, nullptr);
  if (hangUpsIgnored)
    signal(SIGHUP, SIG_IGN);
  else
    sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = OnServerRequest;
  sigaction(SIGUSR2, &action, nullptr);
  // Delivered only inside the terminals' waits, so none slips in between the
  // check of the flag and the wait.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  if (!hangUpsIgnored) sigaddset(&ending, SIGHUP);
  sigaddset(&ending, SIGUSR2);
  HoldSignalsForPoll(ending);
}

void IgnoreHangUps() {
  hangUpsIgnored = true;
  signal(SIGHUP, SIG_IGN);
}

bool HangUpsIgnored() {
  return hangUpsIgnored;
}

} // namespace runtime
