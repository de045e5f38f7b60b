// What the server tells the service manager that started it (systemd's
// sd_notify protocol): ready once it listens, a status line with the lines
// in use and the callers in the chat, and that it stops or reloads. Without
// NOTIFY_SOCKET in the environment every call does nothing. Also the
// listening sockets the manager hands over by name (socket activation).
#pragma once

#include <map>
#include <set>
#include <string>

#include "runtime/config/site_config.h"

namespace runtime::serve {

// True when a service manager listens (NOTIFY_SOCKET is set).
bool ManagerListens();

// The server listens and takes callers; status is its first STATUS= line.
void NotifyReady(const std::string& status);
// A new status line; sent only when it differs from the last one sent.
void NotifyStatus(const std::string& status);
// The server is stopping: every line is logged off next.
void NotifyStopping();
// The server re-reads its site; NotifyReady follows once it serves again.
void NotifyReloading();

// The status line the manager shows: "5 von 8 Lines belegt, 3 im Chat".
std::string StatusText(int busy, int lines, int inChat);

// The lines in the chat of site: its chat directory's NICKNAME.n files, the
// bridge's line (skipLine, -1: none) left out. A directory that can't be
// read counts none.
int CountInChat(const SiteConfig& site, int skipLine);

// Takes the listening sockets the service manager passed (LISTEN_FDS) by
// their names (FileDescriptorName=): name -> descriptor, each close-on-exec.
// The environment variables are removed, so no line process takes them for
// its own. Sockets without a known name (knownNames) are closed and named
// in problems, as are ones that are no listening stream socket.
std::map<std::string, int> TakePassedSockets(const std::set<std::string>& knownNames,
                                             std::string& problems);

} // namespace runtime::serve
