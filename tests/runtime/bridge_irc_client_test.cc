// The IRC client against scripted fake servers of the test, on a virtual
// clock: deadlines for a server that never answers and a TLS handshake
// that stalls, garbage and 64 KB lines, SASL, the lag check, backoff and
// its reset, pacing, the queue's bounds while cut off, what becomes an
// event, a text too long for one line, lines the server did not confirm
// before a reset, SASL without TLS, and servers that flood without reading.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_irc_support.h"

namespace runtime::bridge {
namespace {

using testing::Driver;
using testing::FreePort;
using testing::LineSocket;
using testing::Listener;
using testing::PrivmsgTexts;

// A scripted server: registers and joins the client as a server would,
// answers its PINGs and keeps what it sent.
struct FakeIrc {
  struct Peer {
    size_t handled = 0;
    std::string nick;
    bool user = false, capEnd = false, welcomed = false, echo = false;
    size_t privmsgs = 0;
  };
  Listener listener;
  bool answer = true; // false: accepts and never says a word
  bool answerPings = true;
  bool answerJoins = true;
  bool offerSasl = false;
  bool offerEcho = false;         // offers echo-message, and echoes once it is acked
  size_t readPrivmsgs = SIZE_MAX; // PRIVMSGs handled per connection; the rest is ignored
  std::string saslResult = "903";
  std::vector<std::string> authenticate; // what came after AUTHENTICATE PLAIN
  std::map<LineSocket*, Peer> peers;

  explicit FakeIrc(int port = 0) : listener(port) {}
  void Attach(Driver& driver) {
    driver.Watch(listener);
    driver.onPass = [this] { Serve(); };
  }
  LineSocket& last() { return *listener.connections.back(); }
  size_t connections() const { return listener.connections.size(); }

  void Serve() {
    for (auto& connection : listener.connections) {
      Peer& peer = peers[connection.get()];
      while (peer.handled < connection->lines.size())
        Handle(*connection, peer, connection->lines[peer.handled++]);
    }
  }

