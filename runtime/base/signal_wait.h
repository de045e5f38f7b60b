// Waiting for descriptors without losing a signal that ends the wait, and
// the stop flag those signals set.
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

// The host's stop flag. Set from a signal handler: every line ends as after a
// hang-up, and a process without a line (the bridge, a connection still in
// its handshake) leaves its loop.
void RequestLineEnd();
bool LineEndRequested();
// Installs SIGTERM and SIGHUP handlers that call RequestLineEnd (SIGHUP
// ignored instead once IgnoreHangUps was called), and one for SIGUSR2 (the
// server left a request on the line's board, line_table.h) that only ends
// the wait; all held for the waits as above.
void InstallEndSignals();

// For a process whose SIGHUP is never its own: a line of kabhost serve has
// no terminal (its caller's hang-up shows on its socket), so a SIGHUP that
// reaches it was sent to the server's whole process group, where it means
// "read the site again", not "end". Ignored from now on, also by every later
// InstallEndSignals.
void IgnoreHangUps();
bool HangUpsIgnored();

} // namespace runtime
