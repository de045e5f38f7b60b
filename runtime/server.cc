// kabhost serve: the telnet server, one child process per line; kabhost
// check: its start-up check of the site alone; and kabhost passwd: a user's
// password in the site's users file.
//
// At start the server reads and checks the whole site (site_check.h) and
// refuses to start on any mistake. Before it touches anything in the site it
// takes the site's lock (kLockFile): one server per site, so a second start
// never takes the running lines for crashed ones.
//
// The parent only listens, hands out lines and reaps: each caller gets the
// lowest free line of the pool and a child process that runs that line's
// session on a TelnetTerminal. Lines are the site's line numbers (1-based as
// the sysop counts them). While a caller is logged in, the child keeps the
// user's name in a small state file in the line's working directory; the
// child removes it after its orderly log-off. A state file that is still
// there when a child has ended means the session died half-way: the parent
// then runs a recovery session for the line (in a child of its own) before
// the line is free again. The same happens at start-up for state files an
// earlier server left behind, under the lock. Log lines (runtime/log.h) go
// to stderr, one per event; no password ever reaches them.
#include "runtime/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "runtime/codepage.h"
#include "runtime/guess_brake.h"
#include "runtime/line.h"
#include "runtime/log.h"
#include "runtime/login.h"
#include "runtime/session.h"
#include "runtime/site.h"
#include "runtime/site_check.h"
#include "runtime/telnet/terminal.h"
#include "runtime/users.h"

namespace runtime {

namespace {

// How long a new caller's terminal type is awaited before the greeting.
constexpr int kTerminalTypeWaitMs = 500;
// How long lines get to log off after SIGTERM before they are killed.
constexpr int kShutdownGraceMs = 10000;
// The state file in a line's working directory while a caller is logged in.
constexpr const char* kStateFile = ".kabhost-user";

// What a caller hears when every line is taken (plain ASCII: the terminal
// has not told its code page yet).
constexpr const char kPoolFullNotice[] =
    "\r\nAlle Leitungen sind belegt. Bitte versuche es in ein paar Minuten noch einmal.\r\n";

// What a caller hears whose address holds its share of lines already, or
// who connects too often (plain ASCII, as above).
constexpr const char kAddressFullNotice[] =
    "\r\nVon deiner Adresse sind schon zu viele Leitungen belegt. Bitte beende erst eine "
    "davon.\r\n";
constexpr const char kTooFastNotice[] =
    "\r\nZu viele Verbindungen in kurzer Zeit. Bitte versuche es in einer Minute noch "
    "einmal.\r\n";
// Addresses whose password failures the lines remember together.
constexpr size_t kGuessBrakeAddresses = 1024;

// Refusals of one address are logged once, then summed up per this time.
constexpr int64_t kRefusalLogMs = 60000;

// One line of the server's log.
void Log(const std::string& text) {
  WriteLog("kabhost serve: " + text);
}

class SteadyClock : public Clock {
public:
  int64_t NowMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  uint32_t NowSeconds() override { return static_cast<uint32_t>(std::time(nullptr)); }
};

// The command line of kabhost serve and kabhost check.
struct ServeArgs {
  std::string siteDir;
  std::string listen;       // empty: the site's LISTEN
  int first = 0, last = -1; // --lines; last < first: the site's LINES
  bool help = false;
};

// The site's lock file. kabhost serve holds an advisory lock on it for its
// whole life, and so does every line process it forks (they share the open
// file), so the lock is held until the last process of a server has ended,
// even when the server itself was killed and its lines live on. The kernel
// lets go of it when they are gone, however they ended.
constexpr const char* kLockFile = "kabhost.lock";

// Parses "A-B" (or one number) into a line range of 0..999: line numbers end
// DOS file names (NICKNAME.n), whose extension has three characters.
bool ParseLines(const std::string& text, int& first, int& last) {
  int a = 0, b = 0;
  char dash = 0;
  char rest = 0;
  int n = std::sscanf(text.c_str(), "%d%c%d%c", &a, &dash, &b, &rest);
  if (n == 1)
    b = a;
  else if (n != 3 || dash != '-')
    return false;
  if (a < 0 || b < a || b > 999) return false;
  first = a;
  last = b;
  return true;
}

// Opens the listening socket; returns its descriptor, or -1 with error set.
int Listen(const std::string& address, std::string& shown, std::string& error) {
  addrinfo* found = ResolveListenAddress(address, error);
  if (found == nullptr) return -1;
  int fd = -1;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 64) == 0) break;
    error = "cannot listen on " + address + ": " + std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  char name[NI_MAXHOST], service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, name, sizeof name, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    shown = bound.ss_family == AF_INET6 ? "[" + std::string(name) + "]:" + service
                                        : std::string(name) + ":" + service;
  } else {
    shown = address;
  }
  return fd;
}

