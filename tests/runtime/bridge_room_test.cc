// The bridge's room side on a real chat directory, with an IRC side of the
// test's own: what the bridge reads from its inbox reaches the channel once,
// what the channel says reaches every line of the room in the chat's own
// message format, and what must stay (its own lines, whispers) stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/bridge/bridge.h"
#include "runtime/bridge/room_text.h"
#include "runtime/config/site.h"
#include "runtime/terminal/console.h"
#include "temp_site.h"

namespace runtime::bridge {

// The test's IRC side: records what the bridge says, hands over what the
// test has the channel say.
struct FakeChannel {
  std::vector<std::string> said;
  std::vector<IrcEvent> coming;
  uint64_t dropped = 0;
  bool joined = true;
  size_t queued = 0;
};
struct IrcClient::State : FakeChannel {};
namespace {
FakeChannel* channel = nullptr;
}

IrcClient::IrcClient(IrcSettings, std::function<void(const std::string&)>)
    : state_(std::make_unique<State>()) {
  channel = state_.get();
}
IrcClient::~IrcClient() {
  channel = nullptr;
}
int IrcClient::fd() const {
  return -1;
}
bool IrcClient::wantsWrite() const {
  return false;
}
int IrcClient::timeoutMs(int64_t) const {
  return -1;
}
void IrcClient::step(int64_t, std::vector<IrcEvent>& out) {
  out.insert(out.end(), state_->coming.begin(), state_->coming.end());
  state_->coming.clear();
}
void IrcClient::say(std::string text, int64_t) {
  state_->said.push_back(std::move(text));
}
bool IrcClient::joined() const {
  return state_->joined;
}
size_t IrcClient::queued() const {
  return state_->queued;
}
std::string IrcClient::currentNick() const {
  return "KAB-Test";
}
uint64_t IrcClient::takeDropped() {
  uint64_t dropped = state_->dropped;
  state_->dropped = 0;
  return dropped;
}

} // namespace runtime::bridge

namespace {

namespace fs = std::filesystem;
using runtime::bridge::IrcEvent;

constexpr int kBridgeLine = 9;

// A site with lines 1-3 for callers and the bridge on line 9, its room
// joined, with an IRC side of the test's.
class BridgeRoom : public ::testing::Test {
protected:
  void SetUp() override {
    runtime_test::MakeSite(dir.path(), "IRC_SERVER = 127.0.0.1:6667\nIRC_CHANNEL = #kab\n"
                                       "IRC_LINE = 9\nIRC_NICK = KAB-Test\nIRC_PEERS = KAB-*\n");
    runtime_test::WriteFile(dir / "KAB.INI", "KABPATH=K:\\CHAT\\\nLINES=9\n");
    runtime::SiteProblems problems;
    ASSERT_TRUE(runtime::ReadSiteConfig(dir.path(), site, problems));
    // Two callers in the room before the bridge comes.
    for (int n : {1, 2})
      runtime_test::WriteFile(dir / ("CHAT/NICKNAME." + std::to_string(n)),
                              n == 1 ? "Anna\r\n" : "Bernd\r\n");
    line = std::make_unique<runtime::bridge::BridgeLine>(site, clock, [](const std::string&) {});
    room = std::make_unique<runtime::bridge::Room>();
    bridge = std::make_unique<runtime::bridge::Bridge>(
        *room, irc, site.ircPeers, "#kab",
        [this](const std::string& text) { log.push_back(text); });
    bridge->Start(line->nickname());
    ASSERT_NE(runtime::bridge::channel, nullptr);
  }
  void TearDown() override { fs::current_path(dir.path()); }

