// Reading a site's host configuration (kabhost.ini) and preparing its folders.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <netdb.h>
#include <algorithm>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/dos/dosfs.h"
#include "runtime/dos/line.h"
#include "runtime/ini_check.h"
#include "runtime/session/session.h"
#include "runtime/site.h"
#include "runtime/web/forwarded.h"

namespace runtime {

namespace {

// Turns the text of kabhost.ini into a SiteConfig and does the file work a line needs around a
// call. LoadSiteConfig runs ReadSiteConfig, which fixes the site folder and hands the text to
// ParseSiteConfig; that applies the entries one by one and then checks the bridge settings against
// each other. Problems gather in a SiteProblems: mistakes make the load fail, warnings do not. The
// folder functions take the finished SiteConfig and map its DOS chat path through the drives.
// PrepareSiteFolders yields the working directory that RemoveLineLeftovers later expects, while
// ClearLineMessages empties the line's inbox.
std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> items;
  size_t start = 0;
  // The bound is <= so that the piece after the last comma is handled too. "a, b,,c" gives a, b
  // and c: blank pieces are dropped, and an empty value gives an empty list.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string item = value.substr(start, comma - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string::npos) items.push_back(item.substr(b, e - b + 1));
    start = comma + 1;
  }
  return items;
}

// Reads "A-B" or one number as a range of lines 0..999 (they end DOS file
// names such as NICKNAME.n, whose extension has three characters).
bool ParseLineRange(const std::string& text, int& first, int& last) {
  // The search starts at the second character, so a leading minus stays with its number and "-5"
  // is not split into "" and "5". Without a dash both ends are the same: "5" gives 5 to 5.
  size_t dash = text.find('-', 1);
  std::string a = text.substr(0, dash), b = dash == std::string::npos ? a : text.substr(dash + 1);
  auto trim = [](std::string& t) {
    size_t from = t.find_first_not_of(" \t"), to = t.find_last_not_of(" \t");
    t = from == std::string::npos ? "" : t.substr(from, to - from + 1);
  };
  trim(a);
  trim(b);
  int x = 0, y = 0;
  // first and last are written only after both ends have passed, so a refused range such as "8-1"
  // leaves the caller's values alone.
  if (ParseNumber(a, 0, 999, x) != Number::Good || ParseNumber(b, 0, 999, y) != Number::Good ||
      x > y)
    return false;
  first = x;
  last = y;
  return true;
}

// Makes a folder and its parents; true when it exists afterwards.
bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  // The recursive result is ignored because the mkdir below fails anyway when the parent is
  // missing. The test slash > 0 ends the recursion at the root. For "a/b/" the recursion makes
  // "a/b", and the final mkdir then reports EEXIST, which counts as success.
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  // EEXIST also covers another process that made the folder between the stat and the mkdir.
  return MakeSharedFolder(path) == 0 || errno == EEXIST;
}

// The choice that value names (ignoring case), or "" when it names none.
std::string OneOf(const std::string& value, std::initializer_list<const char*> choices) {
  // The result is the spelling in the list, not the one in the file, so later code can compare
  // with the lower-case word even when the file says "UTF8".
  for (const char* choice : choices)
    if (EqualsNoCase(value, choice)) return choice;
  return "";
}

// Every key of kabhost.ini but the drives (DRIVE_ and a letter).
constexpr const char* kKeys[] = {"SYSTEMPATH", "CHATDIR",  "SCREENS",     "WORKDIR",
                                 "LINES",      "LISTEN",   "LOGIN",       "IDLE",
                                 "IDLE_SECONDS", "SLICE_MS", "CHARSET",   "USERS",
                                 "MULTITASKER", "PLUGINS", "IDLE_LOGOFF_SECONDS", "LOG",
                                 "LOGIN_SECONDS", "LINES_PER_ADDRESS", "CONNECT_BURST",
                                 "CONNECTS_PER_MINUTE", "LIMIT_LOOPBACK", "RUN_AS",
                                 "SSH_LISTEN", "WEB_LISTEN", "WEB_ORIGINS", "WEB_DIR",
                                 "IRC_SERVER", "IRC_TLS", "IRC_PIN", "IRC_CHANNEL", "IRC_NICK",
                                 "IRC_LINE", "IRC_PEERS", "IRC_SASL_USER",
                                 "IRC_SASL_PASSWORD_FILE", "IRC_SASL_INSECURE", "IRC_PACE_MS",
                                 "FIRST_BYTE_SECONDS", "NAME_SECONDS", "WEB_TRUSTED_PROXIES"};