// The caller's address without the port: what the per-address limits count.
std::string PeerAddress(const sockaddr_storage& peer, socklen_t length) {
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, name, sizeof name, nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return "?";
  return name;
}

// True for a caller on this machine (127.0.0.0/8, ::1, or 127.x mapped to IPv6).
bool IsLoopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

std::string PeerName(const sockaddr_storage& peer, socklen_t length) {
  char name[NI_MAXHOST], service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, name, sizeof name, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(name) + ":" + service;
}

// What the parent knows of one line of its pool.
struct LineSlot {
  enum State { Free, Busy, Recovering } state = Free;
  pid_t pid = -1;
  std::string workDir;
  std::string address; // the caller's, while Busy
};

// What the parent knows of one caller address: the lines it holds, its
// connection allowance (a bucket of tokens, one per connection, refilled
// at the site's rate up to its burst), and the refusals not logged yet.
struct AddressState {
  int lines = 0;
  double tokens = 0;
  int64_t refilledMs = 0;
  int64_t logWindowMs = INT64_MIN; // when the last refusal line was written
  int unlogged = 0;                // refusals since, for the summary
  std::string lastReason;
};

// The state file's path in the current child (set before the session runs).
std::string childStatePath;

// Writes the logged-in user's name into the state file, whole: under a
// temporary name first, then renamed into place.
void RememberUser(const std::string& userName) {
  if (childStatePath.empty()) return;
  std::string temp = childStatePath + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << userName << '\n';
    if (!out.flush()) return;
  }
  std::rename(temp.c_str(), childStatePath.c_str());
}

// The user name in a state file, or "" when there is none.
std::string ReadStateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string name;
  if (!in || !std::getline(in, name)) return "";
  return name;
}

// Restores what a child process must not inherit from the server: the
// blocked signals and the signal descriptor. Ctrl-C in the sysop's terminal
// reaches every process of the group; the server answers it by logging each
// line off in order, so a line itself ignores SIGINT. A log reader that went
// away (EPIPE on stderr) must not kill a line half-way either.
//
// A child outlives no server: when the server dies, however, the kernel
// sends the child SIGTERM, which ends its call in order as the sysop's stop
// would (logoff handlers, state file removed), and the site's lock goes
// with the last of them. The end handlers are in place before the signals
// open, so no SIGTERM kills a child by default half-way; and a server that
// died before the request was made (the child then already has another
// parent) counts as that signal.
void ResetChildSignals(int signalFd, pid_t server) {
  if (signalFd >= 0) close(signalFd);
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  InstallEndSignals();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != server) RequestLineEnd();
}

// The child's whole life: one caller's session on line.
[[noreturn]] void RunCaller(const SiteConfig& site, int line, int fd, const std::string& workDir,
                            const std::string& peer, const std::string& address,
                            GuessBrake* brake) {
  childStatePath = workDir + "/" + kStateFile;
  SetLoginObserver(&RememberUser);
  SetGuessBrake(brake, address);
  int status = 0;
  {
    TelnetTerminal terminal(fd, TelnetOptions{site.charset});
    terminal.Negotiate(kTerminalTypeWaitMs);
    Log("line " + std::to_string(line) + ": " + peer + " terminal \"" +
        PrintableForLog(terminal.TerminalType()) + "\", " + (terminal.Utf8() ? "UTF-8" : "CP437") +
        " (" + terminal.CodePageSource() + "), " +
        (terminal.BbsTerminal() ? "BBS keys" : "VT keys (DEL is Backspace)"));
    SteadyClock clock;
    SessionOptions options;
    options.line = static_cast<int16_t>(line);
    status = RunLineSession(site, options, terminal, clock);
  }
  // The session logged off in order: nothing left to recover.
  unlink(childStatePath.c_str());
  std::fflush(nullptr);
  std::exit(status);
}

