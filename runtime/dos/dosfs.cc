// DOS path mapping, DOS wildcards and the INI syntax of the host.
#include "runtime/dos/dosfs.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace runtime {

// Builds the Linux path in one string: the probes of the chat map a path for
// every line of the pool on every message.
std::optional<std::string> MapDosPath(std::string_view dosPath,
                                      const std::map<char, std::string>& drives) {
  auto appendSlashed = [](std::string& out, std::string_view part) {
    for (char c : part)
      out.push_back(c == '\\' ? '/' : c);
  };
  std::string path;
  // A colon in second place marks a drive only after a letter, so "1:X" falls through to the plain
  // path below. The letter is upper-cased to fit the map's keys: "c:" and "C:" find the same
  // folder.
  if (dosPath.size() >= 2 && dosPath[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(dosPath[0]))) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(dosPath[0])));
    std::string_view rest = dosPath.substr(2);
    if (drives.empty()) {
      // No site: the drive names nothing, so the path lives below the current
      // directory rather than at the Linux root.
      size_t first = rest.find_first_not_of("/\\");
      // "C:\" or a bare "C:" leaves nothing after the separators, and "." keeps the result a
      // usable directory instead of an empty path.
      if (first == std::string_view::npos) return std::string(".");
      appendSlashed(path, rest.substr(first));
      return path;
    }
    auto it = drives.find(letter);
    if (it == drives.end()) return std::nullopt;
    std::string_view root = it->second;
    if (rest.empty()) return std::string(root);
    // Exactly one slash must join root and rest: "/srv/" with "\A\B" gives "/srv/A/B", and so does
    // "A\B", so a path without a leading backslash also starts at the drive's folder.
    if (!root.empty() && root.back() == '/') root.remove_suffix(1);
    path.reserve(root.size() + rest.size() + 1);
    path.append(root);
    if (rest[0] != '/' && rest[0] != '\\') path.push_back('/');
    appendSlashed(path, rest);
    return path;
  }
  // A leading backslash without a drive becomes a leading slash, so "\A" is absolute on Linux. An
  // empty dosPath comes back as an empty string, not as nullopt.
  appendSlashed(path, dosPath);
  return path;
}

// Matches pattern[p..] against name[n..]; * spans any run, ? one character.
static bool MatchFrom(std::string_view pattern, size_t p, std::string_view name, size_t n) {
  while (p < pattern.size()) {
    char pc = pattern[p];
    if (pc == '*') {
      while (p < pattern.size() && pattern[p] == '*')
        ++p;
      if (p == pattern.size()) return true;
      // Tries each possible length of the star's run, from none up to the whole rest; k may equal
      // name.size() so that what follows the star can still meet the end of the name, as ".*" does
      // for "*.*" against "LOG".
      for (size_t k = n; k <= name.size(); ++k)
        if (MatchFrom(pattern, p, name, k)) return true;
      return false;
    }
    // DOS: "NAME.*" also means "NAME" without any extension.
    if (pc == '.' && n == name.size() && pattern.substr(p) == ".*") return true;
    // Must come after the ".*" test, which accepts a used-up name. Here "?" still needs a
    // character: "A?" does not match "A".
    if (n == name.size()) return false;
    if (pc != '?' && std::tolower(static_cast<unsigned char>(pc)) !=
                         std::tolower(static_cast<unsigned char>(name[n])))
      return false;
    ++p;
    ++n;
  }
  return n == name.size();
}

bool DosWildcardMatch(std::string_view pattern, std::string_view name) {
  return MatchFrom(pattern, 0, name, 0);
}

// Stripping "\r" as well lets files with CR LF line ends parse like those with LF alone.
static std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<IniEntry> ParseIniText(std::string_view text, std::vector<int>* malformed) {
  std::vector<IniEntry> entries;
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    // Counted before any line is skipped, so the numbers match the text's real lines.
    ++number;
    if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') continue;
    // The first "=" splits the line: "A=B=C" gives key "A" and value "B=C". An empty value is
    // kept, and a repeated key yields an entry each time.
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? "" : Trim(std::string_view(line).substr(0, eq));
    if (key.empty()) {
      if (malformed) malformed->push_back(number);
      continue;
    }
    entries.push_back({key, Trim(std::string_view(line).substr(eq + 1)), number});
  }
  return entries;
}

// An empty file gives an empty string, which callers can tell from the nullopt of a failed read.
std::optional<std::string> ReadWholeFile(const std::string& linuxPath) {
  std::ifstream in(linuxPath, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::pair<std::string, std::string>>>
ReadIniFile(const std::string& linuxPath) {
  auto text = ReadWholeFile(linuxPath);
  if (!text) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (IniEntry& entry : ParseIniText(*text))
    pairs.emplace_back(std::move(entry.key), std::move(entry.value));
  return pairs;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

} // namespace runtime
