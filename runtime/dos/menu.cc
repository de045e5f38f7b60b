// The menu functions of host::RunMenuFunction.
//
// A DOS command line is never handed to a shell: the runtime takes it apart
// itself and runs "del" of one file, the only command the plug-ins use.
#include "runtime/dos/menu.h"

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/host.h"
#include "runtime/dos/dosfs.h"
#include "runtime/dos/line.h"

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

// Finds NAME.ANS in dir, also when the file's case differs.
std::string FindScreen(const std::string& dir, const std::string& name) {
  std::string wanted = name + ".ANS";
  std::string exact = (dir.empty() ? std::string(".") : dir) + "/" + wanted;
  struct stat st;
  if (stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exact;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* entry = readdir(d)) {
    if (EqualsNoCase(entry->d_name, wanted)) {
      found = (dir.empty() ? std::string(".") : dir) + "/" + entry->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// Shows text screen name: the file as it is, up to a Ctrl-Z.
int ShowScreen(Line& line, const char* name) {
  if (!name || !ValidScreenName(name)) {
    line.Note(std::string("refused text screen name \"") + (name ? name : "") + "\"");
    return 1;
  }
  std::string path = ScreenFile(line.site, name);
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || !in) {
    line.terminal->Send("\x1b[0m\x1b[2J\x1b[H");
    line.Note(std::string("text screen ") + name + ".ANS is missing");
    return 1;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t eof = bytes.find('\x1a'); // SAUCE records and padding follow a Ctrl-Z
  if (eof != std::string::npos) bytes.resize(eof);
  line.terminal->Send(bytes);
  return 0;
}

// Runs a DOS command line: "del" of one file, nothing else.
int RunCommand(Line& line, const char* command) {
  std::string why;
  auto path = ParseDelCommand(command ? command : "", why);
  if (!path) {
    line.Note(std::string("refused DOS command \"") + (command ? command : "") + "\": " + why);
    return 1;
  }
  auto mapped = MapDosPath(*path, line.site.drives);
  if (!mapped || mapped->empty()) {
    line.Note("del: drive of \"" + *path + "\" is not mapped");
    return 1;
  }
  struct stat st;
  if (lstat(mapped->c_str(), &st) != 0) return 1; // already gone: the usual case at logoff
  if (S_ISDIR(st.st_mode) || unlink(mapped->c_str()) != 0) {
    line.Note("del: can't delete " + *mapped);
    return 1;
  }
  return 0;
}

// Runs plug-in name nested; tells the caller when it is not installed.
int RunNamed(Line& line, const char* name) {
  std::string plugin = name ? name : "";
  int result = RunPlugin(line, plugin);
  if (result == 1) {
    host::PrintUser("\nDas Programm %s ist auf diesem System nicht installiert.\n",
                    ValidScreenName(plugin) ? plugin.c_str() : "?");
    return 1;
  }
  return 0;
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

std::string ScreensFolder(const SiteConfig& site) {
  std::string dir;
  if (!site.screensDir.empty()) {
    auto mapped = MapDosPath(site.screensDir, site.drives);
    if (mapped) dir = *mapped;
    while (dir.size() > 1 && dir.back() == '/')
      dir.pop_back();
  }
  return dir;
}

std::string ScreenFile(const SiteConfig& site, const std::string& name) {
  return FindScreen(ScreensFolder(site), name);
}

bool ValidScreenName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

} // namespace runtime

namespace host {

int RunMenuFunction(int function, const char* text) {
  runtime::Line& line = runtime::CurrentLine();
  switch (function) {
  case ShowTextScreen:
    return runtime::ShowScreen(line, text);
  case RunDosCommand:
    return runtime::RunCommand(line, text);
  case RunNamedPlugin:
    return runtime::RunNamed(line, text);
  default:
    line.Note("menu function " + std::to_string(function) + " is not supported");
    return 1;
  }
}

} // namespace host