class Server {
public:
  Server(SiteConfig site, int first, int last) : site_(std::move(site)) {
    for (int n = first; n <= last; ++n)
      lines_[n] = LineSlot{};
  }

  // Runs until SIGTERM/SIGINT. Returns the exit status.
  int Run(const std::string& address);

private:
  bool Prepare(std::string& error);
  bool Accept();
  void Reap();
  void StartRecovery(int line, const std::string& userName);
  void RecoverNow(int line);
  void RemoveLeftovers(int line);
  void Shutdown();
  bool Admit(int fd, const sockaddr_storage& peer, const std::string& address,
             const std::string& name);
  void Refuse(int fd, const std::string& address, const std::string& name, const char* notice,
              size_t noticeLength, const std::string& reason);
  int FlushRefusals();
  void LineEnded(LineSlot& slot);
  std::string StatePath(int line) { return lines_[line].workDir + "/" + kStateFile; }

  SiteConfig site_;
  std::map<int, LineSlot> lines_;
  std::map<std::string, AddressState> addresses_;
  // Shared with every line: password failures per address.
  std::unique_ptr<GuessBrake> guessBrake_;
  int listenFd_ = -1;
  int signalFd_ = -1;
};

bool Server::Prepare(std::string& error) {
  for (auto& [n, slot] : lines_) {
    if (!PrepareSiteFolders(site_, static_cast<int16_t>(n), slot.workDir, error)) return false;
  }
  // A server that died with callers on its lines left their state behind,
  // and a line killed half-way its temporaries and spool files.
  for (auto& [n, slot] : lines_) {
    RemoveLeftovers(n);
    if (access(StatePath(n).c_str(), F_OK) == 0) RecoverNow(n);
  }
  return true;
}

// Removes what line's dead process left in the chat directory and its
// working folder; a file that stays is logged, the line is served all the same.
void Server::RemoveLeftovers(int line) {
  std::string error;
  if (!RemoveLineLeftovers(site_, static_cast<int16_t>(line), lines_[line].workDir, error))
    Log("line " + std::to_string(line) + ": " + error);
}

// Runs a recovery for line and waits for it (start-up and shutdown only).
void Server::RecoverNow(int line) {
  StartRecovery(line, ReadStateFile(StatePath(line)));
  LineSlot& slot = lines_[line];
  if (slot.state != LineSlot::Recovering) return;
  int status = 0;
  while (waitpid(slot.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    unlink(StatePath(line).c_str());
    Log("line " + std::to_string(line) + ": recovered");
  } else {
    Log("line " + std::to_string(line) + ": clean-up failed, tried again at the next start");
  }
  slot = LineSlot{LineSlot::Free, -1, slot.workDir, ""};
}

// Forks the recovery session of line; the line stays taken until it ends.
void Server::StartRecovery(int line, const std::string& userName) {
  LineSlot& slot = lines_[line];
  if (userName.empty()) {
    unlink(StatePath(line).c_str());
    slot.state = LineSlot::Free;
    slot.pid = -1;
    return;
  }
  Log("line " + std::to_string(line) + ": cleaning up after " + PrintableForLog(userName));
  std::fflush(nullptr);
  const pid_t server = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    ResetChildSignals(signalFd_, server);
    if (listenFd_ >= 0) close(listenFd_);
    // Done here as well as in the server, which may have died meanwhile.
    int status = RunRecoverySession(site_, static_cast<int16_t>(line), userName);
    if (status == 0) unlink(StatePath(line).c_str());
    std::exit(status);
  }
  if (pid < 0) {
    Log("line " + std::to_string(line) + ": cannot start the clean-up: " + std::strerror(errno));
    slot.state = LineSlot::Free;
    slot.pid = -1;
    return;
  }
  slot.state = LineSlot::Recovering;
  slot.pid = pid;
}