  void Handle(LineSocket& c, Peer& peer, const std::string& line) {
    if (!answer) return;
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (peer.privmsgs >= readPrivmsgs) return; // as if never read
    if (line == "CAP LS 302") {
      c.SendLine(std::string(":fake CAP * LS :multi-prefix") +
                 (offerSasl ? " sasl=PLAIN,EXTERNAL" : "") + (offerEcho ? " echo-message" : ""));
    } else if (line == "CAP REQ :echo-message" && offerEcho) {
      peer.echo = true;
      c.SendLine(":fake CAP * ACK :echo-message");
    } else if (command == "PRIVMSG") {
      ++peer.privmsgs;
      if (peer.echo) c.SendLine(":" + peer.nick + "!~kab@fake.host " + line);
    } else if (line == "CAP REQ :sasl") {
      c.SendLine(":fake CAP * ACK :sasl");
    } else if (line == "AUTHENTICATE PLAIN") {
      c.SendLine("AUTHENTICATE +");
    } else if (command == "AUTHENTICATE") {
      authenticate.push_back(argument);
      if (argument.size() == 400) return; // more follows
      if (saslResult == "903")
        c.SendLine(":fake 900 " + peer.nick + " * kab :You are now logged in");
      c.SendLine(":fake " + saslResult + " " + peer.nick + " :SASL");
    } else if (command == "NICK") {
      peer.nick = argument;
    } else if (command == "USER") {
      peer.user = true;
    } else if (line == "CAP END") {
      peer.capEnd = true;
    } else if (command == "JOIN" && answerJoins) {
      c.SendLine(":" + peer.nick + "!~kab@fake.host JOIN :" + argument);
    } else if (command == "PING" && answerPings) {
      c.SendLine(":fake PONG fake " + argument);
    }
    if (!peer.welcomed && !peer.nick.empty() && peer.user && peer.capEnd) {
      peer.welcomed = true;
      c.SendLine(":fake 001 " + peer.nick + " :Welcome");
    }
  }
};

IrcSettings Settings(int port) {
  IrcSettings settings;
  settings.host = "127.0.0.1";
  settings.port = uint16_t(port);
  settings.channel = "#kab";
  settings.nick = "kabirc";
  return settings;
}

// A client joined to the fake server, on a frozen clock.
struct Joined {
  explicit Joined(const std::function<void(IrcSettings&)>& adjust = nullptr)
      : bridge(Adjusted(Settings(server.listener.port()), adjust)) {
    server.Attach(bridge);
    bridge.Freeze();
  }
  static IrcSettings Adjusted(IrcSettings settings,
                              const std::function<void(IrcSettings&)>& adjust) {
    if (adjust) adjust(settings);
    return settings;
  }
  bool Join() {
    return bridge.RunUntil([&] { return bridge.client.joined(); });
  }
  FakeIrc server; // before bridge, which is made with its port
  Driver bridge;
};

TEST(IrcClient, DeadlinesForAServerThatNeverAnswers) {
  struct Case {
    bool tls;
    std::string reason;
  };
  const Case cases[] = {{false, "no welcome from the server within 30 s"},
                        {true, "the TLS handshake took more than 30 s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls ? "TLS" : "plain");
    FakeIrc server;
    server.answer = false;
    IrcSettings settings = Settings(server.listener.port());
    settings.tls = c.tls;
    Driver bridge(settings);
    server.Attach(bridge);
    bridge.Freeze();
    ASSERT_TRUE(bridge.RunUntil(
        [&] { return server.connections() == 1 && bridge.client.timeoutMs(bridge.now()) > 0; }));
    bridge.RunFor(50);
    EXPECT_EQ(bridge.Count(IrcEvent::Kind::Cut), 0u);
    // One millisecond before the deadline nothing happens; at it, the cut.
    bridge.Skip(bridge.client.timeoutMs(bridge.now()) - 1);
    EXPECT_EQ(bridge.Count(IrcEvent::Kind::Cut), 0u);
    bridge.Skip(1);
    ASSERT_EQ(bridge.Count(IrcEvent::Kind::Cut), 1u);
    EXPECT_EQ(bridge.events.back().text, c.reason);
    EXPECT_EQ(bridge.client.fd(), -1);
    // And then it tries again.
    bridge.SkipToDue();
    ASSERT_TRUE(bridge.RunUntil([&] { return server.connections() == 2; }));
  }
}

TEST(IrcClient, GarbageAndOverlongLinesAreDroppedAndTheConnectionKept) {
  Joined fake;
  ASSERT_TRUE(fake.Join());
  const std::string big(64 * 1024, 'x');
  LineSocket& server = fake.server.last();
  server.Send("\xFF\xFE garbage\r\n:srv 01 kabirc :bad numeric\r\n\r\n:\r\n@only=tags\r\n");
  server.Send(big); // no newline yet
  server.Send(big);
  server.Send("\r\n:alice!a@h PRIVMSG #kab :danach\r\n");
  server.Send(big + "\n" + big + "\r\n:alice!a@h PRIVMSG #kab :zuletzt\r\n");
  ASSERT_TRUE(
      fake.bridge.RunUntil([&] { return fake.bridge.Count(IrcEvent::Kind::Message) == 2; }));
  fake.bridge.RunFor(50);
  EXPECT_EQ(fake.bridge.Count(IrcEvent::Kind::Cut), 0u);
  ASSERT_EQ(fake.bridge.events.size(), 3u); // Joined and the two messages
  EXPECT_EQ(fake.bridge.events[1].text, "danach");
  EXPECT_EQ(fake.bridge.events[2].text, "zuletzt");
  EXPECT_TRUE(fake.bridge.client.joined());
  // Each kind of refusal is logged once.
  size_t overlong = 0, garbage = 0;
  for (const std::string& line : fake.bridge.logLines) {
    overlong += line.find("dropped a line of more than") != std::string::npos;
    garbage += line.find("not IRC") != std::string::npos;
  }
  EXPECT_EQ(overlong, 1u);
  EXPECT_EQ(garbage, 1u);
}

TEST(IrcClient, ServerEndingTheConnectionIsACut) {
  struct Case {
    std::string name, bytes, reason;
  };
  const Case cases[] = {
      {"ERROR", "ERROR :Closing link: kabirc (Bye)\r\n", "Closing link: kabirc (Bye)"},
      {"closed", "", "the server closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Joined fake;
    ASSERT_TRUE(fake.Join());
    fake.server.last().Send(c.bytes);
    fake.server.last().Close();
    ASSERT_TRUE(fake.bridge.RunUntil([&] { return fake.bridge.Count(IrcEvent::Kind::Cut) == 1; }));
    EXPECT_NE(fake.bridge.events.back().text.find(c.reason), std::string::npos)
        << fake.bridge.events.back().text;
    EXPECT_FALSE(fake.bridge.client.joined());
  }
}

std::string Encode64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  text.resize(size_t(n));
  return text;
}

TEST(IrcClient, SaslPlainWhenTheSettingsAndTheServerHaveIt) {
  struct Case {
    std::string name;
    bool offered;
    std::string user, password, result;
    std::vector<std::string> pieces; // sizes of what follows AUTHENTICATE PLAIN, as "400", "+"
    std::string logged;
  };
  const Case cases[] = {
      {"logged in", true, "kab", "geheim", "903", {"20"}, "SASL: logged in"},
      {"refused", true, "kab", "falsch", "904", {"20"}, "failed (904)"},
      {"not offered", false, "kab", "geheim", "", {}, "offers none"},
      {"not configured", true, "", "", "", {}, ""},
      {"exactly 400 in base64", true, "user", std::string(290, 'p'), "903", {"400", "+"}, ""},
      {"in two pieces", true, "user", std::string(400, 'p'), "903", {"400", "148"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Joined fake([&](IrcSettings& settings) {
      settings.saslUser = c.user;
      settings.saslPassword = c.password;
      settings.saslInsecure = true; // the fake server has no TLS
    });
    fake.server.offerSasl = c.offered;
    fake.server.saslResult = c.result.empty() ? "903" : c.result;
    ASSERT_TRUE(fake.Join());
    LineSocket& server = fake.server.last();
    bool requested =
        std::find(server.lines.begin(), server.lines.end(), "CAP REQ :sasl") != server.lines.end();
    EXPECT_EQ(requested, !c.pieces.empty());
    std::vector<std::string> sizes;
    std::string encoded;
    for (const std::string& piece : fake.server.authenticate) {
      sizes.push_back(piece == "+" ? "+" : std::to_string(piece.size()));
      if (piece != "+") encoded += piece;
    }
    EXPECT_EQ(sizes, c.pieces);
    if (!c.pieces.empty()) {
      EXPECT_EQ(encoded, Encode64(c.user + '\0' + c.user + '\0' + c.password));
    }
    // CAP END comes before the welcome in every case, and the password is
    // never in the log.
    EXPECT_EQ(std::count(server.lines.begin(), server.lines.end(), "CAP END"), 1);
    if (!c.logged.empty()) {
      EXPECT_TRUE(fake.bridge.Logged(c.logged));
    }
    if (!c.password.empty()) {
      EXPECT_FALSE(fake.bridge.Logged(c.password));
    }
  }
}

TEST(IrcClient, OwnPingWhenTheServerIsSilentAndACutWithoutAnswer) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answered" : "silent");
    Joined fake;
    fake.server.answerPings = answers;
    ASSERT_TRUE(fake.Join());
    LineSocket& server = fake.server.last();
    fake.bridge.Skip(120000 - 1);
    fake.bridge.RunFor(30);
    EXPECT_TRUE(server.With("PING").empty());
    fake.bridge.Skip(1);
    ASSERT_TRUE(fake.bridge.RunUntil([&] { return !server.With("PING").empty(); }));
    fake.bridge.RunFor(30);
    fake.bridge.Skip(60000);
    fake.bridge.RunFor(30);
    EXPECT_EQ(fake.bridge.Count(IrcEvent::Kind::Cut), answers ? 0u : 1u);
    if (!answers) {
      EXPECT_EQ(fake.bridge.events.back().text, "no answer from the server for 180 s");
    }
  }
}

TEST(IrcClient, BackoffDoublesToAMinuteAndStartsOverAfterAStableConnection) {
  int port = FreePort(); // nothing listens there yet
  Driver bridge(Settings(port));
  bridge.Freeze();
  const int64_t waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int64_t wait : waits) {
    size_t cuts = bridge.Count(IrcEvent::Kind::Cut);
    bridge.SkipToDue();
    ASSERT_TRUE(bridge.RunUntil([&] { return bridge.Count(IrcEvent::Kind::Cut) > cuts; }));
    EXPECT_EQ(bridge.client.timeoutMs(bridge.now()), wait);
  }

  // A server comes; a connection closed at once does not reset the backoff,
  FakeIrc server(port);
  server.Attach(bridge);
  bridge.SkipToDue();
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.client.joined(); }));
  server.last().Close();
  ASSERT_TRUE(bridge.RunUntil([&] { return !bridge.client.joined() && bridge.client.fd() < 0; }));
  EXPECT_EQ(bridge.client.timeoutMs(bridge.now()), 60000);
  // one that stood a minute does.
  bridge.SkipToDue();
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.client.joined(); }));
  bridge.Skip(60000);
  server.last().Close();
  ASSERT_TRUE(bridge.RunUntil([&] { return !bridge.client.joined() && bridge.client.fd() < 0; }));
  EXPECT_EQ(bridge.client.timeoutMs(bridge.now()), 1000);
}

