// kab_bench_e2e: the chat measured end to end on this machine, beside its
// references measured in the same run.
//
//  - latency of one public line from the sender's Enter until it is drawn on
//    the last of the other lines' screens, through `kabhost serve` and telnet
//    callers on 127.0.0.1, with 8, 32 and 100 lines in the chat whose
//    receivers have been idle for more than 2 seconds;
//  - the same fan-out through an IRC server (Debian's ngircd, run in the
//    foreground with a configuration of our own in a scratch directory);
//  - the floor of one message hop through the file system (create, write,
//    close, rename, directory search, read, delete), alone and with the
//    receiver woken by inotify in another process;
//  - the floor of the fan-out itself: one file linked into 8, 32, 100
//    inboxes, each watched by an idle receiver process of its own, until
//    the last has taken its file;
//  - the CPU share of idle lines (a caller sitting in the chat, idle), from
//    /proc utime + stime and from the processes' CPU clocks.
//
// Every latency figure is the median over repeated batches of the batch's p50
// or p99. All traffic stays on loopback; every wait has a deadline.
//
// Usage: kab_bench_e2e --kabhost PATH --site DIR [--sizes 8,32,100]
//        [--messages N] [--reps N] [--idle-seconds N] [--long] [--json FILE]
//        [--no-irc] [--no-kab] [--keep]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/e2e/callers.h"
#include "bench/fs_hop.h"

namespace fs = std::filesystem;
using e2e::NowNs;

