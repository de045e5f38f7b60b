// The table of kabhost.ini's keys and the reading of one key; see settings.h.
#include "runtime/config/settings.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/config/address_block.h"
#include "runtime/config/ini_check.h"
#include "runtime/config/site.h"

namespace runtime {

namespace {

// The checks of a value (or a list item) that its kind alone does not make.

std::string PluginName(std::string& name) {
  // The returned text continues "KEY = VALUE " in ApplySetting's message, so it starts with a
  // verb. The item "KAB.REQ" fails on its dot, and the sysop reads LOGIN = KAB.REQ names a plug-in
  // "KAB.REQ", with the rule after it. An empty return means nothing is wrong.
  return ValidPluginName(name) ? ""
                               : "names a plug-in \"" + name + "\" (letters, digits, - and _ only)";
}

// An empty value passes, since the key may be left unset. "K:\KAB\" and a bare "K:" pass as well,
// while "K:\KAB" is told to end with a backslash. The value itself is not changed here.
std::string DosDirectory(std::string& value) {
  return !value.empty() && value.back() != '\\' && value.back() != ':' ? "must end with a backslash"
                                                                       : "";
}

// An empty address turns its way in off.
std::string Address(std::string& value) {
  // The empty test comes first, so ValidListenAddress is not called for a way in that is off. Its
  // own explanation, left in why, becomes the complaint.
  std::string why;
  return !value.empty() && !ValidListenAddress(value, false, why) ? why : "";
}

std::string Origin(std::string& origin) {
  // A browser's Origin never ends with a slash; a pasted address may.
  while (origin.size() > 1 && origin.back() == '/')
    origin.pop_back();
  return origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0
             ? "names an origin \"" + origin + "\" (http://HOST or https://HOST)"
             : "";
}

std::string Proxy(std::string& proxy) {
  // The parsed block is dropped; only whether the parse succeeds counts here. The list keeps the
  // proxy as text.
  AddressBlock block;
  return ParseAddressBlock(proxy, block)
             ? ""
             : "names a proxy \"" + proxy + "\" (an address, or ADDRESS/BITS)";
}

// A certificate's SHA-256 as the sysop pastes it: 64 hex digits, pairs
// optionally separated by colons (as openssl prints it).
bool ValidPin(const std::string& pin) {
  // Collects the hex digits without their colons, so that they can be counted apart from the
  // length of the whole text.
  std::string digits;
  for (size_t i = 0; i < pin.size(); ++i) {
    // Counting from 0, the separators of "AA:BB:CC" stand at 2, 5 and 8, all with remainder 2 when
    // divided by 3. A colon anywhere else falls through to the hex test and is refused there.
    if (pin[i] == ':' && i % 3 == 2) continue;
    // The cast matters: isxdigit is undefined for a negative value, which a plain char above 0x7F
    // can be.
    if (!std::isxdigit(static_cast<unsigned char>(pin[i]))) return false;
    digits += pin[i];
  }
  // 64 digits make 32 pairs with 31 colons between them, 95 characters in all. Once one colon is
  // present the full length is required, so a pin with some pairs separated and others run
  // together is refused.
  return digits.size() == 64 && (pin.find(':') == std::string::npos || pin.size() == 95);
}

// An empty pin is accepted and means that none is set. A good one is kept as the sysop wrote it,
// colons included.
std::string Pin(std::string& value) {
  return !value.empty() && !ValidPin(value)
             ? "is not a SHA-256 fingerprint (64 hex digits, colons between pairs allowed)"
             : "";
}

// A channel name an IRC server takes: '#' or '&' and up to 49 more
// characters, none of them a blank, a comma, a colon or a control code.
std::string Channel(std::string& channel) {
  // One message serves both tests below; it reads on after "IRC_CHANNEL = VALUE ".
  const std::string no = "is not a channel name like #kab";
  // The length is tested before channel[0] is read. The limit of 50 counts the leading '#' or '&',
  // so "#" alone is too short and "#a" is the shortest name taken. An empty value is refused too,
  // unlike an empty address or pin.
  if (channel.size() < 2 || channel.size() > 50 || (channel[0] != '#' && channel[0] != '&'))
    return no;
  // Reading the bytes as unsigned keeps those above 0x7F from turning negative and being caught by
  // the test for blanks and control codes.
  for (unsigned char c : channel)
    if (c <= ' ' || c == ',' || c == ':' || c == 0x7F) return no;
  return "";
}

// A nick as RFC 2812 has it: a letter or one of []\`_^{|} first, then those,
// digits and '-', at most 30 characters (servers cut longer ones shorter).
std::string Nick(std::string& nick) {
  // The same text is returned for a bad length, a bad first character and a bad later one, so it
  // states the whole rule.
  const std::string no = "is not an IRC nick (a letter first, then letters, digits, - or "
                         "[]\\`_^{|}, at most 30)";
  // The doubled backslash is one character in the set, so the special characters are nine.
  auto special = [](char c) { return std::strchr("[]\\`_^{|}", c) != nullptr; };
  if (nick.empty() || nick.size() > 30) return no;
  // The first character has the stricter rule: "KAB-1" is a nick, but "1KAB" and "-KAB" are not.
  // The empty test above makes nick[0] valid to read.
  if (!std::isalpha(static_cast<unsigned char>(nick[0])) && !special(nick[0])) return no;
  for (char c : nick)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !special(c) && c != '-') return no;
  return "";
}

// The order counts: Take sets a bool field to true when the answer equals the first entry, so
// "yes" must stay first. The closing nullptr ends the loops in OneOf and Choices, here and in the
// lists below.
constexpr const char* kYesNo[] = {"yes", "no", nullptr};
constexpr const char* kCharsets[] = {"auto", "cp437", "utf8", nullptr};
// Read in pairs, the spelling first and then the choice it stands for, so "UTF-8" is taken as
// "utf8". The second of a pair must be an entry of kCharsets, because OneOf returns it without
// looking it up.
constexpr const char* kCharsetAliases[] = {"utf-8", "utf8", nullptr};
constexpr const char* kMultitaskers[] = {"none", "desqview", "os2", "windows", nullptr};

using K = SettingKind;
using C = SiteConfig;

// Every key of kabhost.ini. The order is the documented one, and an unknown
// key's guess takes the first of equally close keys in it.
constexpr Setting kSettings[] = {
    {.key = "DRIVE_<L>",
     .kind = K::Drive,
     .defaultValue = "",
     .form = "folder, relative to the site",
     .help = "the folder that DOS drive L: maps to (one key per drive, e.g. DRIVE_K = .)"},
    {.key = "SYSTEMPATH",
     .kind = K::Text,
     .field = &C::systemPath,
     .defaultValue = "",
     .check = DosDirectory,
     .form = "DOS folder",
     .help = "the DOS folder of KAB.INI (the plug-ins' SystemPath), ending with a backslash"},
    {.key = "CHATDIR",
     .kind = K::Text,
     .field = &C::chatDir,
     .defaultValue = "",
     .form = "DOS folder",
     .help = "the chat directory, the same as KABPATH in KAB.INI; made with the pool's "
             "LINE n inboxes"},
    {.key = "SCREENS",
     .kind = K::Text,
     .field = &C::screensDir,
     .defaultValue = "",
     .form = "DOS folder",
     .help = "the folder of the text screens NAME.ANS"},
    {.key = "WORKDIR",
     .kind = K::Text,
     .field = &C::workDir,
     .defaultValue = "work",
     .form = "folder, relative to the site",
     .help = "the folder holding each line's working folder (LINE1, LINE2, ...)"},
    {.key = "LINES",
     .kind = K::LineRange,
     .defaultValue = "1-8",
     .help = "the callers' line pool (kabhost serve --lines overrides it)"},
    {.key = "LISTEN",
     .kind = K::Text,
     .field = &C::listen,
     .defaultValue = "127.0.0.1:2323",
     .check = Address,
     .form = "ADDRESS:PORT",
     .help = "the telnet way in; empty: off"},
    {.key = "LOGIN",
     .kind = K::List,
     .field = &C::loginPlugins,
     .defaultValue = "",
     .check = PluginName,
     .form = "plug-in names, comma-separated",
     .help = "the plug-ins run after the login (KABAVAIL)"},
    {.key = "IDLE",
     .kind = K::List,
     .field = &C::idlePlugins,
     .defaultValue = "",
     .check = PluginName,
     .form = "plug-in names, comma-separated",
     .help = "the plug-ins run at the menu (KABREQ)"},
    {.key = "IDLE_SECONDS",
     .kind = K::Number,
     .field = &C::idleSeconds,
     .defaultValue = "5",
     .low = 1,
     .high = 86400,
     .help = "how often the idle plug-ins run while the caller waits at the menu"},
    {.key = "SLICE_MS",
     .kind = K::Number,
     .field = &C::sliceMs,
     .defaultValue = "1000",
     .low = 1,
     .high = 60000,
     .help = "the longest time-slice release in milliseconds (shorter for a chat directory "
             "on a network share)"},
    {.key = "CHARSET",
     .kind = K::Choice,
     .field = &C::charset,
     .defaultValue = "auto",
     .choices = kCharsets,
     .aliases = kCharsetAliases,
     .help = "the callers' code page; auto asks each terminal at the start of the call, "
             "else goes by its terminal type"},
    {.key = "USERS",
     .kind = K::Text,
     .field = &C::usersFile,
     .defaultValue = "",
     .form = "file, relative to the site",
     .help = "the users file (name:crypt-hash lines); empty: no passwords"},
    {.key = "MULTITASKER",
     .kind = K::Choice,
     .field = &C::multitasker,
     .defaultValue = "none",
     .choices = kMultitaskers,
     .help = "the multitasker the plug-ins' probes are answered as"},
    {.key = "PLUGINS",
     .kind = K::Text,
     .field = &C::pluginDir,
     .defaultValue = "",
     .form = "folder, relative to the site",
     .help = "the plug-in folder; empty: plugins beside kabhost"},
    {.key = "IDLE_LOGOFF_SECONDS",
     .kind = K::Number,
     .field = &C::idleLogoffSeconds,
     .defaultValue = "300",
     .low = 1,
     .high = 86400,
     .help = "time without a key at a prompt, the menu or in a plug-in before log-off"},
    {.key = "LOG",
     .kind = K::Text,
     .field = &C::logFile,
     .defaultValue = "log/kabhost.log",
     .form = "file, relative to the site",
     .help = "kabhost local's log file while its stderr is the caller's screen; empty: none"},
    {.key = "LOGIN_SECONDS",
     .kind = K::Number,
     .field = &C::loginSeconds,
     .defaultValue = "60",
     .low = 1,
     .high = 86400,
     .help = "time from the start of a call to finish the login"},
    {.key = "LINES_PER_ADDRESS",
     .kind = K::Number,
     .field = &C::linesPerAddress,
     .defaultValue = "4",
     .low = 0,
     .high = 1000,
     .help = "lines one address may hold at once; 0: no cap"},
    {.key = "CONNECT_BURST",
     .kind = K::Number,
     .field = &C::connectBurst,
     .defaultValue = "10",
     .low = 1,
     .high = 100000,
     .help = "connections one address may open in a row"},
    {.key = "CONNECTS_PER_MINUTE",
     .kind = K::Number,
     .field = &C::connectsPerMinute,
     .defaultValue = "20",
     .low = 1,
     .high = 100000,
     .help = "connections one address may open per minute after a burst"},
    {.key = "LIMIT_LOOPBACK",
     .kind = K::Choice,
     .field = &C::limitLoopback,
     .defaultValue = "no",
     .choices = kYesNo,
     .help = "yes: the limits per address hold for loopback callers too"},
    {.key = "RUN_AS",
     .kind = K::Text,
     .field = &C::runAs,
     .defaultValue = "",
     .form = "user name",
     .help = "the user a server started as root serves as; empty: none"},
    {.key = "SSH_LISTEN",
     .kind = K::Text,
     .field = &C::sshListen,
     .defaultValue = "",
     .check = Address,
     .form = "ADDRESS:PORT",
     .help = "the SSH way in; empty: off"},
    {.key = "WEB_LISTEN",
     .kind = K::Text,
     .field = &C::webListen,
     .defaultValue = "",
     .check = Address,
     .form = "ADDRESS:PORT",
     .help = "the web way in; empty: off"},
    {.key = "WEB_ORIGINS",
     .kind = K::List,
     .field = &C::webOrigins,
     .defaultValue = "",
     .check = Origin,
     .form = "http://HOST or https://HOST, comma-separated",
     .help = "origins besides the page's own whose pages may open the web terminal (a TLS "
             "proxy's)"},
    {.key = "WEB_DIR",
     .kind = K::Text,
     .field = &C::webDir,
     .defaultValue = "",
     .form = "folder, relative to the site",
     .help = "the web page's files; empty: web beside kabhost"},
    {.key = "IRC_SERVER",
     .kind = K::Text,
     .field = &C::ircServer,
     .defaultValue = "",
     .check = Address,
     .form = "HOST:PORT",
     .help = "the IRC server the room is bridged to; empty: no bridge"},
    {.key = "IRC_TLS",
     .kind = K::Choice,
     .field = &C::ircTls,
     .defaultValue = "no",
     .choices = kYesNo,
     .help = "yes: TLS to the IRC server"},
    {.key = "IRC_PIN",
     .kind = K::Text,
     .field = &C::ircPin,
     .defaultValue = "",
     .check = Pin,
     .form = "SHA-256 in hex, colons allowed",
     .help = "a self-signed server certificate's fingerprint; empty: the system's CA store "
             "decides"},
    {.key = "IRC_CHANNEL",
     .kind = K::Text,
     .field = &C::ircChannel,
     .defaultValue = "",
     .check = Channel,
     .form = "#channel",
     .help = "the channel the room is bridged to"},
    {.key = "IRC_NICK",
     .kind = K::Text,
     .field = &C::ircNick,
     .defaultValue = "IRC",
     .check = Nick,
     .form = "IRC nick",
     .help = "the bridge's nick; its first 8 characters name its line in the room"},
    {.key = "IRC_LINE",
     .kind = K::Number,
     .field = &C::ircLine,
     .defaultValue = "",
     .low = 0,
     .high = 999,
     .help = "the bridge's line: outside the pool, at most LINES of KAB.INI"},
    {.key = "IRC_PEERS",
     .kind = K::List,
     .field = &C::ircPeers,
     .defaultValue = "",
     .form = "nick patterns, comma-separated",
     .help = "the other sites' bridges; * matches any run of characters"},
    {.key = "IRC_SASL_USER",
     .kind = K::Text,
     .field = &C::ircSaslUser,
     .defaultValue = "",
     .form = "account",
     .help = "the bridge's SASL account"},
    {.key = "IRC_SASL_PASSWORD_FILE",
     .kind = K::Text,
     .field = &C::ircSaslPasswordFile,
     .defaultValue = "",
     .form = "file, relative to the site",
     .help = "the SASL password as the file's first line (mode 0600 or stricter)"},
    {.key = "IRC_SASL_INSECURE",
     .kind = K::Choice,
     .field = &C::ircSaslInsecure,
     .defaultValue = "no",
     .choices = kYesNo,
     .help = "yes: SASL also without IRC_TLS, the password in the clear"},
    {.key = "IRC_PACE_MS",
     .kind = K::Number,
     .field = &C::ircPaceMs,
     .defaultValue = "2000",
     .low = 100,
     .high = 60000,
     .help = "after a burst of 4, one line to the channel per this many milliseconds"},
    {.key = "FIRST_BYTE_SECONDS",
     .kind = K::Number,
     .field = &C::firstByteSeconds,
     .defaultValue = "10",
     .low = 1,
     .high = 86400,
     .help = "a connection that has sent no byte after this long is dropped"},
    {.key = "NAME_SECONDS",
     .kind = K::Number,
     .field = &C::nameSeconds,
     .defaultValue = "20",
     .low = 1,
     .high = 86400,
     .help = "a connection that has shown no caller after this long is dropped"},
    {.key = "WEB_TRUSTED_PROXIES",
     .kind = K::List,
     .field = &C::webTrustedProxies,
     .defaultValue = "",
     .check = Proxy,
     .form = "addresses or ADDRESS/BITS, comma-separated",
     .help = "reverse proxies whose X-Forwarded-For names the web caller"},
};

// Expects the key in upper case already, as FindSetting passes it. The exact length of 7 makes
// key[6] valid to read and refuses "DRIVE_" and "DRIVE_KL".
bool IsDriveKey(std::string_view key) {
  return key.size() == 7 && key.substr(0, 6) == "DRIVE_" &&
         std::isalpha(static_cast<unsigned char>(key[6]));
}

std::string Upper(std::string_view text) {
  std::string upper;
  for (char c : text)
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Splits at commas, trims blanks and tabs, and drops items with nothing left, so "KABAVAIL,
// ,KABREQ" gives two items and an empty value gives an empty list.
std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> items;
  size_t start = 0;
  // start may equal the size: for "A," the second round begins at 2, finds an empty item and drops
  // it. The round after the last item then starts at size + 1, which ends the loop.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string item = value.substr(start, comma - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    // When nothing but blanks is found, b and e are both npos, so the substr must not be reached.
    if (b != std::string::npos) items.push_back(item.substr(b, e - b + 1));
    start = comma + 1;
  }
  return items;
}

