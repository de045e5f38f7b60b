// The DOS file facilities on Linux: path mapping, wildcards and INI files.
//
// A DOS path has backslashes and maybe a drive letter; it maps onto Linux by
// turning backslashes into slashes and the drive letter into the folder the
// site's drive map names. Nothing else changes (no case folding, no 8.3).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime {

// Maps dosPath onto Linux. drives maps upper-case letters to absolute folders.
// Without a drive the path stays relative (to the current directory). A drive
// letter missing from a non-empty map fails (nullopt); with no map at all (a
// line without a site) the drive is dropped and the path taken relative.
std::optional<std::string> MapDosPath(std::string_view dosPath,
                                      const std::map<char, std::string>& drives);

// True when name matches the DOS pattern (* and ?, case-insensitive; a
// trailing ".*" also matches a name without an extension, as "*.*" does).
bool DosWildcardMatch(std::string_view pattern, std::string_view name);

// One KEY=VALUE line of an INI text: key and value trimmed, and the line's
// number (from 1) for messages.
struct IniEntry {
  std::string key;
  std::string value;
  int line = 0;
};

// The KEY=VALUE lines of an INI text, in order ([sections], blank lines and
// lines starting with ';' or '#' skipped). Lines that are none of these
// (no '=', or nothing before it) are skipped too; their numbers go to
// malformed when given.
std::vector<IniEntry> ParseIniText(std::string_view text, std::vector<int>* malformed = nullptr);

// The KEY=VALUE lines of an INI file, as ParseIniText finds them.
// nullopt when the file can't be read.
std::optional<std::vector<std::pair<std::string, std::string>>>
ReadIniFile(const std::string& linuxPath);

// The whole file's bytes, or nullopt when it can't be read.
std::optional<std::string> ReadWholeFile(const std::string& linuxPath);

// Case-insensitive ASCII comparison.
bool EqualsNoCase(std::string_view a, std::string_view b);

} // namespace runtime