// Takes every waiting caller. Returns false when the process is out of
// descriptors or memory: the caller then stays queued, and the server must
// not poll the listening socket again at once, or it would spin.
bool Server::Accept() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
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
    if (!Admit(fd, peer, address, name)) continue;
    int line = -1;
    for (auto& [n, slot] : lines_) {
      if (slot.state == LineSlot::Free) {
        line = n;
        break;
      }
    }
    if (line < 0) {
      Refuse(fd, address, name, kPoolFullNotice, sizeof kPoolFullNotice - 1, "pool full");
      continue;
    }
    std::fflush(nullptr);
    const pid_t server = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      ResetChildSignals(signalFd_, server);
      close(listenFd_);
      const bool exempt = IsLoopback(peer) && !site_.limitLoopback;
      RunCaller(site_, line, fd, lines_[line].workDir, name, address,
                exempt ? nullptr : guessBrake_.get());
    }
    close(fd);
    if (pid < 0) {
      Log("cannot start a line for " + name + ": " + std::strerror(errno));
      continue;
    }
    lines_[line].state = LineSlot::Busy;
    lines_[line].pid = pid;
    lines_[line].address = address;
    ++addresses_[address].lines;
    Log("line " + std::to_string(line) + ": caller " + name + " (process " + std::to_string(pid) +
        ")");
  }
}

// Applies the per-address limits to a new caller: the connection rate,
// then the lines one address may hold. Loopback callers are exempt unless
// the site says otherwise. False when the caller was turned away (and fd
// closed).
bool Server::Admit(int fd, const sockaddr_storage& peer, const std::string& address,
                   const std::string& name) {
  if (IsLoopback(peer) && !site_.limitLoopback) return true;
  using namespace std::chrono;
  const int64_t now =
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  AddressState& state = addresses_[address];
  // The bucket refills while the address stays away; a new address starts full.
  const double burst = site_.connectBurst;
  state.tokens = state.refilledMs == 0
                     ? burst
                     : std::min(burst, state.tokens + double(now - state.refilledMs) *
                                                          site_.connectsPerMinute / 60000.0);
  state.refilledMs = now;
  if (state.tokens < 1) {
    Refuse(fd, address, name, kTooFastNotice, sizeof kTooFastNotice - 1, "connecting too often");
    return false;
  }
  state.tokens -= 1;
  if (site_.linesPerAddress > 0 && state.lines >= site_.linesPerAddress) {
    Refuse(fd, address, name, kAddressFullNotice, sizeof kAddressFullNotice - 1,
           "its address holds " + std::to_string(state.lines) + " lines");
    return false;
  }
  return true;
}

// Tells a caller why it is turned away and hangs up. The log has the first
// refusal of an address at once, and the ones after it summed up once a
// minute, so a connection loop cannot flood the log.
void Server::Refuse(int fd, const std::string& address, const std::string& name,
                    const char* notice, size_t noticeLength, const std::string& reason) {
  ssize_t ignored = send(fd, notice, noticeLength, MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)ignored;
  close(fd);
  using namespace std::chrono;
  const int64_t now =
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  AddressState& state = addresses_[address];
  state.lastReason = reason;
  if (state.logWindowMs != INT64_MIN && now - state.logWindowMs < kRefusalLogMs) {
    ++state.unlogged;
    return;
  }
  Log("caller " + name + " turned away: " + reason);
  state.logWindowMs = now;
}

