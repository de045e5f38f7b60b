// The bridge's IRC connection, kept up by itself (see irc_client.h).
//
// One attempt runs through phases: waiting (for the next try), resolving
// the server's name, connecting, the TLS handshake, registering (CAP, SASL,
// NICK/USER up to the welcome) and registered (the channel joined or to be
// joined). Every phase but the last has a deadline; a failure anywhere cuts
// the attempt, tells the owner, and the next try comes after a backoff of
// 1 s doubling to 60 s, back to 1 s after a connection that stood a minute.
//
// The room's lines wait in one queue. While the channel is joined they go
// out through a token bucket (a burst, then one line per interval). A line
// the socket has taken is not yet delivered: a server that resets the
// connection drops what it had not read. So a line is kept until the server
// confirms it, by echoing it (IRCv3 echo-message) or, where it cannot, by
// the PONG to a "PING :kab-N" sent after the batch; a cut puts every
// unconfirmed line back at the queue's front, in order.
//
// What waits for the socket is bounded (PONGs and all): a server that
// sends without reading fills it, and one that leaves it full is cut.
#include "runtime/bridge/irc_client.h"

#include <netdb.h>

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>

#include "runtime/bridge/irc_connection.h"
#include "runtime/bridge/irc_text.h"

namespace runtime::bridge {

namespace {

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

std::string Seconds(int64_t ms) {
  return std::to_string((ms + 999) / 1000) + " s";
}

// A line of the server shown in the log: printable ASCII, cut short.
std::string Shown(std::string_view line) {
  std::string shown;
  for (char c : line.substr(0, 80))
    shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (line.size() > 80) shown += "...";
  return shown;
}

std::string Base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  text.resize(size_t(n));
  return text;
}

bool HasCapability(std::string_view list, std::string_view name) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(' ', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view word = list.substr(pos, end - pos);
    if (word == name || word.substr(0, name.size() + 1) == std::string(name) + "=") return true;
    pos = end + 1;
  }
  return false;
}

} // namespace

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
  void AbandonLookup() {
    if (!lookup) return;
    if (gai_cancel(lookup) == EAI_NOTCANCELED && gai_error(lookup) == EAI_INPROGRESS) {
      lookup = nullptr;
      return;
    }
    if (lookup->ar_result) freeaddrinfo(lookup->ar_result);
    FreeLookup();
  }

  void FreeLookup() {
    delete[] const_cast<char*>(lookup->ar_name);
    delete[] const_cast<char*>(lookup->ar_service);
    delete const_cast<addrinfo*>(lookup->ar_request);
    delete lookup;
    lookup = nullptr;
  }

  // --- Attempts -----------------------------------------------------------

  // The nick for this try: the wanted one, then with 1, 2, ... within the
  // server's length (9, as RFC 1459 has it, until the server tells).
  std::string Candidate() const {
    if (nickAttempt == 0) return settings.nick;
    std::string suffix = std::to_string(nickAttempt);
    size_t limit = nickLength ? nickLength : 9;
    size_t keep = limit > suffix.size() ? limit - suffix.size() : 1;
    return settings.nick.substr(0, std::min(keep, settings.nick.size())) + suffix;
  }

  // Starts a try: the address first.
  void StartAttempt(int64_t now, std::vector<IrcEvent>& events) {
    log("connecting to " + where + (settings.tls ? " (TLS)" : ""));
    deadline = now + kConnectMs;
    if (settings.tls && !settings.pin.empty() && !ParseFingerprint(settings.pin)) {
      Cut(now, "IRC_PIN is not a SHA-256 fingerprint (64 hex digits)", events);
      return;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    std::string service = std::to_string(settings.port);
    addrinfo* found = nullptr;
    if (getaddrinfo(settings.host.c_str(), service.c_str(), &hints, &found) == 0) {
      UseAddresses(found, now, events);
      return;
    }
    // A name: looked up without blocking the owner's loop.
    lookup = new gaicb{};
    auto* request = new addrinfo{};
    request->ai_socktype = SOCK_STREAM;
    request->ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    auto copy = [](const std::string& text) {
      char* c = new char[text.size() + 1];
      std::memcpy(c, text.c_str(), text.size() + 1);
      return c;
    };
    lookup->ar_name = copy(settings.host);
    lookup->ar_service = copy(service);
    lookup->ar_request = request;
    gaicb* list[1] = {lookup};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
      FreeLookup();
      Cut(now, "cannot look up " + settings.host, events);
      return;
    }
    phase = Phase::Resolving;
  }

  void PollLookup(int64_t now, std::vector<IrcEvent>& events) {
    int status = gai_error(lookup);
    if (status == EAI_INPROGRESS) {
      if (now >= deadline) {
        AbandonLookup();
        Cut(now, "looking up " + settings.host + " took too long", events);
      }
      return;
    }
    addrinfo* found = lookup->ar_result;
    FreeLookup();
    if (status != 0) {
      Cut(now, "cannot look up " + settings.host + ": " + gai_strerror(status), events);
      return;
    }
    UseAddresses(found, now, events);
  }

  void UseAddresses(addrinfo* found, int64_t now, std::vector<IrcEvent>& events) {
    if (addresses) freeaddrinfo(addresses);
    addresses = nextAddress = found;
    ConnectNext(now, events, "no address");
  }

  // Tries the addresses one after the other until one starts connecting.
  void ConnectNext(int64_t now, std::vector<IrcEvent>& events, std::string failure) {
    while (nextAddress) {
      addrinfo* address = nextAddress;
      nextAddress = nextAddress->ai_next;
      std::string error;
      if (connection.Open(address->ai_addr, address->ai_addrlen, error)) {
        phase = Phase::Connecting;
        return;
      }
      failure = error;
    }
    Cut(now, failure, events);
  }

  void PollConnect(int64_t now, std::vector<IrcEvent>& events) {
    std::string error;
    switch (connection.Connected(error)) {
    case IrcConnection::Progress::Wait:
      if (now >= deadline) Cut(now, "connecting took more than " + Seconds(kConnectMs), events);
      return;
    case IrcConnection::Progress::Failed:
      connection.Close();
      ConnectNext(now, events, error);
      return;
    case IrcConnection::Progress::Done:
      break;
    }
    if (addresses) freeaddrinfo(addresses);
    addresses = nextAddress = nullptr;
    if (!settings.tls) {
      Register(now);
      return;
    }
    if (!tls) tls = std::make_unique<TlsContext>(!settings.pin.empty());
    if (!connection.StartTls(*tls, settings.host, error)) {
      Cut(now, error, events);
      return;
    }
    phase = Phase::Handshaking;
    deadline = now + kHandshakeMs;
  }

  void PollHandshake(int64_t now, std::vector<IrcEvent>& events) {
    std::string error;
    switch (connection.Handshake(error)) {
    case IrcConnection::Progress::Wait:
      if (now >= deadline)
        Cut(now, "the TLS handshake took more than " + Seconds(kHandshakeMs), events);
      return;
    case IrcConnection::Progress::Failed:
      Cut(now, error, events);
      return;
    case IrcConnection::Progress::Done:
      break;
    }
    // With a pin, the certificate is the one named or nothing.
    if (!settings.pin.empty()) {
      std::optional<Sha256> seen = connection.PeerFingerprint();
      if (!seen || *seen != *ParseFingerprint(settings.pin)) {
        Cut(now,
            "the server's certificate " + (seen ? FormatFingerprint(*seen) : "(none)") +
                " is not the one pinned in IRC_PIN",
            events);
        return;
      }
      log("TLS: the server's certificate matches the pin");
    } else {
      log("TLS: the server's certificate is valid for " + settings.host);
    }
    Register(now);
  }

  // Registration: capabilities first, so that SASL can come before the
  // welcome; servers without CAP ignore it.
  void Register(int64_t now) {
    phase = Phase::Registering;
    deadline = now + kRegisterMs;
    lastHeard = now;
    pingDeadline = -1;
    nickAttempt = 0;
    capabilities.clear();
    capRequests = 0;
    saslRunning = false;
    capEnded = false;
    echo = false;
    self.clear();
    tokens = std::max(settings.paceBurst, 1);
    refilledAt = now;
    nick = Candidate();
    Send("CAP LS 302");
    Send("NICK " + nick);
    Send(std::string("USER ") + kUser + " 0 * :" + kRealName);
  }

  // Ends the attempt or the connection: tells the owner and plans the next
  // try.
  void Cut(int64_t now, const std::string& why, std::vector<IrcEvent>& events) {
    connection.Close();
    reader.Reset();
    if (!pending.empty())
      log(std::to_string(pending.size()) + " line" + (pending.size() == 1 ? "" : "s") +
          " not confirmed by the server will be sent again");
    ReturnPending();
    if (addresses) freeaddrinfo(addresses);
    addresses = nextAddress = nullptr;
    bool stable = registeredAt >= 0 && now - registeredAt >= kStableMs;
    if (stable) backoffMs = kFirstBackoffMs;
    joined = false;
    joinAt = -1;
    registeredAt = -1;
    phase = Phase::Waiting;
    retryAt = now + backoffMs;
    log("cut: " + why + "; next try in " + Seconds(backoffMs) + ", " +
        std::to_string(queue.size()) + " lines queued");
    backoffMs = std::min(backoffMs * 2, kLastBackoffMs);
    events.push_back({IrcEvent::Kind::Cut, "", why});
  }

  // Lines the server has not confirmed go back to the queue's front.
  void ReturnPending() {
    while (!pending.empty()) {
      queue.push_front(std::move(pending.back().line));
      pending.pop_back();
    }
    marks.clear();
    sentSeq = markedSeq = 0;
    out.clear();
    outFullSince = -1;
    outRefused = 0;
    ctcpReply.clear();
  }

  // Lines up to seq reached the server.
  void Confirm(uint64_t seq) {
    while (!pending.empty() && pending.front().seq <= seq)
      pending.pop_front();
  }

  // --- Reading ------------------------------------------------------------

  void ReadAll(int64_t now, std::vector<IrcEvent>& events) {
    char buffer[16384];
    size_t total = 0;
    while (total < kReadPerStep && connection.fd() >= 0) {
      size_t got = 0;
      std::string error;
      switch (connection.Read(buffer, sizeof buffer, got, error)) {
      case IrcConnection::Io::WouldBlock:
        return;
      case IrcConnection::Io::Closed:
        Cut(now, "the server closed the connection", events);
        return;
      case IrcConnection::Io::Failed:
        Cut(now, error, events);
        return;
      case IrcConnection::Io::Data:
        break;
      }
      total += got;
      lastHeard = now;
      pingDeadline = -1;
      reader.Feed(std::string_view(buffer, got), [&](std::string_view line) {
        if (connection.fd() >= 0) Handle(line, now, events); // nothing after a cut
      });
      if (reader.overlong() > overlongSeen) {
        if (overlongSeen == 0)
          log("dropped a line of more than " + std::to_string(kIrcMaxLine) +
              " bytes from the server (further ones are only counted)");
        overlongSeen = reader.overlong();
      }
    }
  }

  void Handle(std::string_view line, int64_t now, std::vector<IrcEvent>& events) {
    IrcMessage message;
    if (!ParseIrcLine(line, message)) {
      if (!line.empty() && !garbageLogged) {
        log("ignored a line that is not IRC: " + Shown(line) + " (further ones are not logged)");
        garbageLogged = true;
      }
      return;
    }
    const std::string& command = message.command;
    const auto& params = message.params;
    auto param = [&](size_t i) -> std::string { return i < params.size() ? params[i] : ""; };

    if (command == "PING") {
      Send("PONG :" + param(0));
    } else if (command == "PONG") {
      HandlePong(params.empty() ? "" : params.back());
    } else if (command == "404" && echo && IrcSame(param(1), settings.channel) &&
               !pending.empty()) {
      // Refused, not lost: sending it again would only be refused again.
      log("the server refused a line for " + settings.channel + ": " + Shown(param(2)));
      Confirm(pending.front().seq);
    } else if (command == "ERROR") {
      Cut(now, "the server ended the connection: " + Shown(param(0)), events);
    } else if (command == "CAP") {
      HandleCapability(message);
    } else if (command == "AUTHENTICATE") {
      if (param(0) == "+") SendCredentials();
    } else if (command == "900") {
      log("SASL: logged in as " + settings.saslUser);
    } else if (command == "903" || command == "907") {
      saslRunning = false;
      EndCapabilities();
    } else if (command == "902" || command == "904" || command == "905" || command == "906" ||
               command == "908") {
      log("SASL: the login as " + settings.saslUser + " failed (" + command +
          "); going on without it");
      saslRunning = false;
      EndCapabilities();
    } else if (command == "001") {
      Welcomed(param(0), now);
    } else if (command == "005") {
      for (const std::string& token : params)
        if (token.rfind("NICKLEN=", 0) == 0)
          nickLength = size_t(std::max(0, std::atoi(token.c_str() + 8)));
    } else if ((command == "433" || command == "436" || command == "437") &&
               phase == Phase::Registering) {
      std::string taken = nick;
      ++nickAttempt;
      nick = Candidate();
      log("the nick " + taken + " is taken; trying " + nick);
      Send("NICK " + nick);
    } else if (command == "432" && phase == Phase::Registering) {
      Cut(now, "the server refuses the nick " + nick, events);
    } else if (command == "NICK") {
      if (IrcSame(message.nick(), nick)) {
        nick = param(0);
        size_t bang = self.find('!');
        self = bang == std::string::npos ? "" : nick + self.substr(bang);
      }
    } else if (command == "JOIN") {
      if (IrcSame(message.nick(), nick) && IrcSame(param(0), settings.channel))
        Joined(message, now, events);
    } else if (command == "KICK") {
      if (IrcSame(param(0), settings.channel) && IrcSame(param(1), nick))
        Left("kicked from " + settings.channel + " by " + message.nick() + ": " + Shown(param(2)),
             now, events);
    } else if (command == "PART") {
      if (IrcSame(message.nick(), nick) && IrcSame(param(0), settings.channel))
        Left("parted from " + settings.channel, now, events);
    } else if (command == "403" || command == "405" || command == "471" || command == "473" ||
               command == "474" || command == "475" || command == "476" || command == "477") {
      if (IrcSame(param(1), settings.channel)) {
        ScheduleJoin(now);
        log("cannot join " + settings.channel + ": " + Shown(param(2)) + "; next try in " +
            Seconds(joinAt - now));
      }
    } else if (command == "PRIVMSG" || command == "NOTICE") {
      HandleText(message, events);
    }
  }

  // Capabilities: echo-message where offered (it confirms our lines), and
  // SASL when the settings want it, each requested alone so that a refusal
  // of one leaves the other; CAP END once all are answered.
  void HandleCapability(const IrcMessage& message) {
    if (phase != Phase::Registering || message.params.size() < 3) return;
    std::string sub = message.params[1];
    const std::string& last = message.params.back();
    if (sub == "LS") {
      // A server that lists without end is not followed past a bound.
      if (capabilities.size() < kCapabilitiesMax) capabilities += " " + last;
      // "CAP * LS * :..." says more lines follow.
      if (message.params.size() >= 4 && message.params[2] == "*") return;
      if (HasCapability(capabilities, "echo-message")) Request("echo-message");
      if (settings.saslUser.empty()) {
      } else if (!HasCapability(capabilities, "sasl")) {
        log("SASL: the server offers none; going on without logging in");
      } else if (!settings.tls && !settings.saslInsecure) {
        log("SASL: not without TLS, where the password would go in the clear "
            "(IRC_SASL_INSECURE = yes allows it); going on without logging in");
      } else {
        if (!settings.tls) log("SASL: the password goes over a connection without TLS");
        Request("sasl");
      }
      EndCapabilities();
    } else if (sub == "ACK") {
      if (capRequests > 0) --capRequests;
      if (HasCapability(last, "echo-message")) echo = true;
      if (HasCapability(last, "sasl")) {
        saslRunning = true;
        Send("AUTHENTICATE PLAIN");
      }
      EndCapabilities();
    } else if (sub == "NAK") {
      if (capRequests > 0) --capRequests;
      if (HasCapability(last, "sasl"))
        log("SASL: the server refused it; going on without logging in");
      EndCapabilities();
    }
  }

  void Request(const std::string& capability) {
    Send("CAP REQ :" + capability);
    ++capRequests;
  }

  void EndCapabilities() {
    if (capEnded || capRequests > 0 || saslRunning) return;
    capEnded = true;
    Send("CAP END");
  }

  // "PONG server :kab-N" confirms the lines sent before that PING.
  void HandlePong(const std::string& token) {
    if (token.rfind("kab-", 0) != 0) return;
    char* end = nullptr;
    unsigned long long n = std::strtoull(token.c_str() + 4, &end, 10);
    if (end == token.c_str() + 4 || *end) return;
    while (!marks.empty() && marks.front().token <= n) {
      Confirm(marks.front().seq);
      marks.pop_front();
    }
  }

  // SASL PLAIN: "user\0user\0password" in base64, in pieces of 400 bytes;
  // a last piece of exactly 400 is followed by "+".
  void SendCredentials() {
    std::string encoded =
        Base64(settings.saslUser + '\0' + settings.saslUser + '\0' + settings.saslPassword);
    size_t pos = 0;
    do {
      std::string piece = encoded.substr(pos, 400);
      Send("AUTHENTICATE " + (piece.empty() ? std::string("+") : piece));
      pos += 400;
      if (piece.size() == 400 && pos == encoded.size()) Send("AUTHENTICATE +");
    } while (pos < encoded.size());
  }

  void Welcomed(const std::string& name, int64_t now) {
    if (phase != Phase::Registering) return;
    phase = Phase::Registered;
    if (!name.empty()) nick = name;
    registeredAt = now;
    log("registered on " + where + " as " + nick);
    SendJoin(now);
  }

  void SendJoin(int64_t now) {
    Send("JOIN " + settings.channel);
    joinAt = now + kJoinAnswerMs;
  }

  void Joined(const IrcMessage& message, int64_t now, std::vector<IrcEvent>& events) {
    if (joined) return;
    joined = true;
    joinedAt = now;
    joinAt = -1;
    self = message.prefix;
    std::string lost;
    if (droppedCut)
      lost = "; " + std::to_string(droppedCut) + " lines fell out of the queue while cut off";
    droppedCut = 0;
    log("joined " + settings.channel + " as " + nick + ", " + std::to_string(queue.size()) +
        " lines queued" + lost);
    events.push_back({IrcEvent::Kind::Joined, nick, ""});
  }

  // Out of the channel (a kick, a forced part): back in after the backoff.
  void Left(const std::string& why, int64_t now, std::vector<IrcEvent>& events) {
    if (!joined) return;
    joined = false;
    if (joinedAt >= 0 && now - joinedAt >= kStableMs) joinBackoffMs = kFirstBackoffMs;
    ScheduleJoin(now);
    log(why + "; joining again in " + Seconds(joinAt - now));
    events.push_back({IrcEvent::Kind::Cut, "", why});
  }

  void ScheduleJoin(int64_t now) {
    joinAt = now + joinBackoffMs;
    joinBackoffMs = std::min(joinBackoffMs * 2, kLastBackoffMs);
  }

  // PRIVMSG and NOTICE: the channel's lines become events; CTCP VERSION and
  // PING get a short answer, other CTCP and private lines are passed over.
  void HandleText(const IrcMessage& message, std::vector<IrcEvent>& events) {
    if (message.params.size() < 2 || message.prefix.empty()) return;
    std::string sender = message.nick();
    if (IrcSame(sender, nick)) {
      // Our own line echoed: the oldest one waiting has arrived.
      if (echo && message.command == "PRIVMSG" && IrcSame(message.params[0], settings.channel) &&
          !pending.empty())
        Confirm(pending.front().seq);
      return;
    }
    bool toChannel = IrcSame(message.params[0], settings.channel);
    bool toUs = IrcSame(message.params[0], nick);
    if (!toChannel && !toUs) return;
    const std::string& text = message.params[1];
    bool notice = message.command == "NOTICE";
    if (text.empty() || text[0] != '\x01') {
      if (toChannel) events.push_back({IrcEvent::Kind::Message, sender, text});
      return;
    }
    if (notice) return; // CTCP answers are never answered
    std::string body = text.substr(1);
    if (!body.empty() && body.back() == '\x01') body.pop_back();
    size_t space = body.find(' ');
    std::string verb = body.substr(0, space);
    std::string argument = space == std::string::npos ? "" : body.substr(space + 1);
    if (verb == "ACTION") {
      if (toChannel) events.push_back({IrcEvent::Kind::Action, sender, argument});
    } else if (verb == "VERSION") {
      Answer(sender, std::string("VERSION ") + kVersion);
    } else if (verb == "PING") {
      Answer(sender, "PING " + std::string(CutUtf8(argument, 64)));
    }
  }

  void Answer(const std::string& to, const std::string& ctcp) {
    if (ctcpReply.empty() && phase == Phase::Registered)
      ctcpReply = "NOTICE " + to + " :\x01" + ctcp + "\x01";
  }

  // --- Writing ------------------------------------------------------------

  // A protocol line, unpaced. Past kOutCap the line is not sent: the server
  // has not read for long, and is cut if it goes on so.
  void Send(const std::string& line) {
    if (out.size() + line.size() + 2 > kOutCap) {
      ++outRefused;
      return;
    }
    out += line;
    out += "\r\n";
  }

  // The most text bytes of a PRIVMSG to the channel that still fit into
  // one line as the server passes it on, with our prefix before it.
  size_t TextRoom() const {
    size_t prefix = self.empty() ? nick.size() + kUnknownUserHost : self.size();
    size_t fixed = 1 + prefix + 1 + std::strlen("PRIVMSG ") + settings.channel.size() + 2 + 2;
    return fixed < kIrcLineBytes ? kIrcLineBytes - fixed : 0;
  }

  void Refill(int64_t now) {
    int burst = std::max(settings.paceBurst, 1);
    if (settings.paceMs <= 0) {
      tokens = burst;
      refilledAt = now;
      return;
    }
    if (tokens >= burst) {
      refilledAt = now;
      return;
    }
    int64_t gained = (now - refilledAt) / settings.paceMs;
    if (gained <= 0) return;
    tokens = int(std::min<int64_t>(burst, tokens + gained));
    refilledAt = tokens >= burst ? now : refilledAt + gained * settings.paceMs;
  }

  bool CanPace() const {
    return joined && out.size() < kOutLimit && pending.size() < kUnconfirmedMax;
  }

  // Paced lines out: a waiting CTCP answer first, then the queue.
  void SendPaced(int64_t now) {
    Refill(now);
    while (CanPace() && tokens > 0 && (!ctcpReply.empty() || !queue.empty())) {
      --tokens;
      if (!ctcpReply.empty()) {
        Send(ctcpReply);
        ctcpReply.clear();
        continue;
      }
      Line line = std::move(queue.front());
      queue.pop_front();
      Send("PRIVMSG " + settings.channel + " :" + std::string(CutUtf8(line.text, TextRoom())));
      pending.push_back({++sentSeq, now, std::move(line)});
    }
    // Without echoes, the PONG to a PING after the batch tells that it
    // arrived; one such PING at a time, the next for what was sent since.
    if (!echo && marks.empty() && sentSeq > markedSeq) {
      markedSeq = sentSeq;
      marks.push_back({++nextToken, sentSeq});
      Send("PING :kab-" + std::to_string(nextToken));
    }
  }

  void Flush(int64_t now, std::vector<IrcEvent>& events) {
    if (connection.fd() < 0) return;
    std::string error;
    if (!connection.Write(out, error)) {
      Cut(now, error, events);
      return;
    }
    // Full is over once half of it has gone out.
    if (outRefused > 0 && outFullSince < 0) outFullSince = now;
    if (out.size() < kOutCap / 2) {
      outFullSince = -1;
      outRefused = 0;
    }
    if (outFullSince >= 0 && now - outFullSince >= kOutStuckMs)
      Cut(now,
          "the server reads nothing of what it is sent (" + std::to_string(kOutCap / 1024) +
              " KB waiting for " + Seconds(now - outFullSince) + ")",
          events);
  }

  // --- Timers and the queue ----------------------------------------------

  void CheckTimers(int64_t now, std::vector<IrcEvent>& events) {
    if (phase == Phase::Registering && now >= deadline) {
      Cut(now, "no welcome from the server within " + Seconds(kRegisterMs), events);
      return;
    }
    if (phase != Phase::Registered) return;
    if (pingDeadline >= 0 && now >= pingDeadline) {
      Cut(now, "no answer from the server for " + Seconds(now - lastHeard), events);
      return;
    }
    if (!pending.empty() && now - pending.front().sentAt >= kConfirmMs) {
      Cut(now, "the server has not confirmed a line for " + Seconds(now - pending.front().sentAt),
          events);
      return;
    }
    if (pingDeadline < 0 && now - lastHeard >= kPingIdleMs) {
      Send("PING :kab");
      pingDeadline = now + kPingAnswerMs;
    }
    if (!joined && joinAt >= 0 && now >= joinAt) SendJoin(now);
  }

  // While cut off no line waits longer than the queue allows.
  void Expire(int64_t now) {
    if (joined) return;
    while (!queue.empty() && now - queue.front().at > settings.queueMs)
      Drop();
  }

  void Drop() {
    queue.pop_front();
    ++dropped;
    if (droppedCut++ == 0)
      log("the queue is over its bounds (" + std::to_string(settings.queueLines) + " lines, " +
          Seconds(settings.queueMs) + "): the oldest lines are dropped");
  }
};