// A certificate's SHA-256 as the sysop pastes it: 64 hex digits, pairs
// optionally separated by colons (as openssl prints it).
bool ValidPin(const std::string& pin) {
  std::string digits;
  for (size_t i = 0; i < pin.size(); ++i) {
    // In "AB:CD:EF" the colons stand at 2, 5 and 8, so the index modulo 3 is 2. A colon elsewhere
    // falls through to the hex digit test and is refused.
    if (pin[i] == ':' && i % 3 == 2) continue;
    if (!std::isxdigit(static_cast<unsigned char>(pin[i]))) return false;
    digits += pin[i];
  }
  // 64 digits make 32 pairs with 31 colons between them, 95 characters in all. The length test
  // refuses a pin that has colons between some pairs only, or one at the end.
  return digits.size() == 64 && (pin.find(':') == std::string::npos || pin.size() == 95);
}

// A channel name an IRC server takes: '#' or '&' and up to 49 more
// characters, none of them a blank, a comma, a colon or a control code.
bool ValidChannel(const std::string& channel) {
  if (channel.size() < 2 || channel.size() > 50 || (channel[0] != '#' && channel[0] != '&'))
    return false;
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 names, compare as large
  // values and pass; as a signed char they would be below ' ' and be refused.
  for (unsigned char c : channel)
    if (c <= ' ' || c == ',' || c == ':' || c == 0x7F) return false;
  return true;
}

// A nick as RFC 2812 has it: a letter or one of []\`_^{|} first, then those,
// digits and '-', at most 30 characters (servers cut longer ones shorter).
bool ValidNick(const std::string& nick) {
  auto special = [](char c) { return std::strchr("[]\\`_^{|}", c) != nullptr; };
  if (nick.empty() || nick.size() > 30) return false;
  if (!std::isalpha(static_cast<unsigned char>(nick[0])) && !special(nick[0])) return false;
  for (char c : nick)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !special(c) && c != '-') return false;
  return true;
}

// The known key an unknown one most likely meant, or "" when none is close.
std::string Suggestion(const std::string& key) {
  // ClosestKey sees kKeys only, which leaves out the drives, so a key such as "DRIVEC" gets its
  // hint from the prefix test when no listed key is close.
  std::string best = ClosestKey(key, kKeys);
  if (best.empty() && key.rfind("DRIVE", 0) == 0) best = "DRIVE_<letter>";
  return best;
}

