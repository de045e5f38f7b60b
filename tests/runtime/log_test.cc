// The sysop's log under a reader that never reads and under giant text: a
// log write never holds its process up, what the log could not take is
// counted and told, and no line is longer than the log's limit.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/log.h"

namespace {

constexpr size_t kStamp = 20;     // "2025-01-31 23:59:59 "
constexpr size_t kMaxLine = 1024; // bytes of a line, its newline included

// Everything in the pipe now (fd non-blocking), or up to its end.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start)); // a partial line
  return lines;
}

// A log pipe that nobody reads holds no writer up: the flood goes on at
// once, the descriptor it was given stays blocking for whoever shares it,
// the lines that went in are whole, and once the pipe is read again the next
// line tells exactly how many were dropped.
TEST(Log, APipeNobodyReadsHoldsNoWriterUp) {
  int log[2], ready[2], go[2];
  ASSERT_EQ(pipe(log), 0);
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_GE(fcntl(log[0], F_SETPIPE_SZ, 4096), 4096);
  constexpr int kFlood = 200;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60); // a writer that is held up dies instead of hanging the test
    close(log[0]);
    runtime::SetLogDescriptor(log[1]);
    for (int i = 0; i < kFlood; ++i)
      runtime::WriteLog("kabhost serve: flood " + std::to_string(i) + " " + std::string(100, '.'));
    char state = (fcntl(log[1], F_GETFL) & O_NONBLOCK) ? 'n' : 'b';
    if (write(ready[1], &state, 1) != 1 || read(go[0], &state, 1) != 1) _exit(2);
    runtime::WriteLog("kabhost serve: after");
    _exit(0);
  }
  close(log[1]);
  close(ready[1]);
  close(go[0]);
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1) << "the writer was held up by the full pipe";
  EXPECT_EQ(state, 'b') << "the shared descriptor was made non-blocking";
  fcntl(log[0], F_SETFL, O_NONBLOCK);
  const std::string before = ReadAll(log[0]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fcntl(log[0], F_SETFL, 0);
  const std::string after = ReadAll(log[0]);
  for (int fd : {log[0], ready[0], go[1]})
    close(fd);

  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), '\n') << "a line went in cut short";
  const std::vector<std::string> taken = Lines(before);
  for (size_t i = 0; i < taken.size(); ++i)
    EXPECT_EQ(taken[i].substr(kStamp),
              "kabhost serve: flood " + std::to_string(i) + " " + std::string(100, '.'));
  ASSERT_LT(taken.size(), static_cast<size_t>(kFlood));
  const std::vector<std::string> told = Lines(after);
  ASSERT_EQ(told.size(), 2u) << after;
  EXPECT_EQ(told[0].substr(kStamp), "kabhost: process " + std::to_string(pid) + " dropped " +
                                        std::to_string(kFlood - taken.size()) +
                                        " log lines while the log took no more");
  EXPECT_EQ(told[1].substr(kStamp), "kabhost serve: after");
}

// Every line, the time stamp and the newline included, fits kMaxLine
// bytes; longer text is cut at a whole character with a mark.
TEST(Log, LongTextIsCutToOneKilobyte) {
  const size_t room = kMaxLine - kStamp - 1;
  struct Case {
    const char* name;
    std::string text;
    bool cut;
    std::string unit; // what the kept text is made of
  } cases[] = {
      {"short", "kabhost: kurz", false, ""},
      {"exactly the room", std::string(room, 'x'), false, "x"},
      {"one byte over", std::string(room + 1, 'x'), true, "x"},
      {"a 200 KB TERM", std::string(200000, 'x'), true, "x"},
      {"two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i)
           s += "\xc3\xa4";
         return s;
       }(),
       true, "\xc3\xa4"},
      {"three-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 70000; ++i)
           s += "\xe2\x82\xac";
         return s;
       }(),
       true, "\xe2\x82\xac"},
  };
  int log[2];
  ASSERT_EQ(pipe(log), 0);
  fcntl(log[0], F_SETFL, O_NONBLOCK);
  runtime::SetLogDescriptor(log[1]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::WriteLog(c.text);
    const std::string line = ReadAll(log[0]);
    ASSERT_LE(line.size(), kMaxLine);
    ASSERT_EQ(line.back(), '\n');
    std::string kept = line.substr(kStamp, line.size() - kStamp - 1);
    if (!c.cut) {
      EXPECT_EQ(kept, c.text);
      continue;
    }
    const std::string mark = "...[cut]";
    ASSERT_GE(kept.size(), mark.size());
    EXPECT_EQ(kept.substr(kept.size() - mark.size()), mark);
    kept.resize(kept.size() - mark.size());
    EXPECT_GT(kept.size() + c.unit.size(), room - mark.size()) << "cut shorter than needed";
    ASSERT_EQ(kept.size() % c.unit.size(), 0u) << "half a character kept";
    EXPECT_EQ(kept, c.text.substr(0, kept.size()));
  }
  runtime::SetLogDescriptor(-1);
  close(log[0]);
  close(log[1]);
}

