// The sysop's commands the server answers on its control socket: who (the
// lines in use), say (a line to the room from SYSOP), kick (a caller logged
// off), stop (now, or later with a warning to the callers, or called off),
// and the commands on bans and users (sysop_accounts.h).
//
// The sysop's lines in the room are sent from a line no caller can hold
// (SysopLine): the lowest number 0..999 outside the pool and the bridge's
// line, locked like a door's line while a short-lived child sends them,
// so its message files never meet a caller's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/server/control.h"
#include "runtime/server/pool.h"
#include "runtime/server/serve.h"

namespace runtime::serve {

class Sysop {
public:
  Sysop(const SiteConfig& site, Pool& pool, const ServerDescriptors& server)
      : site_(site), pool_(pool), server_(server) {}

  // Runs one request from the control socket; fd is the client's.
  ControlReply Run(const std::vector<std::string>& args, int fd);

  // True once a stop the sysop asked for is due.
  bool StopDue() const { return stopAtMs_ >= 0 && MonotonicMs() >= stopAtMs_; }
  // Milliseconds until then (-1: no stop asked for).
  int DueMs() const;

private:
  ControlReply Who(const std::vector<std::string>& args);
  ControlReply Say(const std::vector<std::string>& args, int fd);
  ControlReply Kick(const std::vector<std::string>& args);
  ControlReply Stop(const std::vector<std::string>& args);
  // Sends texts to the room from the sysop's line in a child; with answerFd
  // the child tells the client how far they got.
  bool Post(const std::vector<std::string>& texts, int answerFd);
  // Leaves every caller's line a notice (a caller at the menu or a prompt
  // sees it).
  void NoticeToLines(const std::string& text);

  const SiteConfig& site_;
  Pool& pool_;
  const ServerDescriptors& server_;
  int64_t stopAtMs_ = -1;
};

// The line the sysop's lines come from: the lowest of 0..999 that lines
// (the pool's and the bridge's) does not hold, and not taken.
std::vector<int> SysopLines(const std::map<int, LineSlot>& lines);

// Reads a text the sysop typed (UTF-8 words, joined by blanks) as CP437 for
// the room or a caller's screen; false with why when it is empty (and
// empty is not allowed), longer than the room's line or holds a control
// character.
bool SysopText(const std::vector<std::string>& words, bool mayBeEmpty, std::string& cp437,
               std::string& why);

// The German words for a time from now ("60 Sekunden", "2 Minuten").
std::string GermanDuration(long seconds);

} // namespace runtime::serve
