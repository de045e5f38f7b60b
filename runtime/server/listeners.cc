// The listening sockets and the limits per caller address (see listeners.h).
#include "runtime/server/listeners.h"
#include "runtime/server/ways_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "runtime/config/site.h"
#include "runtime/server/notify.h"
#include "runtime/server/serve.h"

namespace runtime::serve {

namespace {

// Refusals of one address are logged once, then summed up per this time.
constexpr int64_t kRefusalLogMs = 60000;

// The address a listening socket is bound to, as logged ("[v6]:port" for
// IPv6); fallback when it can't be told.
std::string BoundName(int fd, const std::string& fallback) {
  // Asks the socket itself instead of repeating the setting, so a port the system chose (port 0)
  // is shown with its real number. The numeric flags avoid name lookups.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fallback;
  char name[NI_MAXHOST], service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, name, sizeof name, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return fallback;
  return bound.ss_family == AF_INET6 ? "[" + std::string(name) + "]:" + service
                                     : std::string(name) + ":" + service;
}

// Opens the listening socket; returns its descriptor, or -1 with error set.
int Listen(const std::string& address, std::string& shown, std::string& error) {
  addrinfo* found = ResolveListenAddress(address, error);
  if (found == nullptr) return -1;
  int fd = -1;
  // A name may resolve to several addresses; the first that can be bound and listened on is taken,
  // and only that one. error keeps the last failure, and may hold one even when a later address
  // worked, so callers go by the descriptor.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = "cannot open a socket for " + address + ": " + std::strerror(errno);
      continue;
    }
    int one = 1;
    // Lets a restarted server bind its port while old connections of it still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 64) == 0) break;
    error = "cannot listen on " + address + ": " + std::strerror(errno);
    close(fd);
    fd = -1;
  }
  // Only after the loop, which still reads the addresses from this list.
  freeaddrinfo(found);
  if (fd < 0) return -1;
  shown = BoundName(fd, address);
  return fd;
}

} // namespace