// Reads one setting into site; a value it can't take is a mistake.
void ApplySetting(const IniEntry& entry, SiteConfig& site, SiteProblems& problems) {
  // Keys are matched in upper case, so their case in the file does not matter. A setting is in
  // general stored even when it is a mistake; the mistake is what makes ParseSiteConfig return
  // false, and a caller must then not rely on the values. A new key needs a branch here and an
  // entry in kKeys, or Suggestion can't offer it.
  std::string key;
  for (char c : entry.key)
    key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string& value = entry.value;
  const std::string where = IniPlace("kabhost.ini", entry.line);
  auto mistake = [&](const std::string& what) {
    problems.mistakes.push_back(where + key + " = " + value + " " + what);
  };
  auto number = [&](long low, long high, int& out) {
    // NumberProblem gives an empty text for a good number, so an empty why means that nothing is
    // to be reported.
    std::string why = NumberProblem(ParseNumber(value, low, high, out), low, high);
    if (!why.empty()) mistake(why);
  };
  auto plugins = [&](std::vector<std::string>& list) {
    list = SplitList(value);
    for (const std::string& name : list)
      if (!ValidPluginName(name))
        mistake("names a plug-in \"" + name + "\" (letters, digits, - and _ only)");
  };
  // The length of 7 allows exactly one character after "DRIVE_", and it must be a letter:
  // "DRIVE_1" and "DRIVE_CD" go on to the unknown key warning. The key is already in upper case,
  // so drives is indexed by 'A' to 'Z'.
  if (key.size() == 7 && key.rfind("DRIVE_", 0) == 0 && std::isalpha(static_cast<unsigned char>(key[6]))) {
    if (value.empty()) {
      mistake("names no folder");
      return;
    }
    // A relative folder hangs below site.siteDir, which must therefore be set before the text is
    // parsed. With the site in /srv/kab, "files" becomes /srv/kab/files and "." the site folder
    // itself.
    std::string path = value[0] == '/' ? value
                       : value == "."  ? site.siteDir
                                       : site.siteDir + "/" + value;
    char resolved[PATH_MAX];
    // realpath fails for a folder that does not exist yet; the unresolved path is then kept and no
    // mistake is reported.
    if (realpath(path.c_str(), resolved)) path = resolved;
    site.drives[key[6]] = path;
  } else if (key == "SYSTEMPATH") {
    site.systemPath = value;
    // A bare drive such as "C:" is accepted as well as "C:\KAB\", and an empty value passes.
    if (!value.empty() && value.back() != '\\' && value.back() != ':')
      mistake("must end with a backslash");
  } else if (key == "CHATDIR") {
    site.chatDir = value;
  } else if (key == "SCREENS") {
    site.screensDir = value;
  } else if (key == "WORKDIR") {
    site.workDir = value;
  } else if (key == "LINES") {
    int first = 0, last = 0;
    if (!ParseLineRange(value, first, last)) {
      mistake("is not a line range like 1-8 (lines 0 to 999)");
    } else {
      site.firstLine = static_cast<int16_t>(first);
      site.lastLine = static_cast<int16_t>(last);
    }
  } else if (key == "LISTEN" || key == "SSH_LISTEN" || key == "WEB_LISTEN") {
    (key == "LISTEN" ? site.listen : key == "SSH_LISTEN" ? site.sshListen : site.webListen) = value;
    std::string why;
    if (!value.empty() && !ValidListenAddress(value, false, why)) mistake(why);
  } else if (key == "LOGIN") {
    plugins(site.loginPlugins);
  } else if (key == "IDLE") {
    plugins(site.idlePlugins);
  } else if (key == "IDLE_SECONDS") {
    number(1, 86400, site.idleSeconds);
  } else if (key == "SLICE_MS") {
    number(1, 60000, site.sliceMs);
  } else if (key == "CHARSET") {
    site.charset = OneOf(value, {"auto", "cp437", "utf8", "utf-8"});
    // Both spellings end up as "utf8", the only form of that name later code has to know.
    if (site.charset == "utf-8") site.charset = "utf8";
    if (site.charset.empty()) mistake("is not auto, cp437 or utf8");
  } else if (key == "USERS") {
    site.usersFile = value;
  } else if (key == "MULTITASKER") {
    site.multitasker = OneOf(value, {"none", "desqview", "os2", "windows"});
    if (site.multitasker.empty()) mistake("is not none, desqview, os2 or windows");
  } else if (key == "PLUGINS") {
    site.pluginDir = value;
  } else if (key == "IDLE_LOGOFF_SECONDS") {
    number(1, 86400, site.idleLogoffSeconds);
  } else if (key == "LOG") {
    site.logFile = value;
  } else if (key == "LOGIN_SECONDS") {
    number(1, 86400, site.loginSeconds);
  } else if (key == "FIRST_BYTE_SECONDS") {
    number(1, 86400, site.firstByteSeconds);
  } else if (key == "NAME_SECONDS") {
    number(1, 86400, site.nameSeconds);
  } else if (key == "WEB_TRUSTED_PROXIES") {
    site.webTrustedProxies = SplitList(value);
    for (const std::string& proxy : site.webTrustedProxies) {
      // The parsed block serves only as a check; the configuration keeps the proxies as text.
      AddressBlock block;
      if (!ParseAddressBlock(proxy, block))
        mistake("names a proxy \"" + proxy + "\" (an address, or ADDRESS/BITS)");
    }
  } else if (key == "LINES_PER_ADDRESS") {
    number(0, 1000, site.linesPerAddress);
  } else if (key == "CONNECT_BURST") {
    number(1, 100000, site.connectBurst);
  } else if (key == "CONNECTS_PER_MINUTE") {
    number(1, 100000, site.connectsPerMinute);
  } else if (key == "LIMIT_LOOPBACK") {
    std::string answer = OneOf(value, {"yes", "no"});
    if (answer.empty()) mistake("is not yes or no");
    // An answer that is neither yes nor no is a mistake and leaves the setting false.
    site.limitLoopback = answer == "yes";
  } else if (key == "RUN_AS") {
    site.runAs = value;
  } else if (key == "WEB_ORIGINS") {
    site.webOrigins = SplitList(value);
    for (std::string& origin : site.webOrigins) {
      // A browser's Origin never ends with a slash; a pasted address may.
      while (origin.size() > 1 && origin.back() == '/') origin.pop_back();
      if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0)
        mistake("names an origin \"" + origin + "\" (http://HOST or https://HOST)");
    }
  } else if (key == "WEB_DIR") {
    site.webDir = value;
  } else if (key == "IRC_SERVER") {
    site.ircServer = value;
    std::string why;
    if (!value.empty() && !ValidListenAddress(value, false, why)) mistake(why);
  } else if (key == "IRC_TLS") {
    std::string answer = OneOf(value, {"yes", "no"});
    if (answer.empty()) mistake("is not yes or no");
    site.ircTls = answer == "yes";
  } else if (key == "IRC_PIN") {
    site.ircPin = value;
    if (!value.empty() && !ValidPin(value))
      mistake("is not a SHA-256 fingerprint (64 hex digits, colons between pairs allowed)");
  } else if (key == "IRC_CHANNEL") {
    site.ircChannel = value;
    if (!ValidChannel(value)) mistake("is not a channel name like #kab");
  } else if (key == "IRC_NICK") {
    site.ircNick = value;
    if (!ValidNick(value))
      mistake("is not an IRC nick (a letter first, then letters, digits, - or []\\`_^{|}, "
              "at most 30)");
  } else if (key == "IRC_LINE") {
    // The range starts at 0 because 0 is a real line; CheckBridgeSettings takes a negative ircLine
    // to mean that none was given.
    number(0, 999, site.ircLine);
  } else if (key == "IRC_PACE_MS") {
    number(100, 60000, site.ircPaceMs);
  } else if (key == "IRC_PEERS") {
    site.ircPeers = SplitList(value);
  } else if (key == "IRC_SASL_USER") {
    site.ircSaslUser = value;
  } else if (key == "IRC_SASL_PASSWORD_FILE") {
    site.ircSaslPasswordFile = value;
  } else if (key == "IRC_SASL_INSECURE") {
    std::string answer = OneOf(value, {"yes", "no"});
    if (answer.empty()) mistake("is not yes or no");
    site.ircSaslInsecure = answer == "yes";
  } else {
    // An unknown key is only a warning, so a misspelt setting does not stop the load.
    problems.warnings.push_back(UnknownKeyWarning("kabhost.ini", entry, Suggestion(key)));
  }
}

} // namespace

