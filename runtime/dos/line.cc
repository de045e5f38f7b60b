// The current line: input queues, hang-up, idle time-out, watched directories.
#include "runtime/dos/line.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

#include "runtime/base/line_table.h"
#include "runtime/base/log.h"
#include "runtime/base/shipped_dirs.h"
#include "runtime/base/signal_wait.h"
#include "runtime/dos/dosfs.h"
#include "runtime/terminal/codepage.h"

namespace runtime {

namespace {

// A terminal with nobody on it: output vanishes, no input ever comes.
class NullTerminal : public Terminal {
public:
  bool IsRemote() const override { return false; }
  bool Connected() const override { return false; }
  void Send(std::string_view) override {}
  Wake Receive(std::string&, int, int) override { return Wake::HangUp; }
};

// A clock that stands still; the detached line never waits.
class NullClock : public Clock {
public:
  int64_t NowMs() override { return 0; }
  uint32_t NowSeconds() override { return 0; }
};

Line* current = nullptr;

} // namespace

Line::Line() {
  static NullTerminal nullTerminal;
  static NullClock nullClock;
  terminal = &nullTerminal;
  clock = &nullClock;
  detached = true;
  pluginDir = PluginDirectory(nullptr);
}

Line::Line(Terminal& t, Clock& c, const SiteConfig* s) : terminal(&t), clock(&c) {
  if (s) {
    site = *s;
    hasSite = true;
  }
  pluginDir = PluginDirectory(s);
  lastKeyMs = clock->NowMs();
}

Line::~Line() {
  UnloadAll();
  if (watchFd >= 0) close(watchFd);
}

void Line::Note(const std::string& text) {
  log += text;
  log += '\n';
  if (toSysopLog)
    WriteLog("kabhost: line " + std::to_string(host::NodeNumber) + ": " + PrintableForLog(text));
}

Wake Line::Pump(int timeoutMs, bool watch) {
  // The remote queue is bounded: what does not fit stays with the terminal,
  // which stops reading from a caller who types faster than the line takes
  // keys, so the connection pushes back instead of memory growing.
  terminal->SetInputRoom(remote.size() < kMaxRemoteKeys ? kMaxRemoteKeys - remote.size() : 0);
  std::string bytes;
  Wake wake = terminal->Receive(bytes, timeoutMs, watch ? watchFd : -1);
  if (!bytes.empty()) {
    if (terminal->IsRemote()) {
      AddRemote(bytes);
    } else {
      // The console hands extended keys over as NUL + scan code, as the PC
      // keyboard does.
      for (char ch : bytes) {
        uint8_t b = static_cast<uint8_t>(ch);
        if (localNul) {
          localNul = false;
          AddLocal(static_cast<uint16_t>(b << 8));
        } else if (b == 0) {
          localNul = true;
        } else {
          AddLocal(b);
        }
      }
    }
  }
  if (wake == Wake::Other && watchFd >= 0) DrainWatches();
  if (!detached && (wake == Wake::HangUp || !terminal->Connected())) gone = true;
  return wake;
}

void Line::AddRemote(std::string_view bytes) {
  if (!bytes.empty()) {
    lastKeyMs = clock->NowMs();
    NoteLineKey();
  }
  for (char ch : bytes)
    if (ch != '\0') remote.push_back(static_cast<uint8_t>(ch));
}

void Line::AddLocal(uint16_t code) {
  lastKeyMs = clock->NowMs();
  NoteLineKey();
  // Copy first: a handler may install another handler while we iterate.
  std::vector<HandlerEntry> keyHandlers;
  for (const HandlerEntry& h : handlers)
    if (h.key) keyHandlers.push_back(h);
  for (const HandlerEntry& h : keyHandlers)
    if (h.key(code) == 1) return;
  local.push_back(code);
}

bool Line::Gone() {
  if (detached) return false;
  if (!gone) TakeServerRequest();
  if (LineEndRequested() && !gone) {
    // The sysop stops the host: a caller still there is told why the call ends.
    gone = true;
    Note("the host is stopping");
    if (terminal->Connected())
      terminal->Send("\r\n\r\nDie Mailbox wird jetzt beendet - bis bald!\r\n");
  }
  return gone;
}

void Line::End(const char* why) {
  gone = true;
  const std::string dropped = terminal ? terminal->DropReason() : "";
  Note(std::string("call ends: ") + why + (dropped.empty() ? "" : " (dropped: " + dropped + ")"));
  throw LineEnded{};
}

void Line::TakeServerRequest() {
  std::string text;
  const LineRequest request = TakeLineRequest(text);
  if (request == LineRequest::End) {
    // The sysop logs the caller off: told why, then the call ends in order.
    gone = true;
    kicked = true;
    Note(text.empty() ? "logged off by the sysop" : "logged off by the sysop: " + text);
    if (terminal->Connected())
      terminal->Send("\r\n\r\nDu wirst vom Sysop abgemeldet" + (text.empty() ? "." : ": " + text) +
                     "\r\n");
    RequestLineEnd();
  } else if (request == LineRequest::Notice && running.empty() && terminal->Connected()) {
    // At the menu or a host prompt; a plug-in's screen is its own (the
    // chat's callers read the sysop in the room).
    terminal->Send("\r\n\r\n" + text + "\r\n\r\n" + prompt);
  }
}

void Line::EndIfNoKeys() {
  // The menu keeps its own clock; logoff handlers run after the end.
  if (detached || gone) return;
  EndIfTimeIsUp();
  if (running.empty()) return;
  const int64_t idleLimit = int64_t(site.idleLogoffSeconds) * 1000;
  if (clock->NowMs() - lastKeyMs < idleLimit) return;
  if (!idleNoticeShown) {
    idleNoticeShown = true;
    terminal->Send("\r\n\r\nDu warst zu lange unt\x84tig - die Verbindung wird beendet.\r\n");
  }
  End("idle time-out in a plug-in");
}

int Line::WaitPromptChar() {
  if (detached) return -1;
  const int64_t idleLimit = int64_t(site.idleLogoffSeconds) * 1000;
  const int64_t start = clock->NowMs();
  Pump(0);
  for (;;) {
    while (!local.empty()) {
      uint16_t code = local.front();
      local.pop_front();
      if (code < 256) {
        lastRemote = false;
        return code;
      }
    }
    if (!remote.empty()) {
      uint8_t b = remote.front();
      remote.pop_front();
      lastRemote = true;
      return b;
    }
    if (Gone()) End("the caller is gone");
    const int64_t now = clock->NowMs();
    EndIfPastDeadline(now);
    int64_t left = idleLimit - (now - start);
    if (left <= 0) {
      if (!idleNoticeShown) {
        idleNoticeShown = true;
        terminal->Send("\r\n\r\nDu warst zu lange unt\x84tig - die Verbindung wird beendet.\r\n");
      }
      End("idle time-out");
    }
    if (NextDeadline() >= 0) left = std::min(left, NextDeadline() - now);
    Pump(static_cast<int>(left > INT_MAX ? INT_MAX : left));
  }
}

void Line::EndIfTimeIsUp() {
  if (detached || callEndMs < 0 || clock->NowMs() < callEndMs) return;
  terminal->Send("\r\n\r\nDeine Zeit ist abgelaufen - zur\x81"
                 "ck zur Mailbox.\r\n");
  End("the caller's time is up");
}

void Line::EndIfPastDeadline(int64_t nowMs) {
  EndIfTimeIsUp();
  // A silent connection is no caller: it goes without a word.
  if (firstByteDeadlineMs >= 0 && nowMs >= firstByteDeadlineMs && !terminal->HeardFromCaller())
    End("nothing came from the caller within FIRST_BYTE_SECONDS");
  if (loginDeadlineMs < 0 || nowMs < loginDeadlineMs) return;
  terminal->Send("\r\n\r\nDie Anmeldung hat zu lange gedauert - die Verbindung wird "
                 "beendet.\r\n");
  End(loginDeadlineWhy);
}

int64_t Line::NextDeadline() const {
  int64_t next = callEndMs;
  auto nearer = [&next](int64_t at) {
    if (at >= 0 && (next < 0 || at < next)) next = at;
  };
  nearer(loginDeadlineMs);
  if (firstByteDeadlineMs >= 0 && !terminal->HeardFromCaller()) nearer(firstByteDeadlineMs);
  return next;
}

void Line::Wait(int64_t milliseconds) {
  if (detached) return;
  const int64_t until = clock->NowMs() + milliseconds;
  for (;;) {
    if (Gone()) End("the caller is gone");
    const int64_t now = clock->NowMs();
    EndIfPastDeadline(now);
    if (now >= until) return;
    int64_t left = until - now;
    if (NextDeadline() >= 0) left = std::min(left, NextDeadline() - now);
    Pump(static_cast<int>(left > INT_MAX ? INT_MAX : left));
  }
}

void Line::Watch(const std::string& linuxDir) {
  if (detached || watched.count(linuxDir)) return;
  if (watchFd < 0) watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int watch = watchFd < 0 ? -1
                          : inotify_add_watch(watchFd, linuxDir.c_str(),
                                              IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  if (watch < 0) {
    const int error = errno;
    // The line still works, woken by its time slice only: messages then take
    // up to a slice to show. Said once, since the cause is the system's
    // limits (fs.inotify.max_user_instances, max_user_watches).
    if (!watchFailureNoted) {
      watchFailureNoted = true;
      Note("can't watch " + linuxDir + " (" + std::strerror(error) +
           "): messages show only at the end of each time slice; raise "
           "fs.inotify.max_user_instances and max_user_watches");
    }
    return;
  }
  watched.insert(linuxDir);
  watchedDirs[watch] = linuxDir;
}

// Reads the pending events. A directory that was deleted ends its watch
// (IN_IGNORED): it is forgotten, so the next search of a directory made
// again under that name watches the new one. A read hands over as many
// events as fit; one that leaves room for the longest event has taken them
// all, so the usual wake costs one read (an event that comes after it leaves
// the descriptor readable for the next wait).
void Line::DrainWatches() {
  alignas(inotify_event) char buffer[4096];
  constexpr ssize_t kLongestEvent = sizeof(inotify_event) + NAME_MAX + 1;
  ssize_t length;
  while ((length = read(watchFd, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_IGNORED) {
        auto it = watchedDirs.find(event->wd);
        if (it != watchedDirs.end()) {
          watched.erase(it->second);
          watchedDirs.erase(it);
        }
      }
      at += sizeof(inotify_event) + event->len;
    }
    if (length <= ssize_t(sizeof buffer) - kLongestEvent) break;
  }
}

void Line::ResetWatches() {
  if (watchFd >= 0) close(watchFd);
  watchFd = -1;
  watched.clear();
  watchedDirs.clear();
}

void Line::DropHandlers(const LoadedPlugin* owner) {
  std::erase_if(handlers, [owner](const HandlerEntry& h) { return h.owner == owner; });
}

void Line::RunLogoffHandlers() {
  std::vector<HandlerEntry> logoffs;
  for (const HandlerEntry& h : handlers)
    if (h.logoff) logoffs.push_back(h);
  for (const HandlerEntry& h : logoffs) {
    try {
      h.logoff();
    } catch (const LineEnded&) {
      Note("a logoff handler waited for the caller after the call had ended");
    } catch (const PluginExit&) {
      Note("a logoff handler called ExitPlugin");
    } catch (...) {
      Note("a logoff handler failed with an exception");
    }
  }
}

Line& CurrentLine() {
  if (current) return *current;
  static Line detachedLine;
  return detachedLine;
}

Line* SetCurrentLine(Line* line) {
  Line* previous = current;
  current = line;
  return previous;
}

std::string PluginDirectory(const SiteConfig* site) {
  if (site && !site->pluginDir.empty()) {
    if (site->pluginDir[0] == '/') return site->pluginDir;
    return site->siteDir + "/" + site->pluginDir;
  }
  if (const char* env = std::getenv("KAB_PLUGIN_DIR"); env && *env) {
    // Fixed against the directory kabhost starts in: the line moves into its
    // working directory before it loads anything.
    if (env[0] == '/') return env;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return env;
    return std::string(cwd) + "/" + env;
  }
  return ShippedPluginDirectory();
}

} // namespace runtime