TEST(IrcClient, PacedBurstThenOneLinePerInterval) {
  Joined fake([](IrcSettings& settings) {
    settings.paceBurst = 4;
    settings.paceMs = 2000;
  });
  ASSERT_TRUE(fake.Join());
  std::vector<std::string> said;
  for (int i = 1; i <= 10; ++i)
    said.push_back("Zeile " + std::to_string(i));
  for (const std::string& text : said)
    fake.bridge.client.say(text, fake.bridge.now());
  LineSocket& server = fake.server.last();
  auto sent = [&] { return PrivmsgTexts(server.lines, "#kab").size(); };
  struct Step {
    int64_t skipMs;
    size_t sent;
  };
  const Step steps[] = {{0, 4}, {1999, 4}, {1, 5}, {2000 * 5, 9}, {1999, 9}, {1, 10}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.skipMs);
    fake.bridge.Skip(step.skipMs);
    fake.bridge.RunFor(50);
    EXPECT_EQ(sent(), step.sent);
  }
  EXPECT_EQ(PrivmsgTexts(server.lines, "#kab"), said);
  EXPECT_EQ(fake.bridge.client.queued(), 0u);
}

TEST(IrcClient, QueueWhileCutOffKeepsItsBoundsAndSendsTheRestInOrder) {
  int port = FreePort();
  IrcSettings settings = Settings(port);
  settings.queueLines = 5;
  settings.queueMs = 60000;
  settings.paceMs = 0; // not what is tried here
  Driver bridge(settings);
  bridge.Freeze();
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.Count(IrcEvent::Kind::Cut) == 1; }));

  // Seven lines into five places: the two oldest fall out.
  for (int i = 1; i <= 7; ++i)
    bridge.client.say("alt " + std::to_string(i), bridge.now());
  EXPECT_EQ(bridge.client.queued(), 5u);
  EXPECT_EQ(bridge.client.takeDropped(), 2u);
  EXPECT_EQ(bridge.client.takeDropped(), 0u);
  // Half a minute later one more pushes out the oldest; at a minute the
  // rest of the old ones are too old, the newer one is kept.
  bridge.Skip(30000);
  bridge.client.say("neu", bridge.now());
  EXPECT_EQ(bridge.client.queued(), 5u);
  bridge.Skip(30000);
  EXPECT_EQ(bridge.client.queued(), 5u);
  bridge.Skip(1);
  EXPECT_EQ(bridge.client.queued(), 1u);
  EXPECT_EQ(bridge.client.takeDropped(), 5u);

  FakeIrc server(port);
  server.Attach(bridge);
  bridge.client.say("neuer", bridge.now());
  bridge.SkipToDue();
  ASSERT_TRUE(bridge.RunUntil([&] { return bridge.client.joined(); }));
  ASSERT_TRUE(
      bridge.RunUntil([&] { return PrivmsgTexts(server.last().lines, "#kab").size() == 2; }));
  EXPECT_EQ(PrivmsgTexts(server.last().lines, "#kab"), (std::vector<std::string>{"neu", "neuer"}));
  EXPECT_TRUE(bridge.Logged("the oldest lines are dropped"));
  EXPECT_TRUE(bridge.Logged("7 lines fell out of the queue while cut off"));
}

