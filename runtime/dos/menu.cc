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

} // namespace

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
