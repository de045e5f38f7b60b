// Whole calls of one line (RunLineSession, and a door's RunDoorSession) on a copy of the default
// site with the real plug-ins, driven by a scripted caller on a virtual clock: what the caller
// types, and what happens elsewhere meanwhile, is scheduled at virtual milliseconds, and every wait
// of the line just moves the clock on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/dos/line.h"
#include "runtime/session/session.h"
#include "temp_site.h"

namespace {

namespace fs = std::filesystem;

// A caller whose keys, and outside events, come at scheduled virtual times.
// With nothing left to come, a wait without end is a hang-up.
class ScheduledCaller : public runtime::Terminal, public runtime::Clock {
public:
  // Bytes the caller types at virtual time atMs.
  void Type(int64_t atMs, std::string bytes) { events_.push_back({atMs, std::move(bytes), {}}); }
  // Something that happens elsewhere at atMs (another line writes a file).
  void Meanwhile(int64_t atMs, std::function<void()> action) {
    events_.push_back({atMs, {}, std::move(action)});
  }
  // The caller hangs up at atMs.
  void HangUpAt(int64_t atMs) { hangUpAt_ = atMs; }

  bool IsRemote() const override { return true; }
  bool Connected() const override { return ms < hangUpAt_; }
  void Send(std::string_view bytes) override { output.append(bytes); }
  runtime::Wake Receive(std::string& into, int timeoutMs, int) override {
    if (!Connected()) return runtime::Wake::HangUp;
    if (Deliver(into)) return runtime::Wake::Input;
    if (timeoutMs == 0) return runtime::Wake::Timeout;
    int64_t next = std::min(NextEvent(), hangUpAt_);
    if (timeoutMs < 0 && next == INT64_MAX) {
      hangUpAt_ = ms; // nothing will ever come
      return runtime::Wake::HangUp;
    }
    int64_t deadline = timeoutMs < 0 ? next : ms + timeoutMs;
    if (next > deadline) {
      ms = deadline;
      return runtime::Wake::Timeout;
    }
    ms = std::max(ms, next);
    if (!Connected()) return runtime::Wake::HangUp;
    return Deliver(into) ? runtime::Wake::Input : runtime::Wake::Other;
  }
  int64_t NowMs() override { return ms; }
  uint32_t NowSeconds() override { return static_cast<uint32_t>(1000 + ms / 1000); }

  int64_t ms = 0;
  std::string output;

private:
  struct Event {
    int64_t at;
    std::string bytes;
    std::function<void()> action;
  };
  int64_t NextEvent() const {
    int64_t next = INT64_MAX;
    for (const Event& e : events_)
      next = std::min(next, e.at);
    return next;
  }
  // Hands over everything that is due, in time order; true when keys came.
  bool Deliver(std::string& into) {
    bool keys = false;
    while (NextEvent() <= ms) {
      auto due = std::min_element(events_.begin(), events_.end(),
                                  [](const Event& a, const Event& b) { return a.at < b.at; });
      Event e = std::move(*due);
      events_.erase(due);
      if (e.action) e.action();
      keys = keys || !e.bytes.empty();
      into += e.bytes;
    }
    return keys;
  }
  std::vector<Event> events_;
  int64_t hangUpAt_ = INT64_MAX;
};

// One call on a fresh copy of the default site with the freshly built plug-ins.
struct Call {
  Call() {
    fs::copy(std::string(KAB_SOURCE_DIR) + "/site", dir.path(), fs::copy_options::recursive);
    Set("PLUGINS = " KAB_PLUGIN_DIR);
  }
  // Adds a line to kabhost.ini (a later key wins).
  void Set(const std::string& line) {
    runtime_test::WriteFile(dir / "kabhost.ini",
                            runtime_test::ReadFile(dir / "kabhost.ini") + line + "\n");
  }
  // Runs the whole call of user on line; returns when it is over.
  void Run(int16_t line, const std::string& user = "Anna") {
    runtime::SiteConfig site;
    std::string error;
    ASSERT_TRUE(runtime::LoadSiteConfig(dir.path(), site, error)) << error;
    runtime::SessionOptions options;
    options.line = line;
    options.userName = user;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    runtime::RunLineSession(site, options, caller, caller);
    ASSERT_EQ(chdir(cwd), 0);
  }
  // Runs the door's call of user on line with minutes left; returns its status.
  int RunDoor(int16_t line, int minutes, const std::string& user = "Anna Beispiel") {
    runtime::SiteConfig site;
    std::string error;
    EXPECT_TRUE(runtime::LoadSiteConfig(dir.path(), site, error)) << error;
    runtime::DoorOptions options;
    options.line = line;
    options.userName = user;
    options.minutesLeft = minutes;
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const int status = runtime::RunDoorSession(site, options, caller, caller);
    EXPECT_EQ(chdir(cwd), 0);
    return status;
  }
  // How often text appears in the caller's output.
  size_t Seen(const std::string& text) const {
    size_t count = 0;
    for (size_t at = caller.output.find(text); at != std::string::npos;
         at = caller.output.find(text, at + 1))
      ++count;
    return count;
  }
  // A file of the site (Linux path below it).
  std::string File(const std::string& name) const { return dir / name; }

