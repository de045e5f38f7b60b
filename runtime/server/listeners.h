// The server's listening sockets, one per way in that is on, and the limits
// per caller address: the lines and the connections without a line one
// address holds, its allowance of new connections, and the refusals, told
// to the caller and logged without flooding the log.
#pragma once

#include <sys/socket.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/session/bans.h"
#include "runtime/session/session.h"
#include "runtime/session/way_in.h"
#include "runtime/web/forwarded.h"

namespace runtime::serve {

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

// Connections that have no line yet (an SSH handshake, a web page's files):
// at most this many from one address (loopback exempt as for the other
// limits), and at most this many on each way in, so that idlers on one way
// in never turn callers of another away.
constexpr int kPendingPerAddress = 8;
constexpr size_t kPendingPerWay = 256;

// True for a caller on this machine (127.0.0.0/8, ::1, or 127.x mapped to IPv6).
bool IsLoopback(const sockaddr_storage& peer);
// The same for an address in numeric form (as a proxy names its caller).
bool IsLoopbackAddress(const std::string& address);
// The caller's address without the port: what the per-address limits count.
std::string PeerAddress(const sockaddr_storage& peer, socklen_t length);
// The caller's address and port, as logged.
std::string PeerName(const sockaddr_storage& peer, socklen_t length);

// The name a service manager passes the listening socket of way under
// (FileDescriptorName=): "telnet", "ssh" or "web".
std::string PassedSocketName(WayIn way);

// One listening socket and the way in it serves.
struct Listener {
  const WayInEntry* way = nullptr;
  int fd = -1;
  std::string shown;   // the address as logged
  bool passed = false; // the service manager's (socket activation): kept for good
};

// The listeners a reload asks for, opened before anything changes: those
// kept as they are, the new ones, and the old ones the change closes.
struct ListenerPlan {
  std::vector<Listener> next;
  std::vector<int> opened;          // new sockets: closed again if the reload is refused
  std::vector<int> closing;         // old sockets: closed once the reload is applied
  std::vector<std::string> changes; // log lines of what the reload changes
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

class Listeners {
public:
  explicit Listeners(const SiteConfig& site);

  // Opens a listening socket for every way in that is on, or takes the one
  // a service manager passed for it by name (it serves then whatever the
  // site's address of it says).
  bool Open(std::string& error);
  // Makes every listener non-blocking; returns them as the start's log line
  // names them ("ADDRESS (WAY), " each).
  std::string Start();
  void Close();

  // A reload to next: keeps the listener of every way in whose address is
  // the same (the same socket, so no caller waiting in it is lost) and
  // every one the service manager passed; opens one for a changed or new
  // address (a port that can't be bound now is a mistake of the reload),
  // and closes one whose way in is off, once applied.
  void Plan(const SiteConfig& next, ListenerPlan& plan, SiteProblems& problems) const;
  // Closes what Plan opened (the reload is refused).
  static void Drop(ListenerPlan& plan);
  // Serves the planned listeners from now on; site_ must be next by now.
  void Apply(ListenerPlan& plan);
  const std::vector<Listener>& All() const { return listeners_; }
  // The listening descriptors, for the children not to hold.
  void AddDescriptors(std::vector<int>& fds) const;

  // True for a connection from a proxy the site trusts (WEB_TRUSTED_PROXIES)
  // to name its callers: its connections are counted by the caller it names.
  bool ViaProxy(WayIn way, const std::string& address) const;
  // True for a caller the limits do not count: a trusted proxy's (until it
  // names its caller), or one on this machine unless the site limits those.
  bool Exempt(WayIn way, const sockaddr_storage& peer, const std::string& address) const;

  // The ban holding now for a caller's numeric address, or nullptr. Loopback
  // and trusted proxies are not exempt: a sysop's ban is meant.
  const Ban* BanOf(const std::string& address);
  // Turns a banned caller away with the ban's notice (fd closed); false
  // when the address is not banned.
  bool RefuseBanned(int fd, WayIn way, const std::string& address, const std::string& name);
  // Applies the per-address limits to a new caller. False when the caller
  // was turned away (and fd closed).
  bool Admit(int fd, const WayInEntry& way, const sockaddr_storage& peer,
             const std::string& address, const std::string& name);
  // Tells a caller why it is turned away, hangs up, and logs it.
  void Refuse(int fd, WayIn way, const std::string& address, const std::string& name,
              const std::string& notice, const std::string& reason);
  // Logs a refusal: the first of an address at once, the ones after it
  // summed up once a minute.
  void NoteRefusal(const std::string& address, const std::string& name, const std::string& reason);
  // Takes one connection from the address's allowance; false when none is left.
  bool TakeToken(AddressState& state);
  // Writes the summaries of refusals whose minute is over, and forgets
  // addresses that hold nothing and owe nothing. Returns the milliseconds
  // until the next summary is due (-1: none).
  int FlushRefusals();

  AddressState& Address(const std::string& address) { return addresses_[address]; }
  // A caller's session is over: its address holds one line less.
  void LineEnded(const std::string& address);
  // A connection without a line ended or got one, or its proxy named another
  // caller: the address holds one connection without a line less.
  void PendingEnded(const std::string& address);

private:
  void ReadTrustedProxies();

  const SiteConfig& site_;
  std::vector<Listener> listeners_;
  std::map<std::string, AddressState> addresses_;
  std::vector<AddressBlock> trustedProxies_; // WEB_TRUSTED_PROXIES
  BanCache bans_;                            // the site's kabhost.bans
};

} // namespace runtime::serve
