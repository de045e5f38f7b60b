// kabhost serve: the server of every way in (telnet, SSH, the web), one
// child process per connection; kabhost check: its start-up check of the site
// alone; and kabhost passwd: a user's password in the site's users file.
//
// At start the server reads and checks the whole site (site_check.h) and
// refuses to start on any mistake. Before it touches anything in the site it
// takes the site's lock (kLockFile): one server per site, so a second start
// never takes the running lines for crashed ones.
//
// The parent only listens, hands out lines and reaps; it never reads a byte
// a caller sends. Each connection gets a child process at once (way_in.h):
// a telnet caller with the lowest free line of the pool, the others without
// one until they ask for it through a socket pair to the parent, which
// answers with the lowest free line or a refusal. Lines are the site's line
// numbers (1-based as the sysop counts them). While a caller is logged in, the child keeps the
// user's name in a small state file in the line's working directory; the
// child removes it after its orderly log-off. A state file that is still
// there when a child has ended means the session died half-way: the parent
// then runs a recovery session for the line (in a child of its own) before
// the line is free again. The same happens at start-up for state files an
// earlier server left behind, under the lock. Log lines (runtime/base/log.h) go
// to stderr, one per event; no password ever reaches them.
#include "runtime/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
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
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "runtime/base/log.h"
#include "runtime/base/privilege.h"
#include "runtime/dos/line.h"
#include "runtime/server/site_check.h"
#include "runtime/server/ways_in.h"
#include "runtime/session/guess_brake.h"
#include "runtime/session/login.h"
#include "runtime/session/node_lock.h"
#include "runtime/session/session.h"
#include "runtime/session/users.h"
#include "runtime/session/way_in.h"
#include "runtime/site.h"
#include "runtime/terminal/codepage.h"
#include "runtime/web/forwarded.h"

namespace runtime {

namespace {

// How long lines get to log off after SIGTERM before they are killed.
constexpr int kShutdownGraceMs = 10000;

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
// Connections that have no line yet (an SSH handshake, a web page's files):
// at most this many from one address (loopback exempt as for the other
// limits), and at most this many on each way in, so that idlers on one way
// in never turn callers of another away.
constexpr int kPendingPerAddress = 8;
constexpr size_t kPendingPerWay = 256;
// How long a child waits for the server's answer when it asks for a line.
constexpr int kTakeLineWaitMs = 10000;

// Refusals of one address are logged once, then summed up per this time.
constexpr int64_t kRefusalLogMs = 60000;

// The bridge is started again this long after it ended, twice as long after
// each life shorter than kBridgeSteadyMs, at most kBridgeLongestPauseMs: a
// bridge that dies at once costs a start a minute, not a busy loop.
constexpr int64_t kBridgeFirstPauseMs = 1000;
constexpr int64_t kBridgeLongestPauseMs = 60000;
constexpr int64_t kBridgeSteadyMs = 60000;

int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One line of the server's log.
void Log(const std::string& text) {
  WriteLog("kabhost serve: " + text);
}

// The command line of kabhost serve and kabhost check.
struct ServeArgs {
  std::string siteDir;
  std::map<WayIn, std::string> listen; // --listen and the like; missing: the site's
  int first = 0, last = -1;            // --lines; last < first: the site's LINES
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

// The same for an address in numeric form (as a proxy names its caller).
bool IsLoopbackAddress(const std::string& address) {
  std::string canonical;
  std::array<uint8_t, 16> bytes{};
  if (!ParseForwardedAddress(address, canonical, &bytes)) return false;
  static const std::array<uint8_t, 16> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped =
      std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
      bytes[10] == 0xFF && bytes[11] == 0xFF;
  return bytes == loopback6 || (mapped && bytes[12] == 127);
}

std::string PeerName(const sockaddr_storage& peer, socklen_t length) {
  char name[NI_MAXHOST], service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, name, sizeof name, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(name) + ":" + service;
}

// A connection's child that has no line yet, and the parent's end of the
// socket pair it asks for one through.
struct PendingChild {
  WayIn way = WayIn::Telnet;
  int controlFd = -1;
  std::string address, peer; // address empty: none is charged (a proxy's, not named yet)
  bool exempt = false;       // loopback, not held to the per-address limits
  std::string proxyPeer;     // the trusted proxy it comes through, if any
};

// One listening socket and the way in it serves.
struct Listener {
  const WayInEntry* way = nullptr;
  int fd = -1;
  std::string shown; // the address as logged
};

// What the parent knows of one line of its pool, or of the bridge's line.
struct LineSlot {
  enum State { Free, Busy, Recovering } state = Free;
  pid_t pid = -1;
  std::string workDir;
  std::string address; // the caller's, while Busy
  // The bridge's line is no caller's: it is started (again) when free and
  // its pause is over, a longer pause after each short life.
  bool bridge = false;
  int64_t startedMs = 0;
  int64_t restartAtMs = 0;
  int64_t pauseMs = kBridgeFirstPauseMs / 2;
};

// What the parent knows of one caller address: the lines it holds, its
// connection allowance (a bucket of tokens, one per connection, refilled
// at the site's rate up to its burst), and the refusals not logged yet.
struct AddressState {
  int lines = 0;
  int pending = 0; // connections without a line yet
  double tokens = 0;
  int64_t refilledMs = 0;
  int64_t logWindowMs = INT64_MIN; // when the last refusal line was written
  int unlogged = 0;                // refusals since, for the summary
  std::string lastReason;
};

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

class Server {
public:
  Server(SiteConfig site, int first, int last, BridgeRunner runBridge)
      : site_(std::move(site)), runBridge_(runBridge) {
    for (int n = first; n <= last; ++n)
      lines_[n] = LineSlot{};
    if (!site_.ircServer.empty() && site_.ircLine >= 0) lines_[site_.ircLine].bridge = true;
    for (const std::string& proxy : site_.webTrustedProxies) {
      AddressBlock block;
      if (ParseAddressBlock(proxy, block)) trustedProxies_.push_back(block);
    }
  }

