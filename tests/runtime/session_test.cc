// The console's key translation, and whole sessions of kabhost local run
// through pipes on a copy of the default site.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/base/signal_wait.h"
#include "runtime/config/site.h"
#include "runtime/dos/line.h"
#include "runtime/session/session.h"
#include "runtime/terminal/console.h"
#include "temp_site.h"

namespace {

namespace fs = std::filesystem;

TEST(Console, KeysBecomePcKeys) {
  using namespace std::string_literals;
  struct Case {
    std::string typed;
    std::string keys;
  } cases[] = {
      {"abc\n", "abc\r"},
      {"a\r\nb\r", "a\rb\r"},
      {"x\x7f", "x\x08"},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "\0\x48\0\x50\0\x4D\0\x4B"s},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", "\0\x47\0\x4F\0\x47\0\x4F"s},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", "\0\x52\0\x53\0\x49\0\x51"s},
      {"\x1bOA", "\0\x48"s},
      {"\x1b[15~q", "q"}, // a function key means nothing here
      {"\x1bx", "\x1bx"},
      {"\x1b", "\x1b"},
      // The euro sign has no CP437 byte but a stand-in; the snowman has
      // neither and is marked.
      {"M\xc3\xbcller \xc3\x9f\xe2\x82\xac\xe2\x98\x83", "M\x81ller \xe1"
                                                         "EUR?"},
  };
  for (const Case& c : cases) {
    runtime::ConsoleTerminal console(-1, -1);
    EXPECT_EQ(console.Translate(c.typed, true), c.keys) << c.typed;
  }
  // Sequences and characters split between reads are put together.
  runtime::ConsoleTerminal console(-1, -1);
  EXPECT_EQ(console.Translate("\x1b[", false), "");
  EXPECT_EQ(console.Translate("Az\xc3", false), std::string("\0\x48z", 3));
  EXPECT_EQ(console.Translate("\xa4\r", false), "\x84\r");
  EXPECT_EQ(console.Translate("\n", false), "");
}

// The console reads escape sequences by the grammar every way in reads them:
// a byte that cannot go on a sequence is a key of its own, an Esc between CR
// and LF parts them, and a sequence that never ends keeps nothing of it.
TEST(Console, SequencesAreReadAsEveryWayInReadsThem) {
  using namespace std::string_literals;
  struct Case {
    std::string typed;
    std::string keys;
  } cases[] = {
      {"\x1b[\r", "\r"},            // Enter after ESC [ is still Enter
      {"\x1b[1\x1b[A", "\0\x48"s},  // ESC breaks the first off, the second is Up
      {"\x1b[ q\x1b[B", "\0\x50"s}, // an intermediate byte does not end a sequence
      {"\r\x1b\n", "\r\x1b\r"},     // Esc, then an Enter of its own
      {"\x1b[1;5C", "\0\x4D"s},     // Ctrl-Right is Right
      {"\x1b[3;2~", "\0\x53"s},     // Shift-Delete is Delete
  };
  for (const Case& c : cases) {
    runtime::ConsoleTerminal console(-1, -1);
    EXPECT_EQ(console.Translate(c.typed, true), c.keys) << ::testing::PrintToString(c.typed);
  }
  // A sequence with parameters beyond any key's is dropped however long it
  // runs, and nothing of it is kept for the next read.
  runtime::ConsoleTerminal console(-1, -1);
  EXPECT_EQ(console.Translate("\x1b[", false), "");
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(console.Translate(std::string(1000, '1'), false), "");
  EXPECT_EQ(console.Translate("Ax", false), "x");
}

// The sysop's console is a UTF-8 terminal like xterm, which draws SGR 2
// faint where the plug-ins mean normal intensity: it gets what such a telnet
// caller gets (22 for 2, CP437 as UTF-8, LF as CR LF).
TEST(Console, ScreenOutputIsFitForAUtf8Terminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    runtime::ConsoleTerminal console(-1, fds[1]);
    console.Send("\x1b[0;2;37mGr\x81\xe1"
                 "e\n\x1b[");
    console.Send("2mx\r\n");
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(out, "\x1b[0;22;37mGr\xc3\xbc\xc3\x9f"
                 "e\r\n\x1b[22mx\r\n");
}