// The choice that value names (ignoring case, or one of its other
// spellings), or "" when it names none.
std::string OneOf(const std::string& value, const Setting& setting) {
  // Returns the table's spelling, not the sysop's: "YES" comes back as "yes". Take relies on this
  // when it compares the answer with the first choice.
  for (const char* const* choice = setting.choices; *choice; ++choice)
    if (EqualsNoCase(value, *choice)) return *choice;
  // Steps over whole pairs and stops at a nullptr in the spelling's place. The test of alias
  // itself covers settings that have no aliases.
  for (const char* const* alias = setting.aliases; alias && *alias; alias += 2)
    if (EqualsNoCase(value, alias[0])) return alias[1];
  return "";
}

// A choice's values as the sysop is told them: "A, B or C".
std::string Choices(const Setting& setting) {
  std::string values;
  // The separator depends on the place: nothing before the first choice, " or " when the next
  // entry is the closing nullptr, and a comma otherwise. kCharsets gives "auto, cp437 or utf8",
  // and kYesNo gives "yes or no".
  for (const char* const* choice = setting.choices; *choice; ++choice)
    values += std::string(choice == setting.choices ? "" : choice[1] ? ", " : " or ") + *choice;
  return values;
}

// The keys an unknown one is compared with (the drives have no one name).
const std::vector<const char*>& GuessableKeys() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The entries point at the table's own string literals.
  static const std::vector<const char*> keys = [] {
    std::vector<const char*> names;
    for (const Setting& setting : kSettings)
      if (setting.kind != SettingKind::Drive) names.push_back(setting.key);
    return names;
  }();
  return keys;
}

