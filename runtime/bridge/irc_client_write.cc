// What the bridge's IRC client writes to the server, with its bounds and
// the pacing of the room's lines, and its timers (see irc_client.cc).
#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/bridge/irc_client_state.h"

namespace runtime::bridge {

void IrcClient::State::Send(const std::string& line) {
  // The 2 is the CR LF added below, so out never grows past kOutCap. A refused line only raises
  // outRefused; Flush decides from that whether the server counts as stuck.
  if (out.size() + line.size() + 2 > kOutCap) {
    ++outRefused;
    return;
  }
  out += line;
  out += "\r\n";
}

size_t IrcClient::State::TextRoom() const {
  size_t prefix = self.empty() ? nick.size() + kUnknownUserHost : self.size();
  // Counted are ':', the prefix, a space, the command, the channel, " :" and CR LF. With nick
  // "kab", channel "#kab" and self still empty, the prefix takes 3 + 75 = 78 and fixed is 1 + 78 +
  // 1 + 8 + 4 + 2 + 2 = 96, which leaves 416 bytes.
  size_t fixed = 1 + prefix + 1 + std::strlen("PRIVMSG ") + settings.channel.size() + 2 + 2;
  return fixed < kIrcLineBytes ? kIrcLineBytes - fixed : 0;
}

void IrcClient::State::Refill(int64_t now) {
  int burst = std::max(settings.paceBurst, 1);
  if (settings.paceMs <= 0) {
    tokens = burst;
    refilledAt = now;
    return;
  }
  // With a full bucket the clock moves along, so idle time is not saved up beyond the burst.
  if (tokens >= burst) {
    refilledAt = now;
    return;
  }
  int64_t gained = (now - refilledAt) / settings.paceMs;
  if (gained <= 0) return;
  tokens = int(std::min<int64_t>(burst, tokens + gained));
  // Only whole steps are taken off the clock. With paceMs 2000, burst 4, 1 token and 5000 ms gone
  // by, 2 tokens are gained and refilledAt moves 4000 ms, so the last 1000 ms count towards the
  // next token.
  refilledAt = tokens >= burst ? now : refilledAt + gained * settings.paceMs;
}

bool IrcClient::State::CanPace() const {
  return joined && out.size() < kOutLimit && pending.size() < kUnconfirmedMax;
}

void IrcClient::State::SendPaced(int64_t now) {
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
    // Only the copy that was sent is cut to TextRoom; pending keeps the whole line, so it can go
    // back to the queue if the connection is lost.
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

void IrcClient::State::Flush(int64_t now, std::vector<IrcEvent>& events) {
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

void IrcClient::State::CheckTimers(int64_t now, std::vector<IrcEvent>& events) {
  if (phase == Phase::Registering && now >= deadline) {
    Cut(now, "no welcome from the server within " + Seconds(kRegisterMs), events);
    return;
  }
  if (phase != Phase::Registered) return;
  if (pingDeadline >= 0 && now >= pingDeadline) {
    Cut(now, "no answer from the server for " + Seconds(now - lastHeard), events);
    return;
  }
  // Lines are appended as they are sent, so the front one has waited longest and checking it is
  // enough.
  if (!pending.empty() && now - pending.front().sentAt >= kConfirmMs) {
    Cut(now, "the server has not confirmed a line for " + Seconds(now - pending.front().sentAt),
        events);
    return;
  }
  // A set pingDeadline means a PING is already out, so no second one is sent. Silence is thus cut
  // after 120 s + 60 s. This PING has no number, unlike those that confirm lines.
  if (pingDeadline < 0 && now - lastHeard >= kPingIdleMs) {
    Send("PING :kab");
    pingDeadline = now + kPingAnswerMs;
  }
  if (!joined && joinAt >= 0 && now >= joinAt) SendJoin(now);
}

void IrcClient::State::Expire(int64_t now) {
  // In the channel the lines wait only for their pace, however old they are.
  if (joined) return;
  while (!queue.empty() && now - queue.front().at > settings.queueMs)
    Drop();
}

// The queue must not be empty here. Each line is counted, but only the first of a cut is logged.
void IrcClient::State::Drop() {
  queue.pop_front();
  ++dropped;
  if (droppedCut++ == 0)
    log("the queue is over its bounds (" + std::to_string(settings.queueLines) + " lines, " +
        Seconds(settings.queueMs) + "): the oldest lines are dropped");
}

} // namespace runtime::bridge