  // The message lines waiting in line n's inbox, oldest first, taken out.
  std::vector<std::string> Inbox(int n) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& entry : fs::directory_iterator(dir / ("CHAT/LINE" + std::to_string(n)))) {
      found.push_back({std::stoi(entry.path().filename().string()),
                       runtime_test::ReadFile(entry.path().string())});
      fs::remove(entry.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> lines;
    for (auto& [sequence, text] : found)
      lines.push_back(text);
    return lines;
  }
  // Line from writes text into the bridge's inbox as its sequence-th message.
  void Write(int from, int sequence, const std::string& text) {
    runtime_test::WriteFile(
        dir / ("CHAT/LINE9/" + std::to_string(sequence) + "." + std::to_string(from)), text);
  }
  runtime::bridge::FakeChannel& Channel() { return *runtime::bridge::channel; }

  runtime_test::TempDir dir;
  runtime::SiteConfig site;
  runtime::SystemClock clock;
  std::unique_ptr<runtime::bridge::BridgeLine> line;
  std::unique_ptr<runtime::bridge::Room> room;
  runtime::bridge::IrcClient irc{runtime::bridge::IrcSettings{}, nullptr};
  std::unique_ptr<runtime::bridge::Bridge> bridge;
  std::vector<std::string> log;
};

// The bridge joins as a line of the room does: its NICKNAME file, and its
// announcement in every line's inbox.
TEST_F(BridgeRoom, JoinsAndLeavesAsALineDoes) {
  EXPECT_EQ(runtime_test::ReadFile(dir / "CHAT/NICKNAME.9"), "KAB-Test\r\n");
  for (int n : {1, 2})
    EXPECT_EQ(Inbox(n), std::vector<std::string>{" (  9) KAB-Test: KAB-Test auf Line 9 betritt "
                                                 "den Chat\r\n"});
  bridge->Stop();
  EXPECT_FALSE(fs::exists(dir / "CHAT/NICKNAME.9"));
  EXPECT_EQ(Inbox(1), std::vector<std::string>{" (  9) KAB-Test: KAB-Test verl\x84\xE1t den Chat "
                                               "...\r\n"});
  // Its own announcements never reach the channel.
  EXPECT_TRUE(Channel().said.empty());
}

// Public lines of the room's callers reach the channel once each, in the
// order sent; the bridge's own lines and whispers do not, and a whisper's
// sender is told why.
TEST_F(BridgeRoom, CallersLinesReachTheChannelOnceWhispersNever) {
  Write(1, 1, " (  1) Anna    : Anna auf Line 1 betritt den Chat\r\n");
  Write(1, 2, " (  1) Anna    : Gr\x81\xE1 euch\r\n");
  Write(2, 1, ">(  2) Bernd   : psst, nur f\x81r IRC\r\n");
  Write(1, 3, " (  1) Anna    : zweite Zeile\r\n");
  Write(9, 5, " (  9) bob     : from the channel\r\n");
  Write(3, 1, "*** not a message line\r\n");
  bridge->Step(clock.NowMs());
  bridge->Step(clock.NowMs());
  EXPECT_EQ(Channel().said,
            (std::vector<std::string>{"<Anna> Anna auf Line 1 betritt den Chat",
                                      "<Anna> Gr\xC3\xBC\xC3\x9F euch", "<Anna> zweite Zeile"}));
  Inbox(1);
  std::vector<std::string> told = Inbox(2);
  ASSERT_EQ(told.size(), 2u); // the join announcement, then the notice
  EXPECT_EQ(told[1], " (  9) KAB-Test: Gefl\x81stertes erreicht IRC nicht.\r\n");
  EXPECT_TRUE(fs::is_empty(dir / "CHAT/LINE9"));
}

// A channel message reaches every line of the room as public lines of the
// bridge's line under the IRC nick: clean, in pieces of a caller's line, in
// order; and none of them goes back to the channel.
TEST_F(BridgeRoom, ChannelLinesReachEveryLineCleanSplitInOrder) {
  Inbox(1);
  Inbox(2);
  std::string words = "\x03"
                      "4Gr\xC3\xBC\xC3\x9F"
                      "e\x03 ";
  for (int i = 0; words.size() < 300; ++i)
    words += "wort" + std::to_string(i) + " ";
  Channel().coming.push_back({IrcEvent::Kind::Message, "bob", words});
  Channel().coming.push_back({IrcEvent::Kind::Action, "bob", "winkt"});
  Channel().coming.push_back({IrcEvent::Kind::Message, "KAB-Wien", "<Carla> servus"});
  bridge->Step(clock.NowMs());
  bridge->Step(clock.NowMs());
  for (int n : {1, 2}) {
    std::vector<std::string> lines = Inbox(n);
    ASSERT_GE(lines.size(), 6u) << n;
    std::string text;
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
      const std::string& line = lines[i];
      ASSERT_EQ(line.substr(0, 17), " (  9) bob     : ") << line;
      ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
      EXPECT_LE(line.size() - 19, runtime::bridge::kRoomTextMax) << line;
      text += line.substr(17, line.size() - 19) + " ";
    }
    EXPECT_EQ(text, runtime::bridge::IrcTextToRoom(words) + " ");
    EXPECT_EQ(lines[lines.size() - 2], " (  9) bob     : * bob winkt\r\n");
    EXPECT_EQ(lines.back(), " (  9) Carla   : servus\r\n");
  }
  EXPECT_TRUE(Channel().said.empty());
}