// Writes the summaries of refusals whose minute is over, and forgets
// addresses that hold nothing and owe nothing. Returns the milliseconds
// until the next summary is due (-1: none).
int Server::FlushRefusals() {
  using namespace std::chrono;
  const int64_t now =
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  int64_t next = -1;
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    AddressState& state = it->second;
    const bool windowOver = state.logWindowMs == INT64_MIN || now - state.logWindowMs >= kRefusalLogMs;
    if (state.unlogged > 0 && windowOver) {
      Log(std::to_string(state.unlogged) + " more caller" + (state.unlogged == 1 ? "" : "s") +
          " from " + it->first + " turned away in the last minute (last: " + state.lastReason +
          ")");
      state.unlogged = 0;
      state.logWindowMs = now;
    } else if (state.unlogged > 0) {
      const int64_t due = state.logWindowMs + kRefusalLogMs - now;
      if (next < 0 || due < next) next = due;
    }
    const bool refilled =
        state.refilledMs == 0 ||
        state.tokens + double(now - state.refilledMs) * site_.connectsPerMinute / 60000.0 >=
            site_.connectBurst;
    const bool quiet = state.logWindowMs == INT64_MIN || now - state.logWindowMs >= kRefusalLogMs;
    if (state.lines == 0 && state.unlogged == 0 && refilled && quiet)
      it = addresses_.erase(it);
    else
      ++it;
  }
  return next > INT_MAX ? INT_MAX : static_cast<int>(next);
}

// A caller's session is over: its address holds one line less.
void Server::LineEnded(LineSlot& slot) {
  auto it = addresses_.find(slot.address);
  if (it != addresses_.end() && it->second.lines > 0) --it->second.lines;
  slot.address.clear();
}

void Server::Reap() {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (auto& [n, slot] : lines_) {
      if (slot.pid != pid) continue;
      std::string how = WIFEXITED(status)     ? "exit " + std::to_string(WEXITSTATUS(status))
                        : WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status))
                                              : "ended";
      if (slot.state == LineSlot::Recovering) {
        // A clean-up that did not finish leaves the state file for the next
        // start of the server to try again.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) unlink(StatePath(n).c_str());
        Log("line " + std::to_string(n) + ": clean-up done (" + how + "), line free");
        slot.state = LineSlot::Free;
        slot.pid = -1;
        break;
      }
      Log("line " + std::to_string(n) + ": session ended (" + how + ")");
      LineEnded(slot);
      RemoveLeftovers(n);
      // The state file outlives only a session that did not log off.
      StartRecovery(n, ReadStateFile(StatePath(n)));
      if (slot.state == LineSlot::Free) Log("line " + std::to_string(n) + ": free");
      break;
    }
  }
}

