// What every way in (telnet, SSH, the web) shares: the child process's side
// of a connection the server accepted, and the call that runs once the way
// in has made its terminal.
//
// The server forks a child for each accepted connection before it reads a
// byte of it, so no network input is ever parsed in the server. A way in
// that serves a caller from the first byte (telnet) is given its line at the
// fork; one that first has work of its own (an SSH handshake and password, a
// web page's files) asks for a line only when a caller is really there, so a
// connection that never gets that far holds none. The session on the line is
// the same for every way in and never asks which one it runs on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/config/site_config.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

class GuessBrake;

// The ways in, each with a listen setting of its own in kabhost.ini.
enum class WayIn { Telnet, Ssh, Web };
// Its name in the log and in messages: "telnet", "SSH", "web".
const char* WayInName(WayIn way);

// The state file in a line's working directory while a caller is logged in:
// the user's name, for the recovery of a session that dies half-way.
constexpr const char* kStateFile = ".kabhost-user";

// One accepted connection, in its child process.
struct Connection {
  WayIn way = WayIn::Telnet;
  int fd = -1;                     // the accepted socket, owned by the child
  std::string peer;                // address:port, for the log
  std::string address;             // what the per-address limits count
  GuessBrake* brake = nullptr;     // password failures per address; null: exempt
  GuessBrake* siteBrake = nullptr; // the brake of the site, exempt or not
  // The peer is a reverse proxy the site trusts to name its callers
  // (WEB_TRUSTED_PROXIES); the limits then count the caller it names.
  bool trustedProxy = false;
  // Tells the server who calls through the trusted proxy (a numeric
  // address): from then on the limits count it, and address, peer and the
  // brake are its. False with a German notice (plain ASCII) when that
  // address is past a limit, or the server gave no answer.
  std::function<bool(const std::string& caller, std::string& notice)> nameCaller;
  // Asks the server for a line of the pool (at most once per connection).
  // Returns the line and its working folder, or -1 with a German notice in
  // CP437 for the caller (the pool is full, or the address holds its share).
  std::function<int(std::string& workDir, std::string& notice)> takeLine;
};

// Runs one call on line with terminal: the state file for the recovery, the
// brake on passwords, the session. A non-empty userName is a caller whom the
// way in has logged in already (SSH with a users file): the host's prompts
// are skipped. Returns the process exit status.
int RunCall(const SiteConfig& site, const Connection& connection, int line,
            const std::string& workDir, Terminal& terminal, const std::string& userName = "");

// A way in's work in the child: serves the connection, returns the exit status.
using ServeConnection = int (*)(const SiteConfig& site, Connection& connection);
// A way in's preparation in the server, once at the start, before any caller
// is taken (as the user the server serves as). False with why stops the start.
using PrepareWayIn = bool (*)(const SiteConfig& site, std::string& why);

// One way in this kabhost has.
struct WayInEntry {
  WayIn way;
  const char* setting;             // its listen key in kabhost.ini
  const char* option;              // the command line's override of it
  std::string SiteConfig::*listen; // the address it listens on; empty: off
  bool linedAtOnce;                // true: given its line at the fork
  PrepareWayIn prepare;            // null: nothing to prepare
  ServeConnection serve;
};
// Each way in's own work, defined in its folder; the server's table of
// every way in (runtime/server/ways_in.h) names them.
int ServeTelnet(const SiteConfig& site, Connection& connection);
int ServeSsh(const SiteConfig& site, Connection& connection);
int ServeWeb(const SiteConfig& site, Connection& connection);
bool PrepareWeb(const SiteConfig& site, std::string& why);

} // namespace runtime