TEST(IrcClient, WhatTheChannelSaysBecomesEventsAndNothingElse) {
  struct Case {
    std::string line;
    std::string event; // "" for none, else "M nick text" or "A nick text"
    std::string reply; // a line the client must answer with, or ""
  };
  const Case cases[] = {
      {":alice!a@h PRIVMSG #kab :hallo", "M alice hallo", ""},
      {":alice!a@h PRIVMSG #KAB :gross", "M alice gross", ""},
      {":alice!a@h NOTICE #kab :notiz", "M alice notiz", ""},
      {"@time=x :alice!a@h PRIVMSG #kab :mit tags", "M alice mit tags", ""},
      {":alice!a@h PRIVMSG #kab :\x01"
       "ACTION tanzt\x01",
       "A alice tanzt", ""},
      {":alice!a@h PRIVMSG #kab :\x01"
       "ACTION ohne Ende",
       "A alice ohne Ende", ""},
      {":alice!a@h PRIVMSG #other :woanders", "", ""},
      {":kabirc!k@h PRIVMSG #kab :selbst", "", ""},
      {":KABIRC!k@h PRIVMSG #kab :selbst gross", "", ""},
      {":alice!a@h PRIVMSG kabirc :privat", "", ""},
      {"PRIVMSG #kab :ohne Absender", "", ""},
      {":alice!a@h PRIVMSG #kab", "", ""},
      {":alice!a@h NOTICE #kab :\x01VERSION x\x01", "", ""},
      {":alice!a@h PRIVMSG #kab :\x01"
       "DCC SEND x\x01",
       "", ""},
      {":alice!a@h PRIVMSG #kab :\x01VERSION\x01", "",
       "NOTICE alice :\x01VERSION KAB chat bridge\x01"},
      {":alice!a@h PRIVMSG kabirc :\x01PING 123\x01", "", "NOTICE alice :\x01PING 123\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    Joined fake;
    ASSERT_TRUE(fake.Join());
    LineSocket& server = fake.server.last();
    server.SendLine(c.line);
    server.SendLine(":alice!a@h PRIVMSG #kab :ende"); // everything before it is handled then
    ASSERT_TRUE(fake.bridge.RunUntil(
        [&] { return !fake.bridge.events.empty() && fake.bridge.events.back().text == "ende"; }));
    std::vector<std::string> events;
    for (const IrcEvent& event : fake.bridge.events) {
      if (event.kind == IrcEvent::Kind::Message && event.text != "ende")
        events.push_back("M " + event.nick + " " + event.text);
      if (event.kind == IrcEvent::Kind::Action)
        events.push_back("A " + event.nick + " " + event.text);
    }
    EXPECT_EQ(events,
              c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
    if (!c.reply.empty()) {
      ASSERT_TRUE(fake.bridge.RunUntil([&] { return !server.With("NOTICE").empty(); }));
      EXPECT_EQ(server.With("NOTICE"), std::vector<std::string>{c.reply});
    } else {
      fake.bridge.RunFor(30);
      EXPECT_TRUE(server.With("NOTICE").empty());
    }
  }
}

TEST(IrcClient, JoinWithoutAnswerIsSentAgain) {
  Joined fake;
  fake.server.answerJoins = false;
  ASSERT_TRUE(fake.bridge.RunUntil(
      [&] { return fake.server.connections() == 1 && !fake.server.last().With("JOIN").empty(); }));
  LineSocket& server = fake.server.last();
  fake.bridge.Skip(30000 - 1);
  fake.bridge.RunFor(30);
  EXPECT_EQ(server.With("JOIN").size(), 1u);
  fake.server.answerJoins = true;
  fake.bridge.Skip(1);
  ASSERT_TRUE(fake.Join());
  EXPECT_EQ(server.With("JOIN").size(), 2u);
  EXPECT_EQ(fake.bridge.Count(IrcEvent::Kind::Cut), 0u);
}

TEST(IrcClient, OwnNickChangedByTheServerIsFollowed) {
  Joined fake;
  ASSERT_TRUE(fake.Join());
  LineSocket& server = fake.server.last();
  server.SendLine(":kabirc!~kab@fake.host NICK :kabneu");
  server.SendLine(":kabneu!~kab@fake.host PRIVMSG #kab :selbst");
  server.SendLine(":alice!a@h PRIVMSG #kab :ende");
  ASSERT_TRUE(fake.bridge.RunUntil([&] { return fake.bridge.Count(IrcEvent::Kind::Message) > 0; }));
  EXPECT_EQ(fake.bridge.client.currentNick(), "kabneu");
  EXPECT_EQ(fake.bridge.events.back().text, "ende");
  EXPECT_EQ(fake.bridge.Count(IrcEvent::Kind::Message), 1u);
}

TEST(IrcClient, TextTooLongForOneLineIsCutAtACharacter) {
  Joined fake;
  ASSERT_TRUE(fake.Join());
  std::string text;
  for (int i = 0; i < 600; ++i)
    text += "\xC3\xA4"; // 1200 bytes of "ä"
  fake.bridge.client.say("ab\r\ncd", fake.bridge.now());
  fake.bridge.client.say(text, fake.bridge.now());
  fake.bridge.client.say("", fake.bridge.now());
  fake.bridge.client.say("danach", fake.bridge.now());
  LineSocket& server = fake.server.last();
  ASSERT_TRUE(fake.bridge.RunUntil([&] { return PrivmsgTexts(server.lines, "#kab").size() == 3; }));
  std::vector<std::string> texts = PrivmsgTexts(server.lines, "#kab");
  EXPECT_EQ(texts[0], "ab  cd");
  EXPECT_EQ(texts[2], "danach");
  const std::string& cut = texts[1];
  EXPECT_EQ(cut.size() % 2, 0u);
  EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
  // As the server passes it on, with our prefix, it fits into 512 bytes.
  const std::string relayed = ":kabirc!~kab@fake.host PRIVMSG #kab :" + cut + "\r\n";
  EXPECT_LE(relayed.size(), 512u);
  EXPECT_GT(relayed.size(), 510u);
}

// Without TLS the password would go in the clear: SASL only when the
// sysop says so, else the client goes on without logging in.
TEST(IrcClient, SaslWithoutTlsOnlyWhenAllowed) {
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "allowed" : "not allowed");
    Joined fake([&](IrcSettings& settings) {
      settings.saslUser = "kab";
      settings.saslPassword = "geheim";
      settings.saslInsecure = insecure;
    });
    fake.server.offerSasl = true;
    ASSERT_TRUE(fake.Join());
    const std::vector<std::string>& lines = fake.server.last().lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "CAP REQ :sasl"), insecure ? 1 : 0);
    EXPECT_EQ(fake.server.authenticate.empty(), !insecure);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "CAP END"), 1);
    EXPECT_EQ(fake.bridge.Logged("IRC_SASL_INSECURE = yes allows it"), !insecure);
    EXPECT_FALSE(fake.bridge.Logged("geheim"));
  }
}

