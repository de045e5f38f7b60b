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

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "runtime/bridge/irc_client_state.h"
#include "runtime/bridge/irc_connection.h"
#include "runtime/bridge/irc_text.h"

namespace runtime::bridge {

void IrcClient::State::AbandonLookup() {
  if (!lookup) return;
  if (gai_cancel(lookup) == EAI_NOTCANCELED && gai_error(lookup) == EAI_INPROGRESS) {
    lookup = nullptr;
    return;
  }
  if (lookup->ar_result) freeaddrinfo(lookup->ar_result);
  FreeLookup();
}

void IrcClient::State::FreeLookup() {
  delete[] const_cast<char*>(lookup->ar_name);
  delete[] const_cast<char*>(lookup->ar_service);
  delete const_cast<addrinfo*>(lookup->ar_request);
  delete lookup;
  lookup = nullptr;
}

std::string IrcClient::State::Candidate() const {
  if (nickAttempt == 0) return settings.nick;
  std::string suffix = std::to_string(nickAttempt);
  size_t limit = nickLength ? nickLength : 9;
  size_t keep = limit > suffix.size() ? limit - suffix.size() : 1;
  return settings.nick.substr(0, std::min(keep, settings.nick.size())) + suffix;
}

void IrcClient::State::StartAttempt(int64_t now, std::vector<IrcEvent>& events) {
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

void IrcClient::State::PollLookup(int64_t now, std::vector<IrcEvent>& events) {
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

void IrcClient::State::UseAddresses(addrinfo* found, int64_t now, std::vector<IrcEvent>& events) {
  if (addresses) freeaddrinfo(addresses);
  addresses = nextAddress = found;
  ConnectNext(now, events, "no address");
}

void IrcClient::State::ConnectNext(int64_t now, std::vector<IrcEvent>& events,
                                   std::string failure) {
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

void IrcClient::State::PollConnect(int64_t now, std::vector<IrcEvent>& events) {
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

void IrcClient::State::PollHandshake(int64_t now, std::vector<IrcEvent>& events) {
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

void IrcClient::State::Register(int64_t now) {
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

void IrcClient::State::Cut(int64_t now, const std::string& why, std::vector<IrcEvent>& events) {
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
  log("cut: " + why + "; next try in " + Seconds(backoffMs) + ", " + std::to_string(queue.size()) +
      " lines queued");
  backoffMs = std::min(backoffMs * 2, kLastBackoffMs);
  events.push_back({IrcEvent::Kind::Cut, "", why});
}

void IrcClient::State::ReturnPending() {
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

void IrcClient::State::Confirm(uint64_t seq) {
  while (!pending.empty() && pending.front().seq <= seq)
    pending.pop_front();
}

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
