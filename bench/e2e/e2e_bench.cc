// kab_e2e_bench: the chat measured end to end on this machine, beside its
// references measured in the same run.
//
//  - latency of one public line from the sender's Enter until it is drawn on
//    the last of the other lines' screens, through `kabhost serve` and telnet
//    callers on 127.0.0.1, with 8, 32 and 100 lines in the chat whose
//    receivers have been idle for more than 2 seconds; once on a site sized
//    to the chat and once on a site of 999 lines (KAB.INI's LINES and the
//    pool, --site-lines);
//  - the same fan-out through an IRC server (Debian's ngircd, run in the
//    foreground with a configuration of our own in a scratch directory),
//    read by one process holding every client, and read by a process per
//    receiver, each blocked on its own socket as each user's client is;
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
// Usage: kab_e2e_bench --kabhost PATH --site DIR [--sizes 8,32,100]
//        [--messages N] [--reps N] [--idle-seconds N] [--site-lines N] [--long]
//        [--json FILE] [--no-irc] [--no-kab] [--keep]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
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
#include "tests/support/proc_file.h"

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
  int siteLines = 999;  // the chat again on a site of this many lines; 0: not
  bool irc = true;
  bool kab = true;
  bool keep = false;
};

using e2e::Quantile;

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
// file system. Hops are spaced as the chat's messages are in its own
// measurement (a quiet 5 ms after the last drawing, then the next line typed
// and echoed: about 10 ms), so the receivers' processors fall as idle in
// between as the chat's do, no deeper. Returns p50 and p99 in milliseconds.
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
      SleepMs(10);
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