namespace {

struct Options {
  std::string kabhost;
  std::string site;
  std::string ngircd = "/usr/sbin/ngircd";
  std::string json;
  std::vector<int> sizes = {8, 32, 100};
  int messages = 40;    // per batch
  int reps = 3;         // batches per size
  int idleSeconds = 30; // CPU window of the idle measurement
  bool irc = true;
  bool kab = true;
  bool keep = false;
};

// p (0..1) quantile of values by the nearest-rank rule; 0 for no values.
double Quantile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(p * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

double Median(std::vector<double> values) {
  return Quantile(std::move(values), 0.5);
}

// The unique text of message m of batch b: short, printable, and no tag is a
// part of another, so finding it on a screen means that message.
std::string MessageTag(int batch, int m) {
  return "t" + std::to_string(batch % 100) + "-" + std::to_string(m % 100000) + "z";
}

// p50 and p99 of each batch, and their medians over the batches.
struct LatencyFigure {
  std::vector<double> p50s, p99s; // milliseconds, one per batch
  int lost = 0;                   // messages not drawn everywhere in time
  double p50() const { return Median(p50s); }
  double p99() const { return Median(p99s); }
};

// A kernel receive stamp (wall clock) on the monotonic clock of a send at t0,
// whose wall-clock time was wall0; never before the send.
int64_t ArrivedAt(int64_t t0, int64_t wall0, int64_t arrivedWall) {
  return t0 + std::max<int64_t>(0, arrivedWall - wall0);
}

// Sleeps about ms while pumping nothing (used only between phases).
void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// ---------------------------------------------------------------------------
// File-system floors.

struct HopFloor {
  double p50Us = 0, p99Us = 0;         // one hop, one process
  double wakeP50Us = 0, wakeP99Us = 0; // one hop, receiver woken by inotify
};

// Times single hops in this process: count hops, p50 and p99 in microseconds.
std::pair<double, double> MeasureHop(int count) {
  fsfloor::ScratchChatDir dir("/tmp", 1, 2);
  std::vector<double> us;
  if (!dir.ok()) return {0, 0};
  for (int i = 0; i < count; ++i) {
    int64_t t0 = NowNs();
    if (!fsfloor::MessageHop(dir, 1, i + 1)) break;
    us.push_back(double(NowNs() - t0) / 1000.0);
  }
  return {Quantile(us, 0.5), Quantile(us, 0.99)};
}

// The receiver of a floor, in a child process: waits in poll() on an inotify
// watch of inbox, as an idle line does; on a wake it takes the inbox (search,
// read, delete) and answers with a byte on answer. Says it is ready first,
// and ends when control is closed or nothing happens for timeoutMs.
[[noreturn]] void RunWokenReceiver(const std::string& inbox, int control, int answer,
                                   int timeoutMs) {
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  inotify_add_watch(in, inbox.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  char ready = 'r';
  if (write(answer, &ready, 1) != 1) _exit(1);
  pollfd fds[2] = {{in, POLLIN, 0}, {control, POLLIN, 0}};
  char events[4096];
  for (;;) {
    if (poll(fds, 2, timeoutMs) <= 0) _exit(1);
    if (fds[1].revents) _exit(0); // the sender is done
    while (read(in, events, sizeof events) > 0) {
    }
    if (fsfloor::TakeInbox(inbox) > 0) {
      char done = 'd';
      if (write(answer, &done, 1) != 1) _exit(1);
    }
  }
}

// Times hops to a receiver process that waits in poll() on an inotify watch
// of its inbox, as an idle line does: the sender writes and renames, the
// receiver wakes, searches, reads, deletes and answers through a pipe.
std::pair<double, double> MeasureWokenHop(int count) {
  fsfloor::ScratchChatDir dir("/tmp", 1, 2);
  if (!dir.ok()) return {0, 0};
  int toReceiver[2], toSender[2];
  if (pipe(toReceiver) != 0) return {0, 0};
  if (pipe(toSender) != 0) return {0, 0};
  pid_t pid = fork();
  if (pid == 0) {
    // Only the sender holds the write end: its close is the receiver's signal to end.
    close(toReceiver[1]);
    close(toSender[0]);
    RunWokenReceiver(dir.Inbox(1), toReceiver[0], toSender[1], 5000);
  }
  close(toSender[1]);
  close(toReceiver[0]);
  std::vector<double> us;
  char c;
  if (read(toSender[0], &c, 1) == 1) {
    char path[512];
    static const char kLine[] = " (  1) bench   : the quick brown fox\r\n";
    for (int i = 0; i < count; ++i) {
      snprintf(path, sizeof path, "%s/%d.1", dir.Inbox(1).c_str(), i + 1);
      int64_t t0 = NowNs();
      if (!fsfloor::WriteAndRename(dir.TempName().c_str(), path, kLine, sizeof kLine - 1)) break;
      pollfd pf{toSender[0], POLLIN, 0};
      if (poll(&pf, 1, 2000) <= 0 || read(toSender[0], &c, 1) != 1) break;
      us.push_back(double(NowNs() - t0) / 1000.0);
    }
  }
  close(toReceiver[1]);
  waitpid(pid, nullptr, 0);
  close(toSender[0]);
  return {Quantile(us, 0.5), Quantile(us, 0.99)};
}

// Times the fan-out of one message to lines receiver processes, each idle in
// poll() on an inotify watch of its own inbox as an idle line is: the
// message is written once and linked into every inbox (as the chat sends),
// each receiver wakes, searches, reads, deletes and answers through one
// shared pipe; a hop ends when the last answer is there. This is what the
// chat's design cannot do without: one process per line, woken through the
// file system. Hops are spaced like the chat's messages, so the receivers'
// processors fall idle in between. Returns p50 and p99 in milliseconds.
std::pair<double, double> MeasureWokenFanOut(int lines, int count) {
  fsfloor::ScratchChatDir dir("/tmp", lines, lines);
  if (!dir.ok()) return {0, 0};
  int control[2], answers[2];
  if (pipe(control) != 0) return {0, 0};
  if (pipe(answers) != 0) return {0, 0};
  std::vector<pid_t> pids;
  for (int n = 0; n < lines; ++n) {
    pid_t pid = fork();
    if (pid == 0) {
      close(control[1]);
      close(answers[0]);
      RunWokenReceiver(dir.Inbox(n), control[0], answers[1], 10000);
    }
    if (pid > 0) pids.push_back(pid);
  }
  close(control[0]);
  close(answers[1]);
  // Reads up to want answers within ms; returns how many came.
  auto collect = [&](int want, int ms) {
    int got = 0;
    char buf[256];
    int64_t deadline = NowNs() + int64_t(ms) * 1000000;
    while (got < want && NowNs() < deadline) {
      pollfd pf{answers[0], POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      ssize_t r = read(answers[0], buf, std::min<size_t>(sizeof buf, size_t(want - got)));
      if (r <= 0) break;
      got += static_cast<int>(r);
    }
    return got;
  };
  std::vector<double> ms;
  if (static_cast<int>(pids.size()) == lines && collect(lines, 10000) == lines) {
    for (int i = 0; i < count; ++i) {
      SleepMs(50);
      int64_t t0 = NowNs();
      if (fsfloor::LinkFanOut(dir, lines, i + 1) != lines) break;
      if (collect(lines, 5000) != lines) break;
      ms.push_back(double(NowNs() - t0) / 1e6);
    }
  }
  close(control[1]);
  for (pid_t pid : pids)
    waitpid(pid, nullptr, 0);
  close(answers[0]);
  return {Quantile(ms, 0.5), Quantile(ms, 0.99)};
}

HopFloor MeasureFloors(int reps) {
  std::vector<double> p50, p99, w50, w99;
  for (int r = 0; r < reps; ++r) {
    auto [a, b] = MeasureHop(2000);
    p50.push_back(a);
    p99.push_back(b);
    auto [c, d] = MeasureWokenHop(500);
    w50.push_back(c);
    w99.push_back(d);
  }
  return {Median(p50), Median(p99), Median(w50), Median(w99)};
}

// ---------------------------------------------------------------------------
// Sites and processes.

// Sets KEY = value in an INI-style file, replacing an existing line of the key
// (case-insensitive, commented lines left alone) or appending one.
bool SetIniKey(const fs::path& file, const std::string& key, const std::string& value) {
  std::ifstream in(file);
  if (!in) return false;
  std::vector<std::string> lines;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    std::string name = eq == std::string::npos ? "" : line.substr(0, eq);
    name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
    name.erase(std::remove(name.begin(), name.end(), '\t'), name.end());
    if (!name.empty() && name[0] != ';' && name[0] != '#' &&
        strcasecmp(name.c_str(), key.c_str()) == 0) {
      line = key + "=" + value;
      found = true;
    }
    lines.push_back(line);
  }
  if (!found) lines.push_back(key + "=" + value);
  std::ofstream out(file, std::ios::trunc);
  for (const std::string& l : lines)
    out << l << "\r\n";
  return bool(out);
}

// Copies the source site into dir and sizes it for lines callers on port.
bool PrepareSite(const Options& opt, const fs::path& dir, int lines, int port) {
  std::error_code ec;
  fs::copy(opt.site, dir, fs::copy_options::recursive, ec);
  if (ec) {
    fprintf(stderr, "cannot copy the site %s: %s\n", opt.site.c_str(), ec.message().c_str());
    return false;
  }
  // Whatever of a running site came along (chat files, working folders) goes.
  fs::remove_all(dir / "CHAT", ec);
  fs::remove_all(dir / "work", ec);
  fs::path ini = dir / "kabhost.ini";
  bool ok = SetIniKey(ini, "LINES", "1-" + std::to_string(lines)) &&
            SetIniKey(ini, "LISTEN", "127.0.0.1:" + std::to_string(port)) &&
            SetIniKey(ini, "SSH_LISTEN", "") &&
            SetIniKey(ini, "IDLE_SECONDS", "60") && SetIniKey(ini, "IDLE_LOGOFF_SECONDS", "3600") &&
            SetIniKey(ini, "USERS", "");
  return ok && SetIniKey(dir / "KAB.INI", "LINES", std::to_string(lines));
}

// Waits up to ms for a server to listen on port.
bool WaitForPort(int port, int ms) {
  int64_t deadline = NowNs() + int64_t(ms) * 1000000;
  while (NowNs() < deadline) {
    if (e2e::IsListening(port)) return true;
    SleepMs(20);
  }
  return false;
}

// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end;
    long p = strtol(e->d_name, &end, 10);
    if (*end || p <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(p));
  }
  closedir(d);
  return out;
}

// utime + stime of pid in clock ticks, from /proc; -1 when it is gone.
long ProcTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = atol(field.c_str());
    if (i == 15) stime = atol(field.c_str());
  }
  return utime + stime;
}