// Lines the IRC side lost while cut off are told in the room at the first
// loss of a cut, again at most once a minute while more are lost, and when
// the channel is back, each time with the exact count the cut has lost so
// far; the log counts them every time.
TEST_F(BridgeRoom, LostLinesAreToldWithTheExactCountOfTheCut) {
  auto notice = [](int count) {
    return " (  9) KAB-Test: IRC ist nicht erreichbar; " + std::to_string(count) +
           " Zeilen nicht \x81"
           "bertragen\r\n";
  };
  Inbox(1);
  int64_t now = clock.NowMs();
  Channel().joined = false;
  Channel().dropped = 3;
  bridge->Step(now);
  Channel().dropped = 2;
  bridge->Step(now);
  EXPECT_EQ(Inbox(1), std::vector<std::string>{notice(3)});
  // More within the minute: told once the minute is over, not before.
  Channel().dropped = 20;
  bridge->Step(now + 59999);
  EXPECT_TRUE(Inbox(1).empty());
  bridge->Step(now + 60000);
  EXPECT_EQ(Inbox(1), std::vector<std::string>{notice(25)});
  bridge->Step(now + 100000);
  EXPECT_TRUE(Inbox(1).empty()); // nothing new, nothing told
  // The last of them within a minute of that notice, just before the
  // channel is back: told with it.
  Channel().dropped = 5;
  bridge->Step(now + 100001);
  EXPECT_TRUE(Inbox(1).empty());
  Channel().joined = true;
  Channel().coming.push_back({IrcEvent::Kind::Joined, "", ""});
  bridge->Step(now + 100002);
  EXPECT_EQ(Inbox(1), std::vector<std::string>{notice(30)});
  // The next cut counts from nothing and is told at once.
  Channel().joined = false;
  Channel().dropped = 1;
  bridge->Step(now + 100003);
  EXPECT_EQ(Inbox(1), std::vector<std::string>{notice(1)});
  // A cut that lost all its lines in its first step is told once.
  Channel().joined = true;
  Channel().coming.push_back({IrcEvent::Kind::Joined, "", ""});
  bridge->Step(now + 100004);
  EXPECT_TRUE(Inbox(1).empty());
  size_t counted = std::count_if(log.begin(), log.end(), [](const std::string& l) {
    return l.find("dropped while cut off") != std::string::npos;
  });
  EXPECT_EQ(counted, 5u);
}

// A channel that floods the room: the burst enters at once, then the room's
// pace lets the rest in, at most the queue's worth; what the queue has no room
// for is dropped, the newest first, and the log tells it once at the start
// of the flood and once at its end. What enters is in the channel's order.
TEST_F(BridgeRoom, AFloodFromTheChannelEntersAtTheRoomsPaceAndIsToldOnce) {
  using runtime::bridge::kRoomBurst;
  using runtime::bridge::kRoomQueueMax;
  Inbox(1);
  Inbox(2);
  const int sent = 500;
  for (int i = 0; i < sent; ++i)
    Channel().coming.push_back({IrcEvent::Kind::Message, "flut", "zeile " + std::to_string(i)});
  int64_t now = clock.NowMs();
  bridge->Step(now);
  std::vector<std::string> got = Inbox(1);
  EXPECT_EQ(got.size(), size_t{kRoomBurst});
  // Two seconds bring a whole burst's worth again, and no more.
  while (bridge->TimeoutMs(now) >= 0 && got.size() < sent) {
    now += 2000;
    bridge->Step(now);
    std::vector<std::string> more = Inbox(1);
    ASSERT_LE(more.size(), size_t{kRoomBurst});
    got.insert(got.end(), more.begin(), more.end());
  }
  // All came in one step: the queue took its worth, the burst among them.
  const size_t entered = kRoomQueueMax;
  ASSERT_EQ(got.size(), entered);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], " (  9) flut    : zeile " + std::to_string(i) + "\r\n");
  EXPECT_EQ(Inbox(2).size(), entered);
  auto logged = [&](const std::string& part) {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(logged("sends faster than the room takes"), 1);
  EXPECT_EQ(logged(std::to_string(sent - entered) + " lines from #kab dropped in that flood"), 1);
  EXPECT_EQ(bridge->TimeoutMs(now), -1);
}

