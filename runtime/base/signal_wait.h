// Waiting for descriptors without losing a signal that ends the wait.
//
// A line checks its "end requested" flag and then sleeps in poll(). A
// SIGTERM that lands between the check and the poll would only be seen when
// the poll times out, which at a prompt is minutes away. So the line process
// keeps its end signals blocked and lets them through only inside the wait
// (ppoll), where they interrupt it at once.
#pragma once

#include <poll.h>
#include <signal.h>

namespace runtime {

// Blocks signals in the process from now on, except inside PollOrSignal.
void HoldSignalsForPoll(const sigset_t& signals);

// Waits like poll() (timeoutMs < 0: no limit). A held signal that is pending
// or arrives meanwhile is delivered inside the wait, which then fails with
// EINTR. Returns what poll() returns.
int PollOrSignal(pollfd* fds, nfds_t count, int timeoutMs);

} // namespace runtime