IrcClient::IrcClient(IrcSettings settings, std::function<void(const std::string&)> log)
    : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->log = log ? std::move(log) : [](const std::string&) {};
  state_->where = state_->settings.host + ":" + std::to_string(state_->settings.port);
}

IrcClient::~IrcClient() = default;

int IrcClient::fd() const {
  return state_->connection.fd();
}

bool IrcClient::wantsWrite() const {
  const State& s = *state_;
  return s.connection.fd() >= 0 && (s.connection.wantsWrite() || !s.out.empty());
}

int IrcClient::timeoutMs(int64_t now) const {
  const State& s = *state_;
  using Phase = State::Phase;
  int64_t due = INT64_MAX;
  auto at = [&](int64_t when) { due = std::min(due, when); };
  switch (s.phase) {
  case Phase::Waiting:
    at(s.retryAt);
    break;
  case Phase::Resolving:
    at(std::min(s.deadline, now + kResolvePollMs));
    break;
  case Phase::Connecting:
  case Phase::Handshaking:
  case Phase::Registering:
    at(s.deadline);
    break;
  case Phase::Registered:
    at(s.pingDeadline >= 0 ? s.pingDeadline : s.lastHeard + kPingIdleMs);
    if (!s.pending.empty()) at(s.pending.front().sentAt + kConfirmMs);
    if (s.outFullSince >= 0) at(s.outFullSince + kOutStuckMs);
    if (!s.joined && s.joinAt >= 0) at(s.joinAt);
    if (s.CanPace() && (!s.queue.empty() || !s.ctcpReply.empty())) {
      bool ready = s.tokens > 0 || s.settings.paceMs <= 0;
      at(ready ? now : s.refilledAt + s.settings.paceMs);
    }
    break;
  }
  if (!s.joined && !s.queue.empty()) at(s.queue.front().at + s.settings.queueMs + 1);
  if (due == INT64_MAX) return -1;
  if (due <= now) return 0;
  return int(std::min<int64_t>(due - now, INT_MAX));
}

