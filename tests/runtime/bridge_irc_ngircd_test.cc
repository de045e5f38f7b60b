// The IRC client against a real server, Debian's ngircd started by each
// test with its own configuration, and a plain IRC client on a socket of
// the test in the same channel: registering and joining, lines both ways in
// order, a taken nick, a kick, and the server going away and coming back. A
// burst of 200 lines paced so that the server keeps up takes 80 s; it runs
// once, end to end through two linked servers (tests/e2e/bridge_rooms_test.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_irc_support.h"

namespace runtime::bridge {
namespace {

using testing::Driver;
using testing::JoinPlain;
using testing::LineSocket;
using testing::Ngircd;
using testing::PrivmsgTexts;
using testing::Scratch;

IrcSettings Settings(int port, const std::string& nick = "kabirc") {
  IrcSettings settings;
  settings.host = "127.0.0.1";
  settings.port = uint16_t(port);
  settings.channel = "#kab";
  settings.nick = nick;
  return settings;
}

struct IrcServer : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(ngircd.Start()) << ngircd.log(); }
  Scratch scratch;
  Ngircd ngircd{scratch, {}};
};

// The texts of the client's Message and Action events, "nick: text" and
// "* nick text".
std::vector<std::string> Heard(const Driver& driver) {
  std::vector<std::string> heard;
  for (const IrcEvent& event : driver.events) {
    if (event.kind == IrcEvent::Kind::Message) heard.push_back(event.nick + ": " + event.text);
    if (event.kind == IrcEvent::Kind::Action) heard.push_back("* " + event.nick + " " + event.text);
  }
  return heard;
}

TEST_F(IrcServer, JoinsAndCarriesLinesBothWaysInOrder) {
  LineSocket alice;
  Driver bridge(Settings(ngircd.port()));
  ASSERT_TRUE(JoinPlain(bridge, alice, ngircd.port(), "alice", "#kab"));
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.client.joined(); })) << ngircd.log();
  EXPECT_EQ(bridge.Count(IrcEvent::Kind::Joined), 1u);
  EXPECT_EQ(bridge.client.currentNick(), "kabirc");

  // The bridge's lines reach the channel as said, in order.
  const std::vector<std::string> said = {"<Hans> eins", "<Hans> zwei",
                                         "<Gr\xC3\xBC\xC3\x9F"
                                         "e> drei"};
  for (const std::string& text : said)
    bridge.client.say(text, bridge.now());
  ASSERT_TRUE(bridge.RunUntil([&] { return PrivmsgTexts(alice.lines, "#kab").size() >= 3; }));
  EXPECT_EQ(PrivmsgTexts(alice.lines, "#kab"), said);

  // The channel's lines reach the bridge as events; a CTCP VERSION to the
  // bridge is answered, and nothing of its own comes back.
  alice.SendLine("PRIVMSG #kab :hallo");
  alice.SendLine("NOTICE #kab :eine Notiz");
  alice.SendLine("PRIVMSG #kab :\x01"
                 "ACTION winkt\x01");
  alice.SendLine("PRIVMSG kabirc :\x01VERSION\x01");
  alice.SendLine("PRIVMSG #kab :ende");
  ASSERT_TRUE(bridge.RunUntil([&] { return Heard(bridge).size() >= 4; }));
  EXPECT_EQ(Heard(bridge), (std::vector<std::string>{"alice: hallo", "alice: eine Notiz",
                                                     "* alice winkt", "alice: ende"}));
  ASSERT_TRUE(bridge.RunUntil([&] { return !alice.With("NOTICE").empty(); }));
  EXPECT_NE(alice.With("NOTICE")[0].find("\x01VERSION "), std::string::npos);
}

