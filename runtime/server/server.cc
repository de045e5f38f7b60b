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
#include "runtime/config/kab_ini.h"
#include "runtime/config/site.h"
#include "runtime/server/notify.h"
#include "runtime/server/site_check.h"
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

Server::Server(SiteConfig site, int first, int last, BridgeRunner runBridge, SiteReader reread)
    : site_(std::move(site)), listeners_(site_), pool_(site_, listeners_, *this, first, last),
      recovery_(site_, pool_, *this), supervisor_(site_, pool_, *this, runBridge),
      sysop_(site_, pool_, *this), control_([this](const std::vector<std::string>& args, int fd) {
        return sysop_.Run(args, fd);
      }),
      reread_(std::move(reread)) {}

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
  linesLock_ = LockLines(site_.siteDir, held, busy, error);
  if (linesLock_ < 0) {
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
  kabIni_ = ReadSiteKabIni(site_);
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
    bool stop = false, reload = false;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(signalFd_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) continue;
        if (info.ssi_signo == SIGUSR1) {
          ReopenLog();
          continue;
        }
        // Several at once make one reload.
        if (info.ssi_signo == SIGHUP) {
          reload = true;
          continue;
        }
        Log(std::string("got ") + strsignal(static_cast<int>(info.ssi_signo)));
        stop = true;
      }
      Reap();
    }
    if (stop) break;
    if (reload) {
      // The listeners may have changed: they are polled anew.
      Reload();
      continue;
    }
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
    int line = -1;
    for (auto& [n, slot] : pool_.Lines()) {
      if (slot.pid != pid) continue;
      line = n;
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
    // A line a reload took out of the pool goes once it is free.
    if (line >= 0 && pool_.Settle(line)) {
      UnlockLine(linesLock_, line);
      Log("line " + std::to_string(line) + ": out of the pool now");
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

bool LogProblems(const SiteProblems& problems) {
  for (const std::string& note : problems.notes)
    Log("note: " + note);
  for (const std::string& warning : problems.warnings)
    Log("warning: " + warning);
  for (const std::string& mistake : problems.mistakes)
    Log("mistake: " + mistake);
  return problems.mistakes.empty();
}

namespace {

std::string LinesShown(int first, int last) {
  return std::to_string(first) + "-" + std::to_string(last);
}

} // namespace

void Server::Reload() {
  NotifyReloading();
  const int64_t began = MonotonicMs();
  Log("reloading: reading the site " + site_.siteDir + " again");
  SiteConfig next;
  SiteProblems problems;
  bool read = false;
  if (!reread_)
    problems.mistakes.push_back("this server can't read its site again");
  else
    read = reread_(next, problems);
  if (read) {
    KeepStartBound(next);
    // As the start checks it. With RUN_AS root is given up by now, so the
    // check (the plug-ins' loading too) runs as the served user here.
    CheckSiteAsServed(next, problems);
  }
  ListenerPlan plan;
  std::map<int, std::string> added;
  if (read && problems.mistakes.empty()) {
    listeners_.Plan(next, plan, problems);
    PrepareLines(next, added, problems);
    std::string error;
    for (const Listener& listener : plan.next) {
      if (listener.way->prepare && !listener.way->prepare(next, error))
        problems.mistakes.push_back(error);
    }
  }
  LogProblems(problems);
  if (!read || !problems.mistakes.empty()) {
    Listeners::Drop(plan);
    for (const auto& [n, workDir] : added)
      UnlockLine(linesLock_, n);
    const size_t count = problems.mistakes.size();
    Log("reload refused: " + std::to_string(count) + " mistake" + (count == 1 ? "" : "s") +
        " in the site " + site_.siteDir + "; serving on as before");
    NotifyReady(Status());
    return;
  }
  const SiteConfig before = site_;
  site_ = std::move(next);
  listeners_.Apply(plan);
  for (const std::string& change : plan.changes)
    Log(change);
  if (site_.firstLine != before.firstLine || site_.lastLine != before.lastLine)
    Log("lines " + LinesShown(site_.firstLine, site_.lastLine) + " instead of " +
        LinesShown(before.firstLine, before.lastLine));
  std::optional<std::string> kabIni = ReadSiteKabIni(site_);
  const bool chatChanged = kabIni != kabIni_;
  if (chatChanged && kabIni && kabIni_) {
    // The chat of a line reaches the lines up to KAB.INI's LINES as it
    // read them when the caller entered it.
    const ChatSettings was = ReadChatSettings(*kabIni_), now = ReadChatSettings(*kabIni);
    if (was.hasMaxLine && now.hasMaxLine && now.maxLine > was.maxLine)
      Log("note: KAB.INI's LINES is " + std::to_string(now.maxLine) + " instead of " +
          std::to_string(was.maxLine) +
          ": callers in the chat since before the reload reach the lines above " +
          std::to_string(was.maxLine) + " once they enter the chat again");
  }
  kabIni_ = std::move(kabIni);
  ApplyLines(before, added, chatChanged);
  Log("reloaded in " + std::to_string(MonotonicMs() - began) + " ms: lines " +
      LinesShown(site_.firstLine, site_.lastLine) + ", every caller kept");
  NotifyReady(Status());
  statusDueMs_ = MonotonicMs() + kStatusMs;
}

void Server::KeepStartBound(SiteConfig& next) {
  // The user the server serves as, and the places every line shares: the
  // chat's folder and the lines' working folders. Moving them under the
  // callers online would split the chat in two.
  static const std::pair<const char*, std::string SiteConfig::*> bound[] = {
      {"RUN_AS", &SiteConfig::runAs},
      {"SYSTEMPATH", &SiteConfig::systemPath},
      {"CHATDIR", &SiteConfig::chatDir},
      {"WORKDIR", &SiteConfig::workDir},
  };
  auto keep = [&](const std::string& key) {
    Log("note: " + key + " changed, which needs a restart; it stays as it runs until then");
  };
  for (const auto& [key, field] : bound) {
    if (next.*field == site_.*field) continue;
    keep(key);
    next.*field = site_.*field;
  }
  if (next.drives != site_.drives) {
    keep("DRIVE_<L>");
    next.drives = site_.drives;
  }
}

void Server::PrepareLines(const SiteConfig& next, std::map<int, std::string>& added,
                          SiteProblems& problems) {
  std::vector<int> wanted;
  for (int n = next.firstLine; n <= next.lastLine; ++n)
    wanted.push_back(n);
  if (!next.ircServer.empty() && next.ircLine >= 0) wanted.push_back(next.ircLine);
  for (int n : wanted) {
    if (pool_.Lines().count(n) || added.count(n)) continue;
    int busy = -1;
    std::string error;
    if (!LockOneMoreLine(linesLock_, next.siteDir, n, busy, error)) {
      problems.mistakes.push_back(
          busy < 0 ? error
                   : "line " + std::to_string(n) +
                         " is in use by a door (kabhost door) of this site; give the BBS's "
                         "nodes numbers outside the pool");
      continue;
    }
    std::string& workDir = added[n];
    if (!PrepareSiteFolders(next, static_cast<int16_t>(n), workDir, error))
      problems.mistakes.push_back(error);
  }
}

void Server::ApplyLines(const SiteConfig& before, const std::map<int, std::string>& added,
                        bool chatChanged) {
  const int bridgeLine = !site_.ircServer.empty() && site_.ircLine >= 0 ? site_.ircLine : -1;
  // The bridge is in the chat as a caller's line is, with KAB.INI's settings.
  const bool bridgeChanged = BridgeSettingsDiffer(before, site_) || chatChanged;
  std::map<int, LineSlot>& lines = pool_.Lines();
  for (const auto& [n, workDir] : added)
    lines[n].workDir = workDir;
  std::vector<int> gone;
  for (auto& [n, slot] : lines) {
    // A kabhost without the bridge keeps its line out of the pool without a
    // process: it is looked at anew.
    if (slot.state == LineSlot::Busy && slot.pid < 0) slot.state = LineSlot::Free;
    if (slot.bridge && bridgeChanged) {
      if (slot.state == LineSlot::Busy) {
        Log("line " + std::to_string(n) + ": the bridge ends for its new settings");
        kill(slot.pid, SIGTERM);
        slot.restartSoon = true;
      } else {
        slot.restartAtMs = 0;
        slot.pauseMs = kBridgeFirstPauseMs / 2;
      }
    }
    slot.leaving = (n < site_.firstLine || n > site_.lastLine) && n != bridgeLine;
    slot.bridgeNext = false;
    if (n == bridgeLine && !slot.bridge) {
      if (slot.state == LineSlot::Free) {
        slot.bridge = true;
        slot.restartAtMs = 0;
      } else {
        slot.bridgeNext = true;
        Log("line " + std::to_string(n) + ": the bridge's once its caller is gone");
      }
    } else if (n != bridgeLine && slot.bridge && slot.state == LineSlot::Free) {
      slot.bridge = false;
    }
    if (slot.leaving && slot.state == LineSlot::Free)
      gone.push_back(n);
    else if (slot.leaving)
      Log("line " + std::to_string(n) + ": leaves the pool once its " +
          (slot.bridge ? "bridge" : "caller") + " is gone");
  }
  for (int n : gone) {
    lines.erase(n);
    UnlockLine(linesLock_, n);
  }
  for (const auto& [n, workDir] : added)
    recovery_.Added(n);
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
