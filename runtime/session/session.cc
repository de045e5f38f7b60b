// A line's session: login, the login plug-ins, the German menu with its idle
// plug-ins, and at the end the logoff handlers; a door's session, whose
// caller another BBS has logged in, straight into the chat; and the recovery
// session that cleans up after a line whose process died. A call starts with
// nothing of an earlier caller waiting in the line's inbox, and ends, for a
// caller still connected, with the terminal's own colours back.
#include <climits>
#include <cstdio>
#include <unistd.h>

#include "host/host.h"
#include "runtime/base/line_table.h"
#include "runtime/config/site.h"
#include "runtime/dos/line.h"
#include "runtime/session/login.h"
#include "runtime/session/room_post.h"
#include "runtime/session/session.h"
#include "runtime/terminal/console.h"

namespace runtime {

namespace {

// Passes everything on and counts what was sent, so the menu knows whether an
// idle plug-in showed something and has to be redrawn over.
class CountingTerminal : public Terminal {
public:
  explicit CountingTerminal(Terminal& inner) : inner_(inner) {}
  bool IsRemote() const override { return inner_.IsRemote(); }
  bool Connected() const override { return inner_.Connected(); }
  void Send(std::string_view bytes) override {
    sent += bytes.size();
    inner_.Send(bytes);
  }
  Wake Receive(std::string& into, int timeoutMs, int wakeFd) override {
    return inner_.Receive(into, timeoutMs, wakeFd);
  }
  void SetInputRoom(size_t bytes) override { inner_.SetInputRoom(bytes); }
  std::string DropReason() const override { return inner_.DropReason(); }
  bool HeardFromCaller() const override { return inner_.HeardFromCaller(); }
  int Columns() const override { return inner_.Columns(); }
  int Rows() const override { return inner_.Rows(); }
  uint8_t ScreenFeatures() const override { return inner_.ScreenFeatures(); }
  TerminalKind Kind() const override { return inner_.Kind(); }
  uint64_t sent = 0;

private:
  Terminal& inner_;
};

// A terminal nobody sits at: output discarded, never connected.
class NobodyTerminal : public Terminal {
public:
  bool IsRemote() const override { return false; }
  bool Connected() const override { return false; }
  void Send(std::string_view) override {}
  Wake Receive(std::string&, int, int) override { return Wake::HangUp; }
};

void SetHostVariables(const SiteConfig& site, int16_t line, const std::string& user,
                      const Terminal& terminal) {
  host::NodeNumber = line;
  std::snprintf(host::UserName, 81, "%s", user.c_str());
  std::snprintf(host::SystemPath, 256, "%s", site.systemPath.c_str());
  host::RemoteCaller = terminal.IsRemote() ? 1 : 0;
  host::ScreenFeatures = terminal.ScreenFeatures();
}

// Prepares the site's folders and moves into the line's working directory;
// returns its path ("" when it could not be made).
std::string EnterWorkDir(Line& line, const SiteConfig& site, int16_t number) {
  std::string workDir, error;
  if (!PrepareSiteFolders(site, number, workDir, error)) {
    line.Note(error);
    return "";
  }
  if (chdir(workDir.c_str()) != 0) line.Note("can't change into " + workDir);
  return workDir;
}

// A new call on the line starts with nothing of an earlier caller waiting
// (but the request, when asked to keep it).
void ClearMail(Line& line, const SiteConfig& site, int16_t number, bool keepRequest = false) {
  std::string error;
  if (!ClearLineMessages(site, number, !keepRequest, error)) line.Note(error);
}

// Runs each plug-in of a list (login or idle); a missing one is a host note.
void RunList(Line& line, const std::vector<std::string>& names) {
  for (const std::string& name : names)
    RunPlugin(line, name);
}

void DrawMenu(Line& line) {
  host::PrintUser("\x1b[0m\x1b[2J\x1b[H");
  host::PrintUser("KAB-Mailbox  -  Line %d  -  %s\n\n", host::NodeNumber, host::UserName);
  host::PrintUser("%s", "  [C] Chat\n  [A] Abmelden\n\nDeine Wahl: ");
  (void)line;
}

// Menu keys act at once, but many callers press Enter after them out of
// habit: an Enter that follows within half a second belongs to the menu key,
// not to the chat's nickname prompt.
void SwallowEnter(Line& line) {
  const int64_t until = line.clock->NowMs() + 500;
  for (;;) {
    line.Pump(0);
    std::deque<uint8_t>& remote = line.remote;
    std::deque<uint16_t>& local = line.local;
    if (!local.empty() || !remote.empty()) {
      bool fromLocal = !local.empty();
      int c = fromLocal ? local.front() : remote.front();
      if (c == '\r' || c == '\n') {
        if (fromLocal)
          local.pop_front();
        else
          remote.pop_front();
        line.skipLf = c == '\r';
      }
      return;
    }
    int64_t left = until - line.clock->NowMs();
    if (left <= 0 || line.Gone()) return;
    line.Pump(static_cast<int>(left));
  }
}

// Runs the idle plug-ins for the menu. Returns true when one of them showed
// something: the caller was busy with it, and the menu is drawn again.
bool RunIdlePlugins(Line& line, CountingTerminal& terminal) {
  uint64_t before = terminal.sent;
  RunList(line, line.site.idlePlugins);
  if (terminal.sent == before) return false;
  DrawMenu(line);
  return true;
}

// The menu until the caller logs off; LineEnded ends it otherwise.
//
// The idle log-off counts only time the caller spends waiting at the menu:
// from the last key or the return from a plug-in, whichever is later. Time
// in any plug-in is activity, also in an idle plug-in that showed nothing.
void Menu(Line& line, CountingTerminal& terminal) {
  NoteLinePlace(LinePlace::Menu);
  line.prompt = "Deine Wahl: ";
  const int64_t idleMs = int64_t(line.site.idleSeconds) * 1000;
  const int64_t logoffMs = int64_t(line.site.idleLogoffSeconds) * 1000;
  bool redraw = true;
  int64_t idleSince = line.clock->NowMs();
  // Runs the idle plug-ins and moves the idle clock past the time they took.
  auto runIdle = [&] {
    const int64_t started = line.clock->NowMs();
    if (RunIdlePlugins(line, terminal))
      idleSince = line.clock->NowMs();
    else
      idleSince += line.clock->NowMs() - started;
  };
  for (;;) {
    // A plug-in may have returned because the call is over: no menu then.
    // Keys that came before a hang-up (piped input) are still answered.
    const bool gone = line.Gone(); // first: it tells a caller of a host stop
    if (LineEndRequested() || (gone && line.local.empty() && line.remote.empty()))
      line.End("the caller is gone");
    if (redraw) {
      DrawMenu(line);
      redraw = false;
      runIdle();
    }
    int64_t nextIdle = line.clock->NowMs() + idleMs;
    int key = -1;
    while (key < 0) {
      line.Pump(0);
      while (!line.local.empty() && key < 0) {
        uint16_t code = line.local.front();
        line.local.pop_front();
        if (code < 256) key = code;
      }
      if (key < 0 && !line.remote.empty()) {
        key = line.remote.front();
        line.remote.pop_front();
      }
      if (key >= 0) break;
      if (line.Gone()) line.End("the caller is gone");
      int64_t now = line.clock->NowMs();
      if (now - idleSince >= logoffMs) {
        host::PrintUser("\n\nDu warst zu lange unt\x84tig - die Verbindung wird beendet.\n");
        line.End("idle time-out at the menu");
      }
      if (now >= nextIdle) {
        runIdle();
        nextIdle = line.clock->NowMs() + idleMs;
        continue;
      }
      int64_t wait = std::min(nextIdle, idleSince + logoffMs) - now;
      line.Pump(static_cast<int>(wait > INT_MAX ? INT_MAX : wait));
    }
    idleSince = line.clock->NowMs();
    SwallowEnter(line);
    if (key == 'c' || key == 'C') {
      int result = RunPlugin(line, "KAB");
      idleSince = line.clock->NowMs(); // back from the chat: the caller was busy
      if (result == 1) {
        host::PrintUser("\n\nDas Programm KAB ist auf diesem System nicht installiert.\n\n"
                        "Deine Wahl: ");
      } else {
        redraw = true;
      }
    } else if (key == 'a' || key == 'A') {
      host::PrintUser("%s", "A\n\nAuf Wiedersehen!\n");
      return;
    }
  }
}

// Runs the end of a call: logoff handlers, then the resident plug-ins go.
void EndCall(Line& line) {
  line.RunLogoffHandlers();
  line.UnloadAll();
}

// A caller who is still connected gets the terminal's own colours back, in
// whatever colours the call ended (a plug-in's screen, a notice).
void ResetColours(Terminal& terminal) {
  if (terminal.Connected()) terminal.Send("\x1b[0m");
}

// Runs one call on line number: the host's end signals, the line with its
// host variables, working directory and cleared mail, then body(line,
// terminal) for what the caller goes through, and in every case the end in
// order. Returns what body returns (0 when the call ended early).
template <typename Body>
int RunCallOnLine(const SiteConfig& site, int16_t number, const std::string& user, bool keepRequest,
                  Terminal& terminal, Clock& clock, Body body) {
  InstallEndSignals();
  ClaimLineRecord(number);
  if (!user.empty()) NoteLineUser(user);
  CountingTerminal counting(terminal);
  Line line(counting, clock, &site);
  line.toSysopLog = true;
  Line* previous = SetCurrentLine(&line);
  SetHostVariables(site, number, user, terminal);
  EnterWorkDir(line, site, number);
  ClearMail(line, site, number, keepRequest);
  int status = 0;
  try {
    status = body(line, counting);
  } catch (const LineEnded&) {
  } catch (const PluginExit&) {
    line.Note("ExitPlugin outside a plug-in"); // a host bug; still end in order
  }
  // A caller the sysop logged off left the chat without a word of its own
  // (the chat only saw the line go): the room gets the farewell, once,
  // before the logoff handlers tidy up.
  if (line.kicked && LeaveRoomForLine(number)) line.Note("left the chat (logged off by the sysop)");
  EndCall(line);
  ResetColours(terminal);
  SetCurrentLine(previous);
  return status;
}

// The door's way through a call: the caller is logged in, so the login
// plug-ins, a request that waits, and the chat at once; no menu.
int DoorCall(Line& line, const DoorOptions& options) {
  if (options.minutesLeft >= 0)
    line.callEndMs = line.clock->NowMs() + int64_t(options.minutesLeft) * 60 * 1000;
  line.Note("door session of " + options.userName);
  line.EndIfTimeIsUp();
  RunList(line, line.site.loginPlugins);
  // A request that waits is shown first; the caller may take it into the
  // chat, and the door ends with that chat.
  RunPlugin(line, "KABREQ");
  if (line.starts["KAB"] > 0) {
    line.Note("left the chat");
    return 0;
  }
  if (RunPlugin(line, "KAB") == 1) {
    host::PrintUser("\n\nDas Programm KAB ist auf diesem System nicht installiert.\n");
    return 1;
  }
  line.Note("left the chat");
  return 0;
}

} // namespace

int RunLineSession(const SiteConfig& site, const SessionOptions& options, Terminal& terminal,
                   Clock& clock) {
  auto call = [&](Line& line, CountingTerminal& counting) {
    std::string user = options.userName;
    if (user.empty()) {
      if (!LoginCaller(site, user)) line.End("login failed");
      SetHostVariables(site, options.line, user, terminal);
      NoteLineUser(user);
    } else {
      // Logged in by the way in (SSH's password) or named on the console.
      EndCallOfBannedUser(site, user);
    }
    line.Note("session of " + user);
    RunList(line, site.loginPlugins);
    Menu(line, counting);
    line.Note("logged off");
    return 0;
  };
  return RunCallOnLine(site, options.line, options.userName, false, terminal, clock, call);
}

int RunDoorSession(const SiteConfig& site, const DoorOptions& options, Terminal& terminal,
                   Clock& clock) {
  auto call = [&](Line& line, CountingTerminal&) { return DoorCall(line, options); };
  return RunCallOnLine(site, options.line, options.userName, true, terminal, clock, call);
}

struct CallerlessLine::Parts {
  NobodyTerminal nobody;
  SystemClock clock;
  Line line{nobody, clock, nullptr};
  Line* previous = nullptr;
};

CallerlessLine::CallerlessLine(const SiteConfig& site, int16_t number, const std::string& user)
    : parts_(std::make_unique<Parts>()) {
  parts_->line.site = site;
  parts_->line.hasSite = true;
  parts_->line.toSysopLog = true;
  parts_->previous = SetCurrentLine(&parts_->line);
  SetHostVariables(site, number, user, parts_->nobody);
}

CallerlessLine::~CallerlessLine() {
  SetCurrentLine(parts_->previous);
}

int RunRecoverySession(const SiteConfig& site, int16_t number, const std::string& userName) {
  NobodyTerminal nobody;
  SystemClock clock;
  Line line(nobody, clock, &site);
  line.toSysopLog = true;
  Line* previous = SetCurrentLine(&line);
  SetHostVariables(site, number, userName, nobody);
  const std::string workDir = EnterWorkDir(line, site, number);
  line.Note("recovery for " + userName);
  // Half-done writes and spool files of the dead process go first.
  std::string error;
  if (!RemoveLineLeftovers(site, number, workDir, error)) line.Note(error);
  ClearMail(line, site, number);
  try {
    RunList(line, site.loginPlugins);
  } catch (const LineEnded&) {
  } catch (const PluginExit&) {
  }
  EndCall(line);
  SetCurrentLine(previous);
  return 0;
}

} // namespace runtime