void Server::Shutdown() {
  Log("stopping: logging every line off");
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
  // Clean-ups are short and end by themselves; a SIGTERM would cut one off.
  for (auto& [n, slot] : lines_) {
    if (slot.pid > 0 && slot.state == LineSlot::Busy) kill(slot.pid, SIGTERM);
  }
  using namespace std::chrono;
  auto deadline = steady_clock::now() + milliseconds(kShutdownGraceMs);
  bool killed = false;
  for (;;) {
    Reap();
    bool busy = false;
    for (auto& [n, slot] : lines_)
      busy = busy || slot.state != LineSlot::Free;
    if (!busy) break;
    if (!killed && steady_clock::now() >= deadline) {
      for (auto& [n, slot] : lines_) {
        if (slot.pid > 0) {
          Log("line " + std::to_string(n) + ": does not end, killed");
          kill(slot.pid, SIGKILL);
        }
      }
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

// Becomes user (with its groups) for good. The user must exist and be able
// to write the site, which is tried as that user before root is given up;
// afterwards regaining root must fail. Returns false with why.
bool DropRoot(const std::string& user, const std::string& siteDir, std::string& why) {
  const passwd* entry = getpwnam(user.c_str());
  if (!entry) {
    why = "RUN_AS names the user " + user + ", who does not exist";
    return false;
  }
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  if (initgroups(user.c_str(), gid) != 0 || setegid(gid) != 0 || seteuid(uid) != 0) {
    why = "can't become the user " + user + ": " + std::strerror(errno);
    return false;
  }
  const bool writable = faccessat(AT_FDCWD, siteDir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  if (seteuid(0) != 0 || setegid(0) != 0) {
    why = std::string("can't return to root to drop it: ") + std::strerror(errno);
    return false;
  }
  if (!writable) {
    why = "the site " + siteDir + " is not writable by the user " + user + " (RUN_AS)";
    return false;
  }
  if (setgid(gid) != 0 || setuid(uid) != 0) {
    why = "can't become the user " + user + ": " + std::strerror(errno);
    return false;
  }
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    why = "root could be regained after becoming " + user;
    return false;
  }
  return true;
}

int Server::Run(const std::string& address) {
  std::string error;
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
    sigaddset(&handled, s);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signalFd_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0) {
    Log(std::string("signalfd: ") + std::strerror(errno));
    return 1;
  }
  // The port is bound (and the site locked) while still root; every caller
  // and everything made in the site is then served as RUN_AS.
  std::string shown;
  listenFd_ = Listen(address, shown, error);
  if (listenFd_ < 0) {
    Log(error);
    return 1;
  }
  if (geteuid() == 0 && site_.runAs.empty())
    Log("warning: running as root; name a user as RUN_AS in kabhost.ini to serve as that user");
  if (geteuid() == 0 && !site_.runAs.empty()) {
    if (!DropRoot(site_.runAs, site_.siteDir, error)) {
      Log("not started: " + error);
      return 1;
    }
    Log("serving as " + site_.runAs);
  }
  if (!Prepare(error)) {
    Log(error);
    return 1;
  }
  guessBrake_ = GuessBrake::Create(kGuessBrakeAddresses);
  if (!guessBrake_)
    Log(std::string("warning: no shared memory for the brake on password guessing: ") +
        std::strerror(errno));
  fcntl(listenFd_, F_SETFL, fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
  Log("listening on " + shown + ", lines " + std::to_string(lines_.begin()->first) + "-" +
      std::to_string(lines_.rbegin()->first) + ", site " + site_.siteDir);
  bool listening = true;
  for (;;) {
    // While descriptors are short, only signals (a child ending frees some)
    // are waited for, for a tenth of a second, before callers are taken again.
    // Summaries of refusals are written when their minute is over.
    const int summaryDue = FlushRefusals();
    pollfd fds[2] = {{listenFd_, static_cast<short>(listening ? POLLIN : 0), 0},
                     {signalFd_, POLLIN, 0}};
    int wait = listening ? summaryDue : (summaryDue >= 0 ? std::min(summaryDue, 100) : 100);
    int ready = poll(fds, 2, wait);
    listening = true;
    if (ready < 0 && errno != EINTR) {
      Log(std::string("poll: ") + std::strerror(errno));
      break;
    }
    bool stop = false;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(signalFd_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) continue;
        Log(std::string("got ") + strsignal(static_cast<int>(info.ssi_signo)));
        stop = true;
      }
      Reap();
    }
    if (stop) break;
    if (fds[0].revents & POLLIN) listening = Accept();
  }
  Shutdown();
  close(signalFd_);
  return 0;
}

void ServeUsage(FILE* to, const char* command) {
  std::fprintf(to,
               "usage: kabhost %s --site DIR [--listen ADDRESS:PORT] [--lines A-B]\n"
               "\n"
               "%s"
               "  --site DIR      the site folder (with kabhost.ini)\n"
               "  --listen A:P    listen there instead of the site's LISTEN (port 0: any\n"
               "                  free port, named in the log)\n"
               "  --lines A-B     the line pool instead of the site's LINES (0 to 999)\n",
               command,
               std::strcmp(command, "check") == 0
                   ? "Checks the site as kabhost serve would at its start and reports every\n"
                     "mistake (exit status 1) and warning; serves nobody, changes nothing.\n\n"
                   : "Serves telnet callers, one line of the pool per connection, after\n"
                     "checking the whole site; refuses to start on a mistake or when another\n"
                     "kabhost serve (or its lines) runs on the site. Logs to stderr.\n\n");
}

// Reads the command line of kabhost serve or check (command). Returns -1 to
// go on, else the exit status (the usage printed).
int ParseServeArgs(const char* command, int argc, char** argv, ServeArgs& args) {
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == command && i == 0) continue;
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--help" || arg == "-h") {
      ServeUsage(stdout, command);
      return 0;
    } else if (arg == "--site") {
      args.siteDir = value();
    } else if (arg == "--listen") {
      args.listen = value();
      std::string why;
      if (!ValidListenAddress(args.listen, true, why)) {
        std::fprintf(stderr, "kabhost %s: --listen %s %s\n", command, args.listen.c_str(),
                     why.c_str());
        return 2;
      }
    } else if (arg == "--lines") {
      if (!ParseLines(value(), args.first, args.last)) {
        std::fprintf(stderr, "kabhost %s: --lines wants a range like 1-8 (lines 0 to 999)\n",
                     command);
        return 2;
      }
    } else {
      ServeUsage(stderr, command);
      return 2;
    }
  }
  if (args.siteDir.empty()) {
    ServeUsage(stderr, command);
    return 2;
  }
  return -1;
}

