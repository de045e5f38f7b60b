// kabhost's commands around its server: serve (the server of every way in),
// check (its start-up check of the site alone) and passwd (a user's password
// in the site's users file).
#pragma once

#include <cstdio>

namespace runtime {

struct SiteConfig;
// Runs the site's IRC bridge on its line in the calling process until
// SIGTERM; returns the exit status (runtime/bridge/bridge.h).
using BridgeRunner = int (*)(const SiteConfig& site);

// kabhost serve --site DIR [--listen ADDR:PORT] [--lines A-B]: checks the
// site, then serves telnet callers, one child process per line, and with
// IRC_SERVER set runs runBridge in one more child on the line IRC_LINE,
// started again whenever it ends. Returns the process exit status.
int ServeMain(int argc, char** argv, BridgeRunner runBridge = nullptr);
// kabhost check --site DIR [--listen ADDR:PORT] [--lines A-B]: the check of
// kabhost serve's start alone, reported on stdout. Exit status 0 when the
// site has no mistakes.
int CheckMain(int argc, char** argv);
// kabhost passwd NAME --site DIR: sets NAME's password in the site's users file.
int PasswdMain(int argc, char** argv);
// kabhost who, say, kick, stop, ban, unban and users: the sysop's commands
// to the server running on --site DIR, through its control socket. argv[0]
// is the command's name (IsControlCommand). Returns the exit status.
int ControlMain(int argc, char** argv);
bool IsControlCommand(const char* name);
// Their lines of kabhost's usage.
void ControlCommandsUsage(FILE* to);

} // namespace runtime
