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

// The KEY=VALUE lines of an INI file, in file order, keys and values trimmed
// ([sections], blank lines and lines starting with ';' or '#' skipped).
// nullopt when the file can't be read.
std::optional<std::vector<std::pair<std::string, std::string>>>
ReadIniFile(const std::string& linuxPath);

// Case-insensitive ASCII comparison.
bool EqualsNoCase(std::string_view a, std::string_view b);

} // namespace runtime