  runtime_test::TempDir dir;
  ScheduledCaller caller;
};

const char kIdleNotice[] = "zu lange unt\x84tig";

// Types a line into the chat every 10 s for 40 s from start, then Esc.
void ChatFortySeconds(ScheduledCaller& caller, int64_t start) {
  caller.Type(start, "Anna\r");
  for (int i = 1; i <= 4; ++i)
    caller.Type(start + i * 10000, "Zeile " + std::to_string(i) + "\r");
  caller.Type(start + 41000, "\x1b");
}

// Time in the chat is activity: the idle log-off counts from the return to
// the menu, whether the caller chose the chat at the menu or a page's viewer
// started it. 30 s after the return, the caller is logged off.
TEST(Calls, IdleLogOffCountsFromTheReturnToTheMenu) {
  struct Case {
    const char* name;
    bool paged; // a page arrives and the caller takes it with "1"
  } cases[] = {{"chat chosen at the menu", false}, {"chat started by a page", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    call.Set("IDLE_LOGOFF_SECONDS = 30");
    call.Set("IDLE_SECONDS = 5");
    if (c.paged) {
      call.caller.Meanwhile(2000, [&call] {
        runtime_test::WriteFile(call.File("CHAT/CHATREQ.2"), "Bert\r\n1\r\nKomm!\r\n");
      });
      call.caller.Type(6000, "1"); // the viewer runs at 5 s
      ChatFortySeconds(call.caller, 7000);
    } else {
      call.caller.Type(1000, "c");
      ChatFortySeconds(call.caller, 2000);
    }
    const int64_t back = c.paged ? 48000 : 43000; // Esc: the chat is left at once
    call.Run(2);
    EXPECT_NE(call.caller.output.find("Zeile 4"), std::string::npos);
    EXPECT_EQ(call.Seen(kIdleNotice), 1u);
    EXPECT_GE(call.caller.ms, back + 30000);
    EXPECT_LT(call.caller.ms, back + 32000);
  }
}

// An idle plug-in that takes 20 s without showing anything is activity too:
// of every 25 s at the menu only the 5 s between its runs are idle, so the
// 30 s of idle time are reached at the sixth wait, 150 s into the call.
TEST(Calls, TimeInASilentIdlePluginIsActivity) {
  Call call;
  call.Set("IDLE = RTSLOW");
  call.Set("IDLE_SECONDS = 5");
  call.Set("IDLE_LOGOFF_SECONDS = 30");
  call.Run(1);
  EXPECT_EQ(call.Seen(kIdleNotice), 1u);
  EXPECT_EQ(call.caller.ms, 150000);
}

// In the chat, too, a caller who types nothing is logged off after the idle
// time, counted from the last key; the messages of others that keep coming
// meanwhile are no keys.
TEST(Calls, IdleLogOffInTheChatCountsOnlyKeys) {
  Call call;
  call.Set("IDLE_LOGOFF_SECONDS = 30");
  call.caller.Type(1000, "c");
  call.caller.Type(2000, "Anna\r");
  call.caller.Type(5000, "Hallo\r"); // the last key
  for (int i = 1; i <= 20; ++i) {
    call.caller.Meanwhile(5000 + i * 3000, [&call, i] {
      runtime_test::WriteFile(call.File("CHAT/LINE2/" + std::to_string(i) + ".3"),
                              " (  3) Bert    : Nachricht " + std::to_string(i) + "\r\n");
    });
  }
  call.caller.HangUpAt(300000); // only if the log-off never comes
  call.Run(2);
  EXPECT_NE(call.caller.output.find("Nachricht 3"), std::string::npos);
  EXPECT_EQ(call.Seen(kIdleNotice), 1u);
  EXPECT_GE(call.caller.ms, 35000);
  EXPECT_LT(call.caller.ms, 37000);
}

} // namespace

namespace {

// Files of other lines and of line 2 that are no mail: a new call on line 2
// leaves them as they are.
const char* const kNotLine2Mail[] = {"CHAT/LINE3/4.1",  "CHAT/CHATREQ.3",     "CHAT/LINE20/4.1",
                                     "CHAT/CHATREQ.20", "CHAT/LINE2/SUB/4.1", "CHAT/AVAIL.3"};

// Puts mail for line 2 from an earlier call into the site, and files that
// are not line 2's mail beside it.
void PlantOldMail(Call& call) {
  runtime_test::WriteFile(call.File("CHAT/LINE2/9.3"), ">(  3) Bert    : nur fuer Dora\r\n");
  runtime_test::WriteFile(call.File("CHAT/LINE2/10.3"), " (  3) Bert    : alte Zeile\r\n");
  runtime_test::WriteFile(call.File("CHAT/CHATREQ.2"), "Bert\r\n3\r\nfuer Dora\r\n");
  for (const char* name : kNotLine2Mail)
    runtime_test::WriteFile(call.File(name), "bleibt\r\n");
}

// A whisper or page left for an earlier caller of line 2 never reaches the
// next one: the call (and a recovery of the line) starts with line 2's inbox
// and request deleted, and only those. Mail that comes during the call
// still waits for the caller as before.
TEST(Calls, ANewCallStartsWithoutTheEarlierCallersMail) {
  struct Case {
    const char* name;
    bool recovery;
  } cases[] = {{"call", false}, {"recovery", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    PlantOldMail(call);
    if (c.recovery) {
      char cwd[4096];
      ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
      runtime::SiteConfig site;
      std::string error;
      ASSERT_TRUE(runtime::LoadSiteConfig(call.dir.path(), site, error)) << error;
      EXPECT_EQ(runtime::RunRecoverySession(site, 2, "Dora"), 0);
      ASSERT_EQ(chdir(cwd), 0);
    } else {
      call.caller.Meanwhile(500, [&call] {
        runtime_test::WriteFile(call.File("CHAT/LINE2/5.1"), ">(  1) Carl    : fuer Anna\r\n");
      });
      call.caller.Type(1000, "c");
      call.caller.Type(2000, "Anna\r");
      call.caller.Type(5000, "\x1b");
      call.caller.Type(6000, "a");
      call.Run(2);
      EXPECT_EQ(call.Seen("fuer Anna"), 1u);
      EXPECT_EQ(call.Seen("Dora"), 0u);
      EXPECT_EQ(call.Seen("alte Zeile"), 0u);
      EXPECT_NE(call.caller.output.find("Auf Wiedersehen!"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(call.File("CHAT/LINE2/9.3")));
    EXPECT_FALSE(fs::exists(call.File("CHAT/LINE2/10.3")));
    EXPECT_FALSE(fs::exists(call.File("CHAT/CHATREQ.2")));
    for (const char* name : kNotLine2Mail)
      EXPECT_EQ(runtime_test::ReadFile(call.File(name)), "bleibt\r\n") << name;
  }
}

} // namespace

namespace {

// A chat directory whose DOS name holds signs that are legal in DOS names
// but special to a shell: the plug-ins' clean-ups through "del" work there
// like anywhere. A request is shown once and deleted; the logoff after a
// lost carrier in the chat leaves neither NICKNAME nor AVAIL behind.
TEST(Calls, CleanUpWorksInAChatDirectoryWithDosNameSigns) {
  for (const std::string folder : {"CH$T", "A&B'C(D)", "!#%-@^_`{}~"}) {
    SCOPED_TRACE(folder);
    Call call;
    const std::string dos = "K:\\" + folder + "\\";
    call.Set("CHATDIR = " + dos);
    runtime_test::WriteFile(call.File("KAB.INI"), "KABPATH=" + dos + "\r\nLINES=8\r\n");
    const std::string chat = call.File(folder);
    call.caller.Meanwhile(
        2000, [&chat] { runtime_test::WriteFile(chat + "/CHATREQ.2", "Bert\r\n3\r\nKomm!\r\n"); });
    call.caller.Type(6000, "2"); // the viewer runs at 5 s: "nicht jetzt"
    call.caller.Type(6500, "\r");
    call.caller.Type(12000, "c");
    call.caller.Type(13000, "Anna\r");
    call.caller.Meanwhile(15000, [&chat] {
      EXPECT_TRUE(fs::exists(chat + "/NICKNAME.2"));
      EXPECT_TRUE(fs::exists(chat + "/AVAIL.2"));
    });
    call.caller.HangUpAt(16000);
    call.Run(2);
    EXPECT_EQ(call.Seen("Komm!"), 1u);
    EXPECT_NE(call.caller.output.find("Anna auf Line 2 betritt den Chat"), std::string::npos);
    for (const char* name : {"CHATREQ.2", "NICKNAME.2", "AVAIL.2"})
      EXPECT_FALSE(fs::exists(chat + "/" + name)) << name;
  }
}

} // namespace

namespace {

// However a call ends while the caller is still connected, the terminal
// gets its own colours back last: after a log-off at the menu, an idle
// time-out in the nickname screen's bold white on blue, and the host
// stopping there. (The stop is process-wide, so each case runs in a child.)
TEST(Calls, TheCallEndsWithTheTerminalsColoursReset) {
  struct Case {
    const char* name;
    const char* keys;  // typed at 1 s
    bool hostStops;    // the sysop stops the host at 3 s
    const char* shown; // what the caller is told last
  } cases[] = {
      {"log-off", "a", false, "Auf Wiedersehen!"},
      {"idle time-out at the nickname", "c", false, kIdleNotice},
      {"host stopping at the nickname", "c", true, "Die Mailbox wird jetzt beendet - bis bald!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          Call call;
          call.Set("IDLE_LOGOFF_SECONDS = 30");
          call.caller.Type(1000, c.keys);
          if (c.hostStops) call.caller.Meanwhile(3000, [] { runtime::RequestLineEnd(); });
          call.Run(2);
          const std::string& out = call.caller.output;
          const std::string reset = "\x1b[0m";
          bool resetLast = out.size() > reset.size() &&
                           out.compare(out.size() - reset.size(), reset.size(), reset) == 0;
          bool told = out.find(c.shown) != std::string::npos;
          std::_Exit(resetLast && told ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

} // namespace

namespace {

// A door's line lies outside the serve pool (1-8 in the default site), as
// high as the chat's LINES reaches.
constexpr int16_t kDoorLine = 12;

void MakeRoomForTheDoor(Call& call) {
  std::string ini = runtime_test::ReadFile(call.File("KAB.INI"));
  const size_t at = ini.find("LINES=8");
  ASSERT_NE(at, std::string::npos);
  runtime_test::WriteFile(call.File("KAB.INI"), ini.replace(at, 7, "LINES=12"));
}

// The door takes its caller into the chat at once, but a request waiting for
// the line is shown first: taken, the chat runs from the viewer and the door
// ends with it; declined, the viewer's Enter is awaited and the chat follows.
// Old messages in the line's inbox are gone; the line's files too at the end.
TEST(DoorCalls, AWaitingRequestIsShownBeforeTheChat) {
  struct Case {
    const char* name;
    bool request;
    const char* answer; // typed at 1 s and 1.5 s
  } cases[] = {
      {"request taken", true, "1"},
      {"request declined", true, "2\r"},
      {"no request", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    MakeRoomForTheDoor(call);
    runtime_test::WriteFile(call.File("CHAT/LINE12/9.3"), " (  3) Bert    : alte Zeile\r\n");
    if (c.request) runtime_test::WriteFile(call.File("CHAT/CHATREQ.12"), "Bert\r\n3\r\nKomm!\r\n");
    int64_t at = 1000;
    for (char key : std::string(c.answer)) {
      call.caller.Type(at, std::string(1, key));
      at += 500;
    }
    call.caller.Type(3000, "Anna\r");
    call.caller.Type(4000, "Hallo\r");
    call.caller.Type(5000, "\x1b");
    call.caller.HangUpAt(60000); // only if the door does not end with the chat
    EXPECT_EQ(call.RunDoor(kDoorLine, 60), 0);
    EXPECT_EQ(call.Seen("Komm!"), c.request ? 1u : 0u);
    EXPECT_EQ(call.Seen("Dein Nickname"), 1u);
    EXPECT_EQ(call.Seen("Anna    : Hallo"), 1u);
    EXPECT_EQ(call.Seen("alte Zeile"), 0u);
    EXPECT_EQ(call.Seen("KAB-Mailbox  -  Line"), 0u); // no menu
    EXPECT_LT(call.caller.ms, 6000);
    for (const char* name : {"CHATREQ.12", "NICKNAME.12", "AVAIL.12", "LINE12/9.3"})
      EXPECT_FALSE(fs::exists(call.File("CHAT/") + name)) << name;
  }
}

// The minutes the BBS leaves the caller end the call, in the chat however
// busy, or at once when none are left: a notice, then the logoff in order.
TEST(DoorCalls, TheCallEndsWhenTheMinutesRunOut) {
  struct Case {
    const char* name;
    int minutes;
    bool chatShown;
  } cases[] = {{"two minutes", 2, true}, {"none left", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    MakeRoomForTheDoor(call);
    call.caller.Type(1000, "Anna\r");
    for (int i = 1; i <= 30; ++i)
      call.caller.Type(1000 + i * 10000, "Zeile " + std::to_string(i) + "\r");
    call.caller.HangUpAt(400000);
    EXPECT_EQ(call.RunDoor(kDoorLine, c.minutes), 0);
    EXPECT_EQ(call.Seen("Deine Zeit ist abgelaufen"), 1u);
    EXPECT_EQ(call.Seen("Dein Nickname"), c.chatShown ? 1u : 0u);
    EXPECT_GE(call.caller.ms, c.minutes * 60000);
    EXPECT_LT(call.caller.ms, c.minutes * 60000 + 1500);
    for (const char* name : {"NICKNAME.12", "AVAIL.12"})
      EXPECT_FALSE(fs::exists(call.File("CHAT/") + name)) << name;
  }
}

} // namespace