// The name under which a service manager passes the socket of a way in: its usual name in lower
// case. Open uses it both to ask for the sockets and to find them, so the two can't differ. The
// cast is needed because tolower is undefined for negative char values.
std::string PassedSocketName(WayIn way) {
  std::string name = WayInName(way);
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The address alone, without the port, so that all connections of one host give the same text. "?"
// when it can't be told.
std::string PeerAddress(const sockaddr_storage& peer, socklen_t length) {
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, name, sizeof name, nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return "?";
  return name;
}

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

// The same test for an address given as text; text that does not parse is not loopback. A mapped
// IPv4 address has ten zero bytes, two of 0xFF and then its four own.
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

// Address and port. Unlike BoundName it puts no brackets round an IPv6 address.
std::string PeerName(const sockaddr_storage& peer, socklen_t length) {
  char name[NI_MAXHOST], service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, name, sizeof name, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(name) + ":" + service;
}

Listeners::Listeners(const SiteConfig& site) : site_(site), bans_(BanFilePath(site)) {
  ReadTrustedProxies();
}

void Listeners::ReadTrustedProxies() {
  // Cleared first because Apply calls this again after a change of the settings. An entry that
  // does not parse adds no block.
  trustedProxies_.clear();
  for (const std::string& proxy : site_.webTrustedProxies) {
    AddressBlock block;
    if (ParseAddressBlock(proxy, block)) trustedProxies_.push_back(block);
  }
}

bool Listeners::Open(std::string& error) {
  // A service manager's sockets (socket activation) stand in for the
  // site's addresses of their ways in; it bound them, so a port below 1024
  // needs no privilege here.
  std::set<std::string> names;
  for (const WayInEntry& way : WaysIn())
    names.insert(PassedSocketName(way.way));
  std::string problems;
  std::map<std::string, int> passed = TakePassedSockets(names, problems);
  // problems ends in a two-character separator, which is cut off. Such problems only warn; the
  // start goes on.
  if (!problems.empty()) Log("warning: " + problems.substr(0, problems.size() - 2));
  std::string taken;
  for (const WayInEntry& way : WaysIn()) {
    Listener listener;
    // The pointer into the table of ways in is the listener's identity: Plan finds a running
    // listener by comparing it, so the table has to stay where it is.
    listener.way = &way;
    if (auto it = passed.find(PassedSocketName(way.way)); it != passed.end()) {
      listener.fd = it->second;
      listener.shown = BoundName(listener.fd, it->first);
      // Plan looks at this mark to keep such a socket whatever address the settings name.
      listener.passed = true;
      listeners_.push_back(listener);
      taken += (taken.empty() ? "" : ", ") + it->first;
      continue;
    }
    const std::string& address = site_.*way.listen;
    // An empty address means the way in is turned off.
    if (address.empty()) continue;
    listener.fd = Listen(address, listener.shown, error);
    if (listener.fd < 0) {
      // A port another program holds is the sysop's most common start-up
      // failure: name what to change, in the file and on the command line.
      error += "; the " + std::string(WayInName(way.way)) + " way in is " + way.setting +
               " in kabhost.ini or " + way.option +
               " ADDRESS:PORT: give it a free port, or an empty address to turn it off; "
               "not started";
      // The sockets opened before this one remain in listeners_, where Close finds them.
      return false;
    }
    listeners_.push_back(listener);
  }
  if (!taken.empty()) Log("taking the sockets the service manager passed: " + taken);
  return true;
}

std::string Listeners::Start() {
  std::string shown;
  for (const Listener& listener : listeners_) {
    // Sockets come from Listen in blocking mode. Without this an accept could stall the caller
    // when a connection vanishes before it is taken. The present flags are read first so that only
    // O_NONBLOCK changes.
    fcntl(listener.fd, F_SETFL, fcntl(listener.fd, F_GETFL) | O_NONBLOCK);
    shown += listener.shown + " (" + WayInName(listener.way->way) + "), ";
  }
  // Every entry ends in ", ", the last one too; empty when nothing listens.
  return shown;
}

void Listeners::Close() {
  for (Listener& listener : listeners_)
    close(listener.fd);
  listeners_.clear();
}

// Works out the change to the settings in next without touching what runs: new sockets are opened
// beside the old ones, and listeners_ stays as it is. Afterwards the plan goes either to Apply or
// to Drop, or its new descriptors stay open.
void Listeners::Plan(const SiteConfig& next, ListenerPlan& plan, SiteProblems& problems) const {
  for (const WayInEntry& way : WaysIn()) {
    const Listener* running = nullptr;
    for (const Listener& listener : listeners_)
      if (listener.way == &way) running = &listener;
    const std::string& address = next.*way.listen;
    const std::string name = std::string("the ") + WayInName(way.way) + " way in";
    if (running && running->passed) {
      // The service manager bound it and may hand it to the next start
      // again: the site's address of that way in stays unused.
      plan.next.push_back(*running);
      if (!address.empty() && address != running->shown)
        plan.changes.push_back(name + " keeps the socket the service manager passed (" +
                               running->shown + "); " + way.setting + " = " + address +
                               " is not used");
      continue;
    }
    // Compares the settings as written, so site_ must still hold the old ones at this point. An
    // unchanged address keeps its socket, with the connections waiting in it.
    if (running && address == site_.*way.listen) {
      plan.next.push_back(*running);
      continue;
    }
    if (!address.empty()) {
      Listener listener;
      listener.way = &way;
      std::string error;
      listener.fd = Listen(address, listener.shown, error);
      if (listener.fd < 0) {
        // The running socket holds its port: another address of the same
        // port can only be bound once it is closed.
        std::string host, port, runningHost, runningPort;
        const bool samePort = running && SplitListenAddress(address, host, port) &&
                              SplitListenAddress(running->shown, runningHost, runningPort) &&
                              port == runningPort;
        problems.mistakes.push_back(
            std::string(way.setting) + ": " + error + "; " + name +
            (running ? " stays on " + running->shown : std::string(" stays off")) +
            (samePort ? " (the same port on another address takes a restart)" : ""));
        // The old listener stays in the plan, so a bad address does not silence the way in should
        // the plan be applied.
        if (running) plan.next.push_back(*running);
        continue;
      }
      // Holds only what this plan opened, so that Drop can't close a running socket.
      plan.opened.push_back(listener.fd);
      plan.next.push_back(listener);
      plan.changes.push_back("listening on " + listener.shown + " (" + WayInName(way.way) + ")" +
                             (running ? " instead of " + running->shown : std::string()));
    } else if (running) {
      plan.changes.push_back(name + " is off: no longer listening on " + running->shown);
    }
    // Reached when the old socket was replaced or turned off; each case that keeps it has left the
    // loop's turn before.
    if (running) plan.closing.push_back(running->fd);
  }
}

// Gives up a plan; the running listeners are not affected. plan.next still names the closed
// descriptors, so a dropped plan must not be applied.
void Listeners::Drop(ListenerPlan& plan) {
  for (int fd : plan.opened)
    close(fd);
  plan.opened.clear();
}

void Listeners::Apply(ListenerPlan& plan) {
  // The same step Start does for the first listeners; the ones kept already have it.
  for (int fd : plan.opened)
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // In place: the server's loop holds on to the list.
  listeners_ = plan.next;
  // Closed only after the new list is in place, so listeners_ at no time names a closed
  // descriptor. Clearing both lists then makes a later Drop of this plan harmless.
  for (int fd : plan.closing)
    close(fd);
  plan.opened.clear();
  plan.closing.clear();
  // Reads the proxies from site_, so the new settings have to be there before Apply is called for
  // them to count.
  ReadTrustedProxies();
}

void Listeners::AddDescriptors(std::vector<int>& fds) const {
  for (const Listener& listener : listeners_)
    fds.push_back(listener.fd);
}

// Only the web way in knows proxies; the same address on another way in is an ordinary caller.
bool Listeners::ViaProxy(WayIn way, const std::string& address) const {
  return way == WayIn::Web && AddressTrusted(address, trustedProxies_);
}

// Loopback is judged by the socket's peer, the proxy by the address given.
bool Listeners::Exempt(WayIn way, const sockaddr_storage& peer, const std::string& address) const {
  return ViaProxy(way, address) || (IsLoopback(peer) && !site_.limitLoopback);
}

const Ban* Listeners::BanOf(const std::string& address) {
  // Wall-clock seconds, unlike the monotonic time of the limits below. Null when no ban applies.
  return bans_.Current().ForAddress(address, static_cast<int64_t>(time(nullptr)));
}

bool Listeners::RefuseBanned(int fd, WayIn way, const std::string& address,
                             const std::string& name) {
  const Ban* ban = BanOf(address);
  if (!ban) return false;
  // Refuse closes fd, so after true the caller must not use it again.
  Refuse(fd, way, address, name, BanNotice(*ban, true), "banned " + BanForLog(*ban));
  return true;
}

bool Listeners::TakeToken(AddressState& state) {
  // A token bucket: each connection costs one token and time brings them back. With
  // connectsPerMinute 6 and connectBurst 3, three connections at once empty it, a fourth is
  // refused, and 10 seconds later there is one token again.
  const int64_t now = MonotonicMs();
  // The bucket refills while the address stays away; a new address starts full.
  const double burst = site_.connectBurst;
  // refilledMs 0 marks an address not seen before. The burst is the ceiling, so a long absence
  // saves up no more than that.
  state.tokens = state.refilledMs == 0
                     ? burst
                     : std::min(burst, state.tokens + double(now - state.refilledMs) *
                                                          site_.connectsPerMinute / 60000.0);
  // Moved on even when the connection is refused: the part of a token earned so far is already in
  // tokens, and would otherwise be counted twice.
  state.refilledMs = now;
  if (state.tokens < 1) return false;
  state.tokens -= 1;
  return true;
}

// The connection rate first, then the lines one address may hold (for a way
// in without a line yet, when it asks for one). Loopback callers are exempt
// unless the site says otherwise.
bool Listeners::Admit(int fd, const WayInEntry& way, const sockaddr_storage& peer,
                      const std::string& address, const std::string& name) {
  if (IsLoopback(peer) && !site_.limitLoopback) return true;
  // Creates the entry for a new address; FlushRefusals removes it when it no longer matters.
  AddressState& state = addresses_[address];
  if (!TakeToken(state)) {
    Refuse(fd, way.way, address, name, kTooFastNotice, "connecting too often");
    return false;
  }
  // 0 lines per address means no limit. With a limit of 2 and two lines held, the next caller is
  // refused. The token is spent by then, so such attempts count towards the rate too. Admit only
  // reads the count of lines and does not raise it.
  if (way.linedAtOnce && site_.linesPerAddress > 0 && state.lines >= site_.linesPerAddress) {
    Refuse(fd, way.way, address, name, kAddressFullNotice,
           "its address holds " + std::to_string(state.lines) + " lines");
    return false;
  }
  return true;
}

// The log has the first refusal of an address at once, and the ones after
// it summed up once a minute, so a connection loop cannot flood the log.
void Listeners::Refuse(int fd, WayIn way, const std::string& address, const std::string& name,
                       const std::string& notice, const std::string& reason) {
  // A browser reads an HTTP answer; the notices are plain ASCII, so UTF-8.
  std::string said = notice;
  if (way == WayIn::Web)
    said = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(notice.size()) + "\r\nConnection: close\r\n\r\n" + notice;
  // MSG_DONTWAIT, so that a caller who does not read can't hold up the server, and MSG_NOSIGNAL,
  // so that one who has gone raises no SIGPIPE. The notice is a courtesy; if it is lost the
  // connection closes all the same.
  ssize_t ignored = send(fd, said.data(), said.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)ignored;
  close(fd);
  NoteRefusal(address, name, reason);
}

void Listeners::NoteRefusal(const std::string& address, const std::string& name,
                            const std::string& reason) {
  const int64_t now = MonotonicMs();
  AddressState& state = addresses_[address];
  // Set before the early return, so the summary names the latest reason, not the one already
  // logged.
  state.lastReason = reason;
  // INT64_MIN means nothing was logged yet; it is tested first because subtracting it would
  // overflow. With refusals at 0, 10 and 20 seconds, the first is logged and two are counted,
  // which FlushRefusals reports once the minute is over.
  if (state.logWindowMs != INT64_MIN && now - state.logWindowMs < kRefusalLogMs) {
    ++state.unlogged;
    return;
  }
  Log("caller " + name + " turned away: " + reason);
  state.logWindowMs = now;
}

// Logs the summaries that are due and forgets idle addresses. Returns the milliseconds until the
// next summary, or -1 when none is waiting, which is the form poll takes as its timeout.
int Listeners::FlushRefusals() {
  const int64_t now = MonotonicMs();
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
      // The summary opens a new minute, so a loop that goes on gives one line a minute.
      state.logWindowMs = now;
    } else if (state.unlogged > 0) {
      // A window opened at 10000 is due at 70000; at 45000 that leaves 25000. The smallest of
      // these is returned.
      const int64_t due = state.logWindowMs + kRefusalLogMs - now;
      if (next < 0 || due < next) next = due;
    }
    // Only works out what the bucket would hold and stores nothing. An address that comes back
    // after removal starts with a full bucket, so removing it sooner would hand it free tokens.
    const bool refilled =
        state.refilledMs == 0 ||
        state.tokens + double(now - state.refilledMs) * site_.connectsPerMinute / 60000.0 >=
            site_.connectBurst;
    // Tested anew, because a summary just logged has moved the window. Removing the entry within
    // its minute would let the next refusal be logged at once.
    const bool quiet = state.logWindowMs == INT64_MIN || now - state.logWindowMs >= kRefusalLogMs;
    if (state.lines == 0 && state.pending == 0 && state.unlogged == 0 && refilled && quiet)
      it = addresses_.erase(it);
    else
      ++it;
  }
  return next > INT_MAX ? INT_MAX : static_cast<int>(next);
}

// An unknown address is ignored and the count stops at 0, since an extra call would otherwise
// leave room for more lines than allowed.
void Listeners::LineEnded(const std::string& address) {
  auto it = addresses_.find(address);
  if (it != addresses_.end() && it->second.lines > 0) --it->second.lines;
}

void Listeners::PendingEnded(const std::string& address) {
  // An empty address stands for a caller with nothing to give back.
  if (address.empty()) return;
  auto it = addresses_.find(address);
  if (it != addresses_.end() && it->second.pending > 0) --it->second.pending;
}

} // namespace runtime::serve