// Screen output is collected and written before the line looks for a key,
// so the console shows a prompt before it waits for its answer.
TEST(Console, ScreenOutputIsWrittenBeforeTheLineWaits) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  auto written = [&] {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<size_t>(n));
    return out;
  };
  {
    runtime::ConsoleTerminal console(-1, fds[1]);
    console.Send("Taste: ");
    EXPECT_EQ(written(), "");
    std::string keys;
    console.Receive(keys, 0, -1);
    EXPECT_EQ(written(), "Taste: ");
    console.Send("Ende\n");
  }
  EXPECT_EQ(written(), "Ende\r\n");
  close(fds[0]);
  close(fds[1]);
}

// Runs kabhost local on site with input piped in; returns its output.
std::string RunLocal(const std::string& site, const std::string& input, const std::string& args,
                     int* status) {
  std::string inputFile = site + "/input.bin";
  runtime_test::WriteFile(inputFile, input);
  std::string command = std::string(KAB_BINARY_DIR) + "/kabhost local " + args + " --site " + site +
                        " <" + inputFile + " 2>" + site + "/stderr.txt";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, n);
  *status = pclose(pipe);
  return output;
}

class LocalRun : public ::testing::Test {
protected:
  void SetUp() override {
    fs::copy(std::string(KAB_SOURCE_DIR) + "/site", dir.path(), fs::copy_options::recursive);
  }
  runtime_test::TempDir dir;
};

