// A served site for tests of the whole system: a temporary copy of the
// default site, `kabhost serve` on a free loopback port, and telnet callers
// that log in, enter the chat and leave, with checks of what a run leaves
// behind (chat files, processes).
//
// Conventions: callers are e2e::TelnetCaller (an ANSI BBS terminal, 80 x 25,
// code page 437); screen rows and columns are 1-based; the chat window is rows
// 2 to 21, the input field row 24. Every wait has a deadline in milliseconds
// and reports failure instead of hanging.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/e2e/callers.h"
#include "tests/support/temp_site.h"

namespace kabtest {

using Caller = e2e::TelnetCaller;

class ServedSite {
public:
  // A site with the line pool 1..lines (KAB.INI's LINES sized to match) and
  // extra kabhost.ini settings (lines "KEY = value"; a later key wins).
  explicit ServedSite(int lines, const std::string& extraSettings = "");
  ~ServedSite();
  ServedSite(const ServedSite&) = delete;
  ServedSite& operator=(const ServedSite&) = delete;

  // Starts kabhost serve and waits until it accepts; false with why.
  bool Start(std::string& why);
  // A new caller connected to the server (nullptr when the connection failed).
  std::unique_ptr<Caller> Connect();
  // Stops the server (SIGTERM, as a sysop would) and waits for it. Returns
  // false with why when a process of the site is still running afterwards.
  bool Stop(std::string& why);

  TempSite& site() { return site_; }
  int port() const { return port_; }
  pid_t serverPid() const { return server_.pid(); }
  // The kabhost it serves with (after Start), for the sysop's commands.
  const std::string& kabhost() const { return kabhost_; }
  // Processes other than the server whose working directory lies in the site.
  std::vector<pid_t> SiteProcesses() const;
  // How many child processes the server has, ended ones it has not reaped
  // yet included: 0 once every line it served is free again.
  int ServerChildren() const;
  // Files in the chat directory that a clean chat leaves no trace of:
  // NICKNAME.*, AVAIL.*, CHATREQ.* and every file in an inbox LINE*/, plus
  // temporary files. Names relative to the site.
  std::vector<std::string> LeftoverChatFiles() const;
  // The server's log so far (its stderr), for failure messages.
  std::string Log() const;

private:
  TempSite site_;
  int port_ = 0;
  int lines_;
  std::string logPath_;
  std::string kabhost_;
  e2e::Child server_;
};

// How many times longer than usual every wait of these tests may take: the
// environment's KAB_TEST_TIME_SCALE (a whole number, at least 1), else the
// build's default (larger for slow builds such as the sanitizer one). A deadline only stops a hang,
// so a long one costs nothing when all goes well.
int TimeScale();

// The poll entry of caller: its input, and room for what it typed and the
// socket has not taken yet.
pollfd PollOf(const Caller& caller);
// Pumps caller until done() holds or ms (times TimeScale()) have passed;
// returns done().
bool WaitFor(Caller& caller, const std::function<bool()>& done, int ms);
// Pumps caller until it has received nothing for quietMs (at most maxMs);
// both are multiplied by TimeScale().
void WaitQuiet(Caller& caller, int quietMs, int maxMs);
// True when any screen row holds text.
bool ScreenHas(const Caller& caller, const std::string& text);

// Logs caller in under name and waits for the menu. Returns the line number
// the menu names, or -1 on failure.
int Login(Caller& caller, const std::string& name);
// Waits for the menu; returns the line number it names, or -1.
int WaitForMenu(Caller& caller);
// From the menu: chooses the chat, waits for the nickname prompt (cursor at
// column 19 of row 11), types nick and waits for the own join announcement.
bool EnterChat(Caller& caller, const std::string& nick);
// From the menu: chooses the chat and waits for the nickname prompt only.
bool OpenNicknamePrompt(Caller& caller);
// In the chat: Esc, then waits for the menu again.
bool LeaveChat(Caller& caller);
// At the menu: logs off ("A") and waits for the server to close the connection.
bool LogOff(Caller& caller);

} // namespace kabtest
