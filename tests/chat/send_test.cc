// The chat's send side called directly on a scripted line, with the chat
// directory changed between sends as other lines would change it: what the
// inbox bound counts and what it lets through. (The plug-in's own runs, in
// kab_test, cannot touch the files between two of its sends.)
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chat/kab.h"
#include "chat_site.h"
#include "runtime/scripted.h"

namespace {

using kabtest::ChatSite;

// A site with INBOX_MAX 3 and lines 2 and 4 in the chat, and line 3
// sending. The send side's state lives as long as the program, so each test
// watches an inbox of its own and starts the sender's numbers afresh.
struct Send : ::testing::Test {
  ChatSite site;
  std::unique_ptr<runtime::ScriptedLine> line;

  void SetUp() override {
    site.WriteKabIni("KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7\r\nPRIVATE=14\r\nINBOX_MAX=3\r\n");
    site.Put("CHAT/NICKNAME.2", "Carl\r\n");
    site.Put("CHAT/NICKNAME.4", "Dora\r\n");
    chat::chatState = chat::ChatState{};
    runtime::LineOptions options;
    options.node = 3;
    options.siteDir = site.Dir();
    line = std::make_unique<runtime::ScriptedLine>(options);
    chat::ReadChatConfig(chat::chatConfig);
    std::strcpy(chat::chatState.nickname, "Anna");
  }

  // Sends text as a public line, 3 seconds after the send before.
  void SendLater(const char* text) {
    line->Advance(3000);
    std::strcpy(chat::chatState.inputText, text);
    chat::SendMessage();
  }
};

// The sender's last message taken out of an inbox shows that its line reads
// it: that inbox is not counted then, and the next send goes in although
// other senders' files have filled it meanwhile. Once the sender's message
// stays unread there, the count holds the sender back, with one note in the
// log however often it sends.
TEST_F(Send, AnInboxWhoseLineReadsIsNotCountedUntilTheSendersMessageStays) {
  SendLater("eins");
  ASSERT_EQ(site.Files("CHAT/LINE2"), (std::vector<std::string>{"1.3"}));
  site.Remove("CHAT/LINE2/1.3"); // line 2 read it
  for (const char* other : {"5.7", "6.7", "7.7"})
    site.Put(std::string("CHAT/LINE2/") + other, "unread\r\n");
  SendLater("zwei");
  EXPECT_EQ(site.Files("CHAT/LINE2"), (std::vector<std::string>{"2.3", "5.7", "6.7", "7.7"}));
  SendLater("drei");
  SendLater("vier");
  EXPECT_EQ(site.Files("CHAT/LINE2"), (std::vector<std::string>{"2.3", "5.7", "6.7", "7.7"}));
  const std::string log = line->HostLog();
  size_t note = log.find("line 2's inbox holds 3 unread messages");
  EXPECT_NE(note, std::string::npos) << log;
  EXPECT_EQ(log.find("line 2's inbox", note + 1), std::string::npos) << log;
}

// Where the sender's message still waits, the inbox is counted as before.
TEST_F(Send, AnInboxWhereTheSendersMessageWaitsIsCounted) {
  SendLater("eins");
  for (const char* other : {"5.7", "6.7"})
    site.Put(std::string("CHAT/LINE4/") + other, "unread\r\n");
  SendLater("zwei");
  EXPECT_EQ(site.Files("CHAT/LINE4"), (std::vector<std::string>{"1.3", "5.7", "6.7"}));
}

// A sysop raises LINES while the chat runs: within a few seconds the sender
// reaches the lines above the old value, without joining afresh. Lowered
// again, it keeps them (nobody it reaches falls silent mid-call) and the log
// is told once.
TEST_F(Send, ARaisedLinesReachesTheNewLinesWithoutARejoin) {
  const std::string ini = "KABPATH=K:\\CHAT\\\r\nPUBLIC=7\r\nPRIVATE=14\r\nINBOX_MAX=3\r\n";
  site.WriteKabIni(ini + "LINES=4\r\n");
  chat::ReadChatConfig(chat::chatConfig);
  site.Put("CHAT/NICKNAME.6", "Emil\r\n");
  SendLater("eins");
  EXPECT_EQ(site.Files("CHAT/LINE6"), std::vector<std::string>{});
  site.WriteKabIni(ini + "LINES=8\r\n");
  SendLater("zwei");
  EXPECT_EQ(site.Files("CHAT/LINE6"), std::vector<std::string>{"2.3"});
  EXPECT_EQ(site.Get("CHAT/LINE6/2.3"), " (  3) Anna    : zwei\r\n");
  site.WriteKabIni(ini + "LINES=5\r\n");
  SendLater("drei");
  SendLater("vier");
  EXPECT_EQ(site.Files("CHAT/LINE6"), (std::vector<std::string>{"2.3", "3.3", "4.3"}));
  const std::string log = line->HostLog();
  const std::string note = "chat: LINES in KAB.INI is now 5, below the 8 this line sends to";
  size_t told = log.find(note);
  EXPECT_NE(told, std::string::npos) << log;
  EXPECT_EQ(log.find(note, told + 1), std::string::npos) << log;
}

} // namespace