TEST_F(LocalRun, MenuChatAndLogOffThroughPipes) {
  int status = 0;
  std::string out = RunLocal(dir.path(),
                             "c\rAnna\rHallo Welt\r\x1b"
                             "a",
                             "--line 2 --user Anna", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(out.find("KAB-Mailbox  -  Line 2  -  Anna\r\n"), std::string::npos);
  EXPECT_NE(out.find("Auf Wiedersehen!"), std::string::npos);
  if (fs::exists(std::string(KAB_BINARY_DIR) + "/plugins/KAB.so")) {
    EXPECT_NE(out.find("Hallo Welt"), std::string::npos);
  } else {
    EXPECT_NE(out.find("Das Programm KAB ist auf diesem System nicht installiert."),
              std::string::npos);
  }
  // The pool's inboxes and the line's working directory exist; the logoff
  // left no presence files behind.
  EXPECT_TRUE(fs::is_directory(dir / "CHAT/LINE8"));
  EXPECT_TRUE(fs::is_directory(dir / "work/LINE2"));
  EXPECT_FALSE(fs::exists(dir / "CHAT/AVAIL.2"));
  EXPECT_FALSE(fs::exists(dir / "CHAT/NICKNAME.2"));
}

TEST_F(LocalRun, EndOfInputIsAHangUp) {
  int status = 0;
  std::string out = RunLocal(dir.path(), "", "--line 1 --user Bert", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(out.find("Deine Wahl: "), std::string::npos);
  EXPECT_EQ(out.find("Auf Wiedersehen!"), std::string::npos);
  EXPECT_NE(runtime_test::ReadFile(dir / "stderr.txt").find("call ends"), std::string::npos);
}

TEST_F(LocalRun, MissingPluginsLeaveAWorkingSession) {
  runtime_test::WriteFile(dir / "kabhost.ini",
                          runtime_test::ReadFile(dir / "kabhost.ini") + "PLUGINS = noplugins\n");
  int status = 0;
  std::string out = RunLocal(dir.path(), "c\ra", "--line 1 --user Carla", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(out.find("Das Programm KAB ist auf diesem System nicht installiert."),
            std::string::npos);
  EXPECT_NE(out.find("Auf Wiedersehen!"), std::string::npos);
  std::string log = runtime_test::ReadFile(dir / "stderr.txt");
  EXPECT_NE(log.find("plug-in KABAVAIL is not installed"), std::string::npos);
}

// The sysop's shell speaks UTF-8, the plug-ins CP437: the name is converted
// once, so the console (which shows CP437 as UTF-8) shows it as typed.
TEST_F(LocalRun, UserNameFromTheShellIsConvertedToCp437) {
  int status = 0;
  std::string out = RunLocal(dir.path(), "a", "--line 2 --user J\xc3\xb6rg", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(out.find("Line 2  -  J\xc3\xb6rg\r\n"), std::string::npos) << out;
}

TEST_F(LocalRun, BadArgumentsAreRefused) {
  int status = 0;
  RunLocal(dir.path(), "", "--line x", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  // Blank, empty, a control code, and one character too many.
  const std::string users[] = {"' '", "''", "\"$(printf 'A\\tB')\"", std::string(36, 'x')};
  for (const std::string& user : users) {
    RunLocal(dir.path(), "", "--line 1 --user " + user, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << user;
  }
  // Line numbers end DOS file names (NICKNAME.n): three digits at most.
  for (const char* lines : {"998-1000", "x", "5-3", "-1"}) {
    std::string command = "timeout 10 " + std::string(KAB_BINARY_DIR) + "/kabhost serve --site " +
                          dir.path() + " --listen 127.0.0.1:0 --lines " + lines + " 2>/dev/null";
    status = system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << lines;
  }
  RunLocal(dir.path() + "/nowhere", "", "--line 1", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

} // namespace

namespace {

// A caller who never types, on a virtual clock: every wait just passes.
class SilentCaller : public runtime::Terminal, public runtime::Clock {
public:
  bool IsRemote() const override { return true; }
  bool Connected() const override { return true; }
  void Send(std::string_view bytes) override { output.append(bytes); }
  runtime::Wake Receive(std::string&, int timeoutMs, int) override {
    if (timeoutMs > 0) ms += timeoutMs;
    return runtime::Wake::Timeout;
  }
  int64_t NowMs() override { return ms; }
  uint32_t NowSeconds() override { return static_cast<uint32_t>(ms / 1000); }
  int64_t ms = 0;
  std::string output;
};

TEST(Session, IdlePluginsRunAtTheMenuUntilTheIdleLogOff) {
  runtime_test::TempDir dir;
  runtime_test::MakeSite(dir.path(), "IDLE = RTIDLE\nIDLE_SECONDS = 60\nIDLE_LOGOFF_SECONDS = 200\n"
                                     "PLUGINS = " KAB_PLUGIN_DIR "\n");
  runtime::SiteConfig site;
  std::string error;
  ASSERT_TRUE(runtime::LoadSiteConfig(dir.path(), site, error)) << error;
  SilentCaller caller;
  runtime::SessionOptions options;
  options.line = 3;
  options.userName = "Dora";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(runtime::RunLineSession(site, options, caller, caller), 0);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(runtime_test::ReadFile(dir / "work/LINE3/IDLERUNS.TXT"), "0\r\n60\r\n120\r\n180\r\n");
  EXPECT_EQ(caller.ms, 200000);
  EXPECT_NE(caller.output.find("KAB-Mailbox  -  Line 3  -  Dora"), std::string::npos);
  EXPECT_NE(caller.output.find("zu lange unt\x84tig"), std::string::npos);
}

} // namespace

namespace {

TEST_F(LocalRun, SigtermEndsTheLineInOrder) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  std::string kabhost = std::string(KAB_BINARY_DIR) + "/kabhost";
  std::string errFile = dir / "stderr.txt";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    FILE* err = std::fopen(errFile.c_str(), "w");
    if (err) dup2(fileno(err), 2);
    close(toChild[1]);
    close(fromChild[0]);
    execl(kabhost.c_str(), "kabhost", "local", "--line", "4", "--user", "Emil", "--site",
          dir.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  // Wait (by reading, not by time) until the menu is there.
  std::string out;
  char buffer[1024];
  while (out.find("Deine Wahl: ") == std::string::npos) {
    ssize_t n = read(fromChild[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  bool presence = fs::exists(std::string(KAB_BINARY_DIR) + "/plugins/KABAVAIL.so");
  if (presence) {
    EXPECT_TRUE(fs::exists(dir / "CHAT/AVAIL.4"));
  }
  kill(pid, SIGTERM);
  while (read(fromChild[0], buffer, sizeof buffer) > 0) {
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(toChild[1]);
  close(fromChild[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(dir / "CHAT/AVAIL.4")); // the logoff handler ran
  EXPECT_NE(runtime_test::ReadFile(errFile).find("call ends"), std::string::npos);
}

} // namespace

namespace {

TEST(Session, RecoveryCleansUpAfterADeadLine) {
  if (!fs::exists(std::string(KAB_PLUGIN_DIR) + "/KABAVAIL.so")) GTEST_SKIP() << "no KABAVAIL";
  runtime_test::TempDir dir;
  runtime_test::MakeSite(dir.path(), "LOGIN = KABAVAIL\nPLUGINS = " KAB_PLUGIN_DIR "\n");
  runtime_test::WriteFile(dir / "CHAT/NICKNAME.2", "anna\r\n"); // left by the dead process
  runtime_test::WriteFile(dir / "CHAT/AVAIL.2", "Anna\r\n");
  runtime::SiteConfig site;
  std::string error;
  ASSERT_TRUE(runtime::LoadSiteConfig(dir.path(), site, error)) << error;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(runtime::RunRecoverySession(site, 2, "Anna"), 0);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_FALSE(fs::exists(dir / "CHAT/NICKNAME.2"));
  EXPECT_FALSE(fs::exists(dir / "CHAT/AVAIL.2"));
}

// What a line killed half-way leaves (a staged write's temporary, the
// windows' spool files) goes with the recovery; what belongs to other
// lines, other machines or the recovering process itself stays.
TEST(Session, RecoveryRemovesWhatTheDeadLineLeft) {
  runtime_test::TempDir dir;
  runtime_test::MakeSite(dir.path());
  const long dead = 4194000; // the dead process of line 2
  const std::string self = runtime::StagingPrefix(2, getpid());
  struct Planted {
    std::string path;
    bool stays;
  } planted[] = {
      {"CHAT/" + runtime::StagingPrefix(2, dead) + "aB3xYz", false},
      {"CHAT/" + runtime::StagingPrefix(2, dead + 1) + "Q1w2E3", false},
      {"work/LINE2/" + runtime::StagingPrefix(2, dead) + "k9L8m7", false},
      {"work/LINE2/_INPUT_.001", false},
      {"work/LINE2/_OUTPUT_.012", false},
      {"CHAT/" + self + "aB3xYz", true},                                   // the recovery's own
      {"CHAT/" + runtime::StagingPrefix(3, dead) + "aB3xYz", true},        // another line's
      {"CHAT/.kab-2-" + std::to_string(dead) + "-elsewhere-aB3xYz", true}, // another machine's
      {"CHAT/.kab-aB3xYz", true},                                          // nobody's known
      {"CHAT/NICKNAME.3", true},
      {"CHAT/LINE3/1.7", true},
      {"work/LINE2/_INPUT_.TXT", true},
      {"work/LINE3/_INPUT_.001", true},
      {"work/LINE3/_OUTPUT_.001", true},
  };
  for (const Planted& file : planted)
    runtime_test::WriteFile(dir / file.path, "x");
  runtime::SiteConfig site;
  std::string error;
  ASSERT_TRUE(runtime::LoadSiteConfig(dir.path(), site, error)) << error;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(runtime::RunRecoverySession(site, 2, "Anna"), 0);
  ASSERT_EQ(chdir(cwd), 0);
  for (const Planted& file : planted)
    EXPECT_EQ(fs::exists(dir / file.path), file.stays) << file.path;
}

} // namespace

namespace {

// A SIGTERM that arrives after the line last looked at its flag, but before it
// sleeps, must still end the sleep at once and not after its whole time. Run
// in a child process: the end request is process-wide.
TEST(Session, EndSignalJustBeforeAWaitEndsTheWait) {
  EXPECT_EXIT(
      {
        runtime::InstallEndSignals();
        raise(SIGTERM); // "just before": the wait has not started yet
        int ready = runtime::PollOrSignal(nullptr, 0, 60 * 1000);
        bool interrupted = ready < 0 && errno == EINTR;
        std::_Exit(interrupted && runtime::LineEndRequested() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// A misspelt CHARSET or MULTITASKER must not quietly mean something else: the
// sysop gets an error naming the key at start-up.
TEST(Site, SettingsWithFixedValuesRefuseOthers) {
  struct Case {
    const char* line;
    bool loads;
    const char* charset;
    const char* multitasker;
  } cases[] = {
      {"CHARSET = auto", true, "auto", "none"},
      {"CHARSET = CP437", true, "cp437", "none"},
      {"CHARSET = utf8", true, "utf8", "none"},
      {"CHARSET = UTF-8", true, "utf8", "none"},
      {"CHARSET = latin1", false, "", ""},
      {"CHARSET = ", false, "", ""},
      {"MULTITASKER = OS2", true, "auto", "os2"},
      {"MULTITASKER = DESQview", true, "auto", "desqview"},
      {"MULTITASKER = windows", true, "auto", "windows"},
      {"MULTITASKER = dos", false, "", ""},
  };
  for (const Case& c : cases) {
    runtime_test::TempDir dir;
    runtime_test::MakeSite(dir.path(), std::string(c.line) + "\n");
    runtime::SiteConfig site;
    std::string error;
    bool loaded = runtime::LoadSiteConfig(dir.path(), site, error);
    EXPECT_EQ(loaded, c.loads) << c.line;
    if (loaded) {
      EXPECT_EQ(site.charset, c.charset) << c.line;
      EXPECT_EQ(site.multitasker, c.multitasker) << c.line;
    } else {
      EXPECT_NE(error.find(std::string(c.line).substr(0, 7)), std::string::npos) << error;
    }
  }
}

} // namespace
