// The chat's send side called directly on a scripted line, with the chat
// directory changed between sends as other lines would change it: what the
// inbox bound counts and what it lets through. (The plug-in's own runs, in
// kab_test, cannot touch the files between two of its sends.) Also what the
// sender is told of a line the disk would not take.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "chat/kab.h"
#include "chat_site.h"
#include "runtime/session/scripted.h"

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

const std::string kNotDelivered =
    "*** Die Zeile konnte nicht zugestellt werden (Datentr\x84ger voll?).";
const std::string kNotEveryone =
    "*** Die Zeile hat nicht alle Lines erreicht (Datentr\x84ger voll?).";

// How often text occurs in output.
int Count(const std::string& output, const std::string& text) {
  int n = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
    ++n;
  return n;
}

// A line that could not be written into an inbox (here: the inbox is gone)
// is told to the sender in the chat window, once per line: into none of
// them, or not into all of them. A line that reached every inbox says
// nothing.
TEST_F(Send, ALineThatMissedAnInboxIsToldToTheSender) {
  struct Case {
    std::vector<int> gone; // inboxes removed before the send
    std::string notice;    // "" for none
  } cases[] = {
      {{}, ""},
      {{4}, kNotEveryone},
      {{2, 4}, kNotDelivered},
  };
  chat::SetUpChatWindow();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.gone));
    for (int n : c.gone)
      site.Remove("CHAT/LINE" + std::to_string(n));
    line->TakeOutput();
    SendLater("eins");
    SendLater("zwei");
    const std::string shown = line->TakeOutput();
    for (const std::string& notice : {kNotDelivered, kNotEveryone})
      EXPECT_EQ(Count(shown, notice), notice == c.notice ? 2 : 0) << notice << "\n" << shown;
    for (int n : {2, 4}) {
      const std::string inbox = "CHAT/LINE" + std::to_string(n);
      if (!site.Exists(inbox)) continue;
      // Every line that had its inbox got both messages.
      EXPECT_EQ(site.Files(inbox).size(), 2u) << inbox;
      for (const std::string& name : site.Files(inbox))
        site.Remove(inbox + "/" + name);
    }
    for (int n : c.gone)
      std::filesystem::create_directory(site.Path("CHAT/LINE" + std::to_string(n)));
  }
}

// A real full disk under the chat directory (a small tmpfs; that needs
// root): the line goes into no inbox, and the sender is told
// at every line; once there is room again, lines go out as before and
// nothing is told.
TEST_F(Send, AFullDiskIsToldToTheSenderUntilThereIsRoomAgain) {
  const std::string chat = site.Path("CHAT");
  if (mount("tmpfs", chat.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root: " << strerror(errno);
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{chat};
  site.WriteKabIni("KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7\r\nPRIVATE=14\r\nHISTORY=15\r\n");
  chat::ReadChatConfig(chat::chatConfig);
  for (int n : {2, 3, 4})
    std::filesystem::create_directory(site.Path("CHAT/LINE" + std::to_string(n)));
  site.Put("CHAT/NICKNAME.2", "Carl\r\n");
  site.Put("CHAT/NICKNAME.4", "Dora\r\n");
  chat::SetUpChatWindow();
  line->TakeOutput();

  SendLater("eins");
  EXPECT_EQ(site.Files("CHAT/LINE2"), (std::vector<std::string>{"1.3"}));
  {
    std::ofstream filler(site.Path("CHAT/filler"), std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler; ++i)
      filler.write(block.data(), block.size()), filler.flush();
  }
  ASSERT_NE(site.Get("CHAT/HISTORY").find("eins"), std::string::npos);
  EXPECT_EQ(Count(line->TakeOutput(), "***"), 0);
  SendLater("zwei");
  SendLater("drei");
  const std::string full = line->TakeOutput();
  EXPECT_EQ(Count(full, kNotDelivered), 2) << full;
  EXPECT_EQ(site.Files("CHAT/LINE2"), (std::vector<std::string>{"1.3"}));
  EXPECT_EQ(site.Files("CHAT/LINE4"), (std::vector<std::string>{"1.3"}));
  EXPECT_NE(line->HostLog().find("messages cannot be written into line 2's inbox"),
            std::string::npos)
      << line->HostLog();

  site.Remove("CHAT/filler");
  SendLater("vier");
  const std::string again = line->TakeOutput();
  EXPECT_EQ(Count(again, "***"), 0) << again;
  EXPECT_EQ(site.Files("CHAT/LINE2"), (std::vector<std::string>{"1.3", "4.3"}));
  EXPECT_EQ(site.Get("CHAT/LINE4/4.3"), " (  3) Anna    : vier\r\n");
  EXPECT_NE(site.Get("CHAT/HISTORY").find("vier"), std::string::npos);
}

} // namespace
