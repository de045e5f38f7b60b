// What the bridge's IRC client reads from the server: the lines, the
// registration with its capabilities and SASL, the channel joined and left,
// the channel's text and CTCP (see irc_client.cc).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/bridge/irc_client_state.h"

namespace runtime::bridge {

namespace {

// A line of the server shown in the log: printable ASCII, cut short.
std::string Shown(std::string_view line) {
  std::string shown;
  // A byte outside printable ASCII becomes '?', each byte of a UTF-8 character too, so the
  // server's text cannot break the log's line or carry control codes into a terminal.
  for (char c : line.substr(0, 80))
    shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (line.size() > 80) shown += "...";
  return shown;
}

std::string Base64(const std::string& bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL that needs
  // the extra byte: 4 bytes make 8 characters in a buffer of 9. The resize then drops the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  text.resize(size_t(n));
  return text;
}

// Matches whole words of a space-separated list, with or without a value: "sasl" is found in
// "sasl=PLAIN" but not in "sasl-other".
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

void IrcClient::State::ReadAll(int64_t now, std::vector<IrcEvent>& events) {
  char buffer[16384];
  size_t total = 0;
  // The bound keeps a server that never pauses from holding the step here, so timers and sending
  // still get their turn. The descriptor is tested again because a line handled below may have cut
  // the connection.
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
    // Whatever arrives shows that the server is alive, so it also settles an outstanding ping, not
    // just a PONG does.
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

void IrcClient::State::Handle(std::string_view line, int64_t now, std::vector<IrcEvent>& events) {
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
  // A missing parameter reads as empty, so the branches below need no count checks of their own.
  auto param = [&](size_t i) -> std::string { return i < params.size() ? params[i] : ""; };

  if (command == "PING") {
    Send("PONG :" + param(0));
  } else if (command == "PONG") {
    HandlePong(params.empty() ? "" : params.back());
  } else if (command == "404" && echo && IrcSame(param(1), settings.channel) && !pending.empty()) {
    // Refused, not lost: sending it again would only be refused again.
    log("the server refused a line for " + settings.channel + ": " + Shown(param(2)));
    // The reply does not say which line it refuses, so the oldest unconfirmed one is taken.
    // Without echo-message this branch is not entered, and the PONG to the batch's PING confirms
    // the line instead.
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
    // Register leaves nickLength alone, so the limit also serves later attempts, where Candidate
    // shortens the nick to make room for its suffix. A negative or unreadable number becomes 0,
    // for which Candidate assumes 9.
    for (const std::string& token : params)
      if (token.rfind("NICKLEN=", 0) == 0)
        nickLength = size_t(std::max(0, std::atoi(token.c_str() + 8)));
  } else if ((command == "433" || command == "436" || command == "437") &&
             phase == Phase::Registering) {
    std::string taken = nick;
    // Candidate starts from the configured nick each time, so suffixes do not pile up: with a
    // limit of 9, "abcdefghi" is followed by "abcdefgh1", then "abcdefgh2".
    ++nickAttempt;
    nick = Candidate();
    log("the nick " + taken + " is taken; trying " + nick);
    Send("NICK " + nick);
  } else if (command == "432" && phase == Phase::Registering) {
    // A refused nick is not a taken one: a suffix would keep the characters the server objects to,
    // so the attempt ends and the backoff applies.
    Cut(now, "the server refuses the nick " + nick, events);
  } else if (command == "NICK") {
    if (IrcSame(message.nick(), nick)) {
      nick = param(0);
      // Only the nick part of our full prefix changes: "old!user@host" becomes "new!user@host".
      // Without a known prefix, self stays empty.
      size_t bang = self.find('!');
      self = bang == std::string::npos ? "" : nick + self.substr(bang);
    }
  } else if (command == "JOIN") {
    // The server reports other people's joins to the channel in the same way, so both the nick and
    // the channel must match.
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
      // Replaces the wait for an answer that SendJoin set with the join backoff; the connection
      // itself stays up.
      ScheduleJoin(now);
      log("cannot join " + settings.channel + ": " + Shown(param(2)) + "; next try in " +
          Seconds(joinAt - now));
    }
  } else if (command == "PRIVMSG" || command == "NOTICE") {
    HandleText(message, events);
  }
}

void IrcClient::State::HandleCapability(const IrcMessage& message) {
  // Capabilities are settled during registration only; a later CAP line changes nothing.
  if (phase != Phase::Registering || message.params.size() < 3) return;
  std::string sub = message.params[1];
  const std::string& last = message.params.back();
  if (sub == "LS") {
    // A server that lists without end is not followed past a bound.
    if (capabilities.size() < kCapabilitiesMax) capabilities += " " + last;
    // "CAP * LS * :..." says more lines follow.
    if (message.params.size() >= 4 && message.params[2] == "*") return;
    // Each capability gets its own request, so a server that refuses one can still grant the
    // other.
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
    // Ends the negotiation at once if nothing was requested; otherwise the open requests hold it
    // back until their answers come.
    EndCapabilities();
  } else if (sub == "ACK") {
    if (capRequests > 0) --capRequests;
    if (HasCapability(last, "echo-message")) echo = true;
    if (HasCapability(last, "sasl")) {
      // Must be set before EndCapabilities runs below, or CAP END would go out before the login
      // has finished.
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

void IrcClient::State::Request(const std::string& capability) {
  Send("CAP REQ :" + capability);
  ++capRequests;
}

// Called whenever a reason to wait may have gone, and sends CAP END once, when none is left. With
// both capabilities requested, capRequests goes 2, 1, 0 with the two ACKs, then saslRunning holds
// it until the login succeeds or fails.
void IrcClient::State::EndCapabilities() {
  if (capEnded || capRequests > 0 || saslRunning) return;
  capEnded = true;
  Send("CAP END");
}

void IrcClient::State::HandlePong(const std::string& token) {
  // A PONG without our batch prefix confirms no line; ReadAll has already counted it as a sign of
  // life.
  if (token.rfind("kab-", 0) != 0) return;
  char* end = nullptr;
  unsigned long long n = std::strtoull(token.c_str() + 4, &end, 10);
  if (end == token.c_str() + 4 || *end) return;
  while (!marks.empty() && marks.front().token <= n) {
    Confirm(marks.front().seq);
    marks.pop_front();
  }
}

void IrcClient::State::SendCredentials() {
  std::string encoded =
      Base64(settings.saslUser + '\0' + settings.saslUser + '\0' + settings.saslPassword);
  size_t pos = 0;
  do {
    std::string piece = encoded.substr(pos, 400);
    Send("AUTHENTICATE " + (piece.empty() ? std::string("+") : piece));
    pos += 400;
    // A piece of exactly 400 characters tells the server that more follows, so a text ending on
    // that boundary needs a closing "+". 300 bytes encode to 400 characters and send one piece and
    // the "+"; 303 bytes send pieces of 400 and 4, and no "+".
    if (piece.size() == 400 && pos == encoded.size()) Send("AUTHENTICATE +");
  } while (pos < encoded.size());
}

void IrcClient::State::Welcomed(const std::string& name, int64_t now) {
  if (phase != Phase::Registering) return;
  phase = Phase::Registered;
  // The server may have shortened or changed the nick. Its version must be kept, because our own
  // joins, kicks and echoes are recognised by comparing with it.
  if (!name.empty()) nick = name;
  registeredAt = now;
  log("registered on " + where + " as " + nick);
  SendJoin(now);
}

void IrcClient::State::SendJoin(int64_t now) {
  Send("JOIN " + settings.channel);
  // Until the server answers, joinAt is the time limit for that answer. Joined clears it, and a
  // refusal moves it through ScheduleJoin.
  joinAt = now + kJoinAnswerMs;
}

void IrcClient::State::Joined(const IrcMessage& message, int64_t now,
                              std::vector<IrcEvent>& events) {
  // A repeated JOIN must not announce the channel twice or restart the time that Left measures.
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

void IrcClient::State::Left(const std::string& why, int64_t now, std::vector<IrcEvent>& events) {
  if (!joined) return;
  joined = false;
  // The backoff is reset here and not in Joined, so a channel that kicks the bridge right after
  // each join is retried ever more slowly. Only a stay of at least kStableMs earns the short wait
  // again.
  if (joinedAt >= 0 && now - joinedAt >= kStableMs) joinBackoffMs = kFirstBackoffMs;
  ScheduleJoin(now);
  log(why + "; joining again in " + Seconds(joinAt - now));
  // The owner gets the same event as for a lost connection, though this one stays open and
  // unconfirmed lines remain in pending.
  events.push_back({IrcEvent::Kind::Cut, "", why});
}

void IrcClient::State::ScheduleJoin(int64_t now) {
  // The wait is taken before it is doubled, so callers log joinAt - now; joinBackoffMs already
  // holds the next wait.
  joinAt = now + joinBackoffMs;
  joinBackoffMs = std::min(joinBackoffMs * 2, kLastBackoffMs);
}

void IrcClient::State::HandleText(const IrcMessage& message, std::vector<IrcEvent>& events) {
  if (message.params.size() < 2 || message.prefix.empty()) return;
  std::string sender = message.nick();
  if (IrcSame(sender, nick)) {
    // Our own line echoed: the oldest one waiting has arrived.
    if (echo && message.command == "PRIVMSG" && IrcSame(message.params[0], settings.channel) &&
        !pending.empty())
      Confirm(pending.front().seq);
    // Our own text never becomes an event, echoed or not, or the room's lines would come back into
    // the room.
    return;
  }
  bool toChannel = IrcSame(message.params[0], settings.channel);
  bool toUs = IrcSame(message.params[0], nick);
  if (!toChannel && !toUs) return;
  const std::string& text = message.params[1];
  bool notice = message.command == "NOTICE";
  if (text.empty() || text[0] != '\x01') {
    // Plain text sent privately to the bridge's nick is dropped; only the channel's text reaches
    // the owner.
    if (toChannel) events.push_back({IrcEvent::Kind::Message, sender, text});
    return;
  }
  if (notice) return; // CTCP answers are never answered
  std::string body = text.substr(1);
  // The closing \x01 is optional, so a request that lacks it is still understood.
  if (!body.empty() && body.back() == '\x01') body.pop_back();
  size_t space = body.find(' ');
  std::string verb = body.substr(0, space);
  std::string argument = space == std::string::npos ? "" : body.substr(space + 1);
  if (verb == "ACTION") {
    if (toChannel) events.push_back({IrcEvent::Kind::Action, sender, argument});
  } else if (verb == "VERSION") {
    Answer(sender, std::string("VERSION ") + kVersion);
  } else if (verb == "PING") {
    // The argument is the sender's own text, so it is bounded to keep the reply short, and cut
    // without splitting a UTF-8 character.
    Answer(sender, "PING " + std::string(CutUtf8(argument, 64)));
  }
}

// Holds one reply at a time: requests that arrive while it waits get no answer, so a flood of them
// cannot crowd out the room's lines. A cut discards the waiting reply in ReturnPending.
void IrcClient::State::Answer(const std::string& to, const std::string& ctcp) {
  if (ctcpReply.empty() && phase == Phase::Registered)
    ctcpReply = "NOTICE " + to + " :\x01" + ctcp + "\x01";
}

} // namespace runtime::bridge
