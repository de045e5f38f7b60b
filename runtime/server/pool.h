// The server's pool of lines: what it knows of each line (free, busy with a
// caller or the bridge, recovering), the children of connections that have
// no line yet, and the answers to their questions. Each connection gets a
// child process at once: a telnet caller with the lowest free line of the
// pool, the others without one until they ask for it through a socket pair
// to the server, which answers with the lowest free line or a refusal.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/server/listeners.h"
#include "runtime/server/serve.h"
#include "runtime/session/guess_brake.h"
#include "runtime/session/session.h"
#include "runtime/session/way_in.h"

namespace runtime::serve {

// The bridge is started again this long after it ended at first
// (supervisor.h tells the longer pauses).
constexpr int64_t kBridgeFirstPauseMs = 1000;

// A connection's child that has no line yet, and the parent's end of the
// socket pair it asks for one through.
struct PendingChild {
  WayIn way = WayIn::Telnet;
  int controlFd = -1;
  std::string address, peer; // address empty: none is charged (a proxy's, not named yet)
  bool exempt = false;       // loopback, not held to the per-address limits
  std::string proxyPeer;     // the trusted proxy it comes through, if any
};

// What the parent knows of one line of its pool, or of the bridge's line.
struct LineSlot {
  enum State { Free, Busy, Recovering } state = Free;
  pid_t pid = -1;
  std::string workDir;
  std::string address;       // the caller's, while Busy
  WayIn way = WayIn::Telnet; // the caller's way in, while Busy
  // The bridge's line is no caller's: it is started (again) when free and
  // its pause is over, a longer pause after each short life.
  bool bridge = false;
  int64_t startedMs = 0; // MonotonicMs: the bridge's start, or the caller's call's
  int64_t restartAtMs = 0;
  int64_t pauseMs = kBridgeFirstPauseMs / 2;
  // A reload took the line out of the pool while it was busy: it is never
  // handed out again, and goes once it is free.
  bool leaving = false;
  // A reload made it the bridge's line while a caller still had it: the
  // bridge starts on it once it is free.
  bool bridgeNext = false;
  // A reload ended the bridge for new settings: it starts again at once.
  bool restartSoon = false;
};

class Pool {
public:
  // The lines first..last, and the bridge's when the site has one.
  Pool(const SiteConfig& site, Listeners& listeners, const ServerDescriptors& server, int first,
       int last);

  std::map<int, LineSlot>& Lines() { return lines_; }
  LineSlot& Slot(int line) { return lines_[line]; }
  const std::map<pid_t, PendingChild>& Pending() const { return pending_; }
  // The lowest free line of the pool, or -1.
  int FreeLine() const;
  // The state file of line: the user's name while a caller is logged in.
  std::string StatePath(int line) { return lines_[line].workDir + "/" + kStateFile; }
  // The server's ends of the children's socket pairs, for no other child to hold.
  void AddDescriptors(std::vector<int>& fds) const;

  // Forks the child of a connection: with its line at once for a way in that
  // serves a caller from the first byte, else with a socket pair to ask for one.
  void StartChild(const Listener& listener, int fd, const sockaddr_storage& peer,
                  const std::string& address, const std::string& name, GuessBrake* brake);
  // A child without a line asks for one (or names its caller).
  void AnswerLineRequest(pid_t pid);
  // A child has ended: true when it was one without a line, which leaves
  // nothing behind.
  bool PendingEnded(pid_t pid);
  // Sends every child without a line signal.
  void SignalPending(int signal);
  // A line has become free: true when it leaves the pool now (a reload took
  // it out), and its lock is to be let go; a line a reload gave the bridge
  // becomes the bridge's.
  bool Settle(int line);

private:
  [[noreturn]] void RunChild(const Listener& listener, Connection& connection, int line,
                             int controlFd);
  std::string NameCaller(PendingChild& child, const std::string& caller);

  const SiteConfig& site_;
  Listeners& listeners_;
  const ServerDescriptors& server_;
  std::map<int, LineSlot> lines_;
  std::map<pid_t, PendingChild> pending_;
};

} // namespace runtime::serve
