// The DOS command line of menu function 7, taken apart by the runtime itself
// (never by a shell): "del" of one file with the host's options.
#include "runtime/dos/del_command.h"

#include <cctype>
#include <vector>

#include "runtime/dos/dosfs.h"

namespace runtime {

namespace {

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t')
      ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Signs a DOS file name may hold besides letters, digits and the bytes
// 0x80-0xFF. Everything else (" * + , / : ; < = > ? [ \ ] | and blanks) is a
// separator, a wildcard or a redirection to DOS, never part of a name.
constexpr std::string_view kDosNameSigns = "!#$%&'()-@^_`{}~";

bool IsDosNameCharacter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80 ||
         kDosNameSigns.find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks one DOS path of a del: an optional drive, then names separated by
// backslashes, the last one the file's. No wildcards, and no "." or ".."
// part, so that a path never climbs out of the folder a drive maps to.
bool ValidDelPath(std::string_view path, std::string& why) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    path.remove_prefix(2);
  if (!path.empty() && path[0] == '\\') path.remove_prefix(1); // from the drive's root
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty()) {
      why = end == std::string_view::npos ? "no file name" : "an empty part in the path";
      return false;
    }
    if (part.find_first_not_of('.') == std::string_view::npos) {
      why = "\".\" or \"..\" in the path";
      return false;
    }
    for (unsigned char c : part) {
      if (c == '*' || c == '?') {
        why = "wildcards are not allowed";
        return false;
      }
      if (c != '.' && !IsDosNameCharacter(c)) {
        why = std::string("\"") + static_cast<char>(c) + "\" is not allowed in a DOS name";
        return false;
      }
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

} // namespace

std::optional<std::string> ParseDelCommand(std::string_view command, std::string& why) {
  // Control characters (a tab separates like a blank) never belong to a command.
  for (unsigned char c : command) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      why = "control character";
      return std::nullopt;
    }
  }
  // The command word, then host options ("*" and one character) and one path.
  std::vector<std::string> words = Words(command);
  if (words.empty() || !EqualsNoCase(words[0], "del")) {
    why = "only del is allowed";
    return std::nullopt;
  }
  std::optional<std::string> path;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w[0] == '*' && w.size() == 2) continue; // a host option such as *= or *Q
    if (!ValidDelPath(w, why)) return std::nullopt;
    if (path) {
      why = "more than one path";
      return std::nullopt;
    }
    path = w;
  }
  if (!path) why = "no path";
  return path;
}

} // namespace runtime