// Copies the source site into dir, for port, with a site of siteLines lines:
// the pool 1..siteLines and KAB.INI's LINES (the highest line the chat
// scans) both set to it.
bool PrepareSite(const Options& opt, const fs::path& dir, int siteLines, int port) {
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
  bool ok = SetIniKey(ini, "LINES", "1-" + std::to_string(siteLines)) &&
            SetIniKey(ini, "LISTEN", "127.0.0.1:" + std::to_string(port)) &&
            SetIniKey(ini, "SSH_LISTEN", "") && SetIniKey(ini, "IDLE_SECONDS", "60") &&
            SetIniKey(ini, "IDLE_LOGOFF_SECONDS", "3600") && SetIniKey(ini, "USERS", "");
  // The chat's send budget would hold back a sender faster than 2 lines a
  // second after its first 10: the messages here come much faster.
  return ok && SetIniKey(dir / "KAB.INI", "LINES", std::to_string(siteLines)) &&
         SetIniKey(dir / "KAB.INI", "SEND_BURST", "0") &&
         SetIniKey(dir / "KAB.INI", "SEND_RATE", "0");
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
    const std::string text = kabtest::ReadProcFile("/proc/" + std::string(e->d_name) + "/stat");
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
  const std::string text = kabtest::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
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

// The chat with lines callers on a site of siteLines lines (at least lines):
// latency batches, then the idle CPU when asked.
KabResult RunKab(const Options& opt, const fs::path& scratch, int lines, int siteLines, bool idle) {
  KabResult result;
  int port = e2e::FreeLoopbackPort();
  const std::string name = std::to_string(lines) + "-of-" + std::to_string(siteLines);
  fs::path site = scratch / ("site-" + name);
  if (!port || !PrepareSite(opt, site, siteLines, port)) {
    result.error = "cannot prepare the site";
    return result;
  }
  e2e::Child server;
  std::string log = (scratch / ("kabhost-" + name + ".log")).string();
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

// Starts ngircd in the foreground with a configuration of its own named name
// in scratch, on a free loopback port; returns the port, 0 with error.
int StartNgircd(const Options& opt, const fs::path& scratch, const std::string& name,
                e2e::Child& server, std::string& error) {
  int port = e2e::FreeLoopbackPort();
  fs::path conf = scratch / ("ngircd-" + name + ".conf");
  if (!port || !WriteNgircdConfig(conf, port)) {
    error = "cannot write the ngircd configuration";
    return 0;
  }
  std::string log = (scratch / ("ngircd-" + name + ".log")).string();
  if (!server.Start({opt.ngircd, "-n", "-f", conf.string()}, log) || !WaitForPort(port, 10000)) {
    error = "ngircd did not start (log: " + log + ")";
    return 0;
  }
  return port;
}

// The IRC reference read by one process: all clients in this driver, their
// latency from the kernel's receive stamps.
LatencyFigure RunIrc(const Options& opt, const fs::path& scratch, int clients, std::string& error) {
  LatencyFigure fig;
  e2e::Child server;
  const int port = StartNgircd(opt, scratch, std::to_string(clients), server, error);
  if (!port) return fig;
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
// The IRC reference with a process per receiver, as every user runs a client
// of their own: each receiver is an idle process blocked in recv() on its own
// socket. A message has reached a receiver when its blocking read returned
// the line, on CLOCK_MONOTONIC, which all processes share.

// What a receiver process tells the driver through the shared pipe (one
// write each, smaller than PIPE_BUF, so reports never interleave): it is in
// the channel (message -1), or it has read message `message`, when the
// kernel had the bytes (wall clock) and when its read returned (monotonic).
struct IrcReport {
  int32_t receiver;
  int32_t message;
  int64_t stampWallNs;
  int64_t readNs;
};
static_assert(sizeof(IrcReport) <= PIPE_BUF);

// The message text of sequence number seq: no tag is a part of another.
std::string IrcTag(int seq) {
  return "m" + std::to_string(seq) + "z";
}

// Sends all of text on a blocking socket; false when the server is gone.
bool SendText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One receiver, in a child process: registers as nick, joins #kab, says so,
// then blocks in recv() and reports every message it reads. Ends when the
// server closes the connection (or the driver dies).
[[noreturn]] void RunIrcReceiverProcess(int port, int receiver, int reports) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int fd = e2e::ConnectLoopback(port);
  if (fd < 0) _exit(1);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const std::string nick = "p" + std::to_string(receiver + 1);
  if (!SendText(fd, "NICK " + nick + "\r\nUSER " + nick + " 0 * :bench\r\n")) _exit(1);
  auto report = [&](int message, int64_t stamp, int64_t readAt) {
    IrcReport r{receiver, message, stamp, readAt};
    if (write(reports, &r, sizeof r) != sizeof r) _exit(1);
  };
  const std::string_view privmsg = " PRIVMSG #kab :m";
  std::string partial;
  char buffer[16384];
  for (;;) {
    int64_t stamp = 0;
    ssize_t n = e2e::ReceiveStamped(fd, buffer, sizeof buffer, &stamp);
    const int64_t readAt = NowNs();
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    partial.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(partial.data() + start, end - start);
      if (line.rfind("PING ", 0) == 0) {
        SendText(fd, "PONG " + std::string(line.substr(5)) + "\n");
      } else if (size_t at = line.find(privmsg); at != std::string_view::npos) {
        report(atoi(std::string(line.substr(at + privmsg.size())).c_str()), stamp, readAt);
      } else if (line.find(" 001 ") != std::string_view::npos) {
        SendText(fd, "JOIN #kab\r\n");
      } else if (line.find(" 366 ") != std::string_view::npos) {
        report(-1, 0, 0);
      }
    }
    partial.erase(0, start);
  }
}

// Reads reports into out until want of them have come or the deadline (a
// NowNs time) has passed; returns how many came.
size_t ReadReports(int reports, size_t want, int64_t deadline, std::vector<IrcReport>& out) {
  size_t got = 0;
  IrcReport batch[64];
  while (got < want) {
    const int64_t left = deadline - NowNs();
    if (left <= 0) break;
    pollfd pf{reports, POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left / 1000000) + 1) <= 0) continue;
    // Every write is one whole report, so a read returns whole reports.
    ssize_t n = read(reports, batch, sizeof batch);
    if (n <= 0) break;
    for (size_t k = 0; k < static_cast<size_t>(n) / sizeof(IrcReport); ++k, ++got)
      out.push_back(batch[k]);
  }
  return got;
}

