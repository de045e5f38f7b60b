// The state of the bridge's IRC client (irc_client.h), shared by its
// sources: irc_client.cc keeps the connection up (the attempts and the
// client's own interface), irc_client_read.cc handles what the server sends,
// irc_client_write.cc what goes to it and the timers.
#pragma once

#include <netdb.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bridge/irc_client.h"
#include "runtime/bridge/irc_connection.h"
#include "runtime/bridge/irc_text.h"

namespace runtime::bridge {

constexpr int64_t kConnectMs = 30000;    // resolving and connecting
constexpr int64_t kHandshakeMs = 30000;  // the TLS handshake
constexpr int64_t kRegisterMs = 30000;   // from connected to the welcome
constexpr int64_t kJoinAnswerMs = 30000; // a JOIN without any answer is sent again
constexpr int64_t kPingIdleMs = 120000;  // silence before our own PING
constexpr int64_t kPingAnswerMs = 60000;
constexpr int64_t kStableMs = 60000; // a connection this old resets the backoff
constexpr int64_t kFirstBackoffMs = 1000;
constexpr int64_t kLastBackoffMs = 60000;
constexpr int64_t kResolvePollMs = 50;
// A server's view of us, "nick!user@host", when it has not shown it yet:
// the longest user and host names common servers give.
constexpr size_t kUnknownUserHost = 1 + 10 + 1 + 63;
constexpr size_t kIrcLineBytes = 512; // with CR LF
constexpr size_t kOutLimit = 4096;    // plain bytes held before lines wait
// Plain bytes held at most for a server that does not read: PONGs and the
// like beyond it are not sent, and a buffer that stays full cuts.
constexpr size_t kOutCap = 256 * 1024;
constexpr int64_t kOutStuckMs = 30000;
// Lines sent and not confirmed at most, and the longest a confirmation may
// take before the connection counts as lost.
constexpr size_t kUnconfirmedMax = 64;
constexpr int64_t kConfirmMs = 60000;
constexpr size_t kReadPerStep = 1 << 20;
constexpr size_t kCapabilitiesMax = 16384; // of the capabilities a server lists, kept
constexpr const char* kUser = "kab";
constexpr const char* kRealName = "KAB chat bridge";
constexpr const char* kVersion = "KAB chat bridge";

inline std::string Seconds(int64_t ms) {
  return std::to_string((ms + 999) / 1000) + " s";
}

struct IrcClient::State {
  enum class Phase { Waiting, Resolving, Connecting, Handshaking, Registering, Registered };
  struct Line {
    std::string text;
    int64_t at;
  };
  // A chat line handed to the connection and not yet confirmed.
  struct Pending {
    uint64_t seq; // its number on this connection, from 1
    int64_t sentAt;
    Line line;
  };
  // A PING sent after a batch: its PONG confirms lines up to seq.
  struct Mark {
    uint64_t token;
    uint64_t seq;
  };

  IrcSettings settings;
  std::function<void(const std::string&)> log;
  std::unique_ptr<TlsContext> tls;
  std::string where; // "host:port" for the log

  Phase phase = Phase::Waiting;
  int64_t retryAt = INT64_MIN;
  int64_t backoffMs = kFirstBackoffMs;
  int64_t deadline = 0;

  // Resolving: numeric hosts at once, names through glibc's getaddrinfo_a.
  gaicb* lookup = nullptr;
  addrinfo* addresses = nullptr;
  addrinfo* nextAddress = nullptr;

  IrcConnection connection;
  IrcLineReader reader;
  uint64_t overlongSeen = 0;
  bool garbageLogged = false;
  std::string out;           // plain bytes for the connection, at most kOutCap
  int64_t outFullSince = -1; // out refused a line then, and has not drained since
  uint64_t outRefused = 0;   // lines refused since
  std::deque<Pending> pending;
  uint64_t sentSeq = 0;   // chat lines sent on this connection
  uint64_t markedSeq = 0; // the last of them a PING was sent after
  std::deque<Mark> marks;
  uint64_t nextToken = 0;
  bool echo = false; // the server echoes our lines (echo-message)

  // Registration.
  std::string nick;
  int nickAttempt = 0;
  size_t nickLength = 0; // the server's NICKLEN once known
  std::string capabilities;
  int capRequests = 0; // CAP REQs not answered yet
  bool saslRunning = false;
  bool capEnded = false;
  std::string self; // "nick!user@host" as the server shows us
  int64_t registeredAt = -1;