// A server that takes a batch, handles 5 of its 40 lines and resets the
// connection: every line it did not confirm goes out again, in order, after
// the reconnect. It confirms by echoing where it offers echo-message, else
// by answering the PING sent after the batch.
TEST(IrcClient, LinesAServerDidNotConfirmAreSentAgainAfterAReset) {
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echo-message" : "PING after the batch");
    Joined fake([](IrcSettings& settings) {
      settings.paceBurst = 40; // the 40 lines as one batch
      settings.paceMs = 0;
    });
    fake.server.offerEcho = echo;
    fake.server.readPrivmsgs = 5;
    ASSERT_TRUE(fake.Join());
    std::vector<std::string> said;
    for (int i = 1; i <= 40; ++i) {
      said.push_back("Zeile " + std::to_string(i));
      fake.bridge.client.say(said.back(), fake.bridge.now());
    }
    LineSocket& first = fake.server.last();
    ASSERT_TRUE(
        fake.bridge.RunUntil([&] { return PrivmsgTexts(first.lines, "#kab").size() == 40; }));
    EXPECT_EQ(std::count(first.lines.begin(), first.lines.end(), "CAP REQ :echo-message"),
              echo ? 1 : 0);
    // The 5 echoed lines are confirmed; without echoes, none is.
    const size_t confirmed = echo ? 5 : 0;
    ASSERT_TRUE(
        fake.bridge.RunUntil([&] { return fake.bridge.client.queued() == 40 - confirmed; }));
    EXPECT_EQ(first.With("PING").size(), echo ? 0u : 1u);
    first.Reset();
    ASSERT_TRUE(fake.bridge.RunUntil([&] { return fake.bridge.Count(IrcEvent::Kind::Cut) == 1; }));
    EXPECT_EQ(fake.bridge.client.queued(), 40 - confirmed);

    fake.server.readPrivmsgs = SIZE_MAX;
    fake.bridge.SkipToDue();
    ASSERT_TRUE(fake.bridge.RunUntil([&] { return fake.server.connections() == 2; }));
    LineSocket& second = fake.server.last();
    ASSERT_TRUE(fake.bridge.RunUntil(
        [&] { return PrivmsgTexts(second.lines, "#kab").size() == 40 - confirmed; }));
    EXPECT_EQ(PrivmsgTexts(second.lines, "#kab"),
              std::vector<std::string>(said.begin() + long(confirmed), said.end()));
    // Once confirmed, nothing is kept for a third time.
    ASSERT_TRUE(fake.bridge.RunUntil([&] { return fake.bridge.client.queued() == 0; }));
    EXPECT_TRUE(fake.bridge.Logged(std::to_string(40 - confirmed) +
                                   " lines not confirmed by the server will be sent again"));
  }
}

