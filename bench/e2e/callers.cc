// Loopback telnet and IRC clients and child processes of the end-to-end
// benchmark (see callers.h).
#include "bench/e2e/callers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libtelnet.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace e2e {

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t WallNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// Sends all of data. Keys and lines are few and small; a loopback socket
// takes them at once. A full buffer would mean the server stopped reading:
// the rest is dropped.
void SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

} // namespace

// recv() that also returns when the kernel received the bytes (the
// software receive stamp of SO_TIMESTAMPING; the time of the call where none
// came).
ssize_t ReceiveStamped(int fd, char* buffer, size_t size, int64_t* stampNs) {
  iovec io{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, 0);
  if (n <= 0) return n;
  *stampNs = WallNs();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
      timespec ts[3];
      memcpy(ts, CMSG_DATA(c), sizeof ts);
      if (ts[0].tv_sec != 0 || ts[0].tv_nsec != 0)
        *stampNs = int64_t(ts[0].tv_sec) * 1000000000 + ts[0].tv_nsec;
    }
  }
  return n;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The kernel stamps each segment as it arrives: a latency then ends when
  // the bytes were there, not when this single-threaded driver got round to
  // them.
  int stamps = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool IsListening(int port) {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  // Lines: "sl local_address rem_address st ...", addresses as HEXIP:HEXPORT;
  // state 0A is LISTEN.
  while (!found && fgets(line, sizeof line, f)) {
    unsigned localPort = 0, state = 0;
    if (sscanf(line, " %*d: %*8x:%x %*8x:%*x %x", &localPort, &state) == 2) {
      found = static_cast<int>(localPort) == port && state == 0x0A;
    }
  }
  fclose(f);
  return found;
}

long RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_cur);
}

// ---------------------------------------------------------------------------

namespace {

// Process groups of the children now running, for a stop by signal.
constexpr int kMaxChildren = 16;
volatile sig_atomic_t running[kMaxChildren];

void StopChildrenAndExit(int signal) {
  for (int i = 0; i < kMaxChildren; ++i) {
    if (running[i] > 0) kill(-static_cast<pid_t>(running[i]), SIGTERM);
  }
  _exit(128 + signal);
}

void Remember(pid_t pid, bool add) {
  static bool installed = false;
  if (!installed) {
    // An interrupted run must not leave its servers behind: they run in
    // process groups of their own, which a terminal's Ctrl-C does not reach.
    struct sigaction sa {};
    sa.sa_handler = StopChildrenAndExit;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    installed = true;
  }
  for (int i = 0; i < kMaxChildren; ++i) {
    if (add && running[i] == 0) {
      running[i] = pid;
      return;
    }
    if (!add && running[i] == pid) running[i] = 0;
  }
}

} // namespace

bool Child::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Its own process group, so that a stop reaches every line it forked.
    setpgid(0, 0);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  Remember(pid_, true);
  return true;
}

bool Child::Running() {
  if (pid_ < 0) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) {
    Remember(pid_, false);
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::Stop() {
  if (pid_ < 0) return status_;
  kill(pid_, SIGTERM);
  // Up to 10 s for an orderly end of the server and every line it serves.
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      Remember(pid_, false);
      pid_ = -1;
      // Lines the server left behind (there should be none) go with it.
      return status_;
    }
    usleep(10000);
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
  Remember(pid_, false);
  pid_ = -1;
  return status_;
}

// ---------------------------------------------------------------------------

namespace {

// What an ANSI BBS terminal agrees to: the server echoes and suppresses
// go-ahead, both sides may send binary, we tell our type and our size.
const telnet_telopt_t kTelopts[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},   {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO}, {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT}, {-1, 0, 0},
};

} // namespace

TelnetCaller::TelnetCaller(int fd) : fd_(fd) {
  telnet_ = telnet_init(kTelopts, &TelnetCaller::OnEvent, 0, this);
}

TelnetCaller::~TelnetCaller() {
  HangUp();
  if (telnet_) telnet_free(telnet_);
}

void TelnetCaller::OnEvent(telnet_t* telnet, telnet_event_t* ev, void* self) {
  auto* caller = static_cast<TelnetCaller*>(self);
  switch (ev->type) {
  case TELNET_EV_DATA:
    caller->screen_.Feed(std::string_view(ev->data.buffer, ev->data.size));
    caller->received_.append(ev->data.buffer, ev->data.size);
    caller->pumped_ += ev->data.size;
    break;
  case TELNET_EV_SEND:
    caller->SendRaw(ev->data.buffer, ev->data.size);
    break;
  case TELNET_EV_TTYPE:
    if (ev->ttype.cmd == TELNET_TTYPE_SEND) telnet_ttype_is(telnet, "ansi");
    break;
  case TELNET_EV_DO:
    if (ev->neg.telopt == TELNET_TELOPT_NAWS) {
      const char size[4] = {0, 80, 0, 25};
      telnet_subnegotiation(telnet, TELNET_TELOPT_NAWS, size, sizeof size);
    }
    break;
  default:
    break;
  }
}

void TelnetCaller::SendRaw(const char* data, size_t size) {
  if (fd_ < 0) return;
  unsent_.append(data, size);
  SendUnsent();
}

void TelnetCaller::SendUnsent() {
  while (fd_ >= 0 && !unsent_.empty()) {
    ssize_t n = send(fd_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      unsent_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break; // full for now (or the connection broke: the next read tells)
    }
  }
}

size_t TelnetCaller::Pump() {
  SendUnsent();
  pumped_ = 0;
  char buf[16384];
  // Bounded: at most 64 reads per call, so one busy caller cannot starve others.
  for (int i = 0; i < 64 && fd_ >= 0; ++i) {
    ssize_t n = ReceiveStamped(fd_, buf, sizeof buf, &arrivedNs_);
    if (n > 0) {
      telnet_recv(telnet_, buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    HangUp();
  }
  if (pumped_ > 0) lastDataNs_ = NowNs();
  return pumped_;
}

void TelnetCaller::Type(std::string_view keys) {
  if (fd_ >= 0) telnet_send(telnet_, keys.data(), keys.size());
}

void TelnetCaller::HangUp() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool TelnetCaller::RowsContain(std::string_view text, int first, int last) const {
  for (int row = first; row <= last; ++row) {
    if (screen_.Text(row).find(text) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

IrcClient::~IrcClient() {
  if (fd_ >= 0) close(fd_);
}

size_t IrcClient::Pump() {
  size_t total = 0;
  char buf[16384];
  for (int i = 0; i < 64 && fd_ >= 0; ++i) {
    ssize_t n = ReceiveStamped(fd_, buf, sizeof buf, &arrivedNs_);
    if (n > 0) {
      total += static_cast<size_t>(n);
      partial_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    close(fd_);
    fd_ = -1;
  }
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = partial_.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("PING ", 0) == 0) SendLine("PONG " + line.substr(5));
    lines_.push_back(std::move(line));
  }
  partial_.erase(0, start);
  return total;
}

void IrcClient::SendLine(std::string_view line) {
  std::string out(line);
  out += "\r\n";
  if (fd_ >= 0) SendAll(fd_, out.data(), out.size());
}

bool IrcClient::Saw(std::string_view text, size_t from) const {
  for (size_t i = from; i < lines_.size(); ++i) {
    if (lines_[i].find(text) != std::string::npos) return true;
  }
  return false;
}

double Quantile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(p * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

} // namespace e2e