  // Runs until SIGTERM/SIGINT. Returns the exit status.
  int Run();

private:
  bool Prepare(std::string& error);
  bool OpenListeners(std::string& error);
  bool Accept(const Listener& listener);
  void StartChild(const Listener& listener, int fd, const sockaddr_storage& peer,
                  const std::string& address, const std::string& name);
  [[noreturn]] void RunChild(const Listener& listener, Connection& connection, int line,
                             int controlFd);
  void AnswerLineRequest(pid_t pid);
  std::string NameCaller(PendingChild& child, const std::string& caller);
  bool TakeToken(AddressState& state);
  void NoteRefusal(const std::string& address, const std::string& name, const std::string& reason);
  int FreeLine() const;
  void Reap();
  void StartRecovery(int line, const std::string& userName);
  void RecoverNow(int line);
  void RemoveLeftovers(int line);
  void Shutdown();
  bool Admit(int fd, const WayInEntry& way, const sockaddr_storage& peer,
             const std::string& address, const std::string& name);
  void Refuse(int fd, WayIn way, const std::string& address, const std::string& name,
              const std::string& notice, const std::string& reason);
  int FlushRefusals();
  void LineEnded(LineSlot& slot);
  int TendBridge();
  void StartBridge(int line);
  std::string StatePath(int line) { return lines_[line].workDir + "/" + kStateFile; }

