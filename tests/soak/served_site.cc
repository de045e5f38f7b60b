// A served site for whole-system tests (see served_site.h).
#include "tests/soak/served_site.h"
#include "tests/support/proc_file.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#ifndef KAB_KABHOST
#error "KAB_KABHOST must name the kabhost executable"
#endif
#ifndef KAB_TIME_SCALE_DEFAULT
#define KAB_TIME_SCALE_DEFAULT 1
#endif

namespace fs = std::filesystem;

namespace kabtest {

ServedSite::ServedSite(int lines, const std::string& extraSettings) : lines_(lines) {
  // No users file (callers log in by name), a short idle-plug-in interval so
  // that pages are seen quickly, and a pool of exactly `lines` lines. The
  // port is the server's own choice (see Start).
  site_.Append("kabhost.ini", "\r\nUSERS =\r\nLINES = 1-" + std::to_string(lines) +
                                  "\r\nIDLE_SECONDS = 1\r\n" + extraSettings + "\r\n");
  site_.Put("KAB.INI", "KABPATH=K:\\CHAT\\\r\nLINES=" + std::to_string(lines) +
                           "\r\nPUBLIC=7\r\nPRIVATE=14\r\n");
  logPath_ = site_.Path("kabhost.log");
}

ServedSite::~ServedSite() {
  std::string why;
  Stop(why);
}

bool ServedSite::Start(std::string& why) {
  e2e::RaiseOpenFileLimit();
  // The server binds port 0 and names the port it got in its log. A port
  // picked here and bound later could meanwhile be taken by another test
  // running in parallel (a listener, or any caller's outgoing connection).
  // KAB_KABHOST in the environment picks another build (benchmarks compare two).
  const char* other = getenv("KAB_KABHOST");
  const std::string kabhost = other && *other ? other : KAB_KABHOST;
  kabhost_ = kabhost;
  if (!server_.Start({kabhost, "serve", "--site", site_.Dir(), "--listen", "127.0.0.1:0",
                      "--web-listen", "127.0.0.1:0", "--ssh-listen", ""},
                     logPath_)) {
    why = "cannot start kabhost";
    return false;
  }
  const std::string mark = "listening on 127.0.0.1:";
  const int64_t deadline = e2e::NowNs() + int64_t(20000) * TimeScale() * 1000000;
  while (e2e::NowNs() < deadline) {
    std::string log = Log();
    size_t at = log.find(mark);
    // Only a whole number counts: the log line may still be half written.
    size_t end = at == std::string::npos ? at : log.find(',', at);
    if (end != std::string::npos) {
      port_ = atoi(log.c_str() + at + mark.size());
      if (port_ > 0) return true;
    }
    if (!server_.Running()) break;
    usleep(20000);
  }
  why = "kabhost serve did not start listening:\n" + Log();
  return false;
}

std::unique_ptr<Caller> ServedSite::Connect() {
  int fd = e2e::ConnectLoopback(port_);
  if (fd < 0) return nullptr;
  return std::make_unique<Caller>(fd);
}

std::vector<pid_t> ServedSite::SiteProcesses() const {
  std::vector<pid_t> out;
  const std::string dir = fs::weakly_canonical(site_.Dir()).string();
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end || pid <= 0 || pid == server_.pid()) continue;
    std::error_code ec;
    fs::path cwd = fs::read_symlink(fs::path("/proc") / e->d_name / "cwd", ec);
    if (ec) continue;
    const std::string c = cwd.string();
    if (c.compare(0, dir.size(), dir) == 0 && (c.size() == dir.size() || c[dir.size()] == '/')) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return out;
}

int ServedSite::ServerChildren() const {
  int children = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = readdir(proc)) {
    char* end;
    strtol(e->d_name, &end, 10);
    if (*end) continue;
    const std::string stat = ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
    // pid (command) state ppid ...: the command may hold spaces, so read after its ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    if (fields >> state >> parent && parent == server_.pid()) ++children;
  }
  closedir(proc);
  return children;
}