// How the journal ranks the lines the host writes: by what the line says
// after whose it is, never by a word a caller chose (a nickname, a user name).
TEST(Log, JournalPrioritiesFollowTheKindOfLine) {
  using runtime::LogPriority;
  struct Case {
    const char* text;
    LogPriority priority;
  } cases[] = {
      {"kabhost serve: mistake: kabhost.ini: LINES wants a range", LogPriority::Error},
      {"kabhost serve: not started: can't bind 127.0.0.1:23", LogPriority::Error},
      {"kabhost serve: cannot take a caller now: Too many open files", LogPriority::Error},
      {"kabhost serve: line 3: cannot start the clean-up: No memory", LogPriority::Error},
      {"kabhost serve: can't open the log file /x: Permission denied", LogPriority::Error},
      {"kabhost serve: plug-in KABCHAT crashed while loading (Segmentation fault)",
       LogPriority::Error},
      {"kabhost serve: warning: running as root", LogPriority::Warning},
      {"kabhost bridge: warning: the site sets no IRC_PORT", LogPriority::Warning},
      {"kabhost serve: line 2: clean-up failed, tried again at the next start",
       LogPriority::Warning},
      {"kabhost serve: line 4: does not end, killed", LogPriority::Warning},
      {"kabhost: process 77 dropped 3 log lines while the log took no more", LogPriority::Warning},
      {"kabhost serve: listening on 127.0.0.1:2323 (telnet), lines 1-8", LogPriority::Notice},
      {"kabhost serve: got Terminated", LogPriority::Notice},
      {"kabhost serve: stopping: logging every line off", LogPriority::Notice},
      {"kabhost serve: stopped", LogPriority::Notice},
      {"kabhost serve: log file reopened", LogPriority::Notice},
      {"kabhost serve: line 1: session ended (exit 0)", LogPriority::Info},
      {"kabhost: line 1: login: Anna", LogPriority::Info},
      // A name a caller chose is no kind of line.
      {"kabhost: line 1: login: cannot stop", LogPriority::Info},
      {"kabhost serve: line 2: warning: a plug-in left the screen", LogPriority::Warning},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime::LogPriorityOf(c.text), c.priority) << c.text;
}