  SiteConfig site_;
  BridgeRunner runBridge_ = nullptr;
  std::map<int, LineSlot> lines_;
  std::map<std::string, AddressState> addresses_;
  // Shared with every line: password failures per address.
  std::unique_ptr<GuessBrake> guessBrake_;
  std::vector<Listener> listeners_;
  std::map<pid_t, PendingChild> pending_;
  std::vector<AddressBlock> trustedProxies_; // WEB_TRUSTED_PROXIES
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
  slot.state = LineSlot::Free;
  slot.pid = -1;
  slot.address.clear();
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
    for (const Listener& listener : listeners_)
      close(listener.fd);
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

// Opens a listening socket for every way in that is on.
bool Server::OpenListeners(std::string& error) {
  for (const WayInEntry& way : WaysIn()) {
    const std::string& address = site_.*way.listen;
    if (address.empty()) continue;
    Listener listener;
    listener.way = &way;
    listener.fd = Listen(address, listener.shown, error);
    if (listener.fd < 0) return false;
    listeners_.push_back(listener);
  }
  return true;
}

// The lowest free line of the pool, or -1.
int Server::FreeLine() const {
  for (const auto& [n, slot] : lines_)
    if (slot.state == LineSlot::Free && !slot.bridge) return n;
  return -1;
}

// Starts the bridge when its line is free and its pause is over. Returns the
// milliseconds until it is due (-1: nothing to wait for).
int Server::TendBridge() {
  for (auto& [n, slot] : lines_) {
    if (!slot.bridge || slot.state != LineSlot::Free) continue;
    const int64_t due = slot.restartAtMs - MonotonicMs();
    if (due > 0) return static_cast<int>(std::min<int64_t>(due, INT_MAX));
    StartBridge(n);
    return slot.state == LineSlot::Free ? static_cast<int>(slot.pauseMs) : -1;
  }
  return -1;
}

// Forks the bridge's process on its line.
void Server::StartBridge(int line) {
  LineSlot& slot = lines_[line];
  slot.startedMs = MonotonicMs();
  if (runBridge_ == nullptr) {
    Log("line " + std::to_string(line) + ": this kabhost has no IRC bridge");
    slot.bridge = false; // the line stays out of the pool all the same
    slot.state = LineSlot::Busy;
    return;
  }
  std::fflush(nullptr);
  const pid_t server = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    ResetChildSignals(signalFd_, server);
    for (const Listener& listener : listeners_)
      close(listener.fd);
    for (const auto& [other, child] : pending_)
      if (child.controlFd >= 0) close(child.controlFd);
    const int status = runBridge_(site_);
    std::fflush(nullptr);
    std::exit(status);
  }
  if (pid < 0) {
    Log("line " + std::to_string(line) + ": cannot start the bridge: " + std::strerror(errno));
    slot.pauseMs = std::min(slot.pauseMs * 2, kBridgeLongestPauseMs);
    slot.restartAtMs = MonotonicMs() + slot.pauseMs;
    return;
  }
  slot.state = LineSlot::Busy;
  slot.pid = pid;
  Log("line " + std::to_string(line) + ": bridge to " + site_.ircChannel + " on " +
      site_.ircServer + " (process " + std::to_string(pid) + ")");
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
    // A trusted proxy's connections are counted by the caller it names.
    const bool viaProxy =
        listener.way->way == WayIn::Web && AddressTrusted(address, trustedProxies_);
    if (!viaProxy && !Admit(fd, *listener.way, peer, address, name)) continue;
    StartChild(listener, fd, peer, address, name);
  }
}

// Forks the child of a connection: with its line at once for a way in that
// serves a caller from the first byte, else with a socket pair to ask for one.
void Server::StartChild(const Listener& listener, int fd, const sockaddr_storage& peer,
                        const std::string& address, const std::string& name) {
  const WayIn way = listener.way->way;
  const bool viaProxy = way == WayIn::Web && AddressTrusted(address, trustedProxies_);
  const bool exempt = viaProxy || (IsLoopback(peer) && !site_.limitLoopback);
  int line = -1;
  int pair[2] = {-1, -1};
  if (listener.way->linedAtOnce) {
    line = FreeLine();
    if (line < 0) {
      Refuse(fd, way, address, name, kPoolFullNotice, "pool full");
      return;
    }
  } else {
    AddressState& state = addresses_[address];
    const size_t pendingOfWay = static_cast<size_t>(std::count_if(
        pending_.begin(), pending_.end(), [way](const auto& p) { return p.second.way == way; }));
    if (pendingOfWay >= kPendingPerWay || (!exempt && state.pending >= kPendingPerAddress)) {
      Refuse(fd, way, address, name, kTooFastNotice, "too many connections without a line");
      return;
    }
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      Log("cannot start a child for " + name + ": " + std::strerror(errno));
      close(fd);
      return;
    }
  }
  std::fflush(nullptr);
  const pid_t server = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    ResetChildSignals(signalFd_, server);
    if (pair[0] >= 0) close(pair[0]);
    Connection connection;
    connection.way = way;
    connection.fd = fd;
    connection.peer = name;
    connection.address = address;
    connection.brake = exempt ? nullptr : guessBrake_.get();
    connection.siteBrake = guessBrake_.get();
    connection.trustedProxy = viaProxy;
    RunChild(listener, connection, line, pair[1]);
  }
  close(fd);
  if (pair[1] >= 0) close(pair[1]);
  if (pid < 0) {
    Log("cannot start a line for " + name + ": " + std::strerror(errno));
    if (pair[0] >= 0) close(pair[0]);
    return;
  }
  if (line >= 0) {
    lines_[line].state = LineSlot::Busy;
    lines_[line].pid = pid;
    lines_[line].address = address;
    ++addresses_[address].lines;
    Log("line " + std::to_string(line) + ": caller " + name + " (process " + std::to_string(pid) +
        ")");
    return;
  }
  if (viaProxy) {
    pending_[pid] = PendingChild{way, pair[0], "", name, false, name};
    return;
  }
  pending_[pid] = PendingChild{way, pair[0], address, name, exempt, ""};
  ++addresses_[address].pending;
}