// A server that does not confirm what it is sent at all is not waited for
// without end: its lines are kept and the connection is cut.
TEST(IrcClient, AServerThatConfirmsNothingIsCutAndItsLinesKept) {
  Joined fake([](IrcSettings& settings) { settings.paceMs = 0; });
  fake.server.answerPings = false;
  ASSERT_TRUE(fake.Join());
  fake.bridge.client.say("eins", fake.bridge.now());
  LineSocket& server = fake.server.last();
  ASSERT_TRUE(fake.bridge.RunUntil([&] { return !server.With("PING").empty(); }));
  fake.bridge.Skip(60000 - 1);
  fake.bridge.RunFor(30);
  EXPECT_EQ(fake.bridge.Count(IrcEvent::Kind::Cut), 0u);
  fake.bridge.Skip(1);
  ASSERT_TRUE(fake.bridge.RunUntil([&] { return fake.bridge.Count(IrcEvent::Kind::Cut) == 1; }));
  EXPECT_EQ(fake.bridge.events.back().text, "the server has not confirmed a line for 60 s");
  EXPECT_EQ(fake.bridge.client.queued(), 1u);
}

// Under AddressSanitizer freed memory is held back on purpose (its
// quarantine), so the resident size says nothing about what is kept there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeans = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeMeans = false;
#else
constexpr bool kResidentSizeMeans = true;
#endif
#else
constexpr bool kResidentSizeMeans = true;
#endif