// An inbox the bridge cannot write into is logged once, not once per line,
// and the other lines still get every message.
TEST_F(BridgeRoom, AnInboxThatRefusesWritesIsLoggedOnce) {
  Inbox(1);
  fs::remove_all(dir / "CHAT/LINE2");
  runtime_test::WriteFile(dir / "CHAT/LINE2", "not a folder");
  for (const char* text : {"eins", "zwei", "drei"})
    Channel().coming.push_back({IrcEvent::Kind::Message, "bob", text});
  bridge->Step(clock.NowMs());
  EXPECT_EQ(Inbox(1).size(), 3u);
  const std::string& notes = runtime::CurrentLine().log;
  const std::string refused = "messages cannot be written into line 2's inbox";
  size_t first = notes.find(refused);
  EXPECT_NE(first, std::string::npos) << notes;
  EXPECT_EQ(notes.find(refused, first + 1), std::string::npos) << notes;
}

} // namespace

namespace {

// While cut off with lines waiting, the log hears of them once a minute,
// and between those times the bridge sleeps: its wait never falls to 0
// (a spinning process) when the number of waiting lines stays the same.
TEST_F(BridgeRoom, CutOffWithLinesWaitingItSleepsBetweenItsNotes) {
  Channel().joined = false;
  Channel().queued = 5;
  for (int64_t now : {0, 61000, 122000, 183000}) {
    bridge->Step(now);
    EXPECT_GT(bridge->TimeoutMs(now), 0) << now;
  }
  size_t notes = std::count_if(log.begin(), log.end(), [](const std::string& l) {
    return l.find("still cut off from #kab, 5 lines queued") != std::string::npos;
  });
  EXPECT_EQ(notes, 1u);
}

} // namespace

namespace {

// The IRC side gets the site's settings, the SASL password as the first
// line of its file (without the line end), and a clear reason when it is
// not there.
TEST(BridgeSettings, TheIrcSideGetsTheSitesSettingsAndThePassword) {
  runtime_test::TempDir dir;
  runtime::SiteConfig site;
  site.siteDir = dir.path();
  site.ircServer = "irc.example.org:6697";
  site.ircTls = true;
  site.ircChannel = "#kab";
  site.ircNick = "KAB-Wien";
  site.ircSaslUser = "kab";
  site.ircSaslPasswordFile = "secret";
  struct Case {
    const char* file; // nullptr: no file
    bool read;
    const char* password;
  } cases[] = {
      {"geheim\r\nsecond line\n", true, "geheim"},
      {"ohne Zeilenende", true, "ohne Zeilenende"},
      {nullptr, false, ""},
  };
  for (const Case& c : cases) {
    fs::remove(dir / "secret");
    if (c.file) runtime_test::WriteFile(dir / "secret", c.file);
    runtime::bridge::IrcSettings settings;
    std::string why;
    ASSERT_EQ(runtime::bridge::IrcSettingsFromSite(site, settings, why), c.read) << why;
    if (!c.read) {
      EXPECT_NE(why.find("can't read the SASL password from " + dir / "secret"), std::string::npos)
          << why;
      continue;
    }
    EXPECT_EQ(settings.host, "irc.example.org");
    EXPECT_EQ(settings.port, 6697);
    EXPECT_TRUE(settings.tls);
    EXPECT_EQ(settings.channel, "#kab");
    EXPECT_EQ(settings.nick, "KAB-Wien");
    EXPECT_EQ(settings.saslUser, "kab");
    EXPECT_EQ(settings.saslPassword, c.password);
  }
}

} // namespace