// why is written only when the address is refused. The host is not looked up here: this checks the
// form and the port, and a name that does not resolve shows up first in ResolveListenAddress.
bool ValidListenAddress(const std::string& address, bool anyPort, std::string& why) {
  std::string host, port;
  if (!SplitListenAddress(address, host, port)) {
    why = "is not ADDRESS:PORT";
    return false;
  }
  int number = 0;
  if (ParseNumber(port, anyPort ? 0 : 1, 65535, number) != Number::Good) {
    why = "needs a port from " + std::string(anyPort ? "0" : "1") + " to 65535";
    return false;
  }
  return true;
}

bool SplitListenAddress(const std::string& address, std::string& host, std::string& port) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:8080"
  // gives the host "::1" and the port "8080", with the brackets removed as getaddrinfo expects.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // host and port may already have been changed when this returns false, as for ":80" or "[]:80".
  return !host.empty();
}

// On success the caller owns the returned list and must release it with freeaddrinfo. It may hold
// several addresses, IPv4 and IPv6, since the family is left open. On failure the result is null
// and error holds the reason.
addrinfo* ResolveListenAddress(const std::string& address, std::string& error) {
  std::string host, port;
  if (!SplitListenAddress(address, host, port)) {
    error = "listen address " + address + " is not ADDRESS:PORT";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV makes getaddrinfo take the port as digits only, with no lookup of service
  // names.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "listen address " + address + ": " + gai_strerror(rc);
    return nullptr;
  }
  return found;
}

