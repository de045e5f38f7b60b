// The one table of kabhost.ini's keys: the README's table of keys is the
// same table, a new site's settings are its defaults, every key in it is
// read (and guessed when misspelt), and one reading of line ranges serves
// LINES and --lines alike.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "runtime/config/settings.h"
#include "runtime/config/site_config.h"

namespace {

using runtime::Setting;
using runtime::SettingKind;
using runtime::SiteConfig;
using runtime::SiteProblems;

std::string ReadmeText() {
  std::ifstream in(std::string(KAB_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cells of a Markdown table row "| a | b |".
std::vector<std::string> Cells(std::string row) {
  if (row.rfind("| ", 0) == 0) row.erase(0, 2);
  if (row.ends_with(" |")) row.resize(row.size() - 2);
  std::vector<std::string> cells;
  size_t at = 0;
  for (;;) {
    const size_t bar = row.find(" | ", at);
    cells.push_back(row.substr(at, bar == std::string::npos ? bar : bar - at));
    if (bar == std::string::npos) return cells;
    at = bar + 3;
  }
}

// The README's key table (rows of the section on kabhost.ini's keys), key
// to its whole row.
std::map<std::string, std::string> ReadmeKeyRows(const std::string& readme) {
  std::map<std::string, std::string> rows;
  const size_t section = readme.find("\n### The keys of kabhost.ini\n");
  if (section == std::string::npos) return rows;
  const size_t end = readme.find("\n#", section + 2);
  std::istringstream lines(readme.substr(section, end - section));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("| `", 0) != 0) continue;
    const std::vector<std::string> cells = Cells(line);
    if (cells.empty() || cells[0].size() < 2) continue;
    rows[cells[0].substr(1, cells[0].size() - 2)] = line;
  }
  return rows;
}

// The README's table of keys is the settings table: no key missing, none
// extra, each with the table's default, values and meaning.
TEST(Settings, TheReadmeShowsTheTable) {
  const std::string text = ReadmeText();
  ASSERT_NE(text.find("\n### The keys of kabhost.ini\n"), std::string::npos)
      << "README.md has no section \"### The keys of kabhost.ini\"";
  const std::map<std::string, std::string> readme = ReadmeKeyRows(text);
  std::map<std::string, std::string> table;
  std::istringstream rendered(runtime::SettingsTableMarkdown());
  std::string row;
  while (std::getline(rendered, row))
    if (row.rfind("| `", 0) == 0) {
      const std::string cell = Cells(row)[0];
      table[cell.substr(1, cell.size() - 2)] = row;
    }
  ASSERT_EQ(table.size(), runtime::SiteSettings().size());
  bool same = true;
  for (const auto& [key, expected] : table) {
    auto found = readme.find(key);
    if (found == readme.end()) {
      ADD_FAILURE() << "README.md lacks the key " << key;
      same = false;
      continue;
    }
    const std::vector<std::string> want = Cells(expected), have = Cells(found->second);
    EXPECT_EQ(have.size() > 1 ? have[1] : "", want[1]) << "the default of " << key;
    EXPECT_EQ(found->second, expected) << "the README's row of " << key;
    same = same && found->second == expected;
  }
  for (const auto& [key, shown] : readme)
    if (!table.count(key)) {
      ADD_FAILURE() << "README.md shows a key kabhost.ini does not have: " << key;
      same = false;
    }
  if (!same) ADD_FAILURE() << "the table as it should be:\n" << runtime::SettingsTableMarkdown();
}

// A new site has what it always had without a kabhost.ini.
TEST(Settings, ANewSiteHasTheDefaults) {
  const SiteConfig site;
  EXPECT_EQ(site.siteDir, "");
  EXPECT_TRUE(site.drives.empty());
  EXPECT_EQ(site.systemPath, "");
  EXPECT_EQ(site.chatDir, "");
  EXPECT_EQ(site.screensDir, "");
  EXPECT_EQ(site.workDir, "work");
  EXPECT_EQ(site.firstLine, 1);
  EXPECT_EQ(site.lastLine, 8);
  EXPECT_EQ(site.listen, "127.0.0.1:2323");
  EXPECT_EQ(site.sshListen, "");
  EXPECT_EQ(site.webListen, "");
  EXPECT_TRUE(site.webOrigins.empty());
  EXPECT_EQ(site.webDir, "");
  EXPECT_TRUE(site.loginPlugins.empty());
  EXPECT_TRUE(site.idlePlugins.empty());
  EXPECT_EQ(site.idleSeconds, 5);
  EXPECT_EQ(site.sliceMs, 1000);
  EXPECT_EQ(site.charset, "auto");
  EXPECT_EQ(site.usersFile, "");
  EXPECT_EQ(site.multitasker, "none");
  EXPECT_EQ(site.pluginDir, "");
  EXPECT_EQ(site.idleLogoffSeconds, 300);
  EXPECT_EQ(site.loginSeconds, 60);
  EXPECT_EQ(site.firstByteSeconds, 10);
  EXPECT_EQ(site.nameSeconds, 20);
  EXPECT_TRUE(site.webTrustedProxies.empty());
  EXPECT_EQ(site.linesPerAddress, 4);
  EXPECT_EQ(site.connectBurst, 10);
  EXPECT_EQ(site.connectsPerMinute, 20);
  EXPECT_FALSE(site.limitLoopback);
  EXPECT_EQ(site.logFile, "log/kabhost.log");
  EXPECT_EQ(site.runAs, "");
  EXPECT_EQ(site.ircServer, "");
  EXPECT_FALSE(site.ircTls);
  EXPECT_EQ(site.ircPin, "");
  EXPECT_EQ(site.ircChannel, "");
  EXPECT_EQ(site.ircNick, "IRC");
  EXPECT_EQ(site.ircLine, -1);
  EXPECT_TRUE(site.ircPeers.empty());
  EXPECT_EQ(site.ircSaslUser, "");
  EXPECT_EQ(site.ircSaslPasswordFile, "");
  EXPECT_FALSE(site.ircSaslInsecure);
  EXPECT_EQ(site.ircPaceMs, 2000);
}

// The value a setting's field holds, as text, to compare two sites by.
std::string Shown(const Setting& setting, const SiteConfig& site) {
  if (setting.kind == SettingKind::LineRange)
    return std::to_string(site.firstLine) + "-" + std::to_string(site.lastLine);
  return std::visit(
      [&](auto field) -> std::string {
        using Field = decltype(field);
        if constexpr (std::is_same_v<Field, std::monostate>) {
          return "";
        } else {
          const auto& value = site.*field;
          using Value = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
            std::string joined;
            for (const std::string& item : value)
              joined += item + ",";
            return joined;
          } else if constexpr (std::is_same_v<Value, std::string>) {
            return value;
          } else {
            return std::to_string(value);
          }
        }
      },
      setting.field);
}

// Each key written with its table default is read without a word and gives
// the site a new one has; so the defaults are values the reading takes, and
// each key lands in its own field.
TEST(Settings, EachKeyWithItsDefaultChangesNothing) {
  for (const Setting& setting : runtime::SiteSettings()) {
    if (setting.kind == SettingKind::Drive || !*setting.defaultValue) continue;
    SiteConfig site;
    SiteProblems problems;
    EXPECT_TRUE(runtime::ParseSiteConfig(std::string(setting.key) + " = " + setting.defaultValue,
                                         site, problems))
        << setting.key;
    EXPECT_TRUE(problems.warnings.empty()) << setting.key;
    const SiteConfig fresh;
    for (const Setting& other : runtime::SiteSettings())
      EXPECT_EQ(Shown(other, site), Shown(other, fresh)) << setting.key << " moved " << other.key;
  }
}

// A key of the table is read, in any case, not warned about; one misspelt
// is guessed from the table.
TEST(Settings, EveryKeyIsReadAndGuessed) {
  for (const Setting& setting : runtime::SiteSettings()) {
    if (setting.kind == SettingKind::Drive) continue;
    std::string lower;
    for (char c : std::string(setting.key))
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SiteConfig site;
    SiteProblems problems;
    runtime::ParseSiteConfig(lower + " = x", site, problems);
    for (const std::string& warning : problems.warnings)
      EXPECT_EQ(warning.find("unknown key"), std::string::npos) << warning;
  }
  struct Case {
    const char* line;
    const char* warning;
  } cases[] = {
      {"RUN_A = kab", "kabhost.ini:1: unknown key RUN_A is ignored (did you mean RUN_AS?)"},
      {"IRC_PACEMS = 500", "unknown key IRC_PACEMS is ignored (did you mean IRC_PACE_MS?)"},
      {"LISTN = 127.0.0.1:23", "(did you mean LISTEN?)"},
      {"DRIVEK = .", "(did you mean DRIVE_<letter>?)"},
      {"NOTHING_LIKE_IT = 1", "unknown key NOTHING_LIKE_IT is ignored"},
  };
  for (const Case& c : cases) {
    SiteConfig site;
    SiteProblems problems;
    EXPECT_TRUE(runtime::ParseSiteConfig(c.line, site, problems)) << c.line;
    ASSERT_EQ(problems.warnings.size(), 1u) << c.line;
    EXPECT_NE(problems.warnings[0].find(c.warning), std::string::npos) << problems.warnings[0];
  }
  SiteConfig site;
  SiteProblems problems;
  runtime::ParseSiteConfig("NOTHING_LIKE_IT = 1", site, problems);
  EXPECT_EQ(problems.warnings[0].find("did you mean"), std::string::npos) << problems.warnings[0];
}

// One reading of "A-B" for kabhost.ini's LINES and the command line's
// --lines: blanks around the dash and the whole are allowed, lines run from
// 0 to 999, A is not above B.
TEST(Settings, LineRanges) {
  struct Case {
    const char* text;
    bool good;
    int first, last;
  } cases[] = {
      {"1-8", true, 1, 8},
      {"1 - 8", true, 1, 8},
      {"1\t-\t8", true, 1, 8},
      {" 1-8 ", true, 1, 8},
      {"1 -8", true, 1, 8},
      {"1- 8", true, 1, 8},
      {"5", true, 5, 5},
      {"0-999", true, 0, 999},
      {"007-9", true, 7, 9},
      {"3-3", true, 3, 3},
      {"1-1000", false, 0, 0},
      {"8-1", false, 0, 0},
      {"-1", false, 0, 0},
      {"1000", false, 0, 0},
      {"x", false, 0, 0},
      {"1-x", false, 0, 0},
      {"1-", false, 0, 0},
      {"-", false, 0, 0},
      {"", false, 0, 0},
      {" ", false, 0, 0},
      {"1--8", false, 0, 0},
      {"1-8-9", false, 0, 0},
      {"1 8", false, 0, 0},
      {"1-8x", false, 0, 0},
      {"1-99999999999", false, 0, 0},
      {"1,8", false, 0, 0},
  };
  for (const Case& c : cases) {
    int first = -7, last = -7;
    EXPECT_EQ(runtime::ParseLineRange(c.text, first, last), c.good) << '"' << c.text << '"';
    if (c.good) {
      EXPECT_EQ(first, c.first) << c.text;
      EXPECT_EQ(last, c.last) << c.text;
    } else {
      EXPECT_EQ(first, -7) << c.text;
      EXPECT_EQ(last, -7) << c.text;
    }
    // kabhost.ini takes exactly what the parser takes.
    SiteConfig site;
    SiteProblems problems;
    EXPECT_EQ(runtime::ParseSiteConfig(std::string("LINES = ") + c.text, site, problems), c.good)
        << c.text;
    if (c.good) {
      EXPECT_EQ(site.firstLine, c.first) << c.text;
      EXPECT_EQ(site.lastLine, c.last) << c.text;
    }
  }
}

} // namespace
