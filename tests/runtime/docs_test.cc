// The sysop's documents say what the code does: the man pages list every
// key of kabhost.ini and of KAB.INI with the default and the values the
// code's tables have, the README's table of KAB.INI is that table, and
// kabhost(8) names every command and option that kabhost's --help tells.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/config/kab_ini.h"
#include "runtime/config/settings.h"

namespace {

std::string SourceFile(const std::string& name) {
  std::ifstream in(std::string(KAB_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Text as roff shows it literally: backslashes escaped, and with dash a
// minus sign (what a sysop types) rather than a hyphen.
std::string Roff(const std::string& text, bool dash = false) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-' && dash)
      out += "\\-";
    else
      out += c;
  }
  return out;
}

// One key as the man page lists it.
std::string RoffEntry(const std::string& key, const std::string& defaultValue,
                      const std::string& values, const std::string& help) {
  return ".TP\n.B " + Roff(key) + "\nDefault: " +
         (defaultValue.empty() ? "none" : "\\fB" + Roff(defaultValue, true) + "\\fR") +
         ". Values: " + Roff(values, true) + ".\n.br\n" + Roff(help) + ".\n";
}

std::string KabhostIniEntries() {
  std::string entries;
  for (const runtime::Setting& setting : runtime::SiteSettings())
    entries +=
        RoffEntry(setting.key, setting.defaultValue, runtime::SettingValues(setting), setting.help);
  return entries;
}

std::string KabIniEntries() {
  std::string entries;
  for (const runtime::ChatSetting& setting : runtime::ChatSettingsTable())
    entries += RoffEntry(setting.key, setting.defaultValue, runtime::ChatSettingValues(setting),
                         setting.help);
  return entries;
}

// The lines of page between the comment lines ".\" BEGIN name" and
// ".\" END name", found telling whether both are there ("" when not).
std::string Between(const std::string& page, const std::string& name, bool& found) {
  const std::string begin = ".\\\" BEGIN " + name + "\n", end = ".\\\" END " + name + "\n";
  const size_t from = page.find(begin);
  const size_t to = from == std::string::npos ? from : page.find(end, from);
  found = to != std::string::npos;
  return found ? page.substr(from + begin.size(), to - from - begin.size()) : "";
}

// The keys a block of entries lists (the line after each ".TP").
std::set<std::string> ListedKeys(const std::string& block) {
  std::set<std::string> keys;
  std::istringstream lines(block);
  std::string line, previous;
  while (std::getline(lines, line)) {
    if (previous == ".TP" && line.rfind(".B ", 0) == 0) keys.insert(line.substr(3));
    previous = line;
  }
  return keys;
}

// The block of a page is the one made from the table: no key missing, none
// extra, each with the table's default, values and meaning.
void ExpectBlock(const std::string& file, const std::string& name, const std::string& want) {
  const std::string page = SourceFile(file);
  bool found = false;
  const std::string have = Between(page, name, found);
  ASSERT_TRUE(found) << file << " has no lines between .\\\" BEGIN " << name << " and .\\\" END "
                     << name;
  const std::set<std::string> listed = ListedKeys(have), keys = ListedKeys(want);
  for (const std::string& key : keys)
    EXPECT_TRUE(listed.count(key)) << file << " lacks the key " << key;
  for (const std::string& key : listed)
    EXPECT_TRUE(keys.count(key)) << file << " lists a key the code does not read: " << key;
  if (have == want) return;
  // The block as it should be, to paste between the two comment lines.
  std::string copy = std::string(KAB_BINARY_DIR) + "/" + name + ".roff";
  for (char& c : copy)
    if (c == ' ') c = '_';
  std::ofstream(copy) << want;
  ADD_FAILURE() << file << "'s " << name << " differs from the code's table; the block as it "
                << "should be is in " << copy << ":\n"
                << want;
}

TEST(Docs, TheManPageListsEveryKeyOfKabhostIni) {
  ExpectBlock("docs/kabhost.ini.5", "kabhost.ini keys", KabhostIniEntries());
}

TEST(Docs, TheManPageListsEveryKeyOfKabIni) {
  ExpectBlock("docs/kabhost.ini.5", "KAB.INI keys", KabIniEntries());
}

// The README's table of KAB.INI is the plug-ins' table, row for row.
TEST(Docs, TheReadmeShowsTheTableOfKabIni) {
  const std::string readme = SourceFile("README.md");
  const std::string heading = "\n### The keys of KAB.INI\n";
  const size_t section = readme.find(heading);
  ASSERT_NE(section, std::string::npos) << "README.md has no section \"### The keys of KAB.INI\"";
  const size_t end = readme.find("\n#", section + 2);
  std::istringstream lines(readme.substr(section, end - section));
  std::string rows, line;
  while (std::getline(lines, line))
    if (line.rfind("|", 0) == 0) rows += line + "\n";
  EXPECT_EQ(rows, runtime::ChatSettingsTableMarkdown()) << "the table as it should be:\n"
                                                        << runtime::ChatSettingsTableMarkdown();
}

// What a command of kabhost writes to stdout.
std::string Output(const std::string& arguments) {
  const std::string command = std::string(KAB_BINARY_DIR) + "/kabhost " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Every command of kabhost's usage, and every option of each command's
// --help, is in kabhost(8), its options as the sysop types them.
TEST(Docs, TheManPageNamesEveryCommandAndOption) {
  const std::string page = SourceFile("docs/kabhost.8");
  ASSERT_FALSE(page.empty()) << "no docs/kabhost.8";
  const std::string usage = Output("--help");
  std::set<std::string> commands;
  std::istringstream lines(usage);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find("kabhost ");
    if (line.find("usage:") == std::string::npos && line.rfind("       kabhost ", 0) != 0) continue;
    std::istringstream words(line.substr(at + 8));
    std::string command;
    words >> command;
    commands.insert(command);
  }
  ASSERT_GE(commands.size(), 6u) << usage;
  for (const std::string& command : commands) {
    EXPECT_NE(page.find(".SS \"kabhost " + command), std::string::npos)
        << "kabhost.8 has no section .SS \"kabhost " << command << " ...\"";
    const std::string help = Output(command + " --help");
    EXPECT_FALSE(help.empty()) << command;
    std::set<std::string> options; // a --help may name one twice
    for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
      size_t end = at + 2;
      while (end < help.size() &&
             (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
        ++end;
      options.insert(help.substr(at, end - at));
    }
    for (const std::string& option : options) {
      if (option == "--help" || option.size() < 3) continue;
      EXPECT_NE(page.find("\\fB" + Roff(option, true) + "\\fR"), std::string::npos)
          << "kabhost.8 does not name " << command << "'s option " << option << " as \\fB"
          << Roff(option, true) << "\\fR";
    }
  }
}

} // namespace
