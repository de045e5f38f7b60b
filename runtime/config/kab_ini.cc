// KAB.INI as the plug-ins read it, and its check; see kab_ini.h.
#include "runtime/config/kab_ini.h"

#include <array>
#include <cctype>
#include <map>
#include <vector>

#include "chat/chat_files.h"
#include "runtime/config/ini_check.h"
#include "runtime/dos/del_command.h"
#include "runtime/dos/dosfs.h"

namespace runtime {

namespace {

// Keeps one table of the chat's settings and uses it to check a KAB.INI text, to guess misspelt
// keys and to print the settings as Markdown. ReadChatSettings walks the parsed entries once,
// collects mistakes and warnings for the sysop and returns the chat directory and the highest
// line. The colour check comes after the walk, since it must know which keys were missing.
// ReadSiteChatSettings does the same with the site's own file but passes no place for the
// problems.
constexpr const char* kFile = "KAB.INI";

// The characters of a number the chat reads (its buffer, less the NUL).
constexpr size_t kNumberChars = chat::kNumberSize - 1;

// The largest number that many characters hold: 9999.
constexpr long LargestNumber(size_t digits) {
  // Each round appends a 9, so four digits go 9, 99, 999, 9999.
  long largest = 0;
  for (size_t i = 0; i < digits; ++i)
    largest = largest * 10 + 9;
  return largest;
}

// KABPATH's form names what the plug-ins' buffer keeps.
static_assert(chat::kChatDirSize - 1 == 79);

// Every key the plug-ins read. A number beyond its values is taken as
// another value than the sysop wrote: a clamped HISTORY, the default for
// INBOX_MAX below 1 or a negative SEND_BURST or SEND_RATE, the low byte of
// a colour, a LINES no line number reaches.
constexpr ChatSetting kChatSettings[] = {
    {.key = "KABPATH",
     .defaultValue = "",
     .form = "DOS folder ending with a backslash, at most 79 characters",
     .help = "the chat directory, the same as CHATDIR in kabhost.ini"},
    // Line numbers end DOS file names: three digits.
    {.key = "LINES",
     .defaultValue = "0",
     .low = 0,
     .high = 999,
     .help = "the highest line the chat sends to: at least the pool's highest line, the "
             "bridge's and the doors'"},
    {.key = "PUBLIC",
     .defaultValue = "0",
     .low = 0,
     .high = 255,
     .help = "the PC colour attribute (decimal) of the room's lines"},
    {.key = "PRIVATE",
     .defaultValue = "0",
     .low = 0,
     .high = 255,
     .help = "the PC colour attribute (decimal) of whispered lines"},
    {.key = "HISTORY",
     .defaultValue = "0",
     .low = 0,
     .high = chat::kHistoryLinesMax,
     .help = "how many of the room's last public lines a joining caller sees first; 0: none"},
    {.key = "INBOX_MAX",
     .defaultValue = "1000",
     .low = 1,
     .high = LargestNumber(kNumberChars),
     .help = "unread messages an inbox holds before it takes no more"},
    {.key = "SEND_BURST",
     .defaultValue = "10",
     .low = 0,
     .high = LargestNumber(kNumberChars),
     .help = "lines a caller may send at once; 0: no limit"},
    {.key = "SEND_RATE",
     .defaultValue = "2",
     .low = 0,
     .high = LargestNumber(kNumberChars),
     .help = "lines a caller may send per second after the burst; 0: no limit"},
};

// The keys, for "did you mean".
constexpr auto kKeys = [] {
  // Built from the table at compile time: a key added there is known to IsKey and offered as a
  // guess without a second list.
  std::array<const char*, std::size(kChatSettings)> keys{};
  for (size_t i = 0; i < keys.size(); ++i)
    keys[i] = kChatSettings[i].key;
  return keys;
}();

// The range also tells the type: a setting whose high is below its low is text, and its form
// describes it instead.
bool IsNumber(const ChatSetting& setting) {
  return setting.high >= setting.low;
}

// The colours the chat draws its window's lines in, and what they colour.
struct ColourKey {
  // Must be spelt in upper case as in the table, because it is looked up among the keys taken.
  const char* key;
  const char* what;
};
constexpr ColourKey kColours[] = {{"PUBLIC", "the room's lines"}, {"PRIVATE", "whispered lines"}};

std::string Upper(std::string_view text) {
  std::string upper;
  // toupper takes no negative values other than EOF, so bytes from 0x80 up go through unsigned
  // char.
  for (char c : text)
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

bool IsKey(const std::string& key) {
  for (const char* known : kKeys)
    if (key == known) return true;
  return false;
}

const ChatSetting& SettingOf(const std::string& key) {
  for (const ChatSetting& setting : kChatSettings)
    if (key == setting.key) return setting;
  // ReadChatSettings asks only for keys IsKey has accepted, so the loop finds them; this return
  // just completes the function.
  return kChatSettings[0];
}

// A key of the plug-ins on the line the host's INI read takes it from.
struct Taken {
  int line = 0;
  std::string value;
};

} // namespace

ChatSettings ReadChatSettings(std::string_view text, SiteProblems* problems) {
  // Without a list from the caller, the messages go into this one and vanish with it, so the code
  // below needs no null test.
  SiteProblems ignored;
  SiteProblems& told = problems ? *problems : ignored;
  ChatSettings settings;
  std::vector<int> malformed;
  std::map<std::string, Taken> taken;
  for (const IniEntry& entry : ParseIniText(text, &malformed)) {
    const std::string key = Upper(entry.key);
    const std::string& value = entry.value;
    const std::string where = IniPlace(kFile, entry.line);
    auto mistake = [&](const std::string& what) {
      told.mistakes.push_back(where + key + " = " + value + " " + what);
    };
    if (!IsKey(key)) {
      told.warnings.push_back(UnknownKeyWarning(kFile, entry, ClosestKey(key, kKeys)));
      continue;
    }
    // try_emplace leaves an existing entry alone, so the first line of a repeated key wins and
    // first names it for the warning. With LINES = 5 and later LINES = 9, 5 stays.
    auto [first, isFirst] = taken.try_emplace(key, Taken{entry.line, value});
    if (!isFirst) {
      told.warnings.push_back(where + key + " is set again and ignored: the plug-ins take " + key +
                              " = " + first->second.value + " of line " +
                              std::to_string(first->second.line));
      continue;
    }
    if (key == "KABPATH") {
      // Cut to what the plug-ins' buffer keeps; a shorter result than value below means something
      // was lost.
      settings.kabPath = value.substr(0, chat::kChatDirSize - 1);
      std::string why;
      if (value.size() > settings.kabPath.size()) {
        mistake("is longer than the " + std::to_string(settings.kabPath.size()) +
                " characters the plug-ins read");
      } else if (!value.empty() &&
                 !ParseDelCommand("del " + value + "CHATREQ.0 *= *! *N *Q *Z", why)) {
        mistake("names a folder the host's del refuses (" + why +
                "): requests and the log-off clean-up would stay");
      }
      // KABPATH is text and must not reach the number checks.
      continue;
    }
    const ChatSetting& number = SettingOf(key);
    int written = 0;
    std::string why = NumberProblem(ParseNumber(value, number.low, number.high, written),
                                    number.low, number.high);
    if (!why.empty()) {
      mistake(why);
    } else if (value.size() > kNumberChars) {
      // A value can be in range and still too long: 00012 is 12 here, but the chat's four
      // characters give 0001.
      mistake("has more than the " + std::to_string(kNumberChars) +
              " characters the chat reads (it reads \"" + value.substr(0, kNumberChars) + "\")");
    }
    if (key == "LINES") {
      // Read from the same characters as the chat reads, even when a mistake was told: 12345 is
      // cut to 1234. hasMaxLine tells a written 0 from a missing key.
      settings.maxLine = chat::ParseInt16(value.substr(0, kNumberChars).c_str());
      settings.hasMaxLine = true;
    }
  }
  // A colour whose foreground is its background shows nothing.
  for (const ColourKey& colour : kColours) {
    auto found = taken.find(colour.key);
    // A missing colour counts as 0, and a number above 255 keeps its low byte: 273 becomes 17.
    const int attribute =
        found == taken.end()
            ? 0
            : chat::ParseInt16(found->second.value.substr(0, kNumberChars).c_str()) & 0xFF;
    // Bits 0 to 3 are the foreground, bits 4 to 6 the background; bit 7 is left out. 17 (0x11) has
    // 1 for both and is warned about, while 23 (0x17) has 7 on 1 and passes.
    if ((attribute & 0x0F) != ((attribute >> 4) & 0x07)) continue;
    told.warnings.push_back(found == taken.end()
                                ? std::string(kFile) + " has no " + colour.key +
                                      ": the chat would draw " + colour.what + " black on black"
                                : IniPlace(kFile, found->second.line) + colour.key + " = " +
                                      found->second.value + " draws " + colour.what +
                                      " in the colour of their background");
  }
  for (int line : malformed)
    told.warnings.push_back(MalformedLineWarning(kFile, line));
  return settings;
}

std::span<const ChatSetting> ChatSettingsTable() {
  return kChatSettings;
}

std::string ChatSettingValues(const ChatSetting& setting) {
  if (!IsNumber(setting)) return setting.form;
  return std::to_string(setting.low) + " to " + std::to_string(setting.high);
}

std::string ChatSettingsTableMarkdown() {
  std::string table = "| Key | Default | Values | Meaning |\n|---|---|---|---|\n";
  for (const ChatSetting& setting : kChatSettings) {
    // An empty default would leave an empty pair of backticks in the table.
    const std::string shown =
        *setting.defaultValue ? "`" + std::string(setting.defaultValue) + "`" : "(none)";
    table += "| `" + std::string(setting.key) + "` | " + shown + " | " +
             ChatSettingValues(setting) + " | " + setting.help + " |\n";
  }
  return table;
}

std::optional<std::string> ReadSiteKabIni(const SiteConfig& site) {
  // The two are joined with nothing between, so systemPath has to end with its own separator.
  auto path = MapDosPath(site.systemPath + kFile, site.drives);
  if (!path) return std::nullopt;
  return ReadWholeFile(*path);
}

std::optional<ChatSettings> ReadSiteChatSettings(const SiteConfig& site) {
  auto text = ReadSiteKabIni(site);
  // An empty text still yields settings, with hasMaxLine left as it starts; nullopt is kept for a
  // file that could not be had.
  if (!text) return std::nullopt;
  return ReadChatSettings(*text);
}

} // namespace runtime
