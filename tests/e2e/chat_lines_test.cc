// Three lines of one site meet in the chat, each a `kabhost local` process
// fed through pipes: joining, public lines, a whisper, the who-list, a page
// answered through the request viewer, leaving, and a hang-up in the chat.
// Every step waits for what the lines must show (with a generous deadline),
// never for a fixed time. Screens are replayed through the ANSI emulator;
// rows and columns are 1-based.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/terminal/codepage.h"
#include "tests/chat/chat_site.h"
#include "tests/support/no_links_fs.h"
#include "tests/support/screen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One line: a kabhost process whose console is a pair of pipes.
struct HostLine {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string raw; // UTF-8 as the console got it

  // extraEnv: NAME=VALUE settings for the process beyond this one's own.
  void Start(const std::string& site, int line, const std::string& user,
             const std::vector<std::string>& extraEnv = {}) {
    int toChild[2], fromChild[2];
    // Close-on-exec, so that no other line inherits this line's pipe ends.
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string host = std::string(KAB_BINARY_DIR) + "/kabhost";
    std::string lineText = std::to_string(line);
    std::vector<char*> argv = {host.data(),
                               const_cast<char*>("local"),
                               const_cast<char*>("--line"),
                               lineText.data(),
                               const_cast<char*>("--user"),
                               const_cast<char*>(user.c_str()),
                               const_cast<char*>("--site"),
                               const_cast<char*>(site.c_str()),
                               nullptr};
    std::vector<std::string> settings = extraEnv;
    std::vector<char*> env;
    for (std::string& setting : settings)
      env.push_back(setting.data());
    for (char** e = environ; *e != nullptr; ++e) {
      bool overridden = false;
      for (const std::string& setting : extraEnv)
        overridden |= setting.compare(0, setting.find('=') + 1, *e, 0, setting.find('=') + 1) == 0;
      if (!overridden) env.push_back(*e);
    }
    env.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(write(in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The end of the caller's input: the line hangs up.
  void HangUp() {
    close(in);
    in = -1;
  }
  kabtest::Screen Screen() const {
    kabtest::Screen s;
    s.Feed(runtime::Utf8ToCp437(raw));
    return s;
  }
  std::string Text() const { return runtime::Utf8ToCp437(raw); }
  ~HostLine() {
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

// The first row of s holding text, 0 when none does.
int RowWith(const kabtest::Screen& s, const std::string& text) {
  for (int row = 1; row <= 25; ++row) {
    if (s.Text(row).find(text) != std::string::npos) return row;
  }
  return 0;
}

struct ChatLines : ::testing::Test {
  kabtest::ChatSite site;
  HostLine a, b, c;

  void SetUp() override {
    // The request viewer runs every second at the menu, so a page is seen soon.
    std::ifstream ini(site.Path("kabhost.ini"));
    std::string text, row;
    while (std::getline(ini, row)) {
      if (row.rfind("IDLE_SECONDS", 0) == 0) row = "IDLE_SECONDS = 1";
      text += row + "\n";
    }
    site.Put("kabhost.ini", text);
  }

  // Reads every line's output until done() holds; false after the deadline.
  bool WaitFor(const std::function<bool()>& done, int seconds = 15) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    HostLine* lines[] = {&a, &b, &c};
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::vector<pollfd> fds;
      for (HostLine* l : lines) {
        if (l->out >= 0) fds.push_back({l->out, POLLIN, 0});
      }
      poll(fds.data(), fds.size(), 20);
      for (HostLine* l : lines) {
        if (l->out < 0) continue;
        char buffer[4096];
        ssize_t n;
        while ((n = read(l->out, buffer, sizeof buffer)) > 0)
          l->raw.append(buffer, n);
      }
    }
    return true;
  }
  // Sets KEY in one of the site's INI files (a line "KEY = v" or "KEY=v"),
  // written aside and renamed into place, as a careful sysop's editor does.
  void SetKey(const std::string& file, const std::string& key, const std::string& value) {
    std::ifstream in(site.Path(file));
    std::string text, row;
    while (std::getline(in, row)) {
      if (row.rfind(key, 0) == 0 && row.find_first_not_of(" =", key.size()) > key.size())
        row = key + "=" + value + "\r";
      text += row + "\n";
    }
    site.Put(file + ".neu", text);
    fs::rename(site.Path(file + ".neu"), site.Path(file));
  }
  bool Shows(const HostLine& l, const std::string& text) {
    return WaitFor([&] { return RowWith(l.Screen(), text) != 0; });
  }
  bool Exited(HostLine& l) {
    return WaitFor([&] {
      int status;
      if (l.pid > 0 && waitpid(l.pid, &status, WNOHANG) == l.pid) l.pid = -1;
      return l.pid < 0;
    });
  }
};

TEST_F(ChatLines, ThreeLinesMeet) {
  a.Start(site.Dir(), 1, "Anna");
  ASSERT_TRUE(Shows(a, "Deine Wahl")) << a.Screen().Dump();
  a.Send("c");
  a.Send("Anna\r");
  ASSERT_TRUE(Shows(a, " (  1) Anna    : Anna auf Line 1 betritt den Chat")) << a.Screen().Dump();

  b.Start(site.Dir(), 2, "Bob");
  ASSERT_TRUE(Shows(b, "Deine Wahl"));
  b.Send("c");
  b.Send("Bob\r");
  ASSERT_TRUE(Shows(b, "Bob auf Line 2 betritt den Chat")) << b.Screen().Dump();
  ASSERT_TRUE(Shows(a, "Bob auf Line 2 betritt den Chat")) << a.Screen().Dump();

  c.Start(site.Dir(), 3, "Carl");
  ASSERT_TRUE(Shows(c, "Deine Wahl"));

  a.Send("Hallo Bob\r");
  ASSERT_TRUE(Shows(b, " (  1) Anna    : Hallo Bob")) << b.Screen().Dump();
  ASSERT_TRUE(Shows(a, " (  1) Anna    : Hallo Bob"));

  // A whisper reaches only its target, in the PRIVATE colour (14).
  a.Send("\x10");
  ASSERT_TRUE(Shows(a, "An welche Line soll die Fl\x81sternachricht gehen?"));
  a.Send("2\r");
  ASSERT_TRUE(Shows(a, "Message>"));
  a.Send("nur f\xc3\xbcr dich\r"); // typed as UTF-8, arrives as CP437
  const std::string whisper = ">(  1) Anna    : nur f\x81r dich";
  ASSERT_TRUE(Shows(b, whisper)) << b.Screen().Dump();
  {
    kabtest::Screen s = b.Screen();
    EXPECT_EQ(s.AttrAt(2, RowWith(s, whisper)), 0x0E);
  }
  ASSERT_TRUE(Shows(a, " (  1) Anna    : Hallo Bob")); // back on the chat screen
  EXPECT_EQ(a.Text().find("nur f\x81r dich"), a.Text().rfind("nur f\x81r dich")); // typed once
  EXPECT_EQ(RowWith(a.Screen(), whisper), 0);

  // Ctrl-O lists every line online.
  a.Send("\x0f");
  ASSERT_TRUE(Shows(a, "Line 3   -   Carl")) << a.Screen().Dump();
  {
    kabtest::Screen s = a.Screen();
    EXPECT_NE(RowWith(s, "Line 1   -   Anna"), 0);
    EXPECT_NE(RowWith(s, "Line 2   -   Bob"), 0);
  }
  a.Send("\r");
  ASSERT_TRUE(Shows(a, " (  1) Anna    : Hallo Bob"));

  // A pages C; C's request viewer shows it and choice 1 brings C in.
  a.Send("\x12");
  ASSERT_TRUE(Shows(a, "Welche Line rufen?"));
  {
    kabtest::Screen s = a.Screen();
    EXPECT_NE(RowWith(s, "Line 3   -   Carl"), 0);
    EXPECT_EQ(RowWith(s, "Line 2   -   Bob"), 0); // in the chat: not offered
  }
  a.Send("3\r");
  ASSERT_TRUE(Shows(a, "Grund:"));
  a.Send("Komm in den Chat\r");
  ASSERT_TRUE(Shows(a, "[ENTER]"));
  a.Send("\r");
  ASSERT_TRUE(WaitFor([&] {
    kabtest::Screen s = c.Screen();
    return s.TextAt(17, 5, 4) == "Anna" && s.TextAt(7, 7, 16) == "Komm in den Chat";
  })) << c.Screen().Dump();
  EXPECT_EQ(c.Screen().TextAt(36, 5, 1), "1");
  EXPECT_FALSE(site.Exists("CHAT/CHATREQ.3"));
  c.Send("1");
  c.Send("Carl\r");
  for (HostLine* l : {&a, &b, &c}) {
    ASSERT_TRUE(Shows(*l, "Carl auf Line 3 betritt den Chat")) << l->Screen().Dump();
  }

  // Esc leaves with the farewell on every line in the chat.
  c.Send("\x1b");
  const std::string farewell = "Carl verl\x84\xE1t den Chat ...";
  ASSERT_TRUE(Shows(a, farewell)) << a.Screen().Dump();
  ASSERT_TRUE(Shows(b, farewell)) << b.Screen().Dump();
  ASSERT_TRUE(WaitFor([&] { return !site.Exists("CHAT/NICKNAME.3"); }));
  EXPECT_TRUE(site.Exists("CHAT/AVAIL.3")); // still online

  // A's input ends inside the chat: no farewell; the presence clean-up
  // removes A's files when the call ends.
  EXPECT_TRUE(site.Exists("CHAT/NICKNAME.1"));
  a.HangUp();
  ASSERT_TRUE(Exited(a));
  EXPECT_FALSE(site.Exists("CHAT/NICKNAME.1"));
  EXPECT_FALSE(site.Exists("CHAT/AVAIL.1"));
  b.Send("noch da?\r");
  ASSERT_TRUE(Shows(b, " (  2) Bob     : noch da?"));
  EXPECT_EQ(b.Text().find("Anna verl"), std::string::npos);

  b.Send("\x1b");
  ASSERT_TRUE(WaitFor([&] { return !site.Exists("CHAT/NICKNAME.2"); }));
  ASSERT_TRUE(Shows(b, "Deine Wahl"));
  b.Send("a");
  c.Send("a");
  ASSERT_TRUE(Exited(b));
  ASSERT_TRUE(Exited(c));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(site.Files("CHAT/LINE" + std::to_string(n)).empty()) << n;
  }
}

// A sysop raises LINES in KAB.INI while callers are in the chat: a line
// that joined under the old value reaches the line above it within a few
// seconds, without anyone joining again.
TEST_F(ChatLines, ARaisedLinesReachesALineAboveTheOldOne) {
  SetKey("KAB.INI", "LINES", "2");
  a.Start(site.Dir(), 1, "Anna");
  ASSERT_TRUE(Shows(a, "Deine Wahl")) << a.Screen().Dump();
  a.Send("cAnna\r");
  ASSERT_TRUE(Shows(a, "Anna auf Line 1 betritt den Chat")) << a.Screen().Dump();
  c.Start(site.Dir(), 3, "Carl");
  ASSERT_TRUE(Shows(c, "Deine Wahl")) << c.Screen().Dump();
  c.Send("cCarl\r");
  ASSERT_TRUE(Shows(a, "Carl auf Line 3 betritt den Chat")) << a.Screen().Dump();
  a.Send("vorher\r");
  ASSERT_TRUE(Shows(a, " (  1) Anna    : vorher"));

  SetKey("KAB.INI", "LINES", "8");
  // Anna goes on talking, a line a second; one of them is Carl's first.
  auto reached = [&] { return RowWith(c.Screen(), " (  1) Anna    : nachher") != 0; };
  for (int k = 1; k <= 15; ++k) {
    a.Send("nachher\r");
    if (WaitFor(reached, 1)) break;
  }
  ASSERT_TRUE(WaitFor(reached)) << c.Screen().Dump();
  EXPECT_EQ(c.Text().find("vorher"), std::string::npos);
}

// A long chat directory (60 characters, as a drive map deep in a server's
// folders gives) carries a page like any other: the viewer shows the
// request and deletes it, and the presence clean-up works there too.
TEST_F(ChatLines, APageWorksInALongChatDirectory) {
  const std::string folder = "MAILBOX_CHATVERZEICHNIS_FUER_ALLE_LINES_UND_ALLE_TUEREN2";
  const std::string dos = "K:\\" + folder + "\\";
  ASSERT_EQ(dos.size(), 60u);
  SetKey("kabhost.ini", "CHATDIR", dos);
  SetKey("KAB.INI", "KABPATH", dos);
  a.Start(site.Dir(), 1, "Anna");
  ASSERT_TRUE(Shows(a, "Deine Wahl")) << a.Screen().Dump();
  a.Send("cAnna\r");
  ASSERT_TRUE(Shows(a, "Anna auf Line 1 betritt den Chat")) << a.Screen().Dump();
  c.Start(site.Dir(), 3, "Carl");
  ASSERT_TRUE(Shows(c, "Deine Wahl")) << c.Screen().Dump();
  ASSERT_TRUE(WaitFor([&] { return site.Exists(folder + "/AVAIL.3"); }));

  a.Send("\x12");
  ASSERT_TRUE(Shows(a, "Line 3   -   Carl")) << a.Screen().Dump();
  a.Send("3\r");
  ASSERT_TRUE(Shows(a, "Grund:"));
  a.Send("Lange Wege\r");
  ASSERT_TRUE(Shows(a, "[ENTER]"));
  a.Send("\r");
  ASSERT_TRUE(WaitFor([&] {
    kabtest::Screen s = c.Screen();
    return s.TextAt(17, 5, 4) == "Anna" && s.TextAt(7, 7, 10) == "Lange Wege";
  })) << c.Screen().Dump();
  ASSERT_TRUE(WaitFor([&] { return !site.Exists(folder + "/CHATREQ.3"); }));
  c.Send("1");
  c.Send("Carl\r");
  ASSERT_TRUE(Shows(a, "Carl auf Line 3 betritt den Chat")) << a.Screen().Dump();
  c.HangUp();
  ASSERT_TRUE(Exited(c));
  EXPECT_FALSE(site.Exists(folder + "/NICKNAME.3"));
  EXPECT_FALSE(site.Exists(folder + "/AVAIL.3"));
}

// The chat directory on a disk without hard links: three lines still get
// every public line and the whisper, and no temporary file stays behind.
void MeetWithoutLinks(ChatLines& t, const std::vector<std::string>& env) {
  HostLine* lines[] = {&t.a, &t.b, &t.c};
  const char* names[] = {"Anna", "Bob", "Carl"};
  for (int i = 0; i < 3; ++i) {
    lines[i]->Start(t.site.Dir(), i + 1, names[i], env);
    ASSERT_TRUE(t.Shows(*lines[i], "Deine Wahl")) << lines[i]->Screen().Dump();
    lines[i]->Send("c");
    lines[i]->Send(std::string(names[i]) + "\r");
    ASSERT_TRUE(t.Shows(*lines[i], " betritt den Chat")) << lines[i]->Screen().Dump();
  }
  ASSERT_TRUE(t.Shows(t.a, "Carl auf Line 3 betritt den Chat")) << t.a.Screen().Dump();
  t.a.Send("eins\r");
  t.b.Send("zwei\r");
  t.c.Send("drei\r");
  for (HostLine* l : lines) {
    ASSERT_TRUE(t.Shows(*l, " (  1) Anna    : eins")) << l->Screen().Dump();
    ASSERT_TRUE(t.Shows(*l, " (  2) Bob     : zwei")) << l->Screen().Dump();
    ASSERT_TRUE(t.Shows(*l, " (  3) Carl    : drei")) << l->Screen().Dump();
  }
  t.a.Send("\x10");
  ASSERT_TRUE(t.Shows(t.a, "An welche Line"));
  t.a.Send("3\r");
  ASSERT_TRUE(t.Shows(t.a, "Message>"));
  t.a.Send("leise\r");
  ASSERT_TRUE(t.Shows(t.c, ">(  1) Anna    : leise")) << t.c.Screen().Dump();
  ASSERT_TRUE(t.WaitFor([&] {
    for (const std::string& name : t.site.Files("CHAT"))
      if (name[0] == '.') return false;
    for (int n = 1; n <= 3; ++n)
      if (!t.site.Files("CHAT/LINE" + std::to_string(n)).empty()) return false;
    return true;
  }));
}

// Every link() of the lines refused by the preloaded shim.
TEST_F(ChatLines, WithoutHardLinksUnderTheShimEveryLineGetsEveryMessage) {
  const std::string mark = site.Path("refused-links");
  const char* asan = std::getenv("ASAN_OPTIONS");
  MeetWithoutLinks(
      *this, {"LD_PRELOAD=" KAB_NO_LINKS_SHIM, "KAB_NO_LINKS_MARK=" + mark,
              std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
  EXPECT_FALSE(site.Get("refused-links").empty()); // the lines did try
}

// A real vfat or exFAT as the chat directory (root only, else skipped).
TEST_F(ChatLines, WithoutHardLinksOnAFatDiskEveryLineGetsEveryMessage) {
  kabtest::NoLinksMount disk(site.Path("CHAT"));
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  for (int n = 0; n <= 8; ++n)
    fs::create_directories(site.Path("CHAT/LINE" + std::to_string(n)));
  MeetWithoutLinks(*this, {});
  // The lines end before the disk goes.
  for (HostLine* l : {&a, &b, &c}) {
    if (l->pid <= 0) continue;
    kill(l->pid, SIGTERM);
    waitpid(l->pid, nullptr, 0);
    l->pid = -1;
  }
}

} // namespace