bool ParseSiteConfig(std::string_view iniText, SiteConfig& site, SiteProblems& problems) {
  // problems may arrive with mistakes from an earlier step; only those added here decide the
  // result.
  const size_t mistakesBefore = problems.mistakes.size();
  std::vector<int> malformed;
  for (const IniEntry& entry : ParseIniText(iniText, &malformed))
    ApplySetting(entry, site, problems);
  for (int line : malformed)
    problems.warnings.push_back(MalformedLineWarning("kabhost.ini", line));
  // This has to follow the loop: the bridge keys depend on each other and may stand in any order
  // in the file.
  CheckBridgeSettings(site, problems);
  return problems.mistakes.size() == mistakesBefore;
}

void CheckBridgeSettings(const SiteConfig& site, SiteProblems& problems) {
  // Without a server the bridge is off, and the other IRC settings are not checked against each
  // other.
  if (site.ircServer.empty()) return;
  auto mistake = [&](const std::string& what) { problems.mistakes.push_back(what); };
  // What the bridge needs before it can be a line of the room at all.
  if (site.ircChannel.empty()) mistake("IRC_SERVER is set but IRC_CHANNEL is not: name the channel");
  if (site.ircLine < 0)
    mistake("IRC_SERVER is set but IRC_LINE is not: give the bridge a line of its own (0 to 999)");
  if (!site.ircPin.empty() && !site.ircTls)
    problems.warnings.push_back("IRC_PIN is set but IRC_TLS is not yes: the pin is not used");
  // A pattern lets in whoever takes a matching nick, and on a network the
  // host cannot check anyone may.
  for (const std::string& peer : site.ircPeers)
    if (peer.find('*') != std::string::npos)
      problems.warnings.push_back(
          "IRC_PEERS names the pattern " + peer +
          ": anyone who takes a nick that matches it on the IRC network speaks in the room under "
          "any nickname they like, and kabhost cannot check who holds those nicks; name the "
          "peer bridges exactly (IRC_PEERS = KAB-Graz, KAB-Linz)");
  // The SASL password: in a file only its owner may read, never in the ini.
  if (site.ircSaslUser.empty() != site.ircSaslPasswordFile.empty()) {
    mistake(site.ircSaslUser.empty()
                ? "IRC_SASL_PASSWORD_FILE is set but IRC_SASL_USER is not"
                : "IRC_SASL_USER is set but IRC_SASL_PASSWORD_FILE is not: the password "
                  "belongs in a file of mode 0600");
    return;
  }
  // Past the test above, an empty file name means that the user is empty too: no SASL login is
  // configured.
  if (site.ircSaslPasswordFile.empty()) return;
  if (!site.ircTls && !site.ircSaslInsecure)
    mistake("IRC_SASL_USER is set but IRC_TLS is not yes: the SASL password would go to the "
            "server in the clear; set IRC_TLS = yes (or IRC_SASL_INSECURE = yes to send it "
            "all the same)");
  else if (!site.ircTls)
    problems.warnings.push_back("IRC_SASL_INSECURE = yes and IRC_TLS is not yes: the SASL "
                                "password goes to the server in the clear");
  const std::string path = BridgePasswordPath(site);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    mistake("IRC_SASL_PASSWORD_FILE: " + path + " is not a file");
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    mistake("IRC_SASL_PASSWORD_FILE: " + path + " has mode " + mode +
            "; others may read the password: chmod 600 it");
  } else if (access(path.c_str(), R_OK) != 0) {
    mistake("IRC_SASL_PASSWORD_FILE: " + path + " can't be read");
  }
}