// The latency of the messages as the receivers read them (read) and as the
// kernel had their bytes (delivered).
struct IrcPerProcessResult {
  LatencyFigure read, delivered;
};

// The IRC reference with clients - 1 receiver processes and the sender in
// this driver: the same messages, each timed until the last receiver's read
// returned it.
IrcPerProcessResult RunIrcPerProcess(const Options& opt, const fs::path& scratch, int clients,
                                     std::string& error) {
  IrcPerProcessResult result;
  e2e::Child server;
  const int port = StartNgircd(opt, scratch, std::to_string(clients) + "-processes", server, error);
  if (!port) return result;
  IrcClients sender;
  int fd = e2e::ConnectLoopback(port);
  if (fd < 0) {
    error = "cannot connect the IRC sender";
    return result;
  }
  sender.push_back(std::make_unique<e2e::IrcClient>(fd));
  sender[0]->SendLine("NICK p0");
  sender[0]->SendLine("USER p0 0 * :bench");
  if (!WaitIrc(sender, " 001 ", 30000)) {
    error = "the IRC sender did not register";
    return result;
  }
  sender[0]->SendLine("JOIN #kab");
  if (!WaitIrc(sender, " 366 ", 30000)) {
    error = "the IRC sender did not join";
    return result;
  }
  // The receivers: only they hold the pipe's write end once the driver
  // has closed its own.
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = "no pipe for the receivers";
    return result;
  }
  std::vector<pid_t> pids;
  const size_t receivers = static_cast<size_t>(clients - 1);
  for (size_t n = 0; n < receivers; ++n) {
    pid_t pid = fork();
    if (pid == 0) {
      close(pipeEnds[0]);
      RunIrcReceiverProcess(port, static_cast<int>(n), pipeEnds[1]);
    }
    if (pid > 0) pids.push_back(pid);
  }
  close(pipeEnds[1]);
  const int reports = pipeEnds[0];
  const int64_t ms = 1000000;
  std::vector<IrcReport> got;
  if (pids.size() != receivers ||
      ReadReports(reports, receivers, NowNs() + 30000 * ms, got) != receivers) {
    error = "IRC receiver processes did not join";
  } else {
    // Every receiver idle for more than 2 seconds before the first message,
    // as the chat's are; the join notices meanwhile go to the sender.
    for (int i = 0; i < 250; ++i)
      PumpIrc(sender, 10);
    int seq = 0;
    for (int r = 0; r < opt.reps; ++r) {
      std::vector<double> read, delivered;
      for (int m = 0; m < opt.messages; ++m, ++seq) {
        got.clear();
        const int64_t t0 = NowNs();
        const int64_t wall0 = e2e::WallNs();
        sender[0]->SendLine("PRIVMSG #kab :" + IrcTag(seq));
        // Reports of this message; an earlier one that was late is skipped.
        size_t have = 0;
        int64_t lastRead = 0, lastStamp = 0;
        const int64_t deadline = t0 + 10000 * ms;
        while (have < receivers && ReadReports(reports, receivers - have, deadline, got) > 0) {
          for (; !got.empty(); got.pop_back()) {
            const IrcReport& report = got.back();
            if (report.message != seq) continue;
            ++have;
            lastRead = std::max(lastRead, report.readNs - t0);
            lastStamp = std::max(lastStamp, ArrivedAt(t0, wall0, report.stampWallNs) - t0);
          }
        }
        if (have < receivers) {
          ++result.read.lost;
          ++result.delivered.lost;
          continue;
        }
        read.push_back(double(lastRead) / 1e6);
        delivered.push_back(double(lastStamp) / 1e6);
        // A pause like the chat's between messages; whatever came for the sender is read.
        PumpIrc(sender, 5);
      }
      result.read.p50s.push_back(Quantile(read, 0.5));
      result.read.p99s.push_back(Quantile(read, 0.99));
      result.delivered.p50s.push_back(Quantile(delivered, 0.5));
      result.delivered.p99s.push_back(Quantile(delivered, 0.99));
    }
  }
  // The server's end closes every receiver's connection: each one ends.
  sender.clear();
  server.Stop();
  const int64_t deadline = NowNs() + 5000 * ms;
  for (pid_t pid : pids) {
    bool ended = false;
    while (!(ended = waitpid(pid, nullptr, WNOHANG) == pid) && NowNs() < deadline)
      SleepMs(5);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  close(reports);
  return result;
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
    else if (a == "--site-lines")
      opt.siteLines = std::clamp(atoi(value().c_str()), 0, 999);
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
    fprintf(stderr, "usage: kab_e2e_bench --kabhost PATH --site DIR [--sizes 8,32,100] "
                    "[--messages N] [--reps N] [--idle-seconds N] [--site-lines N] [--long] "
                    "[--json FILE] [--no-irc] [--no-kab] [--keep]\n");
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

// One size's figures: the chat on a site sized to it and on the big site, the
// two IRC references and the fan-out floor.
struct Row {
  int size = 0;
  KabResult kab;
  KabResult kabBigSite; // the same chat on a site of opt.siteLines lines
  LatencyFigure irc;    // one process reads every client
  IrcPerProcessResult ircPerProcess;
  std::string ircError, ircPerProcessError;
  LatencyFigure fanOut; // the file-system fan-out to woken receivers
};

// A latency figure as JSON: the medians, every batch's p50 and p99, losses.
std::string Json(const LatencyFigure& f) {
  auto list = [](const std::vector<double>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      out += Fixed(values[i], 4);
    }
    return out + "]";
  };
  return "{\"p50_ms\":" + Fixed(f.p50(), 4) + ",\"p99_ms\":" + Fixed(f.p99(), 4) +
         ",\"batch_p50_ms\":" + list(f.p50s) + ",\"batch_p99_ms\":" + list(f.p99s) +
         ",\"lost\":" + std::to_string(f.lost) + "}";
}