// The child's whole life: the way in serves the connection; a line is its
// own from the fork, or asked for through controlFd when the way needs it.
void Server::RunChild(const Listener& listener, Connection& connection, int line, int controlFd) {
  for (const Listener& other : listeners_)
    close(other.fd);
  for (const auto& [pid, other] : pending_)
    if (other.controlFd >= 0) close(other.controlFd);
  const std::map<int, LineSlot>& lines = lines_;
  bool asked = false;
  const std::string proxyPeer = connection.peer;
  connection.nameCaller = [&, controlFd, proxyPeer](const std::string& caller,
                                                    std::string& notice) -> bool {
    // "C<address>"; the answer: "Y" counted, "E" counted but exempt
    // (loopback), "T" the address is past a limit.
    notice = kTooFastNotice;
    if (asked || controlFd < 0) return false;
    const std::string question = "C" + caller;
    char answer[16] = {};
    pollfd wait{controlFd, POLLIN, 0};
    if (send(controlFd, question.data(), question.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(question.size()) ||
        poll(&wait, 1, kTakeLineWaitMs) != 1)
      return false;
    if (recv(controlFd, answer, sizeof answer - 1, 0) < 1) return false;
    if (answer[0] != 'Y' && answer[0] != 'E') return false;
    connection.address = caller;
    connection.peer = caller + " via " + proxyPeer;
    connection.brake = answer[0] == 'Y' ? connection.siteBrake : nullptr;
    return true;
  };
  connection.takeLine = [&, line, controlFd](std::string& workDir, std::string& notice) -> int {
    if (line >= 0) {
      workDir = lines.at(line).workDir;
      return line;
    }
    // One question, one answer: "L<n>" a line, "F" the pool is full, "A" the
    // address holds its share. No answer in time counts as a full pool.
    notice = kPoolFullNotice;
    if (asked || controlFd < 0) return -1;
    asked = true;
    char answer[16] = {};
    pollfd wait{controlFd, POLLIN, 0};
    if (send(controlFd, "?", 1, MSG_NOSIGNAL) != 1 || poll(&wait, 1, kTakeLineWaitMs) != 1)
      return -1;
    ssize_t n = recv(controlFd, answer, sizeof answer - 1, 0);
    close(controlFd);
    if (n >= 2 && answer[0] == 'L') {
      const int given = std::atoi(answer + 1);
      auto it = lines.find(given);
      if (it == lines.end()) return -1;
      workDir = it->second.workDir;
      return given;
    }
    if (n >= 1 && answer[0] == 'A') notice = kAddressFullNotice;
    return -1;
  };
  const int status = listener.way->serve(site_, connection);
  std::fflush(nullptr);
  std::exit(status);
}

// A child without a line asks for one: the lowest free line, unless the
// pool is full or the child's address holds its share.
void Server::AnswerLineRequest(pid_t pid) {
  PendingChild& child = pending_.at(pid);
  char request[128] = {};
  ssize_t n = recv(child.controlFd, request, sizeof request, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // The child closed its end (it ended, or gave up): reaping tidies up.
  auto done = [&] {
    close(child.controlFd);
    child.controlFd = -1;
  };
  if (n >= 2 && request[0] == 'C' && !child.proxyPeer.empty()) {
    const std::string answer =
        NameCaller(child, std::string(request + 1, static_cast<size_t>(n - 1)));
    if (send(child.controlFd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(answer.size()))
      done();
    return;
  }
  if (n != 1 || request[0] != '?' || (!child.proxyPeer.empty() && child.address.empty())) {
    done();
    return;
  }
  AddressState& state = addresses_[child.address];
  const int line = FreeLine();
  std::string answer;
  std::string refused;
  if (line < 0) {
    answer = "F";
    refused = "pool full";
  } else if (!child.exempt && site_.linesPerAddress > 0 && state.lines >= site_.linesPerAddress) {
    answer = "A";
    refused = "its address holds " + std::to_string(state.lines) + " lines";
  } else {
    answer = "L" + std::to_string(line);
  }
  if (send(child.controlFd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(answer.size())) {
    done();
    return;
  }
  done();
  if (line < 0 || answer[0] != 'L') {
    Log("caller " + child.peer + " (" + WayInName(child.way) + ") turned away: " + refused);
    return;
  }
  // The child is a line's process from now on.
  LineSlot& slot = lines_[line];
  slot.state = LineSlot::Busy;
  slot.pid = pid;
  slot.address = child.address;
  ++state.lines;
  if (state.pending > 0) --state.pending;
  Log("line " + std::to_string(line) + ": caller " + child.peer + " (" + WayInName(child.way) +
      ", process " + std::to_string(pid) + ")");
  pending_.erase(pid);
}

// A trusted proxy names the caller of one of its connections: the
// connection is counted for that address from now on (and no longer for the
// one named before), after the limits a direct caller from it meets at the
// door. Returns the answer for the child: "Y", "E" (exempt: loopback) or
// "T" (turned away; the connection is then counted for nobody).
std::string Server::NameCaller(PendingChild& child, const std::string& caller) {
  std::string canonical;
  if (!ParseForwardedAddress(caller, canonical)) return "T";
  if (canonical == child.address) return child.exempt ? "E" : "Y";
  if (!child.address.empty()) {
    auto it = addresses_.find(child.address);
    if (it != addresses_.end() && it->second.pending > 0) --it->second.pending;
    child.address.clear();
  }
  const std::string name = canonical + " via " + child.proxyPeer;
  const bool exempt = IsLoopbackAddress(canonical) && !site_.limitLoopback;
  AddressState& state = addresses_[canonical];
  if (!exempt) {
    std::string refused;
    if (!TakeToken(state))
      refused = "connecting too often";
    else if (state.pending >= kPendingPerAddress)
      refused = "too many connections without a line";
    if (!refused.empty()) {
      NoteRefusal(canonical, name + " (web)", refused);
      return "T";
    }
  }
  ++state.pending;
  child.address = canonical;
  child.exempt = exempt;
  child.peer = name;
  return exempt ? "E" : "Y";
}

// Takes one connection from the address's allowance; false when none is left.
bool Server::TakeToken(AddressState& state) {
  const int64_t now = MonotonicMs();
  // The bucket refills while the address stays away; a new address starts full.
  const double burst = site_.connectBurst;
  state.tokens = state.refilledMs == 0
                     ? burst
                     : std::min(burst, state.tokens + double(now - state.refilledMs) *
                                                          site_.connectsPerMinute / 60000.0);
  state.refilledMs = now;
  if (state.tokens < 1) return false;
  state.tokens -= 1;
  return true;
}

// Applies the per-address limits to a new caller: the connection rate,
// then the lines one address may hold (for a way in without a line yet,
// when it asks for one). Loopback callers are exempt unless the site says
// otherwise. False when the caller was turned away (and fd closed).
bool Server::Admit(int fd, const WayInEntry& way, const sockaddr_storage& peer,
                   const std::string& address, const std::string& name) {
  if (IsLoopback(peer) && !site_.limitLoopback) return true;
  AddressState& state = addresses_[address];
  if (!TakeToken(state)) {
    Refuse(fd, way.way, address, name, kTooFastNotice, "connecting too often");
    return false;
  }
  if (way.linedAtOnce && site_.linesPerAddress > 0 && state.lines >= site_.linesPerAddress) {
    Refuse(fd, way.way, address, name, kAddressFullNotice,
           "its address holds " + std::to_string(state.lines) + " lines");
    return false;
  }
  return true;
}

// Tells a caller why it is turned away and hangs up. The log has the first
// refusal of an address at once, and the ones after it summed up once a
// minute, so a connection loop cannot flood the log.
void Server::Refuse(int fd, WayIn way, const std::string& address, const std::string& name,
                    const std::string& notice, const std::string& reason) {
  // A browser reads an HTTP answer; the notices are plain ASCII, so UTF-8.
  std::string said = notice;
  if (way == WayIn::Web)
    said = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(notice.size()) + "\r\nConnection: close\r\n\r\n" + notice;
  ssize_t ignored = send(fd, said.data(), said.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)ignored;
  close(fd);
  NoteRefusal(address, name, reason);
}

// Logs a refusal: the first of an address at once, the ones after it
// summed up once a minute.
void Server::NoteRefusal(const std::string& address, const std::string& name,
                         const std::string& reason) {
  using namespace std::chrono;
  const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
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
  const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  int64_t next = -1;
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    AddressState& state = it->second;
    const bool windowOver =
        state.logWindowMs == INT64_MIN || now - state.logWindowMs >= kRefusalLogMs;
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
    if (state.lines == 0 && state.pending == 0 && state.unlogged == 0 && refilled && quiet)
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
    // A child that never had a line leaves nothing behind.
    if (auto it = pending_.find(pid); it != pending_.end()) {
      if (it->second.controlFd >= 0) close(it->second.controlFd);
      auto address =
          it->second.address.empty() ? addresses_.end() : addresses_.find(it->second.address);
      if (address != addresses_.end() && address->second.pending > 0) --address->second.pending;
      pending_.erase(it);
      continue;
    }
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
      Log("line " + std::to_string(n) + ": " + (slot.bridge ? "bridge" : "session") + " ended (" +
          how + ")");
      if (slot.bridge) {
        // Started again after a pause, once its line is clean again.
        const int64_t now = MonotonicMs();
        slot.pauseMs = now - slot.startedMs >= kBridgeSteadyMs
                           ? kBridgeFirstPauseMs
                           : std::min(slot.pauseMs * 2, kBridgeLongestPauseMs);
        slot.restartAtMs = now + slot.pauseMs;
      }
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
  for (Listener& listener : listeners_)
    close(listener.fd);
  listeners_.clear();
  // Clean-ups are short and end by themselves; a SIGTERM would cut one off.
  for (auto& [n, slot] : lines_) {
    if (slot.pid > 0 && slot.state == LineSlot::Busy) kill(slot.pid, SIGTERM);
  }
  for (auto& [pid, child] : pending_)
    kill(pid, SIGTERM);
  using namespace std::chrono;
  auto deadline = steady_clock::now() + milliseconds(kShutdownGraceMs);
  bool killed = false;
  for (;;) {
    Reap();
    bool busy = !pending_.empty();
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
      for (auto& [pid, child] : pending_)
        kill(pid, SIGKILL);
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

int Server::Run() {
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
  // The ports are bound (and the site locked) while still root; every caller
  // and everything made in the site is then served as RUN_AS.
  if (!OpenListeners(error)) {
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
    return 1;
  }
  if (!Prepare(error)) {
    Log(error);
    return 1;
  }
  for (const Listener& listener : listeners_) {
    if (listener.way->prepare && !listener.way->prepare(site_, error)) {
      Log("not started: " + error);
      return 1;
    }
  }
  guessBrake_ = GuessBrake::Create(kGuessBrakeAddresses);
  if (!guessBrake_)
    Log(std::string("warning: no shared memory for the brake on password guessing: ") +
        std::strerror(errno));
  std::string shown;
  for (const Listener& listener : listeners_) {
    fcntl(listener.fd, F_SETFL, fcntl(listener.fd, F_GETFL) | O_NONBLOCK);
    shown += listener.shown + " (" + WayInName(listener.way->way) + "), ";
  }
  Log("listening on " + shown + "lines " + std::to_string(site_.firstLine) + "-" +
      std::to_string(site_.lastLine) + ", site " + site_.siteDir);
  bool listening = true;
  std::vector<pollfd> fds;
  std::vector<pid_t> asking;
  for (;;) {
    // While descriptors are short, only signals (a child ending frees some)
    // and children's questions are waited for, for a tenth of a second,
    // before callers are taken again. Summaries of refusals are written when
    // their minute is over.
    int summaryDue = FlushRefusals();
    if (const int bridgeDue = TendBridge(); bridgeDue >= 0)
      summaryDue = summaryDue < 0 ? bridgeDue : std::min(summaryDue, bridgeDue);
    fds.clear();
    fds.push_back({signalFd_, POLLIN, 0});
    for (const Listener& listener : listeners_)
      fds.push_back({listener.fd, static_cast<short>(listening ? POLLIN : 0), 0});
    asking.clear();
    for (const auto& [pid, child] : pending_) {
      if (child.controlFd < 0) continue;
      fds.push_back({child.controlFd, POLLIN, 0});
      asking.push_back(pid);
    }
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
        Log(std::string("got ") + strsignal(static_cast<int>(info.ssi_signo)));
        stop = true;
      }
      Reap();
    }
    if (stop) break;
    // Questions first: a line asked for goes before a new caller's.
    const size_t firstAsking = 1 + listeners_.size();
    for (size_t i = 0; i < asking.size(); ++i) {
      if ((fds[firstAsking + i].revents & (POLLIN | POLLHUP | POLLERR)) &&
          pending_.count(asking[i]))
        AnswerLineRequest(asking[i]);
    }
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (fds[1 + i].revents & POLLIN) listening = Accept(listeners_[i]) && listening;
    }
  }
  Shutdown();
  close(signalFd_);
  return 0;
}

void ServeUsage(FILE* to, const char* command) {
  std::string ways;
  for (const WayInEntry& way : WaysIn()) {
    char option[96];
    std::snprintf(option, sizeof option, "  %-16s the %s way in's address instead of %s\n",
                  (std::string(way.option) + " A:P").c_str(), WayInName(way.way), way.setting);
    ways += option;
  }
  std::fprintf(to,
               "usage: kabhost %s --site DIR [--listen ADDRESS:PORT] [--lines A-B]\n"
               "\n"
               "%s"
               "  --site DIR       the site folder (with kabhost.ini)\n"
               "%s"
               "                   (port 0: any free port, named in the log; an empty\n"
               "                   address turns that way in off)\n"
               "  --lines A-B      the line pool instead of the site's LINES (0 to 999)\n",
               command,
               std::strcmp(command, "check") == 0
                   ? "Checks the site as kabhost serve would at its start and reports every\n"
                     "mistake (exit status 1) and warning; serves nobody, changes nothing.\n\n"
                   : "Serves callers on every way in that is on, one line of the pool per\n"
                     "caller, after checking the whole site; refuses to start on a mistake or\n"
                     "when another kabhost serve (or its lines) runs on the site. Logs to\n"
                     "stderr.\n\n",
               ways.c_str());
}

// The way in whose command line option arg is, or null.
const WayInEntry* WayOfOption(const std::string& arg) {
  for (const WayInEntry& way : WaysIn())
    if (arg == way.option) return &way;
  return nullptr;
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
    } else if (const WayInEntry* way = WayOfOption(arg)) {
      const std::string address = value();
      std::string why;
      if (!address.empty() && !ValidListenAddress(address, true, why)) {
        std::fprintf(stderr, "kabhost %s: %s %s %s\n", command, way->option, address.c_str(),
                     why.c_str());
        return 2;
      }
      args.listen[way->way] = address;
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
// the listen options over its LINES and listen keys. False when the site
// can't be read.
bool ReadServedSite(const ServeArgs& args, SiteConfig& site, SiteProblems& problems) {
  if (!ReadSiteConfig(args.siteDir, site, problems) && site.siteDir.empty()) return false;
  if (args.last >= args.first) {
    site.firstLine = static_cast<int16_t>(args.first);
    site.lastLine = static_cast<int16_t>(args.last);
  }
  for (const WayInEntry& way : WaysIn()) {
    auto given = args.listen.find(way.way);
    if (given != args.listen.end()) site.*way.listen = given->second;
  }
  return !site.siteDir.empty();
}

// Takes the site's lock for this process and every line it will fork.
// Returns the lock's descriptor (never closed), or -1 with why.
int LockSite(const std::string& siteDir, std::string& why) {
  const std::string path = siteDir + "/" + kLockFile;
  // Taken before root is given up, in a folder the served user may change.
  int fd = OpenLockFile(path, "can't open the lock file " + path, why);
  if (fd < 0) return -1;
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
  for (const std::string& note : problems.notes)
    Log("note: " + note);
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

int ServeMain(int argc, char** argv, BridgeRunner runBridge) {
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
  // The whole site, with every mistake told before the start is refused;
  // as the served user, so root runs no code of the site.
  CheckSiteAsServed(site, problems);
  if (!LogProblems(problems)) {
    Log("not started: " + std::to_string(problems.mistakes.size()) + " mistake" +
        (problems.mistakes.size() == 1 ? "" : "s") + " in the site " + site.siteDir +
        " (kabhost check --site DIR shows them again)");
    return 1;
  }
  Server server(site, site.firstLine, site.lastLine, runBridge);
  return server.Run();
}

int CheckMain(int argc, char** argv) {
  ServeArgs args;
  if (int status = ParseServeArgs("check", argc, argv, args); status >= 0) return status;
  SiteConfig site;
  SiteProblems problems;
  if (ReadServedSite(args, site, problems)) CheckSiteAsServed(site, problems);
  for (const std::string& note : problems.notes)
    std::printf("note: %s\n", note.c_str());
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
  // Run as root on a site served as another user: the file is read and
  // written as that user, so the server can read it (its own, mode 0600,
  // nobody else's), and root follows no name that user has put in the site.
  const bool asServed = ServedAsOtherUser(site);
  if (asServed && !BecomeUser(site.runAs, error)) {
    std::fprintf(stderr, "kabhost passwd: %s; nothing changed\n", error.c_str());
    return 1;
  }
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
    if (asServed)
      error += " as the user " + site.runAs +
               " (RUN_AS), who must own the users file and be "
               "able to write its folder (chown " +
               site.runAs + ": it)";
    std::fprintf(stderr, "kabhost passwd: %s; nothing changed\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "kabhost passwd: password of %s set in %s%s\n", name.c_str(), path.c_str(),
               asServed ? (", readable by the user " + site.runAs + " (RUN_AS) only").c_str() : "");
  return 0;
}

} // namespace runtime
