// The load of many callers on one server, measured:
//   kab_load_bench [--sizes 100,300,990 | --scale] [--idle-seconds 30]
//                  [--public 5] [--json FILE]
//
// For each size N (--scale: one run at 999, the most lines the chat numbers),
// a fresh `kabhost serve` on a copy of the default site with a pool of N
// lines (the served-site helper of the whole-system tests; KAB_KABHOST in the
// environment picks the kabhost to measure) and a loopback port of its own.
// Before the first size the limits the largest pool needs (open files,
// processes, inotify instances and watches, ...) are raised where they are
// lower, and what could not be raised is said. N-1 telnet callers connect in
// small batches, log in and join the chat. Then:
//   name      20 calls on the one free line, one after the other, each timed
//             from connect() until "Name:" has arrived (the kernel's receive
//             stamp) and hung up again; then the last caller joins too;
//   memory    RSS and PSS of every line process (the children of the server)
//             and of the server from /proc/PID/smaps_rollup, all N idle in
//             the chat;
//   idle CPU  utime + stime of every line process over the idle window;
//   public    public lines (5 unless --public says) from the first caller,
//             each timed from its Enter until the last of the other N-1
//             callers has it drawn;
//   who       the sysop's `kabhost who` (and `who --json`) with all N lines
//             in use, 20 runs each, from the command's start to its exit;
//   unwatched the lines that said in the server's log that they could not
//             watch their inbox (they see messages a time slice late);
//   reload    SIGHUP with all N in the chat (the site's idle log-off
//             changed): the time from the signal until the server's log
//             says "reloaded", its own figure in that line, the line
//             processes before and after (none may end) and one more public
//             line, which must reach all N-1 others.
// Conventions: times are CLOCK_MONOTONIC; every wait has a deadline and a
// size that fails reports why instead of hanging.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/e2e/callers.h"
#include "tests/soak/served_site.h"
#include "tests/support/proc_file.h"

namespace {

using kabtest::Caller;
using kabtest::ServedSite;
using Callers = std::vector<std::unique_ptr<Caller>>;

constexpr int64_t kMs = 1000000;
constexpr int kProbes = 20;   // the timed connections
constexpr int kMaxPool = 999; // the most lines the chat can number
constexpr int kJoiningAtOnce = 40;

struct Options {
  std::vector<int> sizes = {100, 300, 990};
  int idleSeconds = 30;
  int publicLines = 5;
  std::string json;
};

using e2e::Quantile;

double Max(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// The monotonic time at which bytes the kernel stamped (wall clock) arrived,
// for an event at t0 whose wall-clock time was wall0; never before t0.
int64_t ArrivedAt(int64_t t0, int64_t wall0, int64_t arrivedWall) {
  return t0 + std::max<int64_t>(0, arrivedWall - wall0);
}

// ---------------------------------------------------------------------------
// Processes.

// The children of a process, from /proc/PID/task/PID/children.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::istringstream in(kabtest::ReadProcFile("/proc/" + std::to_string(parent) + "/task/" +
                                              std::to_string(parent) + "/children"));
  for (long pid; in >> pid;)
    out.push_back(static_cast<pid_t>(pid));
  return out;
}

// Rss and Pss in kB of a process from smaps_rollup; false when it is gone.
bool Memory(pid_t pid, long& rssKb, long& pssKb) {
  std::istringstream in(kabtest::ReadProcFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  rssKb = pssKb = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) rssKb = atol(line.c_str() + 4);
    if (line.rfind("Pss:", 0) == 0) pssKb = atol(line.c_str() + 4);
  }
  return rssKb >= 0 && pssKb >= 0;
}