bool ServedSite::Stop(std::string& why) {
  server_.Stop(); // nothing when it is not running

  // Lines end in order after the server's SIGTERM; give them a moment.
  std::vector<pid_t> left;
  for (int i = 0; i < 200 * TimeScale(); ++i) { // up to 4 s (scaled)
    left = SiteProcesses();
    if (left.empty()) return true;
    usleep(20000);
  }
  why = "processes of the site still run:";
  for (pid_t p : left) {
    why += ' ';
    why += std::to_string(p);
    kill(p, SIGKILL); // never leave them behind for the next test
  }
  return false;
}

std::vector<std::string> ServedSite::LeftoverChatFiles() const {
  std::vector<std::string> out;
  const fs::path chat = fs::path(site_.Dir()) / "CHAT";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(chat, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    out.push_back(fs::relative(it->path(), site_.Dir()).string());
  }
  return out;
}

std::string ServedSite::Log() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------

int TimeScale() {
  static const int scale = [] {
    const char* text = getenv("KAB_TEST_TIME_SCALE");
    int value = text && *text ? atoi(text) : KAB_TIME_SCALE_DEFAULT;
    return std::clamp(value, 1, 100);
  }();
  return scale;
}

pollfd PollOf(const Caller& caller) {
  return {caller.fd(), static_cast<short>(POLLIN | (caller.HasUnsent() ? POLLOUT : 0)), 0};
}

bool WaitFor(Caller& caller, const std::function<bool()>& done, int ms) {
  int64_t deadline = e2e::NowNs() + int64_t(ms) * TimeScale() * 1000000;
  while (!done()) {
    int64_t left = (deadline - e2e::NowNs()) / 1000000;
    if (left <= 0 || caller.closed()) return done();
    pollfd p = PollOf(caller);
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 20))) > 0) caller.Pump();
  }
  return true;
}

void WaitQuiet(Caller& caller, int quietMs, int maxMs) {
  int64_t start = e2e::NowNs();
  int64_t deadline = start + int64_t(maxMs) * TimeScale() * 1000000;
  int64_t last = std::max(start, caller.lastDataNs());
  while (e2e::NowNs() < deadline && !caller.closed()) {
    pollfd p = PollOf(caller);
    if (poll(&p, 1, 10) > 0 && caller.Pump() > 0) last = e2e::NowNs();
    if (e2e::NowNs() - last >= int64_t(quietMs) * TimeScale() * 1000000) return;
  }
}

bool ScreenHas(const Caller& caller, const std::string& text) {
  return caller.RowsContain(text, 1, caller.screen().Height());
}

namespace {

// The menu's prompt, and the line number its heading names.
constexpr char kMenuPrompt[] = "Deine Wahl:";

int MenuLine(const Caller& caller) {
  for (int row = 1; row <= 3; ++row) {
    std::string text = caller.screen().Text(row);
    size_t at = text.find(" Line ");
    if (at != std::string::npos) return atoi(text.c_str() + at + 6);
  }
  return -1;
}

bool AtMenu(const Caller& caller) {
  return ScreenHas(caller, kMenuPrompt) && MenuLine(caller) >= 0;
}

} // namespace

int WaitForMenu(Caller& caller) {
  if (!WaitFor(
          caller, [&] { return AtMenu(caller); }, 10000))
    return -1;
  return MenuLine(caller);
}

int Login(Caller& caller, const std::string& name) {
  if (!WaitFor(
          caller, [&] { return ScreenHas(caller, "Name:"); }, 10000))
    return -1;
  caller.Type(name + "\r");
  return WaitForMenu(caller);
}

bool OpenNicknamePrompt(Caller& caller) {
  caller.Type("C");
  return WaitFor(
      caller,
      [&] {
        return caller.screen().Cursor() == kabtest::CursorPos{19, 11} && !AtMenu(caller);
      },
      10000);
}

bool EnterChat(Caller& caller, const std::string& nick) {
  if (!OpenNicknamePrompt(caller)) return false;
  WaitQuiet(caller, 50, 1000);
  caller.Type(nick + "\r");
  return WaitFor(
      caller, [&] { return caller.RowsContain(nick + " auf Line "); }, 10000);
}

bool LeaveChat(Caller& caller) {
  caller.Type("\x1b");
  return WaitFor(
      caller, [&] { return AtMenu(caller); }, 10000);
}

bool LogOff(Caller& caller) {
  caller.Type("A");
  WaitFor(
      caller, [] { return false; }, 0);
  return WaitFor(
      caller, [&] { return caller.closed(); }, 10000);
}

} // namespace kabtest
