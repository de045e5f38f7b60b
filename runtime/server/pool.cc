// The pool of lines and the children's questions (see pool.h).
#include "runtime/server/pool.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace runtime::serve {

namespace {

// How long a child waits for the server's answer when it asks for a line.
constexpr int kTakeLineWaitMs = 10000;
// The longest answer to a proxy's naming of its caller (a ban's notice).
constexpr size_t kNameCallerAnswerMax = 512;

} // namespace

Pool::Pool(const SiteConfig& site, Listeners& listeners, const ServerDescriptors& server, int first,
           int last)
    : site_(site), listeners_(listeners), server_(server) {
  for (int n = first; n <= last; ++n)
    lines_[n] = LineSlot{};
  if (!site_.ircServer.empty() && site_.ircLine >= 0) lines_[site_.ircLine].bridge = true;
}

int Pool::FreeLine() const {
  for (const auto& [n, slot] : lines_)
    if (slot.state == LineSlot::Free && !slot.bridge && !slot.leaving && !slot.bridgeNext) return n;
  return -1;
}

void Pool::AddDescriptors(std::vector<int>& fds) const {
  for (const auto& [pid, child] : pending_)
    if (child.controlFd >= 0) fds.push_back(child.controlFd);
}

void Pool::StartChild(const Listener& listener, int fd, const sockaddr_storage& peer,
                      const std::string& address, const std::string& name, GuessBrake* brake) {
  const WayIn way = listener.way->way;
  const bool viaProxy = listeners_.ViaProxy(way, address);
  const bool exempt = listeners_.Exempt(way, peer, address);
  int line = -1;
  int pair[2] = {-1, -1};
  if (listener.way->linedAtOnce) {
    line = FreeLine();
    if (line < 0) {
      listeners_.Refuse(fd, way, address, name, kPoolFullNotice, "pool full");
      return;
    }
  } else {
    AddressState& state = listeners_.Address(address);
    const size_t pendingOfWay = static_cast<size_t>(std::count_if(
        pending_.begin(), pending_.end(), [way](const auto& p) { return p.second.way == way; }));
    if (pendingOfWay >= kPendingPerWay || (!exempt && state.pending >= kPendingPerAddress)) {
      listeners_.Refuse(fd, way, address, name, kTooFastNotice,
                        "too many connections without a line");
      return;
    }
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      Log("cannot start a child for " + name + ": " + std::strerror(errno));
      close(fd);
      return;
    }
  }
  pid_t pid = ForkLine(server_, {pair[0]});
  if (pid == 0) {
    Connection connection;
    connection.way = way;
    connection.fd = fd;
    connection.peer = name;
    connection.address = address;
    connection.brake = exempt ? nullptr : brake;
    connection.siteBrake = brake;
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
    lines_[line].way = way;
    lines_[line].startedMs = MonotonicMs();
    ++listeners_.Address(address).lines;
    Log("line " + std::to_string(line) + ": caller " + name + " (process " + std::to_string(pid) +
        ")");
    return;
  }
  if (viaProxy) {
    pending_[pid] = PendingChild{way, pair[0], "", name, false, name};
    return;
  }
  pending_[pid] = PendingChild{way, pair[0], address, name, exempt, ""};
  ++listeners_.Address(address).pending;
}

// The child's whole life: the way in serves the connection; a line is its
// own from the fork, or asked for through controlFd when the way needs it.
void Pool::RunChild(const Listener& listener, Connection& connection, int line, int controlFd) {
  const std::map<int, LineSlot>& lines = lines_;
  bool asked = false;
  const std::string proxyPeer = connection.peer;
  connection.nameCaller = [&, controlFd, proxyPeer](const std::string& caller,
                                                    std::string& notice) -> bool {
    // "C<address>"; the answer: "Y" counted, "E" counted but exempt
    // (loopback), "T" the address is past a limit, "B<notice>" it is banned.
    notice = kTooFastNotice;
    if (asked || controlFd < 0) return false;
    const std::string question = "C" + caller;
    char answer[kNameCallerAnswerMax] = {};
    pollfd wait{controlFd, POLLIN, 0};
    if (send(controlFd, question.data(), question.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(question.size()) ||
        poll(&wait, 1, kTakeLineWaitMs) != 1)
      return false;
    const ssize_t got = recv(controlFd, answer, sizeof answer - 1, 0);
    if (got < 1) return false;
    if (answer[0] == 'B') notice.assign(answer + 1, static_cast<size_t>(got - 1));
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

// The lowest free line, unless the pool is full or the child's address
// holds its share.
void Pool::AnswerLineRequest(pid_t pid) {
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
  AddressState& state = listeners_.Address(child.address);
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
  slot.way = child.way;
  slot.startedMs = MonotonicMs();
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
std::string Pool::NameCaller(PendingChild& child, const std::string& caller) {
  std::string canonical;
  if (!ParseForwardedAddress(caller, canonical)) return "T";
  if (canonical == child.address) return child.exempt ? "E" : "Y";
  if (!child.address.empty()) {
    listeners_.PendingEnded(child.address);
    child.address.clear();
  }
  const std::string name = canonical + " via " + child.proxyPeer;
  // A banned caller is turned away whatever the limits, and counted for nobody.
  if (const Ban* ban = listeners_.BanOf(canonical)) {
    listeners_.NoteRefusal(canonical, name + " (web)", "banned " + BanForLog(*ban));
    return "B" + BanNotice(*ban, true).substr(0, kNameCallerAnswerMax - 2);
  }
  const bool exempt = IsLoopbackAddress(canonical) && !site_.limitLoopback;
  AddressState& state = listeners_.Address(canonical);
  if (!exempt) {
    std::string refused;
    if (!listeners_.TakeToken(state))
      refused = "connecting too often";
    else if (state.pending >= kPendingPerAddress)
      refused = "too many connections without a line";
    if (!refused.empty()) {
      listeners_.NoteRefusal(canonical, name + " (web)", refused);
      return "T";
    }
  }
  ++state.pending;
  child.address = canonical;
  child.exempt = exempt;
  child.peer = name;
  return exempt ? "E" : "Y";
}

bool Pool::PendingEnded(pid_t pid) {
  auto it = pending_.find(pid);
  if (it == pending_.end()) return false;
  if (it->second.controlFd >= 0) close(it->second.controlFd);
  listeners_.PendingEnded(it->second.address);
  pending_.erase(it);
  return true;
}

bool Pool::Settle(int line) {
  auto it = lines_.find(line);
  if (it == lines_.end() || it->second.state != LineSlot::Free) return false;
  LineSlot& slot = it->second;
  if (slot.leaving) {
    lines_.erase(it);
    return true;
  }
  if (slot.bridgeNext) {
    slot.bridge = true;
    slot.bridgeNext = false;
    slot.restartAtMs = 0;
  }
  // The bridge moved away from it (or is off): a line of the pool now.
  const bool bridgeHere = !site_.ircServer.empty() && site_.ircLine == line;
  if (slot.bridge && !bridgeHere) slot.bridge = false;
  return false;
}

void Pool::SignalPending(int signal) {
  for (auto& [pid, child] : pending_)
    kill(pid, signal);
}

} // namespace runtime::serve
