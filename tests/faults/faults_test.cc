// Faults of the whole system, each against a running `kabhost serve` with
// real telnet callers: a chat directory that refuses writes (full, then
// read-only; the sender and a joiner told of the full one), a chat directory deleted and made
// afresh, an inbox of 10,000 files, a caller who types 1 MB without ever reading, callers who flood
// their line with telnet requests or keys, and callers who hang up at every prompt of the plug-ins.
// In each, nothing crashes, the other callers go on chatting, nothing half-written appears, and no
// file or process is left behind.
//
// The full and read-only directory is a small tmpfs mounted over the site's
// chat directory; that needs root (CI runs as root). Elsewhere the test says
// so and is skipped.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/soak/served_site.h"
#include "tests/support/proc_file.h"

namespace fs = std::filesystem;

namespace kabtest {
namespace {

// A caller who is logged in and in the chat under nick.
struct InChat {
  std::unique_ptr<Caller> conn;
  int line = -1;
  std::string nick;
};

// Logs a new caller in and takes it into the chat; fails the test otherwise.
InChat Join(ServedSite& served, const std::string& nick) {
  InChat c;
  c.nick = nick;
  c.conn = served.Connect();
  EXPECT_TRUE(c.conn);
  if (!c.conn) return c;
  c.line = Login(*c.conn, "User " + nick);
  EXPECT_GT(c.line, 0) << c.conn->Dump();
  EXPECT_TRUE(EnterChat(*c.conn, nick)) << c.conn->Dump();
  return c;
}

// Types text and Enter in the chat, once the input field shows the text.
void Say(InChat& c, const std::string& text) {
  c.conn->Type(text);
  EXPECT_TRUE(WaitFor(
      *c.conn, [&] { return c.conn->RowsContain(text, 24, 24); }, 5000))
      << c.conn->Dump();
  c.conn->Type("\r");
}

// True once the chat window of c shows text (waits up to ms).
bool Shows(InChat& c, const std::string& text, int ms = 10000) {
  return WaitFor(
      *c.conn, [&] { return c.conn->RowsContain(text); }, ms);
}

// How many rows of c's chat window hold text.
int RowsWith(const InChat& c, const std::string& text) {
  int n = 0;
  for (int row = 2; row <= 21; ++row)
    n += c.conn->screen().Text(row).find(text) != std::string::npos;
  return n;
}

// Leaves the chat and logs off.
void Goodbye(InChat& c) {
  EXPECT_TRUE(LeaveChat(*c.conn)) << c.conn->Dump();
  EXPECT_TRUE(LogOff(*c.conn)) << c.conn->Dump();
}

// Waits until no line process of the site runs any more (calls ended).
bool LinesEnded(ServedSite& served, int ms = 10000) {
  for (int i = 0; i < ms / 20 * TimeScale(); ++i) {
    if (served.SiteProcesses().empty()) return true;
    usleep(20000);
  }
  return false;
}

// Stops the server and checks that nothing of the chat is left behind.
void ExpectCleanEnd(ServedSite& served) {
  EXPECT_TRUE(LinesEnded(served));
  EXPECT_TRUE(served.LeftoverChatFiles().empty())
      << ::testing::PrintToString(served.LeftoverChatFiles());
  std::string why;
  EXPECT_TRUE(served.Stop(why)) << why;
}

// ---------------------------------------------------------------------------

// A small tmpfs over the site's chat directory, unmounted again at the end.
class SmallChatDisk {
public:
  explicit SmallChatDisk(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k,mode=0755") == 0;
    error_ = mounted_ ? "" : strerror(errno);
  }
  ~SmallChatDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Remounts read-only (true) or writable again (false).
  bool ReadOnly(bool on) {
    return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | (on ? MS_RDONLY : 0),
                 "size=512k,mode=0755") == 0;
  }
  // Fills the free space with one file; returns its path.
  std::string Fill() {
    std::string path = dir_ + "/filler";
    std::ofstream out(path, std::ios::binary);
    std::string block(4096, 'f');
    for (int i = 0; i < 1024 && out; ++i)
      out.write(block.data(), block.size()), out.flush();
    return path;
  }

private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Every file in the chat directory is whole: a presence file holds exactly
// one line ending in CR LF, a message file too; nothing else is there.
void ExpectOnlyWholeFiles(ServedSite& served, const std::string& ignore) {
  for (const std::string& name : served.LeftoverChatFiles()) {
    if (served.site().Path(name) == ignore) continue;
    std::string bytes = served.site().Get(name);
    const std::string base = fs::path(name).filename().string();
    bool known = base.rfind("NICKNAME.", 0) == 0 || base.rfind("AVAIL.", 0) == 0 ||
                 name.find("/LINE") != std::string::npos;
    EXPECT_TRUE(known) << "unexpected file " << name;
    ASSERT_GE(bytes.size(), 2u) << name << " is empty or cut";
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n") << name << " is cut: " << bytes;
    EXPECT_EQ(bytes.find("\r\n"), bytes.size() - 2) << name << " holds more than one line";
  }
}

TEST(Faults, FullChatDirectoryLosesTheLineButNotTheChat) {
  ServedSite served(4);
  SmallChatDisk disk(served.site().Path("CHAT"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root: " << disk.error();
  std::string why;
  ASSERT_TRUE(served.Start(why)) << why;
  InChat a = Join(served, "Anna");
  InChat b = Join(served, "Bert");
  ASSERT_TRUE(Shows(b, "Anna auf Line") || Shows(a, "Bert auf Line"));

  const std::string filler = disk.Fill();
  Say(a, "voll eins");
  // Anna's field is empty again and takes keys: her line is alive.
  EXPECT_TRUE(WaitFor(
      *a.conn, [&] { return a.conn->screen().Text(24).find("voll") == std::string::npos; }, 5000));
  a.conn->Type("weiter");
  EXPECT_TRUE(WaitFor(
      *a.conn, [&] { return a.conn->RowsContain("weiter", 24, 24); }, 5000));
  a.conn->Type(std::string(6, '\b'));
  EXPECT_FALSE(Shows(b, "voll eins", 2500)) << b.conn->Dump();
  ExpectOnlyWholeFiles(served, filler);

  fs::remove(filler);
  Say(a, "wieder frei");
  EXPECT_TRUE(Shows(b, "wieder frei")) << b.conn->Dump();
  EXPECT_TRUE(Shows(a, "wieder frei")) << a.conn->Dump();
  Goodbye(a);
  Goodbye(b);
  ExpectCleanEnd(served);
}

// The same full disk as the callers see it: the sender reads at every line
// that it reached nobody, a caller who would join is told that the chat
// cannot be entered and is back in the menu (nobody hears of a join), and
// once there is room again the lines go out and the caller joins, without
// anyone calling anew.
TEST(Faults, FullChatDirectoryIsToldToTheSenderAndTurnsAJoinerAway) {
  ServedSite served(4);
  SmallChatDisk disk(served.site().Path("CHAT"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root: " << disk.error();
  std::string why;
  ASSERT_TRUE(served.Start(why)) << why;
  InChat a = Join(served, "Anna");
  InChat b = Join(served, "Bert");
  ASSERT_TRUE(Shows(a, "Bert auf Line")) << a.conn->Dump();
  InChat c;
  c.nick = "Carl";
  c.conn = served.Connect();
  ASSERT_TRUE(c.conn);
  c.line = Login(*c.conn, "User Carl");
  ASSERT_GT(c.line, 0) << c.conn->Dump();

  const std::string notice = "*** Die Zeile konnte nicht zugestellt werden";
  const std::string filler = disk.Fill();
  for (int i = 1; i <= 5; ++i)
    Say(a, "voll " + std::to_string(i));
  EXPECT_TRUE(WaitFor(
      *a.conn, [&] { return RowsWith(a, notice) == 5; }, 15000))
      << a.conn->Dump();
  EXPECT_FALSE(Shows(b, "voll ", 2500)) << b.conn->Dump();
  EXPECT_EQ(RowsWith(b, notice), 0);

  ASSERT_TRUE(OpenNicknamePrompt(*c.conn)) << c.conn->Dump();
  WaitQuiet(*c.conn, 50, 1000);
  c.conn->Type("Carl\r");
  EXPECT_TRUE(WaitFor(
      *c.conn, [&] { return ScreenHas(*c.conn, "Der Chat kann gerade nicht betreten werden"); },
      10000))
      << c.conn->Dump();
  c.conn->Type("\r");
  EXPECT_EQ(WaitForMenu(*c.conn), c.line) << c.conn->Dump();
  EXPECT_FALSE(fs::exists(served.site().Path("CHAT/NICKNAME." + std::to_string(c.line))));
  EXPECT_FALSE(Shows(b, "Carl", 1000)) << b.conn->Dump();
  ExpectOnlyWholeFiles(served, filler);

  fs::remove(filler);
  Say(a, "wieder frei");
  EXPECT_TRUE(Shows(b, "wieder frei")) << b.conn->Dump();
  EXPECT_TRUE(Shows(a, "wieder frei")) << a.conn->Dump();
  EXPECT_EQ(RowsWith(a, notice), 5) << a.conn->Dump();
  EXPECT_TRUE(EnterChat(*c.conn, "Carl")) << c.conn->Dump();
  EXPECT_TRUE(Shows(b, "Carl auf Line")) << b.conn->Dump();
  Goodbye(a);
  Goodbye(b);
  Goodbye(c);
  ExpectCleanEnd(served);
}

TEST(Faults, ReadOnlyChatDirectoryShowsAStuckMessageOnlyOnce) {
  ServedSite served(4);
  SmallChatDisk disk(served.site().Path("CHAT"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root: " << disk.error();
  std::string why;
  ASSERT_TRUE(served.Start(why)) << why;
  InChat a = Join(served, "Anna");
  InChat b = Join(served, "Bert");

  // Bert looks at the who-list, so his inbox is not scanned while a message
  // is put there; then the directory turns read-only under him.
  b.conn->Type("\x0f");
  ASSERT_TRUE(WaitFor(
      *b.conn, [&] { return ScreenHas(*b.conn, "[ENTER]"); }, 10000));
  served.site().Put("CHAT/LINE" + std::to_string(b.line) + "/77.3",
                    " (  3) Gast    : klemmt fest\r\n");
  ASSERT_TRUE(disk.ReadOnly(true));
  b.conn->Type("\r");
  EXPECT_TRUE(Shows(b, "klemmt fest")) << b.conn->Dump();
  // Idle scans go on for seconds; the message it cannot delete stays one row.
  WaitFor(
      *b.conn, [] { return false; }, 3000);
  EXPECT_EQ(RowsWith(b, "klemmt fest"), 1) << b.conn->Dump();

  Say(a, "nur lesen");
  EXPECT_FALSE(Shows(b, "nur lesen", 2500));
  ASSERT_TRUE(disk.ReadOnly(false));
  Say(a, "schreibbar");
  EXPECT_TRUE(Shows(b, "schreibbar")) << b.conn->Dump();
  Goodbye(a);
  Goodbye(b);
  ExpectCleanEnd(served);
}

// Lets Bert log in on line (the lowest free one), fills its inbox with count
// messages, then lets him type his nickname, so that he joins into the
// flood. (The flood comes after the login: a call starts with an empty inbox.)
void JoinOnFloodedLine(ServedSite& served, int line, int count, InChat& b) {
  b.nick = "Bert";
  b.conn = served.Connect();
  ASSERT_TRUE(b.conn);
  ASSERT_EQ(Login(*b.conn, "User Bert"), line);
  for (int i = 1; i <= count; ++i) {
    char name[64], text[64];
    snprintf(name, sizeof name, "CHAT/LINE%d/%d.9", line, i);
    snprintf(text, sizeof text, " (  9) Flut    : flut%05d\r\n", i);
    served.site().Put(name, text);
  }
  ASSERT_TRUE(OpenNicknamePrompt(*b.conn));
  b.conn->Type("Bert\r");
}

// The sysop deletes the chat directory and makes it afresh while two callers
// are in the chat: each line finds its inbox and NICKNAME file gone, makes
// them again, and the two hear each other without rejoining.
TEST(Faults, ChatDirectoryMadeAfreshHearsItsCallersAgain) {
  ServedSite served(4);
  std::string why;
  ASSERT_TRUE(served.Start(why)) << why;
  InChat a = Join(served, "Anna");
  InChat b = Join(served, "Bert");
  ASSERT_TRUE(Shows(a, "Bert auf Line")) << a.conn->Dump();

  const std::string chat = served.site().Path("CHAT");
  // The lines may mend their files while the folder goes ("Directory not
  // empty"): remove it again until it is gone, as a sysop would.
  std::error_code error;
  for (int i = 0; i < 100 && (fs::remove_all(chat, error), fs::exists(chat)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(fs::exists(chat)) << error.message();
  fs::create_directories(chat);
  for (const InChat* c : {&a, &b}) {
    const std::string n = std::to_string(c->line);
    EXPECT_TRUE(WaitFor(
        *c->conn,
        [&] { return fs::exists(chat + "/NICKNAME." + n) && fs::is_directory(chat + "/LINE" + n); },
        15000))
        << c->nick << "'s line did not mend its files";
  }
  Say(a, "wieder da");
  EXPECT_TRUE(Shows(b, "wieder da")) << b.conn->Dump();
  EXPECT_TRUE(Shows(a, "wieder da")) << a.conn->Dump();
  Goodbye(a);
  Goodbye(b);
  ExpectCleanEnd(served);
}

TEST(Faults, InboxOfTenThousandFilesIsShownAndEmptied) {
  ServedSite served(4);
  std::string why;
  ASSERT_TRUE(served.Start(why)) << why;
  InChat a = Join(served, "Anna");
  // The lowest free line is the next caller's; fill its inbox before it joins.
  const int bLine = a.line + 1;
  InChat b;
  JoinOnFloodedLine(served, bLine, 10000, b);
  if (HasFatalFailure()) return;
  // Every old message is taken out of the inbox and shown on the way in; the
  // deadline is generous (the sanitizer build is slow), it only stops a hang.
  const std::string inbox = served.site().Path("CHAT/LINE" + std::to_string(bLine));
  EXPECT_TRUE(WaitFor(
      *b.conn, [&] { return fs::is_empty(inbox); }, 240000))
      << std::distance(fs::directory_iterator(inbox), fs::directory_iterator()) << " files left";
  WaitQuiet(*b.conn, 500, 240000);
  EXPECT_TRUE(b.conn->RowsContain(" (  9) Flut    : flut")) << b.conn->Dump();
  // Bert's line still takes keys and goes on as usual.
  b.conn->Type("lebt");
  EXPECT_TRUE(WaitFor(
      *b.conn, [&] { return b.conn->RowsContain("lebt", 24, 24); }, 30000))
      << b.conn->Dump();
  b.conn->Type(std::string(4, '\b'));
  Goodbye(a);
  Goodbye(b);
  ExpectCleanEnd(served);
}

// 3,000 lines of 26 characters are more than the chat window's text buffer
// (at most 65,024 bytes) holds: a visit that has seen that much must still
// show the next line.
TEST(Faults, LongVisitStillShowsNewLines) {
  ServedSite served(4);
  std::string why;
  ASSERT_TRUE(served.Start(why)) << why;
  InChat a = Join(served, "Anna");
  const int bLine = a.line + 1;
  InChat b;
  JoinOnFloodedLine(served, bLine, 3000, b);
  if (HasFatalFailure()) return;
  const std::string inbox = served.site().Path("CHAT/LINE" + std::to_string(bLine));
  ASSERT_TRUE(WaitFor(
      *b.conn, [&] { return fs::is_empty(inbox); }, 240000));
  WaitQuiet(*b.conn, 500, 240000);
  Say(a, "noch da?");
  EXPECT_TRUE(Shows(b, "noch da?", 30000)) << b.conn->Dump();
  Goodbye(a);
  Goodbye(b);
  ExpectCleanEnd(served);
}

TEST(Faults, CallerTypingOneMegabyteWithoutReadingHarmsNobody) {
  ServedSite served(4);
  std::string why;
  ASSERT_TRUE(served.Start(why)) << why;
  InChat a = Join(served, "Anna");
  InChat b = Join(served, "Bert");
  InChat c = Join(served, "Flut");

  // Flut sends 1 MB of keys as fast as the connection takes them and never
  // reads; meanwhile Anna and Bert go on chatting.
  const std::string chunk(4096, 'x');
  size_t sent = 0;
  const int64_t deadline = e2e::NowNs() + 60LL * TimeScale() * 1000000000;
  while (sent < (1u << 20) && e2e::NowNs() < deadline) {
    ssize_t n = send(c.conn->fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;
    } else {
      pollfd p{c.conn->fd(), POLLOUT, 0};
      poll(&p, 1, 20);
    }
    if (sent % (256 * 1024) < chunk.size()) {
      Say(a, "zwischendurch " + std::to_string(sent / 1024));
      EXPECT_TRUE(Shows(b, "zwischendurch " + std::to_string(sent / 1024), 15000))
          << b.conn->Dump();
    }
  }
  EXPECT_EQ(sent, 1u << 20);
  // Flut's line works through its keys (the chat scans its inbox after every
  // one, so that takes a while); it hangs up meanwhile and its line is
  // cleaned up at once, as at any lost carrier.
  const int line = c.line;
  c.conn.reset();
  bool gone = false;
  for (int i = 0; i < 1500 * TimeScale() && !gone; ++i) { // up to 30 s (scaled)
    gone = !served.site().Exists("CHAT/NICKNAME." + std::to_string(line)) &&
           !served.site().Exists("CHAT/AVAIL." + std::to_string(line));
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone) << "presence files of the flooding line " << line << " left";
  Say(a, "nach der Flut");
  EXPECT_TRUE(Shows(b, "nach der Flut")) << b.conn->Dump();
  // A line sent while Flut was still busy may wait in that inbox; the next
  // caller on the line is somebody else and never gets it (a call starts
  // with the line's inbox cleared).
  for (int i = 0; i < 1500 * TimeScale() && served.SiteProcesses().size() > 2; ++i)
    usleep(20000);
  const std::string inbox = served.site().Path("CHAT/LINE" + std::to_string(line));
  const bool mailWaits = !fs::is_empty(inbox);
  InChat d = Join(served, "Dora");
  EXPECT_EQ(d.line, line);
  if (mailWaits) {
    EXPECT_FALSE(Shows(d, "zwischendurch", 2500)) << d.conn->Dump();
    EXPECT_TRUE(fs::is_empty(inbox));
  }
  Goodbye(d);
  Goodbye(a);
  Goodbye(b);
  ExpectCleanEnd(served);
}

// A memory figure of a process in MB from /proc/PID/status ("VmRSS:" now,
// "VmHWM:" its peak), -1 when unknown.
long MemoryMb(pid_t pid, const std::string& field) {
  std::istringstream status(kabtest::ReadProcFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + field.size(), nullptr, 10) / 1024;
  return -1;
}

// The process of the site that is not among before (the line a connection
// made just now got), or -1 when none shows up within tries x 20 ms.
pid_t NewLineProcess(ServedSite& served, const std::vector<pid_t>& before, int tries = 250) {
  for (int i = 0; i <= tries * TimeScale(); ++i) {
    if (i > 0) usleep(20000);
    for (pid_t pid : served.SiteProcesses())
      if (std::find(before.begin(), before.end(), pid) == before.end()) return pid;
  }
  return -1;
}

// Sends pattern again and again on c's connection, as fast as it takes it,
// until done() holds, 96 MB are sent or the connection has taken nothing for
// 2 s; c reads what comes meanwhile if reads. The last pattern is sent whole.
// Returns the bytes sent.
//
// What counts as sent is what the server got: a small send buffer, and a
// caller who reads (one who types keys) keeps no more than a few KB waiting
// in its own socket at all (a send buffer alone does not bound that: the
// kernel fills a segment of 64 KB past it). So when such a flood stops, its
// line has only what its own socket holds left to work off, and does so
// well within the time after which a caller whose keys stay backed up counts
// as gone, even in the slow sanitizer build.
size_t Flood(Caller& c, const std::string& pattern, bool reads, const std::function<bool()>& done) {
  constexpr int kQueuedMax = 4096;
  int size = reads ? kQueuedMax : 64 * 1024;
  setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  size_t sent = 0;
  int64_t lastTaken = e2e::NowNs();
  auto sendSome = [&](bool finishing) {
    const short events = static_cast<short>(reads || finishing ? POLLIN : 0);
    size_t at = sent % pattern.size();
    size_t most = pattern.size() - at;
    if (reads) {
      int queued = 0;
      if (ioctl(c.fd(), SIOCOUTQ, &queued) != 0) queued = 0;
      if (queued >= kQueuedMax) {
        pollfd p{c.fd(), events, 0};
        poll(&p, 1, 2);
        return true;
      }
      most = std::min(most, static_cast<size_t>(kQueuedMax - queued));
    }
    ssize_t n = send(c.fd(), pattern.data() + at, most, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      lastTaken = e2e::NowNs();
      return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{c.fd(), static_cast<short>(POLLOUT | events), 0};
    poll(&p, 1, 20);
    return true;
  };
  while (sent < (96u << 20) && !done() && e2e::NowNs() - lastTaken < 2000000000LL) {
    if (!sendSome(false)) return sent;
    if (reads) c.Pump();
  }
  // The rest of the last pattern, now reading in any case.
  const int64_t deadline = e2e::NowNs() + 30LL * TimeScale() * 1000000000;
  while (sent % pattern.size() != 0 && e2e::NowNs() < deadline && !c.closed()) {
    if (!sendSome(true)) break;
    c.Pump();
  }
  return sent;
}

// Floods from one caller before the login and in the chat: telnet requests
// from a caller who never reads the answers, and keys typed faster than the
// line takes them (at "Name: " and in the chat). The flooding line keeps its
// memory bounded and goes on working: it takes the flooder's keys while more
// arrive, shows the chat's messages meanwhile, and serves the flooder as
// usual once the flood ends.
TEST(Faults, FloodingCallerKeepsItsLineBoundedAndWorking) {
  enum class Where { BeforeNegotiation, AtName, InChat };
  struct Case {
    const char* what;
    Where where;
    std::string pattern;
    bool reads;
  };
  std::string requests;
  for (int option = 0; option < 256; ++option)
    for (char command : {'\xfd', '\xfb'}) // DO, WILL
      requests += std::string{'\xff', command, static_cast<char>(option)};
  std::string typing;
  for (int i = 0; i < 2048; ++i)
    typing += "x\b"; // every key is taken and undone
  const Case cases[] = {
      {"DO/WILL flood, never reading", Where::BeforeNegotiation, requests, false},
      {"typing flood at Name:", Where::AtName, typing, true},
      {"typing flood in the chat", Where::InChat, typing, true},
  };
  // The sanitizer build keeps up to 256 MB of freed memory to catch a use
  // after free; a small quarantine keeps that out of the lines' figures.
  const char* given = getenv("ASAN_OPTIONS");
  const bool hadOptions = given != nullptr;
  const std::string sanitizer = given ? given : "";
  setenv("ASAN_OPTIONS",
         (sanitizer + (sanitizer.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
  // The flood before the name prompt lasts as long as the line takes to
  // read 96 MB, which in the slow sanitizer build under load can be longer
  // than a caller is given to type a name; that deadline is not what is
  // tested here.
  ServedSite served(4, "NAME_SECONDS = 600\r\nLOGIN_SECONDS = 600");
  std::string why;
  const bool started = served.Start(why);
  if (hadOptions)
    setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(started) << why;
  InChat a = Join(served, "Anna");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<pid_t> before = served.SiteProcesses();
    InChat f;
    f.nick = "Flut";
    f.conn = served.Connect();
    ASSERT_TRUE(f.conn);
    const pid_t pid = NewLineProcess(served, before);
    ASSERT_GT(pid, 0);
    if (c.where != Where::BeforeNegotiation) {
      ASSERT_TRUE(WaitFor(
          *f.conn, [&] { return ScreenHas(*f.conn, "Name:"); }, 10000));
    }
    if (c.where == Where::InChat) {
      f.line = Login(*f.conn, "User Flut");
      ASSERT_GT(f.line, 0);
      ASSERT_TRUE(EnterChat(*f.conn, "Flut")) << f.conn->Dump();
    }

    // The flood, until the line has shown it takes keys meanwhile (their
    // echo comes back; in the chat, a message of Anna's sent during the flood
    // is shown), or until it is pushed back.
    const size_t echoedBefore = f.conn->received().size();
    bool said = false;
    auto done = [&] {
      if (c.where == Where::BeforeNegotiation) return false;
      bool echoed = f.conn->received().size() > echoedBefore + 64 * 1024;
      if (c.where == Where::AtName) return echoed;
      if (!said && f.conn->received().size() > echoedBefore + 16 * 1024) {
        said = true;
        Say(a, "mitten in der Flut");
      }
      return said && f.conn->RowsContain("mitten in der Flut");
    };
    // What the line grows by counts (the sanitizer build's lines start large).
    const long start = MemoryMb(pid, "VmRSS:");
    const size_t sent = Flood(*f.conn, c.pattern, c.reads, done);
    EXPECT_TRUE(c.where == Where::BeforeNegotiation || done()) << "sent " << sent << " bytes\n"
                                                               << f.conn->Dump();
    const long peak = MemoryMb(pid, "VmHWM:");
    EXPECT_GT(start, 0);
    EXPECT_LT(peak - start, 48) << "MB more at the flooding line after " << sent << " bytes";

    // The flood is over: once its line has worked through the keys still on
    // their way, the caller goes on as any other.
    if (c.reads) WaitQuiet(*f.conn, 500, 60000);
    if (c.where == Where::InChat) {
      Say(f, "nach der Flut");
      EXPECT_TRUE(Shows(a, "nach der Flut", 30000)) << a.conn->Dump();
    } else {
      f.line = Login(*f.conn, "User Flut");
      EXPECT_GT(f.line, 0) << f.conn->Dump();
      EXPECT_TRUE(EnterChat(*f.conn, "Flut")) << f.conn->Dump();
    }
    Goodbye(f);
    // The next case finds its flooder's line as the one new process.
    for (int i = 0; i < 500 * TimeScale() && NewLineProcess(served, before, 0) > 0; ++i)
      usleep(20000);
  }
  Goodbye(a);
  ExpectCleanEnd(served);
}

// The prompts of the plug-ins, in the order a caller meets them.
enum class Prompt {
  WhisperLine,
  WhisperText,
  WhoListEnter,
  PageLine,
  PageReason,
  PageConfirm,
  RequestChoice,
  RequestEnter,
};

TEST(Faults, HangingUpAtEveryPluginPromptLeavesNoTrace) {
  ServedSite served(4);
  std::string why;
  ASSERT_TRUE(served.Start(why)) << why;
  InChat host = Join(served, "Wirt"); // stays for the whole test
  const Prompt prompts[] = {Prompt::WhisperLine,   Prompt::WhisperText, Prompt::WhoListEnter,
                            Prompt::PageLine,      Prompt::PageReason,  Prompt::PageConfirm,
                            Prompt::RequestChoice, Prompt::RequestEnter};
  int round = 0;
  for (Prompt prompt : prompts) {
    SCOPED_TRACE("prompt " + std::to_string(int(prompt)));
    ++round;
    auto x = served.Connect();
    ASSERT_TRUE(x);
    int line = Login(*x, "Gast " + std::to_string(round));
    ASSERT_GT(line, 0);
    auto wait = [&](Caller& who, const std::string& text) {
      ASSERT_TRUE(WaitFor(
          who, [&] { return ScreenHas(who, text); }, 10000))
          << who.Dump();
    };
    if (prompt == Prompt::RequestChoice || prompt == Prompt::RequestEnter) {
      // The host pages the guest, who waits at the menu for the viewer.
      host.conn->Type("\x12");
      wait(*host.conn, "Welche Line rufen?");
      host.conn->Type(std::to_string(line) + "\r");
      wait(*host.conn, "Grund:");
      host.conn->Type("komm rein\r");
      wait(*host.conn, "[ENTER]");
      host.conn->Type("\r");
      wait(*x, "komm rein");
      if (prompt == Prompt::RequestEnter) {
        x->Type("2");
        wait(*x, "[ENTER]");
      }
    } else {
      ASSERT_TRUE(EnterChat(*x, "gast" + std::to_string(round)));
      switch (prompt) {
      case Prompt::WhisperLine:
      case Prompt::WhisperText:
        x->Type("\x10");
        wait(*x, "An welche Line");
        if (prompt == Prompt::WhisperText) {
          x->Type(std::to_string(host.line) + "\r");
          wait(*x, "Message>");
        }
        break;
      case Prompt::WhoListEnter:
        x->Type("\x0f");
        wait(*x, "[ENTER]");
        break;
      default:
        x->Type("\x12");
        wait(*x, "Welche Line rufen?");
        if (prompt != Prompt::PageLine) {
          x->Type(std::to_string(host.line) + "\r");
          wait(*x, "Grund:");
        }
        if (prompt == Prompt::PageConfirm) {
          x->Type("Grund\r");
          wait(*x, "[ENTER]");
        }
        break;
      }
    }
    x.reset(); // hang up
    // The line is cleaned as at a log-off: no presence file is left for it.
    bool gone = false;
    for (int i = 0; i < 500 * TimeScale() && !gone; ++i) {
      gone = !served.site().Exists("CHAT/NICKNAME." + std::to_string(line)) &&
             !served.site().Exists("CHAT/AVAIL." + std::to_string(line));
      if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone) << "presence files of line " << line << " left";
    // A page of the host's own line to a busy guest is never read: gone with it.
    fs::remove(served.site().Path("CHAT/CHATREQ." + std::to_string(host.line)));
    host.conn->Pump();
  }
  // The host still chats.
  Say(host, "alle weg");
  EXPECT_TRUE(Shows(host, "alle weg")) << host.conn->Dump();
  Goodbye(host);
  // A message to a line while its caller hung up waits in that inbox (as the
  // chat means it to); those are none here, since only the host sent.
  ExpectCleanEnd(served);
}

} // namespace
} // namespace kabtest