// Both ends of the pool count as inside. With LINES = 1-8, IRC_LINE = 8 gives the message and 9
// gives "". The caller decides what to do with the text; nothing is added to a SiteProblems.
std::string BridgeLineProblem(const SiteConfig& site) {
  if (site.ircServer.empty() || site.ircLine < site.firstLine || site.ircLine > site.lastLine)
    return "";
  return "IRC_LINE = " + std::to_string(site.ircLine) + " lies in the callers' pool " +
         std::to_string(site.firstLine) + "-" + std::to_string(site.lastLine) +
         ": the bridge needs a line no caller gets";
}

std::string BridgePasswordPath(const SiteConfig& site) {
  const std::string& file = site.ircSaslPasswordFile;
  // An empty name stays empty instead of turning into the site folder with a slash, so callers can
  // still tell that no file is set.
  return file.empty() || file[0] == '/' ? file : site.siteDir + "/" + file;
}

bool ReadSiteConfig(const std::string& siteDir, SiteConfig& site, SiteProblems& problems) {
  char resolved[PATH_MAX];
  struct stat st;
  if (!realpath(siteDir.c_str(), resolved) || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    problems.mistakes.push_back("site folder " + siteDir + " does not exist");
    return false;
  }
  // The reset drops settings from an earlier load. It comes after the folder check, so a missing
  // site folder leaves site as it was. siteDir must be filled in again before parsing, because
  // relative drive folders and the password path build on it.
  site = SiteConfig{};
  site.siteDir = resolved;
  auto text = ReadWholeFile(site.siteDir + "/kabhost.ini");
  if (!text) {
    problems.mistakes.push_back("can't read " + site.siteDir + "/kabhost.ini");
    return false;
  }
  return ParseSiteConfig(*text, site, problems);
}

// Joins the mistakes with "; " into one text. Warnings are dropped here; a caller that wants to
// show them uses ReadSiteConfig.
bool LoadSiteConfig(const std::string& siteDir, SiteConfig& site, std::string& error) {
  SiteProblems problems;
  if (ReadSiteConfig(siteDir, site, problems)) return true;
  error.clear();
  for (const std::string& mistake : problems.mistakes)
    error += (error.empty() ? "" : "; ") + mistake;
  return false;
}

int MakeSharedFolder(const std::string& path) {
  // The folder starts out private and gets its shared mode only from the chmod below. When mkdir
  // fails, errno is still its own, which MakeDirs needs to recognise EEXIST.
  if (mkdir(path.c_str(), kPrivateFolderMode) != 0) return -1;
  // mkdir keeps neither the setgid bit nor what the umask takes away.
  const int made = errno;
  chmod(path.c_str(), kSharedFolderMode);
  errno = made;
  return 0;
}

