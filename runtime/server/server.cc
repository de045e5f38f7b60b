// The server's loop, start and stop (see server.h).
#include "runtime/server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "runtime/base/child.h"
#include "runtime/base/line_table.h"
#include "runtime/base/privilege.h"
#include "runtime/server/notify.h"
#include "runtime/session/node_lock.h"

namespace runtime::serve {

namespace {

// How long lines get to log off after SIGTERM before they are killed.
constexpr int kShutdownGraceMs = 10000;

// How often the service manager's status line is brought up to date (the
// chat's callers come and go without the server hearing of it).
constexpr int kStatusMs = 2000;

// Addresses whose password failures the lines remember together.
constexpr size_t kGuessBrakeAddresses = 1024;

// Becomes user (with its groups) for good; the site must then be writable
// (as that user). Returns false with why.
bool DropRoot(const std::string& user, const std::string& siteDir, std::string& why) {
  if (!BecomeUser(user, why)) return false;
  if (faccessat(AT_FDCWD, siteDir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    why = "the site " + siteDir + " is not writable by the user " + user + " (RUN_AS)";
    return false;
  }
  return true;
}

} // namespace

pid_t ForkLine(const ServerDescriptors& server, const std::vector<int>& alsoClose) {
  ChildSetup setup;
  setup.close = server.ServerOnly();
  setup.close.insert(setup.close.end(), alsoClose.begin(), alsoClose.end());
  setup.line = true;
  return ForkChild(setup);
}

Server::Server(SiteConfig site, int first, int last, BridgeRunner runBridge)
    : site_(std::move(site)), listeners_(site_), pool_(site_, listeners_, *this, first, last),
      recovery_(site_, pool_, *this), supervisor_(site_, pool_, *this, runBridge),
      sysop_(site_, pool_, *this), control_([this](const std::vector<std::string>& args, int fd) {
        return sysop_.Run(args, fd);
      }) {}

// The signal descriptor, the listeners and the children's socket pairs.
std::vector<int> Server::ServerOnly() const {
  std::vector<int> fds;
  if (signalFd_ >= 0) fds.push_back(signalFd_);
  listeners_.AddDescriptors(fds);
  pool_.AddDescriptors(fds);
  control_.AddDescriptors(fds);
  return fds;
}

bool Server::Start() {
  std::string error;
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1})
    sigaddset(&handled, s);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // SIGUSR2 wakes a line for a request on its board; the server has none.
  signal(SIGUSR2, SIG_IGN);
  // Before the first fork, so that every line shares it.
  if (!CreateLineBoard())
    Log(std::string("warning: no shared memory for the lines' board (kabhost who knows less): ") +
        std::strerror(errno));
  signalFd_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0) {
    Log(std::string("signalfd: ") + std::strerror(errno));
    return false;
  }
  // The ports are bound (and the site locked) while still root; every caller
  // and everything made in the site is then served as RUN_AS.
  if (!listeners_.Open(error)) {
    Log(error);
    return false;
  }
  if (geteuid() == 0 && site_.runAs.empty())
    Log("warning: running as root; name a user as RUN_AS in kabhost.ini to serve as that user");
  if (geteuid() == 0 && !site_.runAs.empty()) {
    if (!DropRoot(site_.runAs, site_.siteDir, error)) {
      Log("not started: " + error);
      return false;
    }
    Log("serving as " + site_.runAs);
  }
  // The pool's lines and the bridge's, held for the server's life and its
  // lines' (never closed): a door started on one of them is refused.
  int busy = -1;
  std::vector<std::pair<int, int>> held = {{site_.firstLine, site_.lastLine}};
  if (!site_.ircServer.empty() && site_.ircLine >= 0)
    held.push_back({site_.ircLine, site_.ircLine});
  if (LockLines(site_.siteDir, held, busy, error) < 0) {
    Log("not started: " + (busy < 0 ? error
                                    : "line " + std::to_string(busy) +
                                          " is in use by a door (kabhost door) of this site; "
                                          "give the BBS's nodes numbers outside the pool"));
    return false;
  }
  // The sysop's commands, as the served user: the socket is the site's.
  if (!control_.Open(site_.siteDir, error)) {
    Log("not started: " + error);
    return false;
  }
  if (!recovery_.Prepare(error)) {
    Log(error);
    return false;
  }
  for (const Listener& listener : listeners_.All()) {
    if (listener.way->prepare && !listener.way->prepare(site_, error)) {
      Log("not started: " + error);
      return false;
    }
  }
  guessBrake_ = GuessBrake::Create(kGuessBrakeAddresses);
  if (!guessBrake_)
    Log(std::string("warning: no shared memory for the brake on password guessing: ") +
        std::strerror(errno));
  const std::string shown = listeners_.Start();
  Log("listening on " + shown + "lines " + std::to_string(site_.firstLine) + "-" +
      std::to_string(site_.lastLine) + ", site " + site_.siteDir);
  NotifyReady(Status());
  statusDueMs_ = MonotonicMs() + kStatusMs;
  return true;
}

