// The bridge's IRC side: one connection to an IRC server that keeps itself up
// (TCP or TLS, registration, SASL, a free nick, PING/PONG, the channel joined
// and rejoined, backoff after a loss) and carries the room's lines to one
// channel, paced under the server's flood limits.
//
// Conventions:
// - Everything is driven by its owner's loop: the client never blocks and
//   never sleeps. The owner waits on fd() (for writing too while
//   wantsWrite()), at most timeoutMs(now), then calls step(now).
// - Times are milliseconds of a monotonic clock handed in by the owner, so
//   tests can run the client on a virtual clock.
// - Texts are UTF-8 as IRC carries them; the room's code page is the owner's
//   business. IRC format and colour codes are passed on as received.
// - Every line from the server goes through ParseIrcLine, the one parser.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::bridge {

// One line from an IRC server, split as RFC 1459/2812 have it; IRCv3 message
// tags (a leading "@...") are skipped. The prefix is without its ':' and the
// trailing parameter is the last entry of params.
struct IrcMessage {
  std::string prefix;  // "nick!user@host" or a server name; may be empty
  std::string command; // "PRIVMSG", "001", ... as sent (commands upper-cased)
  std::vector<std::string> params;
  // The nick of the prefix: the part before '!' or '@' (or all of it).
  std::string nick() const;
};

// Parses one line without its CR LF. Returns false for a line that is not an
// IRC message (empty, no command, more than 15 parameters ...); out is then
// unspecified.
bool ParseIrcLine(std::string_view line, IrcMessage& out);

struct IrcSettings {
  std::string host;                 // IRC_SERVER's host part
  uint16_t port = 6667;             // IRC_SERVER's port part
  bool tls = false;                 // IRC_TLS
  std::string pin;                  // IRC_PIN: SHA-256 of the server certificate (hex, colons
                                    // allowed); empty: verify against the system's CA store
  std::string channel;              // IRC_CHANNEL, e.g. "#kab"
  std::string nick;                 // IRC_NICK: the nick wanted; a taken one gets a suffix
  std::string saslUser;             // IRC_SASL_USER; empty: no SASL
  std::string saslPassword;         // read from IRC_SASL_PASSWORD_FILE by the owner
  bool saslInsecure = false;        // IRC_SASL_INSECURE: SASL also without TLS
  int64_t queueMs = 10 * 60 * 1000; // a line waits at most this long while cut off
  size_t queueLines = 200;          // and at most this many lines wait
  // Pacing of the lines to the channel: a burst of paceBurst lines, then one
  // every paceMs, the rate that common servers' flood limits let through.
  int paceBurst = 4;
  int64_t paceMs = 2000;
};

// What the client tells its owner after a step.
struct IrcEvent {
  enum class Kind {
    Joined,  // the channel is joined (again): queued lines now go out
    Message, // a PRIVMSG or NOTICE to the channel from someone else
    Action,  // a CTCP ACTION to the channel ("/me"); text without the \x01 framing
    Cut,     // connection lost, kicked or refused; the client retries by itself
  };
  Kind kind;
  std::string nick; // Message, Action: the sender's nick
  std::string text; // Message, Action: the text; Cut: why, for the log (English)
};

class IrcClient {
public:
  // log gets one English line per change of state (connecting, connected,
  // joined, cut and why, retry in N s, lines dropped); never a password.
  IrcClient(IrcSettings settings, std::function<void(const std::string&)> log);
  ~IrcClient();
  IrcClient(const IrcClient&) = delete;
  IrcClient& operator=(const IrcClient&) = delete;

  // The descriptor to wait on, or -1 while there is none (between tries).
  int fd() const;
  // True while the client has bytes it could not write yet.
  bool wantsWrite() const;
  // Milliseconds from now until step must run at the latest (retry, pacing,
  // ping, registration deadline); -1 for none.
  int timeoutMs(int64_t nowMs) const;
  // Does all that is due: connects or retries, reads and parses, answers
  // PING, registers and joins, writes paced output. Appends events to out.
  void step(int64_t nowMs, std::vector<IrcEvent>& out);

  // Queues text (one line, no CR or LF; the owner splits long ones) as a
  // PRIVMSG to the channel. It goes out paced, after what is queued already;
  // while cut off it waits within the queue's bounds, the oldest falling out.
  // A line stays kept until the server has confirmed it (its echo where the
  // server offers echo-message, else the PONG to a PING sent after it); a
  // cut puts the unconfirmed ones back at the queue's front, so after a
  // reconnect a line may reach the channel twice, but never not at all.
  // A text too long for one IRC line is cut at a character's boundary; an
  // empty one is not sent.
  void say(std::string text, int64_t nowMs);

  bool joined() const;
  // Lines waiting or sent and not yet confirmed.
  size_t queued() const;
  std::string currentNick() const;
  // Lines that fell out of the queue since the last call (then reset to 0).
  uint64_t takeDropped();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace runtime::bridge