// The known key an unknown one most likely meant, or "" when none is close.
std::string Suggestion(const std::string& key) {
  // A close key of the table wins. Failing that, a key beginning with "DRIVE" is taken for a
  // misspelt drive key. The key must come in upper case, as ApplySetting passes it, for the prefix
  // to match.
  std::string best = ClosestKey(key, GuessableKeys());
  if (best.empty() && key.rfind("DRIVE", 0) == 0) best = "DRIVE_<letter>";
  return best;
}

// Sets setting's field of site from value; complaint gets what is wrong
// with it ("" when nothing is), once per wrong list item.
template <typename Complain>
void Take(const Setting& setting, const std::string& value, SiteConfig& site, Complain complain) {
  // Each kind expects its own member type in setting.field, and std::get throws
  // std::bad_variant_access when they differ. A new row must therefore pair kind and field as the
  // cases below do: Text with a string, Number with an int, List with a vector of strings, Choice
  // with a string or a bool.
  switch (setting.kind) {
  case SettingKind::Drive:
    break; // the drive's letter is in the key: ApplySetting takes it
  case SettingKind::Text: {
    // The value is stored before it is checked, because the check works on the field and may
    // rewrite it. A value complained about therefore stays in the field, and the complaint is the
    // only sign of it.
    std::string& field = site.*std::get<std::string SiteConfig::*>(setting.field);
    field = value;
    if (setting.check) complain(setting.check(field));
    break;
  }
  case SettingKind::Number: {
    const long low = setting.low, high = setting.high;
    int& field = site.*std::get<int SiteConfig::*>(setting.field);
    // complain is called for good numbers as well, with an empty text, so whoever passes it must
    // ignore "". The same holds for the checks of texts and list items.
    complain(NumberProblem(ParseNumber(value, low, high, field), low, high));
    break;
  }
  case SettingKind::Choice: {
    const std::string answer = OneOf(value, setting);
    // After this complaint the empty answer is still assigned below: a string field becomes "",
    // and a bool field becomes false, as "" is not the first choice.
    if (answer.empty()) complain("is not " + Choices(setting));
    // The type of the field decides: a string keeps the chosen word, a bool only whether it was
    // the first choice.
    if (auto* text = std::get_if<std::string SiteConfig::*>(&setting.field))
      site.*(*text) = answer;
    else
      site.*std::get<bool SiteConfig::*>(setting.field) = answer == setting.choices[0];
    break;
  }
  case SettingKind::List: {
    auto& field = site.*std::get<std::vector<std::string> SiteConfig::*>(setting.field);
    // Replaces the whole list rather than adding to it, so a later value leaves nothing of the
    // default or of an earlier one. Each item is then checked by reference, which lets Origin
    // shorten the stored item.
    field = SplitList(value);
    if (setting.check)
      for (std::string& item : field)
        complain(setting.check(item));
    break;
  }
  case SettingKind::LineRange: {
    // Parsed into locals so that firstLine and lastLine change together or not at all; after a bad
    // range the site keeps the one it had, such as the default 1 to 8.
    int first = 0, last = 0;
    if (!ParseLineRange(value, first, last)) {
      complain("is not a line range like 1-8 (lines 0 to 999)");
    } else {
      // ParseLineRange lets only 0 to 999 through, so the narrowing cast loses nothing.
      site.firstLine = static_cast<int16_t>(first);
      site.lastLine = static_cast<int16_t>(last);
    }
    break;
  }
  }
}

} // namespace