// CPU time of pid in nanoseconds from its process CPU clock; -1 when gone.
int64_t CpuClockNs(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec ts;
  if (clock_gettime(clock, &ts) != 0) return -1;
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct IdleFigure {
  int lines = 0;
  double seconds = 0;
  double totalTicksPct = 0, totalClockPct = 0;     // all lines together, % of one core
  double perLineTicksPct = 0, perLineClockPct = 0; // median line
  double maxLineClockPct = 0;
};

// Measures the line processes of server over seconds of idleness.
IdleFigure MeasureIdle(pid_t server, int seconds) {
  IdleFigure fig;
  std::vector<pid_t> lines = ChildrenOf(server);
  std::vector<long> ticks0;
  std::vector<int64_t> clock0;
  for (pid_t p : lines) {
    ticks0.push_back(ProcTicks(p));
    clock0.push_back(CpuClockNs(p));
  }
  int64_t t0 = NowNs();
  SleepMs(seconds * 1000);
  double wall = double(NowNs() - t0) / 1e9;
  const double tick = double(sysconf(_SC_CLK_TCK));
  std::vector<double> perTicks, perClock;
  long sumTicks = 0;
  int64_t sumClock = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    long t1 = ProcTicks(lines[i]);
    int64_t c1 = CpuClockNs(lines[i]);
    if (t1 < 0 || c1 < 0 || ticks0[i] < 0 || clock0[i] < 0) continue;
    sumTicks += t1 - ticks0[i];
    sumClock += c1 - clock0[i];
    perTicks.push_back(100.0 * double(t1 - ticks0[i]) / tick / wall);
    perClock.push_back(100.0 * double(c1 - clock0[i]) / 1e9 / wall);
  }
  fig.lines = static_cast<int>(perClock.size());
  fig.seconds = wall;
  fig.totalTicksPct = 100.0 * double(sumTicks) / tick / wall;
  fig.totalClockPct = 100.0 * double(sumClock) / 1e9 / wall;
  fig.perLineTicksPct = Median(perTicks);
  fig.perLineClockPct = Median(perClock);
  fig.maxLineClockPct = perClock.empty() ? 0 : *std::max_element(perClock.begin(), perClock.end());
  return fig;
}

