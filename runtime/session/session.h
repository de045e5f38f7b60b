// One line's session and the site it belongs to.
//
// A site is a directory with the host's own configuration file "kabhost.ini"
// (KAB.INI beside it belongs to the plug-ins). A line's session is what a
// caller goes through on one line: login, the login plug-ins, the menu with
// its idle plug-ins, and at the end the logoff handlers. kabhost local and
// every child of kabhost serve run exactly one session, in their own process;
// kabhost door runs a door's session (no login, no menu) in its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/config/site_config.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

struct SessionOptions {
  int16_t line = 1;
  std::string userName; // empty: the caller is asked (greeting, name, password)
};

// Runs the whole session of one line on terminal and returns when the call
// is over (log-off, hang-up, end of input, idle time-out or SIGTERM/SIGHUP).
// The call starts with the line's inbox and request cleared (ClearLineMail).
// Returns the process exit status.
int RunLineSession(const SiteConfig& site, const SessionOptions& options, Terminal& terminal,
                   Clock& clock);

// A call that another BBS hands over to kabhost door: its caller is logged
// in already.
struct DoorOptions {
  int16_t line = 0;
  std::string userName;
  int minutesLeft = -1; // the time the BBS leaves the caller (-1: no limit)
};

// Runs the door's session on terminal: the login plug-ins, KABREQ once (a
// request waiting for the line shows first; the line's inbox is cleared,
// its request kept), then KAB at once unless KABREQ started it, then the
// logoff handlers. Returns when the caller leaves the chat, hangs up, is
// idle too long or has no minutes left (a notice first), or on SIGTERM or
// SIGHUP: 0, or 1 when the chat is not installed.
int RunDoorSession(const SiteConfig& site, const DoorOptions& options, Terminal& terminal,
                   Clock& clock);

} // namespace runtime

namespace runtime {

// Cleans a line up after its process died without logging off: runs the
// site's login plug-ins with the dead session's user, then the logoff
// handlers, without a caller (no terminal output is kept); the line's inbox
// and request are cleared as at the start of a call. Returns 0 when done.
int RunRecoverySession(const SiteConfig& site, int16_t line, const std::string& userName);

// A line of site without a caller, current while it lives: the host
// variables of line number and user, no terminal (output discarded, no
// input). What the server itself reads and writes of the chat directory
// (the sysop's commands) goes through it, as a plug-in's would.
class CallerlessLine {
public:
  CallerlessLine(const SiteConfig& site, int16_t number, const std::string& user);
  ~CallerlessLine();
  CallerlessLine(const CallerlessLine&) = delete;
  CallerlessLine& operator=(const CallerlessLine&) = delete;

private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

} // namespace runtime