// The span refers to the constant table itself, so it and the pointers FindSetting returns stay
// valid for the life of the program.
std::span<const Setting> SiteSettings() {
  return kSettings;
}

const Setting* FindSetting(std::string_view key) {
  const std::string upper = Upper(key);
  // The drive row is matched by its pattern and not by its key text, which is a placeholder:
  // "drive_k" finds that row, while "DRIVE_<L>" typed literally finds nothing.
  for (const Setting& setting : kSettings)
    if (setting.kind == SettingKind::Drive ? IsDriveKey(upper) : upper == setting.key)
      return &setting;
  return nullptr;
}

// Runs each default through Take, so it is converted just as a value written in kabhost.ini would
// be. Complaints are thrown away because an empty default may fail its check: IRC_CHANNEL has
// none, and Channel refuses "". A mistyped default in the table would pass unnoticed here for the
// same reason.
SiteConfig::SiteConfig() {
  for (const Setting& setting : kSettings) {
    if (setting.kind == SettingKind::Number && !*setting.defaultValue)
      this->*std::get<int SiteConfig::*>(setting.field) = -1;
    else
      Take(setting, setting.defaultValue, *this, [](const std::string&) {});
  }
}

// Expects site.siteDir to be filled in already, since relative drive folders are joined to it.
// Problems are added to what the caller has collected, and one bad entry does not stop the reading
// of others.
void ApplySetting(const IniEntry& entry, SiteConfig& site, SiteProblems& problems) {
  const std::string key = Upper(entry.key);
  const std::string& value = entry.value;
  // An unknown key changes nothing in site; it only adds a warning.
  const Setting* setting = FindSetting(key);
  if (!setting) {
    problems.warnings.push_back(UnknownKeyWarning("kabhost.ini", entry, Suggestion(key)));
    return;
  }
  const std::string where = IniPlace("kabhost.ini", entry.line);
  // Drops the empty texts that stand for "nothing wrong", so Take can call it after every check.
  // The key is shown in upper case, the value as it was read.
  auto complain = [&](const std::string& what) {
    if (!what.empty()) problems.mistakes.push_back(where + key + " = " + value + " " + what);
  };
  // Drives are handled here and not in Take, because the letter comes from the key and the path
  // needs the site's folder.
  if (setting->kind == SettingKind::Drive) {
    if (value.empty()) {
      complain("names no folder");
      return;
    }
    // With the site in /bbs, "." gives /bbs, "files" gives /bbs/files, and "/srv/files" stays as
    // it is. The empty value was turned away above, so value[0] is there to read.
    std::string path = value[0] == '/' ? value
                       : value == "."  ? site.siteDir
                                       : site.siteDir + "/" + value;
    char resolved[PATH_MAX];
    // realpath follows symbolic links, removes "." and ".." and works only on a path that exists.
    // When it fails, the joined path is kept as it is and no mistake is reported here.
    if (realpath(path.c_str(), resolved)) path = resolved;
    // FindSetting matched the drive pattern, so key[6] is a letter, in upper case from Upper:
    // "drive_k" and "DRIVE_K" set the same entry, and the later one wins.
    site.drives[key[6]] = path;
    return;
  }
  Take(*setting, value, site, complain);
}