std::string Server::Status() {
  int busy = 0, lines = 0;
  for (const auto& [n, slot] : pool_.Lines()) {
    if (slot.bridge) continue;
    ++lines;
    if (slot.state != LineSlot::Free) ++busy;
  }
  const int bridgeLine = site_.ircServer.empty() ? -1 : site_.ircLine;
  return StatusText(busy, lines, CountInChat(site_, bridgeLine));
}

int Server::TendStatus() {
  if (!ManagerListens()) return -1;
  const int64_t now = MonotonicMs();
  if (now >= statusDueMs_) {
    NotifyStatus(Status());
    statusDueMs_ = now + kStatusMs;
  }
  return static_cast<int>(statusDueMs_ - now);
}

void Server::Loop() {
  bool listening = true;
  std::vector<pollfd> fds;
  std::vector<pid_t> asking;
  const std::vector<Listener>& listeners = listeners_.All();
  for (;;) {
    // While descriptors are short, only signals (a child ending frees some)
    // and children's questions are waited for, for a tenth of a second,
    // before callers are taken again. Summaries of refusals are written when
    // their minute is over.
    int summaryDue = listeners_.FlushRefusals();
    if (const int bridgeDue = supervisor_.Tend(); bridgeDue >= 0)
      summaryDue = summaryDue < 0 ? bridgeDue : std::min(summaryDue, bridgeDue);
    if (const int statusDue = TendStatus(); statusDue >= 0)
      summaryDue = summaryDue < 0 ? statusDue : std::min(summaryDue, statusDue);
    for (const int due : {control_.DueMs(), sysop_.DueMs()})
      if (due >= 0) summaryDue = summaryDue < 0 ? due : std::min(summaryDue, due);
    fds.clear();
    fds.push_back({signalFd_, POLLIN, 0});
    for (const Listener& listener : listeners)
      fds.push_back({listener.fd, static_cast<short>(listening ? POLLIN : 0), 0});
    asking.clear();
    for (const auto& [pid, child] : pool_.Pending()) {
      if (child.controlFd < 0) continue;
      fds.push_back({child.controlFd, POLLIN, 0});
      asking.push_back(pid);
    }
    control_.AddPoll(fds);
    int wait = listening ? summaryDue : (summaryDue >= 0 ? std::min(summaryDue, 100) : 100);
    int ready = poll(fds.data(), fds.size(), wait);
    listening = true;
    if (ready < 0 && errno != EINTR) {
      Log(std::string("poll: ") + std::strerror(errno));
      break;
    }
    bool stop = false;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(signalFd_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) continue;
        if (info.ssi_signo == SIGUSR1) {
          ReopenLog();
          continue;
        }
        Log(std::string("got ") + strsignal(static_cast<int>(info.ssi_signo)));
        stop = true;
      }
      Reap();
    }
    if (stop) break;
    control_.Serve(fds);
    if (sysop_.StopDue()) {
      Log("stopping as the sysop asked (kabhost stop)");
      break;
    }
    // Questions first: a line asked for goes before a new caller's.
    const size_t firstAsking = 1 + listeners.size();
    for (size_t i = 0; i < asking.size(); ++i) {
      if ((fds[firstAsking + i].revents & (POLLIN | POLLHUP | POLLERR)) &&
          pool_.Pending().count(asking[i]))
        pool_.AnswerLineRequest(asking[i]);
    }
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (fds[1 + i].revents & POLLIN) listening = Accept(listeners[i]) && listening;
    }
  }
}

