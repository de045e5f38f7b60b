// The bridge's rules and its process; see bridge.h.
#include "runtime/bridge/bridge.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "host/host.h"
#include "runtime/base/log.h"
#include "runtime/base/privilege.h"
#include "runtime/base/signal_wait.h"
#include "runtime/bridge/room_text.h"
#include "runtime/config/site.h"
#include "runtime/dos/line.h"
#include "runtime/session/way_in.h"
#include "runtime/terminal/codepage.h"
#include "runtime/terminal/console.h"

namespace runtime::bridge {

namespace {

// While the bridge is cut off with lines waiting, the log says so this often.
constexpr int64_t kStateLogMs = 60000;

// The room name of the bridge's line: its nick's first characters.
std::string RoomNameOf(const SiteConfig& site) {
  std::string name = RoomNickname(site.ircNick);
  return name.size() >= 2 ? name : "IRC";
}

} // namespace

bool IrcSettingsFromSite(const SiteConfig& site, IrcSettings& settings, std::string& why) {
  std::string port;
  if (!SplitListenAddress(site.ircServer, settings.host, port)) {
    why = "IRC_SERVER = " + site.ircServer + " is not HOST:PORT";
    return false;
  }
  settings.port = static_cast<uint16_t>(std::atoi(port.c_str()));
  settings.tls = site.ircTls;
  settings.pin = site.ircPin;
  settings.channel = site.ircChannel;
  settings.nick = site.ircNick;
  settings.saslUser = site.ircSaslUser;
  settings.saslInsecure = site.ircSaslInsecure;
  settings.paceMs = site.ircPaceMs;
  settings.saslPassword.clear();
  if (site.ircSaslPasswordFile.empty()) return true;
  const std::string path = BridgePasswordPath(site);
  std::ifstream in(path, std::ios::binary);
  if (!in || !std::getline(in, settings.saslPassword)) {
    why = "can't read the SASL password from " + path;
    return false;
  }
  if (!settings.saslPassword.empty() && settings.saslPassword.back() == '\r')
    settings.saslPassword.pop_back();
  return true;
}

Bridge::Bridge(Room& room, IrcClient& irc, std::vector<std::string> peers, std::string channel,
               std::function<void(const std::string&)> log)
    : room_(room), irc_(irc), peers_(std::move(peers)), channel_(std::move(channel)),
      log_(std::move(log)) {}

void Bridge::Start(const std::string& nickname) {
  room_.Join(nickname);
  log_("in the room as " + PrintableForLog(nickname) + " on line " + std::to_string(room_.line()));
}

void Bridge::Stop() {
  room_.Leave();
  log_("left the room");
}

int Bridge::TimeoutMs(int64_t nowMs) const {
  int irc = irc_.timeoutMs(nowMs);
  if (!toRoom_.empty()) {
    // The next line may enter the room once a whole token has come.
    const double missing = std::max(0.0, 1.0 - roomTokens_);
    const int64_t due = std::max<int64_t>(
        0,
        roomTokensMs_ + static_cast<int64_t>(missing * 1000 / kRoomLinesPerSecond + 0.999) - nowMs);
    irc = irc < 0 ? static_cast<int>(due) : std::min(irc, static_cast<int>(due));
  }
  if (!wasJoined_ && irc_.queued() > 0) {
    int64_t due = std::max<int64_t>(0, stateLoggedMs_ + kStateLogMs - nowMs);
    int state = static_cast<int>(std::min<int64_t>(due, INT_MAX));
    return irc < 0 ? state : std::min(irc, state);
  }
  return irc;
}

void Bridge::Step(int64_t nowMs) {
  // The room's lines first, so that they go out in this step already.
  FromRoom(nowMs);
  std::vector<IrcEvent> events;
  irc_.step(nowMs, events);
  FromChannel(events);
  PostDue(nowMs);
  // Lines that fell out of the queue: counted in the log each time. The
  // room hears of the first loss of a cut at once, and of more at most once
  // a minute and when the channel is back, each time with all this cut has
  // lost so far: its last word on a cut is the exact count.
  if (uint64_t lost = irc_.takeDropped(); lost > 0) {
    lostInCut_ += lost;
    log_(std::to_string(lost) + " line" + (lost == 1 ? "" : "s") + " for " + channel_ +
         " dropped while cut off (" + std::to_string(lostInCut_) + " in this cut)");
  }
  if (lostInCut_ > lostTold_ &&
      (lostTold_ == 0 || rejoined_ || nowMs - lossToldMs_ >= kStateLogMs)) {
    lostTold_ = lostInCut_;
    lossToldMs_ = nowMs;
    char notice[96];
    std::snprintf(notice, sizeof notice, kDroppedNotice,
                  static_cast<unsigned long long>(lostInCut_));
    room_.Post(room_.nickname(), notice);
  }
  if (rejoined_) {
    rejoined_ = false;
    lostInCut_ = lostTold_ = 0;
  }
  NoteState(nowMs);
}

void Bridge::FromRoom(int64_t nowMs) {
  for (const std::string& message : room_.TakeInbox()) {
    RoomLine line;
    // The bridge's own lines came from the channel or are its own news.
    if (!ParseRoomLine(message, line) || line.sender == room_.line()) continue;
    if (line.whisper) {
      room_.Tell(line.sender, kWhisperNotice);
      continue;
    }
    irc_.say(RoomLineToIrc(line), nowMs);
  }
}

void Bridge::FromChannel(const std::vector<IrcEvent>& events) {
  for (const IrcEvent& event : events) {
    switch (event.kind) {
    case IrcEvent::Kind::Joined:
      // The IRC side logs its joins and cuts with the lines queued; the
      // cut's losses are told their last time in this step.
      rejoined_ = true;
      break;
    case IrcEvent::Kind::Message:
    case IrcEvent::Kind::Action:
      for (RoomPost& post :
           ChannelToRoom(event.nick, event.text, event.kind == IrcEvent::Kind::Action, peers_)) {
        if (toRoom_.size() < kRoomQueueMax) {
          toRoom_.push_back(std::move(post));
          continue;
        }
        // The newest lines are the ones refused: what the room shows stays
        // in the channel's order, with one gap.
        if (refusedInFlood_++ == 0)
          log_(channel_ + " sends faster than the room takes (" +
               std::to_string(kRoomLinesPerSecond) + " lines a second, " +
               std::to_string(kRoomQueueMax) + " waiting): its lines are dropped until it calms");
      }
      break;
    case IrcEvent::Kind::Cut:
      break;
    }
  }
}

// Posts the waiting channel lines that the room's pace allows by now.
void Bridge::PostDue(int64_t nowMs) {
  if (roomTokensMs_ < 0) roomTokensMs_ = nowMs;
  roomTokens_ = std::min<double>(kRoomBurst, roomTokens_ + double(nowMs - roomTokensMs_) *
                                                               kRoomLinesPerSecond / 1000);
  roomTokensMs_ = nowMs;
  while (!toRoom_.empty() && roomTokens_ >= 1) {
    room_.Post(toRoom_.front().nickname, toRoom_.front().text);
    toRoom_.pop_front();
    roomTokens_ -= 1;
  }
  if (toRoom_.empty() && refusedInFlood_ > 0) {
    log_(std::to_string(refusedInFlood_) + " lines from " + channel_ + " dropped in that flood");
    refusedInFlood_ = 0;
  }
}

void Bridge::NoteState(int64_t nowMs) {
  const bool joined = irc_.joined();
  if (joined != wasJoined_) {
    wasJoined_ = joined;
    stateLoggedMs_ = nowMs;
    queuedLogged_ = irc_.queued();
    return;
  }
  // While cut off, the lines waiting for the channel, once a minute when
  // their number changed.
  if (!joined && nowMs - stateLoggedMs_ >= kStateLogMs) {
    stateLoggedMs_ = nowMs;
    if (irc_.queued() == queuedLogged_) return;
    queuedLogged_ = irc_.queued();
    log_("still cut off from " + channel_ + ", " + std::to_string(queuedLogged_) + " lines queued");
  }
}

BridgeLine::BridgeLine(const SiteConfig& site, Clock& clock,
                       const std::function<void(const std::string&)>& log)
    : line_(terminal_, clock, &site), nickname_(RoomNameOf(site)) {
  line_.toSysopLog = true;
  previous_ = SetCurrentLine(&line_);
  const int16_t number = static_cast<int16_t>(site.ircLine);
  host::NodeNumber = number;
  std::snprintf(host::UserName, 81, "%s", nickname_.c_str());
  std::snprintf(host::SystemPath, 256, "%s", site.systemPath.c_str());
  host::RemoteCaller = 0;
  std::string why;
  if (!PrepareSiteFolders(site, number, workDir_, why)) {
    log(why + "; the room's own repair tries again");
    workDir_.clear();
  } else if (chdir(workDir_.c_str()) != 0) {
    log("can't change into " + workDir_);
  }
  if (!ClearLineMail(site, number, why)) log(why);
}

BridgeLine::~BridgeLine() {
  SetCurrentLine(previous_);
}

namespace {

// Watches the inbox for new files; -1 when inotify can't (the slice then
// paces the scans alone, as on a network share, where it sees nothing).
int WatchInbox(const std::string& inbox) {
  if (inbox.empty()) return -1;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (inotify_add_watch(fd, inbox.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Drain(int fd) {
  char events[4096];
  while (fd >= 0 && read(fd, events, sizeof events) > 0) {
  }
}

} // namespace

int RunBridge(const SiteConfig& site) {
  const std::string prefix = "kabhost: line " + std::to_string(site.ircLine) + ": bridge: ";
  auto log = [&](const std::string& text) { WriteLog(prefix + text); };
  IrcSettings settings;
  std::string why;
  if (!IrcSettingsFromSite(site, settings, why)) {
    log("not started: " + why);
    return 1;
  }
  // The line, as every call's: host variables, its folder, no old mail.
  InstallEndSignals();
  SystemClock clock;
  BridgeLine line(site, clock, log);
  const std::string& nickname = line.nickname();
  const std::string& workDir = line.workDir();
  // While the state file is there, a bridge that dies is cleaned up after
  // as any line is.
  const std::string statePath = workDir.empty() ? "" : workDir + "/" + kStateFile;
  if (!statePath.empty() && !WriteSecretFile(statePath, nickname + "\n", why)) log(why);

  {
    Room room;
    IrcClient irc(settings, [&](const std::string& text) { log(text); });
    Bridge bridge(room, irc, site.ircPeers, site.ircChannel, log);
    bridge.Start(nickname);
    const int inboxWatch = WatchInbox(room.InboxPath());
    while (!LineEndRequested()) {
      const int64_t now = clock.NowMs();
      bridge.Step(now);
      pollfd fds[2];
      nfds_t count = 0;
      if (irc.fd() >= 0)
        fds[count++] = {irc.fd(), static_cast<short>(POLLIN | (irc.wantsWrite() ? POLLOUT : 0)), 0};
      if (inboxWatch >= 0) fds[count++] = {inboxWatch, POLLIN, 0};
      int wait = bridge.TimeoutMs(clock.NowMs());
      if (wait < 0 || wait > site.sliceMs) wait = site.sliceMs;
      PollOrSignal(fds, count, wait);
      Drain(inboxWatch);
    }
    if (inboxWatch >= 0) close(inboxWatch);
    bridge.Stop();
  }
  if (!statePath.empty()) unlink(statePath.c_str());
  return 0;
}

int BridgeMain(int argc, char** argv) {
  std::string siteDir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: kabhost bridge --site DIR\n\n"
                  "Runs the site's bridge to its IRC channel (IRC_* in kabhost.ini) alone,\n"
                  "as the line IRC_LINE, until SIGTERM or SIGHUP; logs to stderr. kabhost\n"
                  "serve runs it by itself when IRC_SERVER is set: run this only for a site\n"
                  "that kabhost serve does not serve.\n");
      return 0;
    }
    if (arg == "--site" && i + 1 < argc) {
      siteDir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: kabhost bridge --site DIR\n");
      return 2;
    }
  }
  if (siteDir.empty()) {
    std::fprintf(stderr, "usage: kabhost bridge --site DIR\n");
    return 2;
  }
  SiteConfig site;
  SiteProblems problems;
  bool good = ReadSiteConfig(siteDir, site, problems);
  if (std::string why = BridgeLineProblem(site); !why.empty()) {
    problems.mistakes.push_back(why);
    good = false;
  }
  // Started as root: the site (its password file included) is read as its
  // own user only.
  std::string why, rootWarning;
  if (good && !LeaveRootForSite(site, why, rootWarning)) {
    problems.mistakes.push_back(why);
    good = false;
  }
  if (!rootWarning.empty()) problems.warnings.push_back(rootWarning);
  for (const std::string& warning : problems.warnings)
    WriteLog("kabhost bridge: warning: " + warning);
  for (const std::string& mistake : problems.mistakes)
    WriteLog("kabhost bridge: mistake: " + mistake);
  if (!good) return 1;
  if (site.ircServer.empty()) {
    WriteLog("kabhost bridge: the site sets no IRC_SERVER: nothing to bridge");
    return 1;
  }
  umask(007);
  signal(SIGPIPE, SIG_IGN);
  return RunBridge(site);
}

} // namespace runtime::bridge