// ---------------------------------------------------------------------------
// The chat through kabhost serve.

using Callers = std::vector<std::unique_ptr<e2e::TelnetCaller>>;

// Polls every caller's socket for up to ms and pumps those with input.
// Returns the time poll() returned (the moment their bytes were known to be
// there, so the time spent pumping one caller is not charged to the next)
// and fills pumped, when given, with the callers that received data.
int64_t PumpAll(Callers& callers, int ms, std::vector<size_t>* pumped = nullptr) {
  std::vector<pollfd> fds;
  std::vector<size_t> index;
  if (pumped) pumped->clear();
  for (size_t i = 0; i < callers.size(); ++i) {
    if (callers[i]->closed()) continue;
    fds.push_back({callers[i]->fd(), POLLIN, 0});
    index.push_back(i);
  }
  if (fds.empty()) {
    SleepMs(ms);
    return NowNs();
  }
  int ready = poll(fds.data(), fds.size(), ms);
  int64_t when = NowNs();
  if (ready <= 0) return when;
  for (size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents && callers[index[k]]->Pump() > 0 && pumped) pumped->push_back(index[k]);
  }
  return when;
}

// Pumps until no caller has received anything for quietMs, at most maxMs.
void WaitQuiet(Callers& callers, int quietMs, int maxMs) {
  int64_t deadline = NowNs() + int64_t(maxMs) * 1000000;
  int64_t lastData = NowNs();
  while (NowNs() < deadline) {
    int64_t before = 0;
    for (auto& c : callers)
      before = std::max(before, c->lastDataNs());
    PumpAll(callers, 10);
    int64_t after = 0;
    for (auto& c : callers)
      after = std::max(after, c->lastDataNs());
    if (after > before) lastData = after;
    if (NowNs() - lastData >= int64_t(quietMs) * 1000000) return;
  }
}

// Where one caller is on its way into the chat.
enum class Stage { Name, Menu, Nick, Joining, Joined };

struct Joiner {
  Stage stage = Stage::Name;
  int64_t since = 0; // when the stage began
  std::string nick;
};

// Logs every caller in and takes it into the chat (name, menu "C", nickname),
// all at once. Returns false with a message when one did not get there.
bool JoinAll(Callers& callers, int timeoutMs, std::string& error) {
  std::vector<Joiner> state(callers.size());
  for (size_t i = 0; i < callers.size(); ++i) {
    state[i].nick = "b" + std::to_string(i + 1);
    state[i].since = NowNs();
  }
  int64_t deadline = NowNs() + int64_t(timeoutMs) * 1000000;
  const int64_t ms = 1000000;
  while (NowNs() < deadline) {
    PumpAll(callers, 10);
    bool all = true;
    int64_t now = NowNs();
    for (size_t i = 0; i < callers.size(); ++i) {
      e2e::TelnetCaller& c = *callers[i];
      Joiner& j = state[i];
      if (c.closed()) {
        error = "caller " + j.nick + " was disconnected:\n" + c.Dump();
        return false;
      }
      bool quiet = now - c.lastDataNs() > 150 * ms;
      switch (j.stage) {
      case Stage::Name:
        if (c.RowsContain("Name:", 1, 25) && quiet) {
          c.Type("bench" + std::to_string(i + 1) + "\r");
          j.stage = Stage::Menu;
          j.since = now;
        }
        break;
      case Stage::Menu:
        // The menu has been drawn and waits: choose the chat.
        if (c.RowsContain("Deine Wahl:", 1, 25) && quiet) {
          c.Type("C");
          j.stage = Stage::Nick;
          j.since = now;
        }
        break;
      case Stage::Nick:
        // The nickname prompt leaves the cursor at column 19 of row 11.
        if (quiet && c.screen().Cursor() == kabtest::CursorPos{19, 11}) {
          c.Type(j.nick + "\r");
          j.stage = Stage::Joining;
          j.since = now;
        }
        break;
      case Stage::Joining:
        // The status field shows the nickname once the line is in the chat
        // (its own announcement may scroll away at once when all join).
        if (c.screen().TextAt(67, 1, static_cast<int>(j.nick.size())) == j.nick) {
          j.stage = Stage::Joined;
        }
        break;
      case Stage::Joined:
        break;
      }
      all = all && j.stage == Stage::Joined;
    }
    if (all) return true;
  }
  for (size_t i = 0; i < callers.size(); ++i) {
    if (state[i].stage != Stage::Joined) {
      error = "caller " + state[i].nick + " did not reach the chat (stage " +
              std::to_string(int(state[i].stage)) + "):\n" + callers[i]->Dump();
      return false;
    }
  }
  return true;
}

