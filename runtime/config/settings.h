// Every key of kabhost.ini, declared once: its kind of value, its default,
// its range or choices, its meaning and the field of SiteConfig it sets.
// Reading kabhost.ini, the defaults of a new SiteConfig, what kabhost check
// says about a value or an unknown key, and the table of keys the README
// shows all come from this one table, so that they cannot drift apart.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/config/site_config.h"
#include "runtime/dos/dosfs.h"

namespace runtime {

enum class SettingKind {
  Text,      // taken as written (after an optional check)
  Number,    // a decimal number from low to high
  Choice,    // one of choices, ignoring case (yes/no for a bool field)
  List,      // comma-separated items, blanks around them dropped
  LineRange, // A-B or one line, lines 0 to 999 (firstLine, lastLine)
  Drive,     // DRIVE_<L>: the folder drive L: maps to (drives)
};

// Where a setting goes in SiteConfig.
using SettingField = std::variant<std::monostate, std::string SiteConfig::*, int SiteConfig::*,
                                  bool SiteConfig::*, std::vector<std::string> SiteConfig::*>;

struct Setting {
  const char* key = nullptr; // as kabhost.ini writes it; "DRIVE_<L>" for the drive map
  SettingKind kind = SettingKind::Text;
  SettingField field{};
  // The value a site has without the key, as kabhost.ini would write it. A
  // number without one is -1 (not set) until it is set.
  const char* defaultValue = "";
  long low = 0, high = 0;               // Number: the values taken
  const char* const* choices = nullptr; // Choice: the values taken, ending with nullptr
  // Choice: other spellings taken, pairs of spelling and choice, ending with
  // nullptr.
  const char* const* aliases = nullptr;
  // Text and List: what is wrong with a value (with a list item), as the
  // sysop is told after "KEY = VALUE ", or "". It may put the value into
  // the form the runtime keeps (a list item without its trailing slash).
  std::string (*check)(std::string& value) = nullptr;
  const char* form = nullptr; // how a value is written, for the sysop; null: from the kind
  const char* help = "";      // what the key does, one sentence or two
};

// The table, in the order the keys are documented (and guessed from).
std::span<const Setting> SiteSettings();

// The setting key names (any case; DRIVE_ and a letter for a drive), or
// nullptr when it is no key of kabhost.ini.
const Setting* FindSetting(std::string_view key);

// Reads one KEY = VALUE of kabhost.ini into site; a value it can't take is
// a mistake, an unknown key a warning (with the key it most likely meant).
void ApplySetting(const IniEntry& entry, SiteConfig& site, SiteProblems& problems);

// How a setting's values are written, as the key table shows it: its form,
// or for a number "LOW to HIGH", for a choice "A, B or C".
std::string SettingValues(const Setting& setting);

// The table of keys as a Markdown table (a header, then one row per key:
// key, default, values, meaning), as the README shows it.
std::string SettingsTableMarkdown();

// Reads a range of lines: "A-B" (blanks around the dash allowed) or one
// number, every line from 0 to 999 (line numbers end DOS file names such as
// NICKNAME.n, whose extension has three characters) and A not above B.
// kabhost.ini's LINES and the command line's --lines both read it so.
bool ParseLineRange(std::string_view text, int& first, int& last);

// True for a plug-in name the host loads: 1 to 64 letters, digits, '-' and
// '_' (the host builds the file name from it, so no path may slip in).
bool ValidPluginName(const std::string& name);

} // namespace runtime