// utime + stime of a process in clock ticks, or -1 when it is gone.
long CpuTicks(pid_t pid) {
  const std::string stat = kabtest::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces; the fields after it are plain.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = atol(field.c_str());
    if (i == 15) stime = atol(field.c_str());
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// ---------------------------------------------------------------------------
// Limits. A pool of N lines needs from the system: one inotify instance and
// a few watches per line (each line watches its inbox; beyond the limit a
// line is woken only by its time slice, about a second), a process per line,
// and in this driver a descriptor per caller.

// A number under /proc/sys, or -1.
long ReadSysctl(const std::string& name) {
  std::ifstream in("/proc/sys/" + name);
  long value = -1;
  in >> value;
  return in ? value : -1;
}

bool WriteSysctl(const std::string& name, long value) {
  std::ofstream out("/proc/sys/" + name);
  out << value << "\n";
  out.close();
  return ReadSysctl(name) == value;
}

// The inotify instances and watches this user's processes hold now, from
// /proc/PID/fd and /proc/PID/fdinfo.
void InotifyInUse(long& instances, long& watches) {
  instances = watches = 0;
  const uid_t me = getuid();
  DIR* proc = opendir("/proc");
  if (!proc) return;
  while (dirent* e = readdir(proc)) {
    char* end;
    strtol(e->d_name, &end, 10);
    if (*end) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    struct stat st;
    if (stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    DIR* fds = opendir((base + "/fd").c_str());
    if (!fds) continue;
    while (dirent* fd = readdir(fds)) {
      char target[64];
      ssize_t n = readlink((base + "/fd/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (strcmp(target, "anon_inode:inotify") != 0) continue;
      ++instances;
      std::istringstream info(kabtest::ReadProcFile(base + "/fdinfo/" + fd->d_name));
      for (std::string line; std::getline(info, line);)
        if (line.rfind("inotify wd:", 0) == 0) ++watches;
    }
    closedir(fds);
  }
  closedir(proc);
}

// Raises a resource limit's soft value to need (and its hard one where it
// is lower and this process may); returns the soft value in force.
long RaiseRlimit(int resource, long need) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0) return -1;
  const rlim_t want = static_cast<rlim_t>(need);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
    rlimit higher{want, want};
    if (setrlimit(resource, &higher) == 0) return need;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) {
    return lim.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(lim.rlim_cur);
  }
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
  setrlimit(resource, &lim);
  getrlimit(resource, &lim);
  return lim.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(lim.rlim_cur);
}

// Says what a limit was, what it is now and what the pool needs; false when
// it stays below the need.
bool ReportLimit(const std::string& name, long before, long now, long need,
                 const std::string& otherwise) {
  if (now >= need) {
    if (now != before)
      std::fprintf(stderr, "limit %s raised from %ld to %ld (needs %ld)\n", name.c_str(), before,
                   now, need);
    return true;
  }
  std::fprintf(stderr, "limit %s is %ld and could not be raised to %ld: %s\n", name.c_str(), now,
               need, otherwise.c_str());
  return false;
}

// Raises what a pool of lines needs and says what it could not raise; the
// sysctl values stay raised (they are the system's, and other lines may
// need them by then). False when something stays too low.
bool RaiseLimits(int pool) {
  bool ok = true;
  // This driver: a socket per caller; the server inherits the limit and
  // holds a few descriptors per line.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const long needFiles = 3L * pool + 256;
  ok &= ReportLimit("RLIMIT_NOFILE", static_cast<long>(files.rlim_cur),
                    RaiseRlimit(RLIMIT_NOFILE, needFiles), needFiles,
                    "callers and lines fail to open connections (ulimit -n)");
  rlimit procs{};
  getrlimit(RLIMIT_NPROC, &procs);
  const long needProcs = 2L * pool + 512; // the lines, beside the user's other processes
  ok &= ReportLimit("RLIMIT_NPROC",
                    procs.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(procs.rlim_cur),
                    RaiseRlimit(RLIMIT_NPROC, needProcs), needProcs,
                    "the server cannot start a process for every line (ulimit -u)");
  // The system's: room beside what the user's processes hold now.
  long instancesInUse = 0, watchesInUse = 0;
  InotifyInUse(instancesInUse, watchesInUse);
  struct Sysctl {
    std::string name;
    long need;
    std::string otherwise;
  };
  const Sysctl sysctls[] = {
      {"fs/inotify/max_user_instances", instancesInUse + pool + 256,
       "lines beyond it are woken only by their time slice (about a second late)"},
      {"fs/inotify/max_user_watches", watchesInUse + 8L * pool + 1024,
       "lines beyond it are woken only by their time slice (about a second late)"},
      {"net/core/somaxconn", 64, "the server's queue of new connections is cut short"},
      {"kernel/pid_max", 4L * pool + 4096, "the server cannot start a process for every line"},
  };
  for (const Sysctl& s : sysctls) {
    const long before = ReadSysctl(s.name);
    if (before >= 0 && before < s.need) WriteSysctl(s.name, s.need);
    ok &= ReportLimit(s.name, before, ReadSysctl(s.name), s.need, s.otherwise);
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Callers.

// Polls every caller for up to ms and pumps those with input; returns the
// callers that received data.
std::vector<size_t> PumpAll(Callers& callers, int ms) {
  std::vector<pollfd> fds;
  std::vector<size_t> index;
  for (size_t i = 0; i < callers.size(); ++i) {
    if (callers[i]->closed()) continue;
    fds.push_back({callers[i]->fd(), POLLIN, 0});
    index.push_back(i);
  }
  std::vector<size_t> pumped;
  if (fds.empty() || poll(fds.data(), fds.size(), ms) <= 0) return pumped;
  for (size_t k = 0; k < fds.size(); ++k)
    if (fds[k].revents && callers[index[k]]->Pump() > 0) pumped.push_back(index[k]);
  return pumped;
}

// Pumps until no caller has received anything for quietMs (at most maxMs).
void WaitQuiet(Callers& callers, int quietMs, int maxMs) {
  const int64_t deadline = e2e::NowNs() + int64_t(maxMs) * kMs;
  int64_t last = e2e::NowNs();
  while (e2e::NowNs() < deadline) {
    if (!PumpAll(callers, 10).empty()) last = e2e::NowNs();
    if (e2e::NowNs() - last >= int64_t(quietMs) * kMs) return;
  }
}

// Where one caller is on its way into the chat.
enum class Stage { Name, Menu, Nick, Joining, Joined };

struct Joiner {
  Stage stage = Stage::Name;
  std::string nick;
};

// Moves one caller a step on its way into the chat when its screen is ready
// for the next key (name, "C" at the menu, the nickname).
void Step(Caller& caller, Joiner& joiner, int64_t now) {
  const bool quiet = now - caller.lastDataNs() > 150 * kMs;
  switch (joiner.stage) {
  case Stage::Name:
    if (quiet && caller.RowsContain("Name:", 1, 25)) {
      caller.Type("Last " + joiner.nick + "\r");
      joiner.stage = Stage::Menu;
    }
    break;
  case Stage::Menu:
    if (quiet && caller.RowsContain("Deine Wahl:", 1, 25)) {
      caller.Type("C");
      joiner.stage = Stage::Nick;
    }
    break;
  case Stage::Nick:
    // The nickname prompt leaves the cursor at column 19 of row 11.
    if (quiet && caller.screen().Cursor() == kabtest::CursorPos{19, 11}) {
      caller.Type(joiner.nick + "\r");
      joiner.stage = Stage::Joining;
    }
    break;
  case Stage::Joining:
    // The status field names the nickname once the line is in the chat.
    if (caller.screen().TextAt(67, 1, static_cast<int>(joiner.nick.size())) == joiner.nick)
      joiner.stage = Stage::Joined;
    break;
  case Stage::Joined:
    break;
  }
}

// Takes callers into the chat until count are there: connects the missing
// ones in batches (never more than kJoiningAtOnce on their way at once, so
// the listening socket's queue never overflows) and walks each through the
// login; joiners holds every caller's progress across calls. False with why
// when no caller gets further for 60 s.
bool JoinCallers(ServedSite& served, Callers& callers, std::vector<Joiner>& joiners, size_t count,
                 std::string& why) {
  for (size_t i = joiners.size(); i < count; ++i) {
    joiners.push_back({Stage::Name, "n"});
    joiners.back().nick += std::to_string(i + 1);
  }
  int64_t progress = e2e::NowNs();
  size_t joinedBefore = 0;
  for (;;) {
    size_t joined = 0, onTheWay = 0;
    const int64_t now = e2e::NowNs();
    for (size_t i = 0; i < callers.size(); ++i) {
      if (callers[i]->closed()) {
        why = "caller " + joiners[i].nick + " was disconnected:\n" + callers[i]->Dump();
        return false;
      }
      Step(*callers[i], joiners[i], now);
      if (joiners[i].stage == Stage::Joined)
        ++joined;
      else
        ++onTheWay;
    }
    if (joined == count) return true;
    if (joined != joinedBefore) progress = now;
    joinedBefore = joined;
    if (now - progress > 60000 * kMs) {
      why = "no caller reached the chat for 60 s (" + std::to_string(joined) + " there)";
      for (size_t i = 0; i < callers.size(); ++i)
        if (joiners[i].stage != Stage::Joined)
          why = "caller " + joiners[i].nick + " did not reach the chat (stage " +
                std::to_string(int(joiners[i].stage)) + ", " + std::to_string(joined) +
                " there):\n" + callers[i]->Dump();
      return false;
    }
    while (callers.size() < count && onTheWay < kJoiningAtOnce) {
      auto caller = served.Connect();
      if (!caller) {
        why = "connection " + std::to_string(callers.size() + 1) + " failed";
        return false;
      }
      callers.push_back(std::move(caller));
      ++onTheWay;
    }
    PumpAll(callers, 10);
  }
}

// ---------------------------------------------------------------------------
// The figures.

struct Figures {
  int size = 0;
  int pool = 0;
  int inChatForName = 0; // callers in the chat while "Name:" was timed
  double joinSeconds = 0;
  std::vector<double> nameMs;
  int lineProcesses = 0;
  std::vector<double> linePssKb, lineRssKb;
  double serverPssKb = 0;
  double totalPssKb = 0; // every line and the server
  double idleSeconds = 0;
  double idleCpuSeconds = 0; // of all lines over the window
  std::vector<double> publicMs;
  // Per public line, when the first and the median other caller had it drawn.
  std::vector<double> publicFirstMs, publicMedianMs;
  int publicLost = 0;
  int unwatchedLines = 0;               // lines that said they could not watch their inbox
  std::vector<double> whoMs, whoJsonMs; // kabhost who, plain and --json
  int whoRows = 0;                      // lines the last plain who listed
  double reloadMs = -1;                 // SIGHUP until the log's "reloaded" line was read
  double reloadServerMs = -1;           // the server's own figure in that line
  int reloadLinesBefore = 0, reloadLinesAfter = 0;
  int reloadPublicLost = 0; // the public line after the reload not drawn everywhere
  std::string error;
};

// Waits until the server has exactly lines children (lines that ended are
// gone); false after 30 s.
bool WaitForLineCount(ServedSite& served, Callers& callers, size_t lines) {
  const int64_t deadline = e2e::NowNs() + 30000 * kMs;
  while (e2e::NowNs() < deadline) {
    if (ChildrenOf(served.serverPid()).size() == lines) return true;
    PumpAll(callers, 50);
  }
  return false;
}

// Times kProbes calls on the one free line of a full chat, one after the
// other, each from connect() until "Name:" has arrived; each caller hangs up
// again and the next waits until that line has ended.
bool TimeNamePrompts(ServedSite& served, Callers& callers, Figures& f, std::string& why) {
  const size_t lines = ChildrenOf(served.serverPid()).size();
  for (int i = 0; i < kProbes; ++i) {
    const int64_t t0 = e2e::NowNs();
    const int64_t wall0 = e2e::WallNs();
    auto probe = served.Connect();
    if (!probe) {
      why = "timed connection " + std::to_string(i + 1) + " failed";
      return false;
    }
    if (!kabtest::WaitFor(
            *probe, [&] { return kabtest::ScreenHas(*probe, "Name:"); }, 20000)) {
      why = "timed connection " + std::to_string(i + 1) + " got no \"Name:\":\n" + probe->Dump();
      return false;
    }
    f.nameMs.push_back(double(ArrivedAt(t0, wall0, probe->arrivedNs()) - t0) / 1e6);
    probe.reset();
    if (!WaitForLineCount(served, callers, lines)) {
      why = "the line of timed connection " + std::to_string(i + 1) + " did not end";
      return false;
    }
  }
  return true;
}

// RSS and PSS of every line process and the server's PSS.
void MeasureMemory(ServedSite& served, Figures& f) {
  const std::vector<pid_t> lines = ChildrenOf(served.serverPid());
  long rss, pss;
  for (pid_t pid : lines) {
    if (!Memory(pid, rss, pss)) continue;
    f.lineRssKb.push_back(double(rss));
    f.linePssKb.push_back(double(pss));
    f.totalPssKb += double(pss);
  }
  f.lineProcesses = static_cast<int>(f.linePssKb.size());
  if (Memory(served.serverPid(), rss, pss)) f.serverPssKb = double(pss);
  f.totalPssKb += f.serverPssKb;
}

// utime + stime of every line process over seconds, the callers pumped
// meanwhile (idle lines send nothing, so there is nothing to read).
void MeasureIdleCpu(ServedSite& served, Callers& callers, int seconds, Figures& f) {
  const std::vector<pid_t> lines = ChildrenOf(served.serverPid());
  std::vector<long> before;
  for (pid_t pid : lines)
    before.push_back(CpuTicks(pid));
  const int64_t t0 = e2e::NowNs();
  while (e2e::NowNs() - t0 < int64_t(seconds) * 1000 * kMs)
    PumpAll(callers, 100);
  f.idleSeconds = double(e2e::NowNs() - t0) / 1e9;
  long ticks = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    long after = CpuTicks(lines[i]);
    if (after >= 0 && before[i] >= 0) ticks += after - before[i];
  }
  f.idleCpuSeconds = double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// Public lines from the first caller, each timed from its Enter until the
// last other caller's bytes that complete it had arrived.
void TimePublicLines(Callers& callers, int count, Figures& f) {
  Caller& sender = *callers[0];
  for (int m = 0; m < count; ++m) {
    const std::string tag = "last" + std::to_string(m) + "z";
    sender.Type(tag);
    // The input field shows the text before Enter goes.
    const int64_t echoDeadline = e2e::NowNs() + 5000 * kMs;
    while (e2e::NowNs() < echoDeadline && !sender.RowsContain(tag, 24, 24))
      PumpAll(callers, 5);
    const int64_t t0 = e2e::NowNs();
    const int64_t wall0 = e2e::WallNs();
    sender.Type("\r");
    std::vector<int64_t> drawn(callers.size(), 0);
    size_t pending = callers.size() - 1;
    const int64_t deadline = t0 + 30000 * kMs;
    while (pending > 0 && e2e::NowNs() < deadline) {
      for (size_t i : PumpAll(callers, 5)) {
        if (i == 0 || drawn[i] != 0 || !callers[i]->RowsContain(tag)) continue;
        drawn[i] = ArrivedAt(t0, wall0, callers[i]->arrivedNs());
        --pending;
      }
    }
    if (pending > 0) {
      ++f.publicLost;
      continue;
    }
    std::vector<double> others;
    for (size_t i = 1; i < drawn.size(); ++i)
      others.push_back(double(drawn[i] - t0) / 1e6);
    f.publicMs.push_back(Max(others));
    f.publicFirstMs.push_back(*std::min_element(others.begin(), others.end()));
    f.publicMedianMs.push_back(Quantile(others, 0.5));
    WaitQuiet(callers, 200, 10000);
  }
}

// Runs kabhost who [--json] on the served site; its time from the start of
// the command until it exited, in ms (-1: it failed). rows: the lines its
// table lists.
double TimeWho(ServedSite& served, bool json, int& rows) {
  const std::string command = served.kabhost() + " who" + (json ? " --json" : "") + " --site " +
                              served.site().Dir() + " 2>&1";
  const int64_t start = e2e::NowNs();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  const int status = pclose(pipe);
  const double ms = double(e2e::NowNs() - start) / kMs;
  if (status != 0) {
    std::fprintf(stderr, "kabhost who failed: %s\n", out.c_str());
    return -1;
  }
  rows = static_cast<int>(std::count(out.begin(), out.end(), '\n')) - 2; // head, summary
  return ms;
}

// The sysop's who with every line in use, plain and as JSON.
void TimeWhoCommand(ServedSite& served, Figures& f) {
  for (int i = 0; i < kProbes; ++i) {
    int rows = 0, ignored = 0;
    const double plain = TimeWho(served, false, rows);
    const double json = TimeWho(served, true, ignored);
    if (plain >= 0) f.whoMs.push_back(plain);
    if (json >= 0) f.whoJsonMs.push_back(json);
    if (plain >= 0) f.whoRows = rows;
  }
}

// SIGHUP with every caller in the chat: how long the reload takes, and that
// it takes nobody off (the same line processes, a public line reaches all).
bool TimeReload(ServedSite& served, Callers& callers, Figures& f, std::string& why) {
  served.site().Append("kabhost.ini", "IDLE_LOGOFF_SECONDS = 7000\r\n");
  const std::vector<pid_t> before = ChildrenOf(served.serverPid());
  f.reloadLinesBefore = static_cast<int>(before.size());
  const std::string marker = "reloaded in ";
  auto count = [&](const std::string& log) {
    int n = 0;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
      ++n;
    return n;
  };
  const int earlier = count(served.Log());
  const int64_t t0 = e2e::NowNs();
  kill(served.serverPid(), SIGHUP);
  const int64_t deadline = t0 + 30000 * kMs;
  std::string log;
  for (;;) {
    log = served.Log();
    if (count(log) > earlier) break;
    if (log.find("reload refused") != std::string::npos) {
      why = "the reload was refused:\n" + log.substr(log.rfind("reloading"));
      return false;
    }
    if (e2e::NowNs() > deadline) {
      why = "no reload within 30 s";
      return false;
    }
    // The callers are read meanwhile, as the server's lines go on writing.
    PumpAll(callers, 1);
  }
  f.reloadMs = double(e2e::NowNs() - t0) / 1e6;
  f.reloadServerMs = atof(log.c_str() + log.rfind(marker) + marker.size());
  WaitQuiet(callers, 500, 10000);
  std::vector<pid_t> after = ChildrenOf(served.serverPid());
  int kept = 0;
  for (pid_t pid : before)
    kept += std::find(after.begin(), after.end(), pid) != after.end();
  f.reloadLinesAfter = kept;
  Figures once;
  TimePublicLines(callers, 1, once);
  f.reloadPublicLost = once.publicLost;
  return true;
}

// One size: the server, N callers in the chat, then every figure.
Figures Measure(int size, const Options& opt) {
  Figures f;
  f.size = size;
  f.pool = size;
  // The site's own idle-plug-in interval (the helper's short one is for
  // tests of pages), and no log-off or login deadline while a big run joins.
  ServedSite served(f.pool, "IDLE_SECONDS = 5\r\nIDLE_LOGOFF_SECONDS = 7200\r\n"
                            "LOGIN_SECONDS = 3600\r\n");
  // The chat's send budget would hold back the sender after 10 timed lines.
  served.site().Append("KAB.INI", "SEND_BURST=0\r\nSEND_RATE=0\r\n");
  std::string why;
  if (!served.Start(why)) {
    f.error = why;
    return f;
  }
  Callers callers;
  std::vector<Joiner> joiners;
  f.inChatForName = size - 1;
  const int64_t joinStart = e2e::NowNs();
  if (!JoinCallers(served, callers, joiners, static_cast<size_t>(f.inChatForName), why)) {
    f.error = why;
    return f;
  }
  f.joinSeconds = double(e2e::NowNs() - joinStart) / 1e9;
  WaitQuiet(callers, 3000, 60000);

  // The timed calls on the last free line, then the last caller fills it.
  if (!TimeNamePrompts(served, callers, f, why) ||
      !JoinCallers(served, callers, joiners, static_cast<size_t>(size), why)) {
    f.error = why;
    return f;
  }
  WaitQuiet(callers, 3000, 60000);

  MeasureMemory(served, f);
  TimeWhoCommand(served, f);
  MeasureIdleCpu(served, callers, opt.idleSeconds, f);
  TimePublicLines(callers, opt.publicLines, f);
  if (!TimeReload(served, callers, f, why)) {
    f.error = why;
    return f;
  }

  // A line that could not watch its inbox says so once in the server's log.
  const std::string log = served.Log();
  for (size_t at = log.find("can't watch"); at != std::string::npos;
       at = log.find("can't watch", at + 1))
    ++f.unwatchedLines;

  // Everybody leaves the chat, then hangs up.
  for (auto& c : callers)
    c->Type("\x1b");
  WaitQuiet(callers, 500, 30000);
  callers.clear();
  served.Stop(why);
  return f;
}

// ---------------------------------------------------------------------------
// Output.

std::vector<int> ParseSizes(const std::string& text) {
  std::vector<int> sizes;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    int n = atoi(part.c_str());
    if (n < 2 || n > kMaxPool) return {};
    sizes.push_back(n);
  }
  return sizes;
}

void PrintTable(const std::vector<Figures>& all) {
  std::printf("%5s %5s %7s %7s %9s %9s %10s %10s %10s %10s %12s %8s %9s %9s\n", "lines", "pool",
              "join s", "inchat", "name p50", "name max", "PSS med", "PSS max", "RSS med",
              "total PSS", "idle CPU s", "% core", "pub p50", "pub max");
  std::printf("%5s %5s %7s %7s %9s %9s %10s %10s %10s %10s %12s %8s %9s %9s\n", "", "", "",
              "(name)", "ms", "ms", "MB", "MB", "MB", "MB", "(all)", "", "ms", "ms");
  for (const Figures& f : all) {
    if (!f.error.empty()) {
      std::printf("%5d error: %s\n", f.size, f.error.c_str());
      continue;
    }
    std::printf("%5d %5d %7.1f %7d %9.2f %9.2f %10.2f %10.2f %10.2f %10.1f %12.2f %8.2f %9.1f "
                "%9.1f\n",
                f.size, f.pool, f.joinSeconds, f.inChatForName, Quantile(f.nameMs, 0.5),
                Max(f.nameMs), Quantile(f.linePssKb, 0.5) / 1024, Max(f.linePssKb) / 1024,
                Quantile(f.lineRssKb, 0.5) / 1024, f.totalPssKb / 1024, f.idleCpuSeconds,
                f.idleSeconds > 0 ? 100 * f.idleCpuSeconds / f.idleSeconds : 0,
                Quantile(f.publicMs, 0.5), Max(f.publicMs));
    std::printf("      public lines: the first other caller had it after %.1f ms, the median one "
                "after %.1f ms (p50 over the lines)\n",
                Quantile(f.publicFirstMs, 0.5), Quantile(f.publicMedianMs, 0.5));
    std::printf("      idle CPU per line %.4f %% of a core\n",
                f.idleSeconds > 0 && f.lineProcesses > 0
                    ? 100 * f.idleCpuSeconds / f.idleSeconds / f.lineProcesses
                    : 0);
    std::printf("      kabhost who with %d lines listed: p50 %.1f ms, max %.1f ms; who --json "
                "p50 %.1f ms, max %.1f ms (%d runs each, the command's start to its exit)\n",
                f.whoRows, Quantile(f.whoMs, 0.5), Max(f.whoMs), Quantile(f.whoJsonMs, 0.5),
                Max(f.whoJsonMs), kProbes);
    if (f.unwatchedLines > 0)
      std::printf("      %d lines could not watch their inbox (inotify limits): they see "
                  "messages only at the end of a time slice\n",
                  f.unwatchedLines);
    if (f.publicLost > 0)
      std::printf("      %d public lines not drawn everywhere in 30 s\n", f.publicLost);
    std::printf("      reload with all %d in the chat: %.1f ms from SIGHUP to the log's "
                "\"reloaded\" (the server's own figure %.0f ms); line processes %d before, %d "
                "of them after; the public line after it %s\n",
                f.size, f.reloadMs, f.reloadServerMs, f.reloadLinesBefore, f.reloadLinesAfter,
                f.reloadPublicLost == 0 ? "reached everybody" : "was LOST");
  }
}

bool WriteJson(const std::string& path, const std::vector<Figures>& all) {
  std::ofstream out(path);
  out << "{\n  \"kabhost\": \"" << (getenv("KAB_KABHOST") ? getenv("KAB_KABHOST") : "built-in")
      << "\",\n  \"sizes\": [\n";
  for (size_t i = 0; i < all.size(); ++i) {
    const Figures& f = all[i];
    out << "    {\"lines\": " << f.size << ", \"pool\": " << f.pool;
    if (!f.error.empty()) {
      std::string error;
      for (char c : f.error)
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) error += c;
      out << ", \"error\": \"" << error << "\"}";
    } else {
      out << ", \"join_seconds\": " << f.joinSeconds
          << ", \"in_chat_for_name\": " << f.inChatForName
          << ", \"name_p50_ms\": " << Quantile(f.nameMs, 0.5)
          << ", \"name_max_ms\": " << Max(f.nameMs) << ", \"line_processes\": " << f.lineProcesses
          << ", \"line_pss_median_kb\": " << Quantile(f.linePssKb, 0.5)
          << ", \"line_pss_max_kb\": " << Max(f.linePssKb)
          << ", \"line_rss_median_kb\": " << Quantile(f.lineRssKb, 0.5)
          << ", \"line_rss_max_kb\": " << Max(f.lineRssKb)
          << ", \"server_pss_kb\": " << f.serverPssKb << ", \"total_pss_kb\": " << f.totalPssKb
          << ", \"idle_seconds\": " << f.idleSeconds
          << ", \"idle_cpu_seconds\": " << f.idleCpuSeconds
          << ", \"public_p50_ms\": " << Quantile(f.publicMs, 0.5)
          << ", \"public_max_ms\": " << Max(f.publicMs)
          << ", \"public_first_p50_ms\": " << Quantile(f.publicFirstMs, 0.5)
          << ", \"public_median_p50_ms\": " << Quantile(f.publicMedianMs, 0.5)
          << ", \"who_p50_ms\": " << Quantile(f.whoMs, 0.5) << ", \"who_max_ms\": " << Max(f.whoMs)
          << ", \"who_json_p50_ms\": " << Quantile(f.whoJsonMs, 0.5)
          << ", \"who_json_max_ms\": " << Max(f.whoJsonMs) << ", \"who_rows\": " << f.whoRows
          << ", \"public_lost\": " << f.publicLost << ", \"unwatched_lines\": " << f.unwatchedLines
          << ", \"reload_ms\": " << f.reloadMs << ", \"reload_server_ms\": " << f.reloadServerMs
          << ", \"reload_lines_before\": " << f.reloadLinesBefore
          << ", \"reload_lines_after\": " << f.reloadLinesAfter
          << ", \"reload_public_lost\": " << f.reloadPublicLost << "}";
    }
    out << (i + 1 < all.size() ? ",\n" : "\n");
  }
  out << "  ]\n}\n";
  return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--sizes" && hasValue) {
      opt.sizes = ParseSizes(argv[++i]);
    } else if (a == "--idle-seconds" && hasValue) {
      opt.idleSeconds = std::max(1, atoi(argv[++i]));
    } else if (a == "--public" && hasValue) {
      opt.publicLines = std::max(1, atoi(argv[++i]));
    } else if (a == "--json" && hasValue) {
      opt.json = argv[++i];
    } else if (a == "--scale") {
      opt.sizes = {kMaxPool};
    } else {
      opt.sizes.clear();
      break;
    }
  }
  if (opt.sizes.empty()) {
    std::fprintf(stderr, "usage: kab_load_bench [--sizes 100,300,990 | --scale] [--idle-seconds N] "
                         "[--public N] [--json FILE]\n(sizes 2 to 999; --scale: 999)\n");
    return 2;
  }
  if (!RaiseLimits(*std::max_element(opt.sizes.begin(), opt.sizes.end())))
    std::fprintf(stderr, "some limits stay too low (above): the largest sizes may fail or "
                         "show lines woken late\n");
  std::vector<Figures> all;
  for (int size : opt.sizes) {
    std::fprintf(stderr, "%d lines ...\n", size);
    all.push_back(Measure(size, opt));
    if (!all.back().error.empty())
      std::fprintf(stderr, "%d lines: %s\n", size, all.back().error.c_str());
  }
  PrintTable(all);
  if (!opt.json.empty() && !WriteJson(opt.json, all)) {
    std::fprintf(stderr, "cannot write %s\n", opt.json.c_str());
    return 1;
  }
  for (const Figures& f : all)
    if (!f.error.empty()) return 1;
  return 0;
}