// Sends messages from caller 0 and times each until the last other caller
// has drawn it; fills one batch of fig.
void MeasureKabBatch(Callers& callers, int batch, int messages, LatencyFigure& fig) {
  e2e::TelnetCaller& sender = *callers[0];
  std::vector<double> latencies;
  const int64_t ms = 1000000;
  for (int m = 0; m < messages; ++m) {
    const std::string tag = MessageTag(batch, m);
    sender.Type(tag);
    // The sender's input field shows the text before Enter is pressed.
    int64_t echoDeadline = NowNs() + 5000 * ms;
    while (NowNs() < echoDeadline && !sender.RowsContain(tag, 24, 24))
      PumpAll(callers, 5);
    int64_t t0 = NowNs();
    const int64_t wall0 = e2e::WallNs();
    sender.Type("\r");
    std::vector<int64_t> drawn(callers.size(), 0);
    int64_t deadline = t0 + 10000 * ms;
    size_t pending = callers.size();
    std::vector<size_t> pumped;
    while (pending > 0 && NowNs() < deadline) {
      PumpAll(callers, 5, &pumped);
      for (size_t i : pumped) {
        if (drawn[i] == 0 && callers[i]->RowsContain(tag)) {
          drawn[i] = ArrivedAt(t0, wall0, callers[i]->arrivedNs());
          --pending;
        }
      }
    }
    if (pending > 0) {
      ++fig.lost;
      continue;
    }
    int64_t last = 0;
    for (size_t i = 1; i < callers.size(); ++i)
      last = std::max(last, drawn[i] - t0);
    latencies.push_back(double(last) / 1e6);
    WaitQuiet(callers, 5, 100);
  }
  fig.p50s.push_back(Quantile(latencies, 0.5));
  fig.p99s.push_back(Quantile(latencies, 0.99));
}

struct KabResult {
  LatencyFigure latency;
  std::optional<IdleFigure> idle;
  std::string error;
};

KabResult RunKab(const Options& opt, const fs::path& scratch, int lines, bool idle) {
  KabResult result;
  int port = e2e::FreeLoopbackPort();
  fs::path site = scratch / ("site-" + std::to_string(lines));
  if (!port || !PrepareSite(opt, site, lines, port)) {
    result.error = "cannot prepare the site";
    return result;
  }
  e2e::Child server;
  std::string log = (scratch / ("kabhost-" + std::to_string(lines) + ".log")).string();
  if (!server.Start({opt.kabhost, "serve", "--site", site.string(), "--listen",
                     "127.0.0.1:" + std::to_string(port), "--web-listen", ""},
                    log) ||
      !WaitForPort(port, 10000)) {
    result.error = "kabhost serve did not start (log: " + log + ")";
    return result;
  }
  Callers callers;
  for (int i = 0; i < lines; ++i) {
    int fd = e2e::ConnectLoopback(port);
    if (fd < 0) {
      result.error = "cannot connect caller " + std::to_string(i + 1);
      return result;
    }
    callers.push_back(std::make_unique<e2e::TelnetCaller>(fd));
  }
  if (!JoinAll(callers, 60000 + lines * 500, result.error)) return result;
  // Every receiver idle for more than 2 seconds before the first message.
  WaitQuiet(callers, 2500, 20000);
  for (int r = 0; r < opt.reps; ++r)
    MeasureKabBatch(callers, r, opt.messages, result.latency);
  if (idle) {
    WaitQuiet(callers, 3000, 20000);
    result.idle = MeasureIdle(server.pid(), opt.idleSeconds);
  }
  // Everybody leaves with Esc, then hangs up.
  for (auto& c : callers)
    c->Type("\x1b");
  WaitQuiet(callers, 300, 5000);
  callers.clear();
  server.Stop();
  return result;
}

