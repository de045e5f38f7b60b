// The host configuration of a site, as read from its "kabhost.ini".
//
// A site is a directory with the host's own configuration file kabhost.ini
// (KAB.INI beside it belongs to the plug-ins): KEY = VALUE lines, ';' or '#'
// starts a comment, keys case-insensitive. Every key, with its kind of value,
// default, range and meaning, is declared once, in the table of settings.h;
// reading, the built-in defaults and what kabhost check says about a key all
// come from there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// Everything the runtime creates in the site and the chat directory is for
// the site's owner and group only: whispers and nicknames are nobody else's.
// The group is shared by every process that writes there (serve's lines, a
// door run by another BBS's user, the bridge), so files are made group-
// writable whatever the umask, and folders setgid, so that what is made in
// them belongs to the site's group too.
constexpr unsigned kPrivateFileMode = 0660;
constexpr unsigned kPrivateFolderMode = 0770;
constexpr unsigned kSharedFolderMode = 02770;

// The site's settings. A new one starts with every key's default from the
// settings table; the comments say which key sets a field.
struct SiteConfig {
  SiteConfig();

  std::string siteDir;                 // absolute Linux path
  std::map<char, std::string> drives;  // DRIVE_<L>: 'K' -> absolute Linux path
  std::string systemPath;              // SYSTEMPATH, DOS
  std::string chatDir;                 // CHATDIR, DOS
  std::string screensDir;              // SCREENS, DOS
  std::string workDir;                 // WORKDIR, Linux, relative to siteDir
  int16_t firstLine, lastLine;         // LINES
  std::string listen;                  // LISTEN, telnet; empty: off
  std::string sshListen;               // SSH_LISTEN; empty: off
  std::string webListen;               // WEB_LISTEN; empty: off
  std::vector<std::string> webOrigins; // WEB_ORIGINS: further origins the web terminal admits
  std::string webDir;                  // WEB_DIR; empty: the default
  std::vector<std::string> loginPlugins, idlePlugins; // LOGIN, IDLE
  int idleSeconds;                                    // IDLE_SECONDS
  int sliceMs;                                        // SLICE_MS
  std::string charset;                                // CHARSET
  std::string usersFile;   // USERS, Linux, relative to siteDir; empty: none
  std::string multitasker; // MULTITASKER
  std::string pluginDir;   // PLUGINS; empty: the default
  int idleLogoffSeconds;   // IDLE_LOGOFF_SECONDS
  int loginSeconds;        // LOGIN_SECONDS
  // A connection that has sent nothing useful yet is dropped early: nothing
  // at all after firstByteSeconds, no name typed (telnet), no key exchange
  // (SSH) or no WebSocket opened (web) after nameSeconds.
  int firstByteSeconds; // FIRST_BYTE_SECONDS
  int nameSeconds;      // NAME_SECONDS
  // Reverse proxies whose X-Forwarded-For names the web caller (addresses
  // and CIDR blocks): WEB_TRUSTED_PROXIES.
  std::vector<std::string> webTrustedProxies;
  int linesPerAddress;   // LINES_PER_ADDRESS
  int connectBurst;      // CONNECT_BURST
  int connectsPerMinute; // CONNECTS_PER_MINUTE
  bool limitLoopback;    // LIMIT_LOOPBACK
  std::string logFile;   // LOG, Linux, relative to siteDir; empty: none
  std::string runAs;     // RUN_AS: the user a server started as root serves as; empty: none
  // The bridge to an IRC channel; an empty ircServer: none.
  std::string ircServer;             // IRC_SERVER, host:port
  bool ircTls;                       // IRC_TLS
  std::string ircPin;                // IRC_PIN, hex SHA-256, as written
  std::string ircChannel;            // IRC_CHANNEL
  std::string ircNick;               // IRC_NICK
  int ircLine;                       // IRC_LINE; -1: not set
  std::vector<std::string> ircPeers; // IRC_PEERS: nick patterns, '*' a wildcard
  std::string ircSaslUser;           // IRC_SASL_USER
  std::string ircSaslPasswordFile;   // IRC_SASL_PASSWORD_FILE, Linux, relative to siteDir
  bool ircSaslInsecure;              // IRC_SASL_INSECURE: SASL also without TLS
  int ircPaceMs;                     // IRC_PACE_MS: after a burst, one line to the channel per this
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

} // namespace runtime