// May be called again for the same line, since MakeDirs accepts folders that exist. An empty
// chatDir skips the chat part but still makes the working directory. It stops at the first folder
// that fails, and those already made stay.
bool PrepareSiteFolders(const SiteConfig& site, int16_t line, std::string& workDir,
                        std::string& error) {
  if (!site.chatDir.empty()) {
    auto chat = MapDosPath(site.chatDir, site.drives);
    if (!chat || !MakeDirs(*chat)) {
      error = "can't create the chat directory " + site.chatDir;
      return false;
    }
    std::string base = *chat;
    if (!base.empty() && base.back() != '/') base += '/';
    // The pool's inboxes, and the line's own when it is outside the pool (a door).
    std::vector<int> inboxes;
    for (int n = site.firstLine; n <= site.lastLine; ++n)
      inboxes.push_back(n);
    if (line < site.firstLine || line > site.lastLine) inboxes.push_back(line);
    for (int n : inboxes) {
      if (!MakeDirs(base + "LINE" + std::to_string(n))) {
        error = "can't create the inbox LINE" + std::to_string(n);
        return false;
      }
    }
  }
  std::string work = site.workDir.empty() ? site.siteDir : site.workDir;
  if (work[0] != '/') work = site.siteDir + "/" + work;
  workDir = work + "/LINE" + std::to_string(line);
  if (!MakeDirs(workDir)) {
    error = "can't create the working directory " + workDir;
    return false;
  }
  return true;
}

namespace {

// Deletes name in the directory dirFd when it is a regular file. Returns
// false only when such a file stays.
bool DeleteRegularFile(int dirFd, const char* name) {
  struct stat st;
  // The link itself is examined, not its target, so a symbolic link is not a regular file and is
  // left in place. A file that vanished meanwhile counts as deleted. On false, errno still holds
  // the reason for the caller's message.
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return true;
  return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
}

} // namespace

namespace {

// This machine's name as staging names carry it: letters, digits, '.', '_'
// and '-' only (anything else becomes '_'), at most 32 characters.
std::string MachineName() {
  // The zeroed buffer and the size one short keep a terminating NUL even when gethostname cuts a
  // long name.
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) std::strcpy(name, "localhost");
  std::string shown;
  for (const char* c = name; *c && shown.size() < 32; ++c)
    shown += std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '-' ? *c : '_';
  return shown;
}

// True when name is a staging temporary of line on this machine (machine as
// MachineName has it) written by a process other than self.
bool IsLineStagingName(const std::string& name, int line, const std::string& machine, long self) {
  const std::string start = ".kab-" + std::to_string(line) + "-";
  if (name.compare(0, start.size(), start) != 0) return false;
  size_t at = start.size();
  size_t digits = at;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits])))
    ++digits;
  // At least one digit is needed, and 18 at most fit a 64-bit long without overflow.
  if (digits == at || digits - at > 18) return false;
  const long pid = std::atol(name.substr(at, digits - at).c_str());
  const std::string rest = "-" + machine + "-";
  // A process number means something only on its own machine, so files that another machine staged
  // in a shared folder are left alone.
  if (name.compare(digits, rest.size(), rest) != 0) return false;
  // mkostemp's six characters end the name.
  return name.size() == digits + rest.size() + 6 && pid != self;
}

// True for a window spool file: _INPUT_. or _OUTPUT_. and a number.
bool IsSpoolName(const std::string& name) {
  for (const char* start : {"_INPUT_.", "_OUTPUT_."}) {
    const size_t length = std::strlen(start);
    // Case is ignored, and at least one character must follow the dot: "_input_.12" is a spool
    // file, "_OUTPUT_." and "_INPUT_.3a" are not.
    if (name.size() <= length || strncasecmp(name.c_str(), start, length) != 0) continue;
    return std::all_of(name.begin() + static_cast<long>(length), name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  }
  return false;
}

// Deletes the regular files of directory path that wanted picks. Returns
// false with a message in error when one stays.
template <typename Picks>
bool DeleteFilesIn(const std::string& path, Picks wanted, std::string& error) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return true; // no folder: nothing left in it
  bool clean = true;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!wanted(name)) continue;
    // The loop goes on after a failure so that the other files still go; error keeps the first
    // one.
    if (!DeleteRegularFile(dirfd(dir), name.c_str()) && clean) {
      clean = false;
      error = "can't delete " + path + "/" + name + ": " + std::strerror(errno);
    }
  }
  closedir(dir);
  return clean;
}

} // namespace

