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
#include <string>
#include <string_view>
#include <vector>

#include "runtime/terminal/terminal.h"

namespace runtime {

// The host configuration of a site. Keys of kabhost.ini (KEY = VALUE, ';' or
// '#' starts a comment, keys case-insensitive):
//   DRIVE_<L>   folder that DOS drive L: maps to, relative to the site
//   SYSTEMPATH  DOS directory of KAB.INI (SystemPath), ends with a backslash
//   CHATDIR     DOS chat directory; created with the pool's LINE n inboxes
//   SCREENS     DOS directory of the text screens NAME.ANS
//   WORKDIR     folder (relative to the site) holding each line's LINE<n>
//               working directory
//   LINES       the line pool, e.g. 1-8
//   LISTEN      address:port of the telnet way in (default 127.0.0.1:2323)
//   SSH_LISTEN, WEB_LISTEN  address:port of the SSH and the web way in
//               (default: off); an empty value turns a way in off
//   WEB_ORIGINS  origins besides the page's own (http://HOST of the request)
//               whose pages may open the web terminal, comma-separated
//               (e.g. https://bbs.example.org behind a TLS proxy)
//   WEB_DIR     folder of the web page's files (default: "web" beside kabhost)
//   LOGIN       plug-ins run after login, comma-separated (KABAVAIL)
//   IDLE        plug-ins run at the menu, comma-separated (KABREQ)
//   IDLE_SECONDS  how often the idle plug-ins run while the caller waits (5)
//   SLICE_MS    longest time-slice release in milliseconds (1000)
//   CHARSET     auto, cp437 or utf8 (auto: the terminal's answer to a probe at
//               the start of the call, else its telnet terminal type)
//   USERS       optional users file (name:crypt-hash lines), relative to site
//   MULTITASKER none, desqview, os2 or windows (what the probes answer)
//   PLUGINS     plug-in directory (default: "plugins" beside kabhost)
//   IDLE_LOGOFF_SECONDS  time without a key at a prompt, the menu or in a
//               plug-in before log-off (300)
//   LOGIN_SECONDS  time from the start of a call to complete the login (60)
//   LINES_PER_ADDRESS  lines one address may hold at once (4; 0: no cap)
//   CONNECT_BURST, CONNECTS_PER_MINUTE  connections one address may open in
//               a row, and then per minute (10, 20)
//   LIMIT_LOOPBACK  yes: the two limits above hold for loopback callers too
//               (no: loopback is exempt)
//   LOG         kabhost local's log file, relative to the site, used while its
//               stderr is the caller's screen (log/kabhost.log; empty: none)
//   IRC_SERVER  host:port of the IRC server the room is bridged to (empty or
//               absent: no bridge); the bridge is a line of the chat
//   IRC_TLS     yes: TLS to that server (no)
//   IRC_PIN     the server certificate's SHA-256 (hex, colons allowed), for a
//               self-signed server; empty: the system's CA store decides
//   IRC_CHANNEL the channel, e.g. #kab
//   IRC_NICK    the bridge's nick (IRC); its first 8 characters name its
//               line in the room
//   IRC_LINE    the bridge's line number: outside the callers' pool, within
//               KAB.INI's LINES
//   IRC_PEERS   nick patterns of other sites' bridges, comma-separated, '*'
//               matches any run of characters (e.g. KAB-*)
//   IRC_SASL_USER, IRC_SASL_PASSWORD_FILE  an optional SASL account; the
//               password is the file's first line (relative to the site,
//               mode 0600 or stricter)
//   IRC_SASL_INSECURE  yes: SASL also over a connection without TLS, the
//               password in the clear (no: SASL only with IRC_TLS = yes)
// Everything the runtime creates in the site and the chat directory is for
// the site's owner and group only: whispers and nicknames are nobody else's.
// The group is shared by every process that writes there (serve's lines, a
// door run by another BBS's user, the bridge), so files are made group-
// writable whatever the umask, and folders setgid, so that what is made in
// them belongs to the site's group too.
constexpr unsigned kPrivateFileMode = 0660;
constexpr unsigned kPrivateFolderMode = 0770;
constexpr unsigned kSharedFolderMode = 02770;

struct SiteConfig {
  std::string siteDir;                // absolute Linux path
  std::map<char, std::string> drives; // 'K' -> absolute Linux path
  std::string systemPath = "";        // DOS
  std::string chatDir = "";           // DOS
  std::string screensDir = "";        // DOS
  std::string workDir = "work";       // Linux, relative to siteDir
  int16_t firstLine = 1, lastLine = 8;
  std::string listen = "127.0.0.1:2323"; // telnet; empty: off
  std::string sshListen = "";            // empty: off
  std::string webListen = "";            // empty: off
  std::vector<std::string> webOrigins;   // further origins the web terminal admits
  std::string webDir = "";               // empty: the default
  std::vector<std::string> loginPlugins, idlePlugins;
  int idleSeconds = 5;
  int sliceMs = 1000;
  std::string charset = "auto";
  std::string usersFile = ""; // Linux, relative to siteDir; empty: none
  std::string multitasker = "none";
  std::string pluginDir = ""; // empty: the default
  int idleLogoffSeconds = 300;
  int loginSeconds = 60;
  // A connection that has sent nothing useful yet is dropped early: nothing
  // at all after firstByteSeconds, no name typed (telnet), no key exchange
  // (SSH) or no WebSocket opened (web) after nameSeconds.
  int firstByteSeconds = 10;
  int nameSeconds = 20;
  // Reverse proxies whose X-Forwarded-For names the web caller (addresses
  // and CIDR blocks).
  std::vector<std::string> webTrustedProxies;
  int linesPerAddress = 4;
  int connectBurst = 10;
  int connectsPerMinute = 20;
  bool limitLoopback = false;
  std::string logFile = "log/kabhost.log"; // Linux, relative to siteDir; empty: none
  std::string runAs = ""; // the user a server started as root serves as; empty: none
  // The bridge to an IRC channel; an empty ircServer: none.
  std::string ircServer = "";           // host:port
  bool ircTls = false;
  std::string ircPin = "";              // hex SHA-256, as written
  std::string ircChannel = "";
  std::string ircNick = "IRC";
  int ircLine = -1;                     // -1: not set
  std::vector<std::string> ircPeers;    // nick patterns, '*' a wildcard
  std::string ircSaslUser = "";
  std::string ircSaslPasswordFile = ""; // Linux, relative to siteDir
  bool ircSaslInsecure = false;         // SASL also without TLS
  int ircPaceMs = 2000;                 // after a burst, one line to the channel per this
};

// What is wrong with a site, as the sysop is told: a mistake keeps kabhost
// serve from starting, a warning (such as an unknown key) does not. Each
// entry is one English sentence, naming the file and line where it can.
struct SiteProblems {
  std::vector<std::string> mistakes;
  std::vector<std::string> warnings;
  std::vector<std::string> notes; // how the site will work, for the sysop's eyes
};

// Reads siteDir/kabhost.ini into site and notes every mistake and warning in
// it, not only the first. Returns true when there was no mistake.
bool ReadSiteConfig(const std::string& siteDir, SiteConfig& site, SiteProblems& problems);
// The same for the text of a kabhost.ini; site.siteDir must be set already.
bool ParseSiteConfig(std::string_view iniText, SiteConfig& site, SiteProblems& problems);
// Reads siteDir/kabhost.ini. Returns false with the mistakes (joined by
// "; ") in error; warnings are left out.
bool LoadSiteConfig(const std::string& siteDir, SiteConfig& site, std::string& error);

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

} // namespace runtime