int Server::Run() {
  if (!Start()) return 1;
  Loop();
  Shutdown();
  close(signalFd_);
  return 0;
}

// Takes every waiting caller of listener. Returns false when the process is
// out of descriptors or memory: the caller then stays queued, and the server
// must not poll that socket again at once, or it would spin.
bool Server::Accept(const Listener& listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Log(std::string("cannot take a caller now: ") + std::strerror(errno));
        return false;
      }
      return true; // EAGAIN: no more waiting; other errors: try again on the next poll
    }
    std::string name = PeerName(peer, length);
    std::string address = PeerAddress(peer, length);
    // The sysop's bans first, for every caller; a trusted proxy's
    // connections are counted by the caller it names.
    if (listeners_.RefuseBanned(fd, listener.way->way, address, name)) continue;
    const bool viaProxy = listeners_.ViaProxy(listener.way->way, address);
    if (!viaProxy && !listeners_.Admit(fd, *listener.way, peer, address, name)) continue;
    pool_.StartChild(listener, fd, peer, address, name, guessBrake_.get());
  }
}

void Server::Reap() {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    // A child that never had a line leaves nothing behind.
    if (pool_.PendingEnded(pid)) continue;
    for (auto& [n, slot] : pool_.Lines()) {
      if (slot.pid != pid) continue;
      std::string how = WIFEXITED(status)     ? "exit " + std::to_string(WEXITSTATUS(status))
                        : WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status))
                                              : "ended";
      // Whatever the line's process left on its board goes with it.
      ClearLineRecord(n);
      if (slot.state == LineSlot::Recovering) {
        recovery_.Ended(n, status, how);
        break;
      }
      Log("line " + std::to_string(n) + ": " + (slot.bridge ? "bridge" : "session") + " ended (" +
          how + ")");
      if (slot.bridge) supervisor_.Ended(slot);
      // A caller's session is over: its address holds one line less.
      listeners_.LineEnded(slot.address);
      slot.address.clear();
      recovery_.LineEnded(n);
      break;
    }
  }
}

// SIGUSR1: the log file was rotated. The server's lines follow by themselves
// at their next line (they see the name moved).
void Server::ReopenLog() {
  std::string error;
  if (ReopenLogFile(error))
    Log("log file reopened");
  else
    Log(error);
}

void Server::Shutdown() {
  NotifyStopping();
  Log("stopping: logging every line off");
  listeners_.Close();
  control_.Close();
  // Clean-ups are short and end by themselves; a SIGTERM would cut one off.
  for (auto& [n, slot] : pool_.Lines()) {
    if (slot.pid > 0 && slot.state == LineSlot::Busy) kill(slot.pid, SIGTERM);
  }
  pool_.SignalPending(SIGTERM);
  using namespace std::chrono;
  auto deadline = steady_clock::now() + milliseconds(kShutdownGraceMs);
  bool killed = false;
  for (;;) {
    Reap();
    bool busy = !pool_.Pending().empty();
    for (auto& [n, slot] : pool_.Lines())
      busy = busy || slot.state != LineSlot::Free;
    if (!busy) break;
    if (!killed && steady_clock::now() >= deadline) {
      for (auto& [n, slot] : pool_.Lines()) {
        if (slot.pid > 0) {
          Log("line " + std::to_string(n) + ": does not end, killed");
          kill(slot.pid, SIGKILL);
        }
      }
      pool_.SignalPending(SIGKILL);
      killed = true;
    }
    pollfd pfd{signalFd_, POLLIN, 0};
    if (poll(&pfd, 1, 100) > 0) {
      signalfd_siginfo info;
      ssize_t ignored = read(signalFd_, &info, sizeof info);
      (void)ignored;
    }
  }
  Log("stopped");
}

} // namespace runtime::serve