void IrcClient::step(int64_t now, std::vector<IrcEvent>& out) {
  State& s = *state_;
  using Phase = State::Phase;
  s.Expire(now);
  if (s.phase == Phase::Waiting && now >= s.retryAt) s.StartAttempt(now, out);
  if (s.phase == Phase::Resolving) s.PollLookup(now, out);
  if (s.phase == Phase::Connecting) s.PollConnect(now, out);
  if (s.phase == Phase::Handshaking) s.PollHandshake(now, out);
  if (s.phase == Phase::Registering || s.phase == Phase::Registered) {
    s.ReadAll(now, out);
    s.CheckTimers(now, out);
    s.SendPaced(now);
    s.Flush(now, out);
  }
}

void IrcClient::say(std::string text, int64_t now) {
  State& s = *state_;
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  if (text.empty()) return;
  s.queue.push_back({std::move(text), now});
  while (s.queue.size() > std::max<size_t>(s.settings.queueLines, 1))
    s.Drop();
  s.Expire(now);
}

bool IrcClient::joined() const {
  return state_->joined;
}

size_t IrcClient::queued() const {
  return state_->queue.size() + state_->pending.size();
}

std::string IrcClient::currentNick() const {
  return state_->nick;
}

uint64_t IrcClient::takeDropped() {
  uint64_t dropped = state_->dropped;
  state_->dropped = 0;
  return dropped;
}

} // namespace runtime::bridge