std::string StagingPrefix(int line, long pid) {
  // The name is looked up once per process, at the first call, and reused for later prefixes.
  static const std::string machine = MachineName();
  return ".kab-" + std::to_string(line) + "-" + std::to_string(pid) + "-" + machine + "-";
}

// Staged files of any other process number on this machine are deleted without asking whether that
// process still runs. The line must therefore have no other live process writing for it when this
// is called.
bool RemoveLineLeftovers(const SiteConfig& site, int16_t line, const std::string& workDir,
                         std::string& error) {
  const std::string machine = MachineName();
  const long self = static_cast<long>(getpid());
  auto staged = [&](const std::string& name) {
    return IsLineStagingName(name, line, machine, self);
  };
  bool clean = true;
  // Writes the dead line had under way in the chat directory.
  if (!site.chatDir.empty()) {
    auto chat = MapDosPath(site.chatDir, site.drives);
    if (chat && !chat->empty()) clean = DeleteFilesIn(*chat, staged, error);
  }
  // Its own folder: staged writes and the windows' spool files.
  std::string workError;
  auto own = [&](const std::string& name) { return staged(name) || IsSpoolName(name); };
  if (!workDir.empty() && !DeleteFilesIn(workDir, own, workError) && clean) {
    clean = false;
    error = workError;
  }
  return clean;
}

bool ClearLineMail(const SiteConfig& site, int16_t line, std::string& error) {
  return ClearLineMessages(site, line, true, error);
}

// With request false the waiting CHATREQ file stays and only the inbox is emptied; ClearLineMail
// passes true. A chat directory or inbox that can't be opened counts as having nothing to delete.
bool ClearLineMessages(const SiteConfig& site, int16_t line, bool request, std::string& error) {
  if (site.chatDir.empty()) return true;
  auto chat = MapDosPath(site.chatDir, site.drives);
  if (!chat || chat->empty()) return true; // nothing the host knows of
  const std::string number = std::to_string(line);
  bool clean = true;
  // The request waiting for the line.
  int chatFd = open(chat->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (chatFd < 0) return true; // no chat directory: nothing waits
  if (request && !DeleteRegularFile(chatFd, ("CHATREQ." + number).c_str())) {
    clean = false;
    error = "can't delete CHATREQ." + number + ": " + std::strerror(errno);
  }
  // Every message in the line's inbox.
  int inboxFd = openat(chatFd, ("LINE" + number).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(chatFd);
  if (inboxFd < 0) return clean;
  // From here the DIR owns inboxFd and closedir closes it; only when fdopendir fails must it be
  // closed by hand.
  DIR* inbox = fdopendir(inboxFd);
  if (!inbox) {
    close(inboxFd);
    return clean;
  }
  while (dirent* entry = readdir(inbox)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!DeleteRegularFile(dirfd(inbox), entry->d_name) && clean) {
      clean = false;
      error = "can't delete LINE" + number + "/" + entry->d_name + ": " + std::strerror(errno);
    }
  }
  closedir(inbox);
  return clean;
}

// Writes a neighbour file first and renames it over path, so a reader finds the old text or the
// new one, never half of it. When something fails, the old file stays as it was.
bool WriteSecretFile(const std::string& path, const std::string& text, std::string& why) {
  const std::string temp = path + ".new";
  // A leftover from an interrupted run would make the O_EXCL open fail. O_EXCL in turn ensures
  // that the file is new and gets mode 0600, not the rights of an existing one.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "can't write " + temp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A signal may interrupt the write before a byte is out, so it is tried again. A short write
    // just moves done forward.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool written = done == text.size() && fsync(fd) == 0;
  // Kept now, because close may change errno before the message is built.
  int error = errno;
  // close stands first so that it runs even when written is already false.
  written = close(fd) == 0 && written;
  if (written && rename(temp.c_str(), path.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    why = "can't write " + path + ": " + std::strerror(error);
    unlink(temp.c_str());
  }
  return written;
}

} // namespace runtime
