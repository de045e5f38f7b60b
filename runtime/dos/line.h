// The runtime's state of one line: the process's "current line".
//
// One line = one process, so the host operations of host/host.h act on one
// current Line. A Line owns the input queues (one of remote bytes, one of
// local keys: a character code, or scan code x 256 for an extended key), the
// plug-ins loaded on the line with the handlers they installed, the
// directories watched for the time-slice release, and the host's log. When no
// line is current, the operations act on a detached default line: output is
// discarded, no input comes, nothing waits and nothing unwinds.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "runtime/base/signal_wait.h"
#include "runtime/config/site_config.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

// Unwinds the running plug-ins once the caller is gone (hang-up, SIGTERM or
// SIGHUP, idle time-out). Deliberately not a std::exception, so that plug-in
// code catching those never swallows it.
struct LineEnded {};

// Thrown by host::ExitPlugin and host::ExitResident; caught only by the loader.
struct PluginExit {
  bool resident;
};

// A plug-in shared object loaded on the line.
struct LoadedPlugin {
  std::string name;
  std::string path;
  void* handle = nullptr;
  bool resident = false; // ended by ExitResident: stays loaded until the line ends
  int depth = 0;         // how many runs of it are active (a plug-in may nest itself)
};

// One installed handler and the plug-in that installed it (nullptr: none ran).
struct HandlerEntry {
  int type = 0;
  host::KeyHandler key = nullptr;
  host::LogoffHandler logoff = nullptr;
  LoadedPlugin* owner = nullptr;
};

// Remote keys a line queues at most; the terminal holds back the rest.
constexpr size_t kMaxRemoteKeys = 4096;

class Line {
public:
  // A detached line: no terminal, no input, output discarded.
  Line();
  // A line on terminal and clock; site may be null (no site: paths relative to
  // the current directory, no drive map).
  Line(Terminal& terminal, Clock& clock, const SiteConfig* site);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Writes a host note (one line) into the line's log, and into the sysop's
  // log (runtime/base/log.h) when asked.
  void Note(const std::string& text);

  // Reads what the terminal has (waiting up to timeoutMs, 0: only looks,
  // -1: until something happens) into the queues; watch passes the watched
  // directories' descriptor as the terminal's extra wake-up.
  Wake Pump(int timeoutMs, bool watch = false);
  // Puts arriving remote bytes into the remote queue (NUL bytes dropped).
  void AddRemote(std::string_view bytes);
  // Offers a local key to the key handlers; a key none takes is queued.
  void AddLocal(uint16_t code);

  // True once the call is over (hang-up, end requested by a signal, idle
  // time-out). A detached line is never "gone": it just has no caller.
  bool Gone();
  // Unwinds to the session: throws LineEnded.
  [[noreturn]] void End(const char* why);

  // Ends the call with the idle notice when a plug-in waits for keys and
  // the caller has typed nothing for the idle log-off time (from the start
  // of the call or the last key; what arrives from other lines is no key).
  void EndIfNoKeys();

  // Ends the call with a notice once the caller's time is up (callEndMs).
  void EndIfTimeIsUp();

  // Waits for the next character of a host prompt from either side (local
  // first); extended local keys are skipped. Logs the caller off after the
  // idle limit, at the deadline of a login under way and when the call's
  // time is up, which no key moves. Returns -1 on a detached line (nobody
  // will type).
  int WaitPromptChar();

  // Waits while reading the connection (keys queue up as they come). Ends
  // the call on a hang-up, a stop of the host, at the deadline of a login
  // under way, or when the call's time is up.
  void Wait(int64_t milliseconds);

  // Adds a searched directory to the watch set of the time-slice release.
  void Watch(const std::string& linuxDir);
  // Forgets every watched directory (a new outermost plug-in run starts).
  void ResetWatches();

  // Removes the handlers installed by owner.
  void DropHandlers(const LoadedPlugin* owner);
  // Calls the logoff handlers in the order installed; a handler that unwinds
  // is logged and the next one still runs.
  void RunLogoffHandlers();
  // Unloads every plug-in still loaded (the residents), newest first.
  void UnloadAll();

  Terminal* terminal = nullptr;
  Clock* clock = nullptr;
  SiteConfig site;
  bool hasSite = false;
  bool detached = false;
  bool toSysopLog = false;
  std::string log;
  std::string pluginDir;
  std::set<std::string> reportedMissing; // plug-ins already noted as not installed

  std::deque<uint16_t> local;
  std::deque<uint8_t> remote;
  int pendingScan = -1;    // ReadLocalKey's second half of an extended key
  bool lastRemote = false; // side of the key KeyWaiting returned last
  bool localNul = false;   // a local NUL arrived: the next byte is a scan code
  bool skipLf = false;     // a prompt ended on CR: a LF right after it is the same Enter
  bool gone = false;
  bool kicked = false; // the sysop ended the call (kabhost kick)
  // What the host shows again after a notice of the sysop (the menu's prompt).
  std::string prompt;
  bool idleNoticeShown = false;
  int64_t lastKeyMs = 0;        // when the caller's last key (or byte) came
  int64_t loginDeadlineMs = -1; // a login under way must be done by then (-1: none)
  const char* loginDeadlineWhy = "the login took too long"; // for the log
  // A caller whose side has sent no byte at all by then is dropped (-1: none).
  int64_t firstByteDeadlineMs = -1;
  int64_t callEndMs = -1;            // the caller's time is up then (-1: no limit)
  std::map<std::string, int> starts; // how often each plug-in has started on the line

  std::vector<std::unique_ptr<LoadedPlugin>> plugins;
  std::vector<LoadedPlugin*> running; // innermost last
  std::vector<HandlerEntry> handlers;

  int watchFd = -1;
  std::set<std::string> watched;
  std::map<int, std::string> watchedDirs; // by inotify watch descriptor
  bool watchFailureNoted = false;
  int allocationsLeft = -1; // -1: never refuse

private:
  // Takes what the server left on the line's board (line_table.h): a notice
  // for a caller at the menu or a prompt, or the end of the call.
  void TakeServerRequest();
  // Ends the call with the notice when a login under way is past its
  // deadline, or when the call's time is up.
  void EndIfPastDeadline(int64_t nowMs);
  // The nearer of the two deadlines above (-1: neither).
  int64_t NextDeadline() const;
  // Reads the watched directories' pending events.
  void DrainWatches();
};

// The current line (the detached one when none is set).
Line& CurrentLine();
// Makes line current (nullptr: the detached one); returns the previous one.
Line* SetCurrentLine(Line* line);

// The plug-in directory: the site's PLUGINS (relative to the site), else the
// environment's KAB_PLUGIN_DIR, else "plugins" beside the running executable
// (a build tree), else the installed plug-in folder (/usr/lib/kab).
std::string PluginDirectory(const SiteConfig* site);

// Runs plug-in name on the current line, nested in whatever runs. Returns 0
// when it ended normally or by ExitPlugin, -1 when it stayed resident, 1 when
// it is not installed (or the name is not a plug-in name). LineEnded passes
// through, after the plug-in was unloaded.
int RunPlugin(Line& line, const std::string& name);

} // namespace runtime