// ---------------------------------------------------------------------------
// The IRC reference.

using IrcClients = std::vector<std::unique_ptr<e2e::IrcClient>>;

// As PumpAll, for IRC clients: returns the time poll() returned.
int64_t PumpIrc(IrcClients& clients, int ms, std::vector<size_t>* pumped = nullptr) {
  std::vector<pollfd> fds;
  if (pumped) pumped->clear();
  for (auto& c : clients)
    fds.push_back({c->fd(), POLLIN, 0});
  int ready = poll(fds.data(), fds.size(), ms);
  int64_t when = NowNs();
  if (ready <= 0) return when;
  for (size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents && clients[k]->Pump() > 0 && pumped) pumped->push_back(k);
  }
  return when;
}

// Waits until every client saw text, at most ms; false on time-out.
bool WaitIrc(IrcClients& clients, const std::string& text, int ms) {
  int64_t deadline = NowNs() + int64_t(ms) * 1000000;
  while (NowNs() < deadline) {
    PumpIrc(clients, 10);
    bool all = true;
    for (auto& c : clients)
      all = all && c->Saw(text);
    if (all) return true;
  }
  return false;
}

bool WriteNgircdConfig(const fs::path& file, int port) {
  std::ofstream out(file);
  out << "[Global]\n"
         "\tName = bench.kab.invalid\n"
         "\tInfo = KAB benchmark reference\n"
         "\tAdminInfo1 = KAB benchmark\n"
         "\tAdminInfo2 = loopback only\n"
         "\tAdminEMail = bench@kab.invalid\n"
         "\tListen = 127.0.0.1\n"
         "\tPorts = "
      << port
      << "\n"
         "\tMotdPhrase = \"bench\"\n"
         "[Limits]\n"
         "\tMaxConnections = 0\n"
         "\tMaxConnectionsIP = 0\n"
         "\tMaxJoins = 0\n"
         "\tMaxPenaltyTime = 0\n"
         "\tPingTimeout = 600\n"
         "\tPongTimeout = 600\n"
         "[Options]\n"
         "\tDNS = no\n"
         "\tIdent = no\n"
         "\tPAM = no\n"
         "\tConnectIPv6 = no\n";
  return bool(out);
}

LatencyFigure RunIrc(const Options& opt, const fs::path& scratch, int clients, std::string& error) {
  LatencyFigure fig;
  int port = e2e::FreeLoopbackPort();
  fs::path conf = scratch / ("ngircd-" + std::to_string(clients) + ".conf");
  if (!port || !WriteNgircdConfig(conf, port)) {
    error = "cannot write the ngircd configuration";
    return fig;
  }
  e2e::Child server;
  std::string log = (scratch / ("ngircd-" + std::to_string(clients) + ".log")).string();
  if (!server.Start({opt.ngircd, "-n", "-f", conf.string()}, log) || !WaitForPort(port, 10000)) {
    error = "ngircd did not start (log: " + log + ")";
    return fig;
  }
  IrcClients irc;
  for (int i = 0; i < clients; ++i) {
    int fd = e2e::ConnectLoopback(port);
    if (fd < 0) {
      error = "cannot connect IRC client " + std::to_string(i + 1);
      return fig;
    }
    irc.push_back(std::make_unique<e2e::IrcClient>(fd));
    std::string nick = "b" + std::to_string(i + 1);
    irc.back()->SendLine("NICK " + nick);
    irc.back()->SendLine("USER " + nick + " 0 * :bench");
  }
  if (!WaitIrc(irc, " 001 ", 30000)) {
    error = "IRC clients did not register";
    return fig;
  }
  for (auto& c : irc)
    c->SendLine("JOIN #kab");
  if (!WaitIrc(irc, " 366 ", 30000)) {
    error = "IRC clients did not join";
    return fig;
  }
  // Let the join notices of the later clients drain.
  for (int i = 0; i < 50; ++i)
    PumpIrc(irc, 10);
  const int64_t ms = 1000000;
  for (int r = 0; r < opt.reps; ++r) {
    std::vector<double> latencies;
    for (int m = 0; m < opt.messages; ++m) {
      const std::string tag = MessageTag(r, m);
      std::vector<size_t> from(irc.size());
      for (size_t i = 0; i < irc.size(); ++i)
        from[i] = irc[i]->lineCount();
      int64_t t0 = NowNs();
      const int64_t wall0 = e2e::WallNs();
      irc[0]->SendLine("PRIVMSG #kab :" + tag);
      std::vector<int64_t> got(irc.size(), 0);
      size_t pending = irc.size() - 1;
      int64_t deadline = t0 + 10000 * ms;
      std::vector<size_t> pumped;
      while (pending > 0 && NowNs() < deadline) {
        PumpIrc(irc, 5, &pumped);
        for (size_t i : pumped) {
          if (i > 0 && got[i] == 0 && irc[i]->Saw(tag, from[i])) {
            got[i] = ArrivedAt(t0, wall0, irc[i]->arrivedNs());
            --pending;
          }
        }
      }
      if (pending > 0) {
        ++fig.lost;
        continue;
      }
      int64_t last = 0;
      for (size_t i = 1; i < irc.size(); ++i)
        last = std::max(last, got[i] - t0);
      latencies.push_back(double(last) / 1e6);
      PumpIrc(irc, 5);
    }
    fig.p50s.push_back(Quantile(latencies, 0.5));
    fig.p99s.push_back(Quantile(latencies, 0.99));
  }
  for (auto& c : irc)
    c->SendLine("QUIT");
  PumpIrc(irc, 100);
  irc.clear();
  server.Stop();
  return fig;
}