std::string Json(const IdleFigure& f) {
  return "{\"lines\":" + std::to_string(f.lines) + ",\"seconds\":" + Fixed(f.seconds, 3) +
         ",\"per_line_proc_pct\":" + Fixed(f.perLineTicksPct, 6) +
         ",\"per_line_clock_pct\":" + Fixed(f.perLineClockPct, 6) +
         ",\"max_line_clock_pct\":" + Fixed(f.maxLineClockPct, 6) +
         ",\"all_proc_pct\":" + Fixed(f.totalTicksPct, 6) +
         ",\"all_clock_pct\":" + Fixed(f.totalClockPct, 6) + "}";
}

// A ratio for JSON: null where the divisor is missing.
std::string JsonRatio(double a, double b) {
  return b > 0 && a > 0 ? Fixed(a / b, 4) : "null";
}

// Every figure of the run as one JSON object.
std::string Json(const Options& opt, const HopFloor& floor, const std::vector<Row>& rows) {
  std::string out = "{\"messages_per_batch\":" + std::to_string(opt.messages) +
                    ",\"batches\":" + std::to_string(opt.reps) +
                    ",\"site_lines\":" + std::to_string(opt.siteLines) +
                    ",\"floor\":{\"hop_p50_us\":" + Fixed(floor.p50Us, 3) +
                    ",\"hop_p99_us\":" + Fixed(floor.p99Us, 3) +
                    ",\"woken_hop_p50_us\":" + Fixed(floor.wakeP50Us, 3) +
                    ",\"woken_hop_p99_us\":" + Fixed(floor.wakeP99Us, 3) + "},\"sizes\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const double kab = r.kab.latency.p50(), kab99 = r.kab.latency.p99();
    const double big = r.kabBigSite.latency.p50(), big99 = r.kabBigSite.latency.p99();
    out += std::string(i ? "," : "") + "{\"lines\":" + std::to_string(r.size);
    out += ",\"kab\":" + Json(r.kab.latency);
    out += ",\"kab_site_lines\":" + Json(r.kabBigSite.latency);
    out += ",\"irc_one_process\":" + Json(r.irc);
    out += ",\"irc_process_each\":" + Json(r.ircPerProcess.read);
    out += ",\"irc_process_each_delivered\":" + Json(r.ircPerProcess.delivered);
    out += ",\"fanout_floor\":" + Json(r.fanOut);
    out += ",\"ratios\":{\"kab_floor_p50\":" + JsonRatio(kab, r.fanOut.p50()) +
           ",\"kab_floor_p99\":" + JsonRatio(kab99, r.fanOut.p99()) +
           ",\"kab_irc_process_each_p50\":" + JsonRatio(kab, r.ircPerProcess.read.p50()) +
           ",\"kab_irc_one_process_p50\":" + JsonRatio(kab, r.irc.p50()) +
           ",\"site_lines_kab_p50\":" + JsonRatio(big, kab) +
           ",\"site_lines_kab_p99\":" + JsonRatio(big99, kab99) + "}";
    if (r.kab.idle) out += ",\"idle\":" + Json(*r.kab.idle);
    std::string errors;
    for (const std::string* e :
         {&r.kab.error, &r.kabBigSite.error, &r.ircError, &r.ircPerProcessError}) {
      for (char c : *e)
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) errors += c;
      if (!e->empty()) errors += "; ";
    }
    if (!errors.empty()) out += ",\"errors\":\"" + errors + "\"";
    out += "}";
  }
  return out + "]}\n";
}