// This process's resident size in KB, from /proc (0 when unreadable).
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A server that floods and never reads what it is answered: PINGs once
// joined, or a capability list without end while registering. The client's
// memory stays bounded (PONGs that do not fit are not sent, a list is not
// kept past a bound), and the connection is cut in the end.
TEST(IrcClient, AServerThatFloodsAndNeverReadsCannotGrowTheClient) {
  struct Case {
    std::string name;
    bool joined; // flooding once joined, else while registering
    std::string line;
    std::string reason;
  };
  const Case cases[] = {
      {"PINGs", true, "PING :" + std::string(400, 'p'), "the server reads nothing"},
      {"CAP LS", false, ":fake CAP * LS * :" + std::string(400, 'c'), "no welcome"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Joined fake;
    if (c.joined) {
      ASSERT_TRUE(fake.Join());
    } else {
      fake.server.answer = false;
      ASSERT_TRUE(fake.bridge.RunUntil([&] { return fake.server.connections() == 1; }));
    }
    LineSocket& server = fake.server.last();
    server.reading = false;
    std::string lines;
    while (lines.size() < 64 * 1024)
      lines += c.line + "\r\n";
    const size_t total = 128u << 20; // far more than the bound allows to keep
    size_t sent = 0, offset = 0;
    fake.bridge.onPass = [&] {
      while (sent < total && server.open()) {
        ssize_t n = send(server.fd(), lines.data() + offset, lines.size() - offset,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
        offset = (offset + size_t(n)) % lines.size();
      }
    };
    const long before = ResidentKb();
    ASSERT_GT(before, 0);
    long most = before;
    ASSERT_TRUE(fake.bridge.RunUntil(
        [&] {
          most = std::max(most, ResidentKb());
          return sent >= total;
        },
        120000));
    fake.bridge.RunFor(50);
    most = std::max(most, ResidentKb());
    if (kResidentSizeMeans) {
      EXPECT_LT(most - before, 16 * 1024) << "grew from " << before << " KB to " << most << " KB";
    }
    EXPECT_EQ(fake.bridge.Count(IrcEvent::Kind::Cut), 0u);
    // Full (or unwelcomed) for half a minute: cut.
    fake.bridge.Skip(30000);
    ASSERT_TRUE(fake.bridge.RunUntil([&] { return fake.bridge.Count(IrcEvent::Kind::Cut) == 1; }));
    EXPECT_NE(fake.bridge.events.back().text.find(c.reason), std::string::npos)
        << fake.bridge.events.back().text;
    EXPECT_EQ(fake.bridge.client.fd(), -1);
    fake.bridge.onPass = nullptr;
  }
}

} // namespace
} // namespace runtime::bridge