// ---------------------------------------------------------------------------

std::vector<int> ParseSizes(const std::string& text) {
  std::vector<int> sizes;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    int n = atoi(part.c_str());
    if (n >= 2 && n <= 999) sizes.push_back(n);
  }
  return sizes;
}

bool ParseOptions(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--kabhost")
      opt.kabhost = value();
    else if (a == "--site")
      opt.site = value();
    else if (a == "--ngircd")
      opt.ngircd = value();
    else if (a == "--json")
      opt.json = value();
    else if (a == "--sizes")
      opt.sizes = ParseSizes(value());
    else if (a == "--messages")
      opt.messages = std::max(1, atoi(value().c_str()));
    else if (a == "--reps")
      opt.reps = std::max(1, atoi(value().c_str()));
    else if (a == "--idle-seconds")
      opt.idleSeconds = std::max(1, atoi(value().c_str()));
    else if (a == "--long") {
      opt.messages = 200;
      opt.reps = 5;
      opt.idleSeconds = 120;
    } else if (a == "--no-irc")
      opt.irc = false;
    else if (a == "--no-kab")
      opt.kab = false;
    else if (a == "--keep")
      opt.keep = true;
    else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return false;
    }
  }
  if (opt.kab && (opt.kabhost.empty() || opt.site.empty())) {
    fprintf(stderr, "usage: kab_bench_e2e --kabhost PATH --site DIR [--sizes 8,32,100] "
                    "[--messages N] [--reps N] [--idle-seconds N] [--long] [--json FILE] "
                    "[--no-irc] [--no-kab] [--keep]\n");
    return false;
  }
  return !opt.sizes.empty();
}