// Reads the site as the command line has it: kabhost.ini, then --lines and
// --listen over its LINES and LISTEN. False when the site can't be read.
bool ReadServedSite(const ServeArgs& args, SiteConfig& site, SiteProblems& problems) {
  if (!ReadSiteConfig(args.siteDir, site, problems) && site.siteDir.empty()) return false;
  if (args.last >= args.first) {
    site.firstLine = static_cast<int16_t>(args.first);
    site.lastLine = static_cast<int16_t>(args.last);
  }
  if (!args.listen.empty()) site.listen = args.listen;
  return !site.siteDir.empty();
}

// Takes the site's lock for this process and every line it will fork.
// Returns the lock's descriptor (never closed), or -1 with why.
int LockSite(const std::string& siteDir, std::string& why) {
  const std::string path = siteDir + "/" + kLockFile;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    why = "can't open the lock file " + path + ": " + std::strerror(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    char holder[32] = "";
    ssize_t n = pread(fd, holder, sizeof holder - 1, 0);
    holder[n > 0 ? n : 0] = '\0';
    close(fd);
    if (error != EWOULDBLOCK) {
      why = "can't lock " + path + ": " + std::strerror(error);
      return -1;
    }
    std::string pid = std::to_string(std::atol(holder));
    why = "the site " + siteDir + " is served already: another kabhost serve" +
          (pid != "0" ? " (started as process " + pid + ")" : "") +
          ", or lines it started, still runs and holds the lock " + path +
          "; stop it first. Nothing was changed";
    return -1;
  }
  // For the sysop: which server took the lock.
  if (ftruncate(fd, 0) == 0) {
    std::string pid = std::to_string(getpid()) + "\n";
    ssize_t ignored = pwrite(fd, pid.data(), pid.size(), 0);
    (void)ignored;
  }
  return fd;
}

// Writes the site's warnings and mistakes to the log; true when none was a mistake.
bool LogProblems(const SiteProblems& problems) {
  for (const std::string& warning : problems.warnings)
    Log("warning: " + warning);
  for (const std::string& mistake : problems.mistakes)
    Log("mistake: " + mistake);
  return problems.mistakes.empty();
}

// Reads a password from the terminal without echo, or a line from stdin
// when it is not a terminal. Returns false at the end of input.
bool ReadSecret(const char* prompt, std::string& secret) {
  bool tty = isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  secret.clear();
  bool got = false;
  char c;
  while (read(STDIN_FILENO, &c, 1) == 1) {
    got = true;
    if (c == '\n') break;
    if (secret.size() <= kMaxPassword) secret += c;
  }
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return got;
}

} // namespace

int ServeMain(int argc, char** argv) {
  // Nothing the server or its lines create is for the world: files come out
  // 0660 and folders 0770 even where a library picks its own mode.
  umask(007);
  // The command line and the site's settings.
  ServeArgs args;
  if (int status = ParseServeArgs("serve", argc, argv, args); status >= 0) return status;
  SiteConfig site;
  SiteProblems problems;
  if (!ReadServedSite(args, site, problems)) {
    LogProblems(problems);
    return 1;
  }
  // One server per site: the lock comes before anything in the site is
  // touched, recovery of dead lines included.
  std::string why;
  if (LockSite(site.siteDir, why) < 0) {
    Log(why);
    return 1;
  }
  // The whole site, with every mistake told before the start is refused.
  CheckSite(site, problems);
  if (!LogProblems(problems)) {
    Log("not started: " + std::to_string(problems.mistakes.size()) + " mistake" +
        (problems.mistakes.size() == 1 ? "" : "s") + " in the site " + site.siteDir +
        " (kabhost check --site DIR shows them again)");
    return 1;
  }
  Server server(site, site.firstLine, site.lastLine);
  return server.Run(site.listen);
}