std::string SettingValues(const Setting& setting) {
  // A form in the table goes before what the kind would give. IDLE_SECONDS has none, so its range
  // is spelt out as "1 to 86400".
  if (setting.form) return setting.form;
  switch (setting.kind) {
  case SettingKind::Number:
    return std::to_string(setting.low) + " to " + std::to_string(setting.high);
  case SettingKind::Choice:
    return Choices(setting);
  case SettingKind::LineRange:
    return "A-B or one line, lines 0 to 999";
  default:
    // Reached by a text, list or drive row that gives no form of its own.
    return "text";
  }
}

std::string SettingsTableMarkdown() {
  std::string table = "| Key | Default | Values | Meaning |\n|---|---|---|---|\n";
  for (const Setting& setting : kSettings) {
    // A row without a default shows (none), so that the cell is not left blank.
    const std::string shown =
        *setting.defaultValue ? "`" + std::string(setting.defaultValue) + "`" : "(none)";
    // The texts go into the cells unescaped, so a key, default, form or help in the table must not
    // contain a vertical bar or a line break, which would break the row.
    table += "| `" + std::string(setting.key) + "` | " + shown + " | " + SettingValues(setting) +
             " | " + setting.help + " |\n";
  }
  return table;
}

bool ParseLineRange(std::string_view text, int& first, int& last) {
  auto trim = [](std::string_view t) {
    size_t from = t.find_first_not_of(" \t"), to = t.find_last_not_of(" \t");
    // A text of nothing but blanks becomes "", since both positions are npos then and can't be
    // used for the substr.
    return from == std::string_view::npos ? std::string()
                                          : std::string(t.substr(from, to - from + 1));
  };
  const std::string whole = trim(text);
  // The dash between the two; a sign on the first number is no dash.
  const size_t dash = whole.find('-', 1);
  // Without a dash, substr up to npos takes the whole text and the second number copies the first,
  // so "7" is the range 7 to 7. "3 - 5" splits at the dash and each side is trimmed. In "-3-5" the
  // search from position 1 finds the second dash, which leaves "-3" to be refused as below 0.
  const std::string a = trim(std::string_view(whole).substr(0, dash));
  const std::string b =
      dash == std::string::npos ? a : trim(std::string_view(whole).substr(dash + 1));
  int x = 0, y = 0;
  // Both ends must be good numbers from 0 to 999 and in order, so "8-1" is refused. first and last
  // are written only after this test, and a caller keeps its old values on false.
  if (ParseNumber(a, 0, 999, x) != Number::Good || ParseNumber(b, 0, 999, y) != Number::Good ||
      x > y)
    return false;
  first = x;
  last = y;
  return true;
}

bool ValidPluginName(const std::string& name) {
  // The empty name needs its own test, because the loop below would let it through.
  if (name.empty() || name.size() > 64) return false;
  // Dots, slashes and backslashes all fail here, so "../KABREQ" is refused at its first character
  // and a name can't lead out of the plug-in folder.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

} // namespace runtime