std::string Fixed(double v, int digits = 2) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string Ratio(double a, double b) {
  return b > 0 ? Fixed(a / b, 2) : "-";
}

} // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseOptions(argc, argv, opt)) return 2;
  long files = e2e::RaiseOpenFileLimit();
  std::string pattern = "/tmp/kab-e2e-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror("mkdtemp");
    return 1;
  }
  fs::path scratch = pattern;
  fprintf(stderr, "scratch directory %s, open-file limit %ld\n", scratch.c_str(), files);

  HopFloor floor = MeasureFloors(opt.reps);
  struct Row {
    int size;
    KabResult kab;
    LatencyFigure irc;
    std::string ircError;
    LatencyFigure fanOut; // the file-system fan-out to woken receivers
  };
  std::vector<Row> rows;
  const int smallest = *std::min_element(opt.sizes.begin(), opt.sizes.end());
  const int largest = *std::max_element(opt.sizes.begin(), opt.sizes.end());
  for (int size : opt.sizes) {
    Row row{size, {}, {}, {}, {}};
    fprintf(stderr, "file-system fan-out to %d woken receivers ...\n", size);
    for (int r = 0; r < opt.reps; ++r) {
      auto [p50, p99] = MeasureWokenFanOut(size, opt.messages);
      row.fanOut.p50s.push_back(p50);
      row.fanOut.p99s.push_back(p99);
    }
    if (opt.kab) {
      fprintf(stderr, "chat with %d lines ...\n", size);
      row.kab = RunKab(opt, scratch, size, size == smallest || size == largest);
      if (!row.kab.error.empty())
        fprintf(stderr, "chat, %d lines: %s\n", size, row.kab.error.c_str());
    }
    if (opt.irc) {
      fprintf(stderr, "IRC with %d clients ...\n", size);
      row.irc = RunIrc(opt, scratch, size, row.ircError);
      if (!row.ircError.empty())
        fprintf(stderr, "IRC, %d clients: %s\n", size, row.ircError.c_str());
    }
    rows.push_back(std::move(row));
  }

  printf("\nEnd-to-end latency of a public line, Enter to drawn on the last other line "
         "(ms; median of %d batches of %d messages)\n",
         opt.reps, opt.messages);
  printf("%-6s %9s %9s %9s %9s %8s %8s %6s\n", "lines", "KAB p50", "KAB p99", "IRC p50", "IRC p99",
         "p50 x", "p99 x", "lost");
  for (const Row& r : rows) {
    printf("%-6d %9s %9s %9s %9s %8s %8s %6d\n", r.size, Fixed(r.kab.latency.p50()).c_str(),
           Fixed(r.kab.latency.p99()).c_str(), Fixed(r.irc.p50()).c_str(),
           Fixed(r.irc.p99()).c_str(), Ratio(r.kab.latency.p50(), r.irc.p50()).c_str(),
           Ratio(r.kab.latency.p99(), r.irc.p99()).c_str(), r.kab.latency.lost + r.irc.lost);
  }
  printf("\nFloor of the fan-out: one file linked into every inbox, each receiver its own idle "
         "process woken by inotify (ms)\n");
  printf("%-6s %9s %9s %12s %12s\n", "lines", "p50", "p99", "KAB/floor p50", "IRC/floor p50");
  for (const Row& r : rows) {
    printf("%-6d %9s %9s %12s %12s\n", r.size, Fixed(r.fanOut.p50()).c_str(),
           Fixed(r.fanOut.p99()).c_str(), Ratio(r.kab.latency.p50(), r.fanOut.p50()).c_str(),
           Ratio(r.irc.p50(), r.fanOut.p50()).c_str());
  }
  printf("Floor, one message hop through the file system (us): p50 %s, p99 %s; "
         "receiver woken by inotify: p50 %s, p99 %s\n",
         Fixed(floor.p50Us, 1).c_str(), Fixed(floor.p99Us, 1).c_str(),
         Fixed(floor.wakeP50Us, 1).c_str(), Fixed(floor.wakeP99Us, 1).c_str());
  printf("\nCPU share of idle lines in the chat (%% of one core)\n");
  printf("%-6s %8s %15s %15s %15s %10s %10s\n", "lines", "seconds", "per line /proc",
         "per line clock", "max line clock", "all /proc", "all clock");
  for (const Row& r : rows) {
    if (!r.kab.idle) continue;
    const IdleFigure& f = *r.kab.idle;
    printf("%-6d %8s %15s %15s %15s %10s %10s\n", f.lines, Fixed(f.seconds, 1).c_str(),
           Fixed(f.perLineTicksPct, 4).c_str(), Fixed(f.perLineClockPct, 4).c_str(),
           Fixed(f.maxLineClockPct, 4).c_str(), Fixed(f.totalTicksPct, 3).c_str(),
           Fixed(f.totalClockPct, 3).c_str());
  }

  if (!opt.json.empty()) {
    std::ofstream out(opt.json);
    out << "{\"floor\":{\"hop_p50_us\":" << floor.p50Us << ",\"hop_p99_us\":" << floor.p99Us
        << ",\"woken_hop_p50_us\":" << floor.wakeP50Us
        << ",\"woken_hop_p99_us\":" << floor.wakeP99Us << "},\"sizes\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      out << (i ? "," : "") << "{\"lines\":" << r.size << ",\"kab_p50_ms\":" << r.kab.latency.p50()
          << ",\"kab_p99_ms\":" << r.kab.latency.p99() << ",\"irc_p50_ms\":" << r.irc.p50()
          << ",\"irc_p99_ms\":" << r.irc.p99() << ",\"fanout_floor_p50_ms\":" << r.fanOut.p50()
          << ",\"fanout_floor_p99_ms\":" << r.fanOut.p99()
          << ",\"lost\":" << r.kab.latency.lost + r.irc.lost;
      if (r.kab.idle) {
        out << ",\"idle_lines\":" << r.kab.idle->lines
            << ",\"idle_per_line_pct\":" << r.kab.idle->perLineClockPct
            << ",\"idle_total_pct\":" << r.kab.idle->totalClockPct
            << ",\"idle_total_proc_pct\":" << r.kab.idle->totalTicksPct;
      }
      out << "}";
    }
    out << "]}\n";
  }
  bool failed = false;
  for (const Row& r : rows)
    failed = failed || !r.kab.error.empty() || !r.ircError.empty();
  if (!opt.keep && !failed) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  } else {
    fprintf(stderr, "kept %s\n", scratch.c_str());
  }
  return failed ? 1 : 0;
}