TEST_F(IrcServer, TakenNickGetsASuffixWithinTheServersLength) {
  struct Case {
    std::string wanted, expected;
  };
  // ngircd's nicks have 9 characters at most.
  const Case cases[] = {{"kabirc", "kabirc1"}, {"kabbridge", "kabbridg1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    LineSocket holder;
    Driver bridge(Settings(ngircd.port(), c.wanted));
    bridge.held = true; // the holder has the nick before the bridge asks for it
    ASSERT_TRUE(JoinPlain(bridge, holder, ngircd.port(), c.wanted, "#other"));
    bridge.held = false;
    ASSERT_TRUE(bridge.RunUntil([&] { return bridge.client.joined(); })) << ngircd.log();
    EXPECT_EQ(bridge.client.currentNick(), c.expected);
    EXPECT_EQ(bridge.Count(IrcEvent::Kind::Cut), 0u);
  }
}

TEST_F(IrcServer, KickedBridgeJoinsAgainAfterTheBackoff) {
  LineSocket op; // the channel's first member is its operator
  Driver bridge(Settings(ngircd.port()));
  // The bridge starts only once op is in: had it joined first, op could not kick.
  bridge.held = true;
  ASSERT_TRUE(JoinPlain(bridge, op, ngircd.port(), "op", "#kab"));
  bridge.held = false;
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.client.joined(); }));

  op.SendLine("KICK #kab kabirc :raus");
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.Count(IrcEvent::Kind::Cut) == 1; }));
  EXPECT_FALSE(bridge.client.joined());
  EXPECT_NE(bridge.events.back().text.find("kicked"), std::string::npos);
  // A line said meanwhile waits for the channel.
  bridge.client.say("nach dem Kick", bridge.now());

  bridge.SkipToDue();
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.client.joined(); }));
  EXPECT_EQ(bridge.Count(IrcEvent::Kind::Joined), 2u);
  ASSERT_TRUE(bridge.RunUntil([&] { return !PrivmsgTexts(op.lines, "#kab").empty(); }));
  EXPECT_EQ(PrivmsgTexts(op.lines, "#kab"), std::vector<std::string>{"nach dem Kick"});
}

TEST_F(IrcServer, ServerBackAfterAnOutageGetsTheQueuedLinesOnceInOrder) {
  Driver bridge(Settings(ngircd.port()));
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.client.joined(); }));
  bridge.client.say("vorher", bridge.now());
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.client.queued() == 0; }));

  ngircd.Stop();
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.Count(IrcEvent::Kind::Cut) >= 1; }));
  const std::vector<std::string> meanwhile = {"eins",
                                              "zwei",
                                              "drei",
                                              "vier",
                                              "f\xC3\xBC"
                                              "nf",
                                              "sechs"};
  for (const std::string& text : meanwhile)
    bridge.client.say(text, bridge.now());
  // Tries while the server is away fail and wait longer each time.
  for (int i = 0; i < 3; ++i) {
    size_t cuts = bridge.Count(IrcEvent::Kind::Cut);
    bridge.SkipToDue();
    ASSERT_TRUE(bridge.RunUntil([&] { return bridge.Count(IrcEvent::Kind::Cut) > cuts; }));
  }
  EXPECT_EQ(bridge.client.queued(), meanwhile.size());

  ASSERT_TRUE(ngircd.Start()) << ngircd.log();
  LineSocket alice;
  ASSERT_TRUE(JoinPlain(bridge, alice, ngircd.port(), "alice", "#kab"));
  bridge.SkipToDue();
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.client.joined(); })) << ngircd.log();
  EXPECT_EQ(bridge.Count(IrcEvent::Kind::Joined), 2u);
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.client.queued() == 0; }));
  bridge.client.say("danach", bridge.now());
  ASSERT_TRUE(
      bridge.RunUntil([&] { return PrivmsgTexts(alice.lines, "#kab").size() > meanwhile.size(); }));
  std::vector<std::string> expected = meanwhile;
  expected.push_back("danach");
  EXPECT_EQ(PrivmsgTexts(alice.lines, "#kab"), expected);
  EXPECT_EQ(bridge.client.takeDropped(), 0u);
}

} // namespace
} // namespace runtime::bridge
