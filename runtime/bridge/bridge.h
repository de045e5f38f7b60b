// The bridge between a site's room and one IRC channel: a line of the chat
// (runtime/bridge/room.h) joined to an IRC connection that keeps itself up
// (runtime/bridge/irc_client.h), and the rules for what crosses between them.
//
// What crosses, each line once and in order:
// - a public line of another line of the room goes to the channel as
//   "<Nick> text"; the bridge's own lines (its announcements, and what it
//   posted from the channel) go nowhere, so nothing returns where it came
//   from;
// - a whisper to the bridge stays in the room: its sender is told that
//   whispers do not reach IRC;
// - a channel message becomes public lines of the bridge's line, under the
//   IRC nick, or for a peer bridge's relay under its caller's nickname;
// - lines the IRC side had to drop while cut off are announced in the room
//   (at the first loss, then at most once a minute and when the channel is
//   back, with the exact count this cut lost so far), and counted in the
//   log;
// - the channel's lines enter the room no faster than kRoomBurst at once and
//   kRoomLinesPerSecond after that, at most kRoomQueueMax waiting: a channel
//   that floods is cut off at the room's door (logged once per flood), and
//   the room's lines keep their pace.
//
// Conventions: times are milliseconds of a monotonic clock handed in; the
// log gets English lines, never the SASL password.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "runtime/bridge/irc_client.h"
#include "runtime/bridge/room.h"
#include "runtime/bridge/room_text.h"
#include "runtime/config/site_config.h"
#include "runtime/dos/line.h"
#include "runtime/terminal/terminal.h"

namespace runtime::bridge {

// What a whisper's sender is told, and what the room hears when lines to
// the channel were lost (printf form, the count as %llu).
inline constexpr const char* kWhisperNotice = "Gefl\x81stertes erreicht IRC nicht.";
inline constexpr const char* kDroppedNotice = "IRC ist nicht erreichbar; %llu Zeilen nicht \x81"
                                              "bertragen";

// The pace of the channel's lines into the room. Callers type at most
// SEND_RATE lines a second; a busy channel may say more, in bursts, and a
// split long line comes as several at once.
inline constexpr int kRoomBurst = 20;
inline constexpr int kRoomLinesPerSecond = 10;
inline constexpr size_t kRoomQueueMax = 200;

// The IRC side's settings from the site's IRC_* keys, the SASL password
// read from its file (its first line). False with why when the file can't
// be read.
bool IrcSettingsFromSite(const SiteConfig& site, IrcSettings& settings, std::string& why);

class Bridge {
public:
  Bridge(Room& room, IrcClient& irc, std::vector<std::string> peers, std::string channel,
         std::function<void(const std::string&)> log);

  // Enters the room under nickname.
  void Start(const std::string& nickname);
  // Does what is due at now: the room's new lines to the channel, the IRC
  // side's step, the channel's lines into the room, notices and the log.
  void Step(int64_t nowMs);
  // Milliseconds until Step must run at the latest (-1: when something arrives).
  int TimeoutMs(int64_t nowMs) const;
  // Leaves the room.
  void Stop();

private:
  void FromRoom(int64_t nowMs);
  void FromChannel(const std::vector<IrcEvent>& events);
  void PostDue(int64_t nowMs);
  void NoteState(int64_t nowMs);

  Room& room_;
  IrcClient& irc_;
  std::vector<std::string> peers_;
  std::string channel_;
  std::function<void(const std::string&)> log_;
  bool wasJoined_ = false;
  uint64_t lostInCut_ = 0; // lines this cut has dropped from the queue
  uint64_t lostTold_ = 0;  // of these, as many as the room was last told
  int64_t lossToldMs_ = 0;
  bool rejoined_ = false; // the channel is back in this step
  int64_t stateLoggedMs_ = 0;
  size_t queuedLogged_ = 0;
  std::deque<RoomPost> toRoom_; // the channel's lines waiting for the room's pace
  double roomTokens_ = kRoomBurst;
  int64_t roomTokensMs_ = -1;   // when roomTokens_ was last topped up
  uint64_t refusedInFlood_ = 0; // lines of this flood the queue had no room for
};

// The bridge's terminal: nobody sits at it, nothing is shown, no key comes.
class NoCaller : public Terminal {
public:
  bool IsRemote() const override { return false; }
  bool Connected() const override { return true; }
  void Send(std::string_view) override {}
  Wake Receive(std::string&, int, int) override { return Wake::Timeout; }
};

// The bridge's line IRC_LINE in this process, the current line for as long
// as it lives, set up as a caller's line is: the host variables (the user
// is the bridge's room name), the site's folders and its working folder as
// the current directory, the mail of an earlier run cleared. Problems go to
// log; the line is there all the same.
class BridgeLine {
public:
  BridgeLine(const SiteConfig& site, Clock& clock,
             const std::function<void(const std::string&)>& log);
  ~BridgeLine();
  BridgeLine(const BridgeLine&) = delete;
  BridgeLine& operator=(const BridgeLine&) = delete;

  // The room name: IRC_NICK's first 8 characters ("IRC" for less than 2).
  const std::string& nickname() const { return nickname_; }
  // The working folder ("" when it could not be made).
  const std::string& workDir() const { return workDir_; }

private:
  NoCaller terminal_;
  Line line_;
  Line* previous_ = nullptr;
  std::string nickname_;
  std::string workDir_;
};

// Runs the bridge of site on its line IRC_LINE until SIGTERM or SIGHUP: a
// line as a caller's is (host variables, working folder, its mail cleared,
// the state file that lets the server recover it), in the room until the
// end. Returns the exit status.
int RunBridge(const SiteConfig& site);

// kabhost bridge --site DIR: the site's bridge alone, logging to stderr.
int BridgeMain(int argc, char** argv);

} // namespace runtime::bridge