int CheckMain(int argc, char** argv) {
  ServeArgs args;
  if (int status = ParseServeArgs("check", argc, argv, args); status >= 0) return status;
  SiteConfig site;
  SiteProblems problems;
  if (ReadServedSite(args, site, problems)) CheckSite(site, problems);
  for (const std::string& warning : problems.warnings)
    std::printf("warning: %s\n", warning.c_str());
  for (const std::string& mistake : problems.mistakes)
    std::printf("mistake: %s\n", mistake.c_str());
  const size_t count = problems.mistakes.size();
  if (count == 0)
    std::printf("site %s: no mistakes, %zu warning%s; kabhost serve can start\n",
                site.siteDir.c_str(), problems.warnings.size(),
                problems.warnings.size() == 1 ? "" : "s");
  else
    std::printf("site %s: %zu mistake%s; kabhost serve would not start\n",
                site.siteDir.empty() ? args.siteDir.c_str() : site.siteDir.c_str(), count,
                count == 1 ? "" : "s");
  return count == 0 ? 0 : 1;
}

int PasswdMain(int argc, char** argv) {
  std::string name, siteDir;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "passwd" && i == 0) continue;
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: kabhost passwd NAME --site DIR\n\n"
                  "Sets NAME's password in the site's users file (USERS in kabhost.ini),\n"
                  "asked twice on a terminal, or read as one line from stdin.\n");
      return 0;
    }
    if (arg == "--site" && i + 1 < argc) {
      siteDir = argv[++i];
    } else if (name.empty() && !arg.empty() && arg[0] != '-') {
      name = arg;
    } else {
      name.clear();
      siteDir.clear();
      break;
    }
  }
  if (name.empty() || siteDir.empty()) {
    std::fprintf(stderr, "usage: kabhost passwd NAME --site DIR\n");
    return 2;
  }
  SiteConfig site;
  std::string error;
  if (!LoadSiteConfig(siteDir, site, error)) {
    std::fprintf(stderr, "kabhost passwd: %s\n", error.c_str());
    return 1;
  }
  if (site.usersFile.empty()) {
    std::fprintf(stderr,
                 "kabhost passwd: the site has no users file; add \"USERS = users\" to %s/"
                 "kabhost.ini\n",
                 site.siteDir.c_str());
    return 1;
  }
  std::string path =
      site.usersFile[0] == '/' ? site.usersFile : site.siteDir + "/" + site.usersFile;
  // Callers type names in code page 437; the sysop's shell speaks UTF-8.
  std::string cp437Name = Utf8ToCp437(name);
  std::string password, again;
  bool ok = ReadSecret("Passwort: ", password);
  if (ok && isatty(STDIN_FILENO)) {
    ok = ReadSecret("Passwort wiederholen: ", again);
    if (ok && again != password) {
      explicit_bzero(password.data(), password.size());
      explicit_bzero(again.data(), again.size());
      std::fprintf(stderr, "kabhost passwd: the passwords differ, nothing changed\n");
      return 1;
    }
  }
  // The password as a caller's terminal would send it: CP437.
  std::string cp437Password = Utf8ToCp437(password);
  explicit_bzero(password.data(), password.size());
  explicit_bzero(again.data(), again.size());
  if (!ok) {
    std::fprintf(stderr, "kabhost passwd: no password given, nothing changed\n");
    return 1;
  }
  bool done = SetPassword(path, cp437Name, cp437Password, error);
  explicit_bzero(cp437Password.data(), cp437Password.size());
  if (!done) {
    std::fprintf(stderr, "kabhost passwd: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "kabhost passwd: password of %s set in %s\n", name.c_str(), path.c_str());
  return 0;
}

} // namespace runtime