  // The channel.
  bool joined = false;
  int64_t joinAt = -1; // a JOIN is due then (-1: none)
  int64_t joinBackoffMs = kFirstBackoffMs;
  int64_t joinedAt = -1;

  // Liveness.
  int64_t lastHeard = 0;
  int64_t pingDeadline = -1;

  // Pacing and the queue.
  int tokens = 0;
  int64_t refilledAt = 0;
  std::deque<Line> queue;
  uint64_t dropped = 0;    // for takeDropped
  uint64_t droppedCut = 0; // while this cut lasts, for the log
  std::string ctcpReply;   // at most one waits

  ~State() {
    AbandonLookup();
    if (addresses) freeaddrinfo(addresses);
  }

  // Stops a lookup. One that cannot be cancelled any more still writes into
  // its request, which is then left to it rather than freed under it.
  void AbandonLookup();

  void FreeLookup();

  // --- Attempts -----------------------------------------------------------

  // The nick for this try: the wanted one, then with 1, 2, ... within the
  // server's length (9, as RFC 1459 has it, until the server tells).
  std::string Candidate() const;

  // Starts a try: the address first.
  void StartAttempt(int64_t now, std::vector<IrcEvent>& events);

  void PollLookup(int64_t now, std::vector<IrcEvent>& events);

  void UseAddresses(addrinfo* found, int64_t now, std::vector<IrcEvent>& events);

  // Tries the addresses one after the other until one starts connecting.
  void ConnectNext(int64_t now, std::vector<IrcEvent>& events, std::string failure);

  void PollConnect(int64_t now, std::vector<IrcEvent>& events);

  void PollHandshake(int64_t now, std::vector<IrcEvent>& events);

  // Registration: capabilities first, so that SASL can come before the
  // welcome; servers without CAP ignore it.
  void Register(int64_t now);

  // Ends the attempt or the connection: tells the owner and plans the next
  // try.
  void Cut(int64_t now, const std::string& why, std::vector<IrcEvent>& events);

  // Lines the server has not confirmed go back to the queue's front.
  void ReturnPending();

  // Lines up to seq reached the server.
  void Confirm(uint64_t seq);

  // --- Reading ------------------------------------------------------------

  void ReadAll(int64_t now, std::vector<IrcEvent>& events);

  void Handle(std::string_view line, int64_t now, std::vector<IrcEvent>& events);

  // Capabilities: echo-message where offered (it confirms our lines), and
  // SASL when the settings want it, each requested alone so that a refusal
  // of one leaves the other; CAP END once all are answered.
  void HandleCapability(const IrcMessage& message);

  void Request(const std::string& capability);

  void EndCapabilities();

  // "PONG server :kab-N" confirms the lines sent before that PING.
  void HandlePong(const std::string& token);

  // SASL PLAIN: "user\0user\0password" in base64, in pieces of 400 bytes;
  // a last piece of exactly 400 is followed by "+".
  void SendCredentials();

  void Welcomed(const std::string& name, int64_t now);

  void SendJoin(int64_t now);

  void Joined(const IrcMessage& message, int64_t now, std::vector<IrcEvent>& events);

  // Out of the channel (a kick, a forced part): back in after the backoff.
  void Left(const std::string& why, int64_t now, std::vector<IrcEvent>& events);

  void ScheduleJoin(int64_t now);

  // PRIVMSG and NOTICE: the channel's lines become events; CTCP VERSION and
  // PING get a short answer, other CTCP and private lines are passed over.
  void HandleText(const IrcMessage& message, std::vector<IrcEvent>& events);

  void Answer(const std::string& to, const std::string& ctcp);

  // --- Writing ------------------------------------------------------------

  // A protocol line, unpaced. Past kOutCap the line is not sent: the server
  // has not read for long, and is cut if it goes on so.
  void Send(const std::string& line);

  // The most text bytes of a PRIVMSG to the channel that still fit into
  // one line as the server passes it on, with our prefix before it.
  size_t TextRoom() const;

  void Refill(int64_t now);

  bool CanPace() const;

  // Paced lines out: a waiting CTCP answer first, then the queue.
  void SendPaced(int64_t now);

  void Flush(int64_t now, std::vector<IrcEvent>& events);

  // --- Timers and the queue ----------------------------------------------

  void CheckTimers(int64_t now, std::vector<IrcEvent>& events);

  // While cut off no line waits longer than the queue allows.
  void Expire(int64_t now);

  void Drop();
};

} // namespace runtime::bridge