// The tables of the run on stdout.
void PrintTables(const Options& opt, const HopFloor& floor, const std::vector<Row>& rows) {
  printf("\nEnd-to-end latency of a public line, Enter to drawn on the last other line "
         "(ms; median of %d batches of %d messages)\n",
         opt.reps, opt.messages);
  printf("%-6s %9s %9s %11s %11s %9s %6s\n", "lines", "KAB p50", "KAB p99", "LINES p50",
         "LINES p99", "LINES x", "lost");
  printf("%-6s %9s %9s %11s %11s %9s\n", "", "", "", std::to_string(opt.siteLines).c_str(),
         std::to_string(opt.siteLines).c_str(), "p50");
  for (const Row& r : rows) {
    printf("%-6d %9s %9s %11s %11s %9s %6d\n", r.size, Fixed(r.kab.latency.p50()).c_str(),
           Fixed(r.kab.latency.p99()).c_str(), Fixed(r.kabBigSite.latency.p50()).c_str(),
           Fixed(r.kabBigSite.latency.p99()).c_str(),
           Ratio(r.kabBigSite.latency.p50(), r.kab.latency.p50()).c_str(),
           r.kab.latency.lost + r.kabBigSite.latency.lost);
  }
  printf("\nThe references: ngircd read by one process, ngircd with a process per receiver "
         "(until its read returned; \"deliv\": the kernel had the bytes), and the fan-out floor "
         "(ms)\n");
  printf("%-6s %9s %9s %10s %10s %10s %9s %9s %6s\n", "lines", "IRC1 p50", "IRC1 p99", "IRCp p50",
         "IRCp p99", "deliv p50", "floor p50", "floor p99", "lost");
  for (const Row& r : rows) {
    printf("%-6d %9s %9s %10s %10s %10s %9s %9s %6d\n", r.size, Fixed(r.irc.p50()).c_str(),
           Fixed(r.irc.p99()).c_str(), Fixed(r.ircPerProcess.read.p50()).c_str(),
           Fixed(r.ircPerProcess.read.p99()).c_str(),
           Fixed(r.ircPerProcess.delivered.p50()).c_str(), Fixed(r.fanOut.p50()).c_str(),
           Fixed(r.fanOut.p99()).c_str(), r.irc.lost + r.ircPerProcess.read.lost);
  }
  printf("\nRatios (p50 unless named)\n");
  printf("%-6s %11s %11s %10s %10s %12s\n", "lines", "KAB/floor", "KAB/floor", "KAB/IRCp",
         "KAB/IRC1", "IRCp/floor");
  printf("%-6s %11s %11s\n", "", "", "p99");
  for (const Row& r : rows) {
    printf("%-6d %11s %11s %10s %10s %12s\n", r.size,
           Ratio(r.kab.latency.p50(), r.fanOut.p50()).c_str(),
           Ratio(r.kab.latency.p99(), r.fanOut.p99()).c_str(),
           Ratio(r.kab.latency.p50(), r.ircPerProcess.read.p50()).c_str(),
           Ratio(r.kab.latency.p50(), r.irc.p50()).c_str(),
           Ratio(r.ircPerProcess.read.p50(), r.fanOut.p50()).c_str());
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
}

// Measures one size: the floor, the chat on both sites, both IRC references,
// one after the other so that their figures come from the same minute.
Row MeasureSize(const Options& opt, const fs::path& scratch, int size, bool idle) {
  Row row;
  row.size = size;
  fprintf(stderr, "file-system fan-out to %d woken receivers ...\n", size);
  for (int r = 0; r < opt.reps; ++r) {
    auto [p50, p99] = MeasureWokenFanOut(size, opt.messages);
    row.fanOut.p50s.push_back(p50);
    row.fanOut.p99s.push_back(p99);
  }
  if (opt.kab) {
    fprintf(stderr, "chat with %d lines ...\n", size);
    row.kab = RunKab(opt, scratch, size, size, idle);
    if (!row.kab.error.empty())
      fprintf(stderr, "chat, %d lines: %s\n", size, row.kab.error.c_str());
    if (opt.siteLines > size) {
      fprintf(stderr, "chat with %d lines, LINES %d ...\n", size, opt.siteLines);
      row.kabBigSite = RunKab(opt, scratch, size, opt.siteLines, false);
      if (!row.kabBigSite.error.empty())
        fprintf(stderr, "chat, %d lines, LINES %d: %s\n", size, opt.siteLines,
                row.kabBigSite.error.c_str());
    }
  }
  if (opt.irc) {
    fprintf(stderr, "IRC with %d clients in one process ...\n", size);
    row.irc = RunIrc(opt, scratch, size, row.ircError);
    if (!row.ircError.empty()) fprintf(stderr, "IRC, %d clients: %s\n", size, row.ircError.c_str());
    fprintf(stderr, "IRC with %d clients, a process each ...\n", size);
    row.ircPerProcess = RunIrcPerProcess(opt, scratch, size, row.ircPerProcessError);
    if (!row.ircPerProcessError.empty())
      fprintf(stderr, "IRC, %d client processes: %s\n", size, row.ircPerProcessError.c_str());
  }
  return row;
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
  std::vector<Row> rows;
  const int smallest = *std::min_element(opt.sizes.begin(), opt.sizes.end());
  const int largest = *std::max_element(opt.sizes.begin(), opt.sizes.end());
  for (int size : opt.sizes)
    rows.push_back(MeasureSize(opt, scratch, size, size == smallest || size == largest));
  PrintTables(opt, floor, rows);

  bool failed = false;
  if (!opt.json.empty()) {
    std::ofstream out(opt.json);
    out << Json(opt, floor, rows);
    if (!out) {
      fprintf(stderr, "cannot write %s\n", opt.json.c_str());
      failed = true;
    }
  }
  for (const Row& r : rows)
    failed = failed || !r.kab.error.empty() || !r.kabBigSite.error.empty() || !r.ircError.empty() ||
             !r.ircPerProcessError.empty();
  if (!opt.keep && !failed) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  } else {
    fprintf(stderr, "kept %s\n", scratch.c_str());
  }
  return failed ? 1 : 0;
}