// Runs body in a fresh copy of this test binary (the log's setup is once per
// process) and expects it to exit 0; what it prints to the saved descriptor
// tells why not.
void InFreshProcess(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(body(), testing::ExitedWithCode(0), "^$");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int fails = 0;

void Expect(bool ok, const std::string& what) {
  if (ok) return;
  ++fails;
  std::fprintf(stdout, "failed: %s\n", what.c_str());
  std::fflush(stdout);
}

// stderr a stream socket as systemd gives a service, JOURNAL_STREAM naming
// it or another one. Only the stream itself gets "<N>" and no time stamp.
void JournalCase(bool named, const char* stream) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::_Exit(3);
  struct stat st;
  fstat(sv[1], &st);
  char value[64];
  std::snprintf(value, sizeof value, "%llu:%llu", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino) + (named ? 0 : 1));
  setenv("JOURNAL_STREAM", stream ? stream : value, 1);
  dup2(sv[1], STDERR_FILENO);
  runtime::PrepareLog();
  runtime::WriteLog("kabhost serve: listening on 127.0.0.1:2323 (telnet)");
  runtime::WriteLog("kabhost serve: warning: running as root");
  runtime::WriteLog("kabhost: line 1: login: Anna");
  const pid_t pid = fork();
  if (pid == 0) {
    // A line process writes with the same priorities.
    runtime::WriteLog("kabhost serve: not started: no port");
    std::_Exit(0);
  }
  waitpid(pid, nullptr, 0);
  shutdown(sv[1], SHUT_WR);
  dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
  close(sv[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = read(sv[0], buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  const bool journal = named && !stream;
  const std::string want = "<5>kabhost serve: listening on 127.0.0.1:2323 (telnet)\n"
                           "<4>kabhost serve: warning: running as root\n"
                           "<6>kabhost: line 1: login: Anna\n"
                           "<3>kabhost serve: not started: no port\n";
  if (journal) {
    Expect(got == want, "journal lines:\n" + got);
    Expect(runtime::LogToJournal(), "not taken for the journal");
  } else {
    const std::regex stamped("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d kabhost[^\\n]*\\n){4}");
    Expect(std::regex_match(got, stamped), "lines off the journal:\n" + got);
    Expect(!runtime::LogToJournal(), "taken for the journal");
  }
  std::_Exit(fails == 0 ? 0 : 1);
}

TEST(Log, ToTheJournalOnlyOnItsOwnStream) {
  InFreshProcess([] { JournalCase(true, nullptr); });
  InFreshProcess([] { JournalCase(false, nullptr); }); // inherited from a service
  InFreshProcess([] { JournalCase(true, "rubbish"); });
  InFreshProcess([] { JournalCase(true, ""); });
}

// How many descriptors this process has open.
int OpenDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A rotation moves the log file away under a running server: its lines
// follow to a new file of the name after SIGUSR1 (the server's
// ReopenLogFile), a forked line process that never got the signal at its
// next line, and the signal sent to a line's process does not end it. No
// reopen keeps the old file open.
void RotationCase() {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("kab-log-rotation-" + std::to_string(getpid()));
  const std::string path = dir + "/log/kabhost.log";
  std::string error;
  Expect(runtime::UseLogFile(path, error), error);
  runtime::WriteLog("kabhost serve: one");
  const int open = OpenDescriptors();
  std::filesystem::rename(path, path + ".1");
  Expect(runtime::ReopenLogFile(error), error);
  runtime::WriteLog("kabhost serve: two");
  // A line forked before the next rotation, told nothing.
  int go[2];
  if (pipe(go) != 0) std::_Exit(3);
  const pid_t pid = fork();
  if (pid == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) std::_Exit(2);
    runtime::WriteLog("kabhost: line 1: three");
    runtime::ReopenLogOnSignal();
    raise(SIGUSR1); // the server's signal sent to the whole service
    runtime::WriteLog("kabhost: line 1: four");
    std::_Exit(0);
  }
  std::filesystem::rename(path, path + ".2");
  if (write(go[1], "g", 1) != 1) std::_Exit(3);
  close(go[0]);
  close(go[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  Expect(WIFEXITED(status) && WEXITSTATUS(status) == 0,
         "the line died of SIGUSR1: " + std::to_string(status));
  runtime::WriteLog("kabhost serve: five");
  Expect(OpenDescriptors() == open, "a reopen left a descriptor open");
  auto said = [](const std::string& text) {
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      kept += line.substr(20) + "\n";
    return kept;
  };
  Expect(said(ReadFile(path + ".1")) == "kabhost serve: one\n", ReadFile(path + ".1"));
  Expect(said(ReadFile(path + ".2")) == "kabhost serve: two\n", ReadFile(path + ".2"));
  Expect(said(ReadFile(path)) == "kabhost: line 1: three\nkabhost: line 1: four\n"
                                 "kabhost serve: five\n",
         ReadFile(path));
  // The folder moved away too: no new file can be made, the lines go on
  // into the old one, the failure told once.
  std::filesystem::rename(dir + "/log", dir + "/gone");
  runtime::WriteLog("kabhost serve: six");
  runtime::WriteLog("kabhost serve: seven");
  Expect(said(ReadFile(dir + "/gone/kabhost.log")) ==
             "kabhost: line 1: three\nkabhost: line 1: four\nkabhost serve: five\n"
             "kabhost: process " +
                 std::to_string(getpid()) + ": can't open the log file " + path +
                 ": No such file or directory\nkabhost serve: six\nkabhost serve: seven\n",
         ReadFile(dir + "/gone/kabhost.log"));
  std::filesystem::remove_all(dir);
  std::_Exit(fails == 0 ? 0 : 1);
}

TEST(Log, TheLogFileFollowsARotation) {
  InFreshProcess(RotationCase);
}

// Without a log file there is nothing to reopen.
TEST(Log, ReopenWithoutALogFileChangesNothing) {
  std::string error;
  EXPECT_TRUE(runtime::ReopenLogFile(error)) << error;
}

} // namespace
