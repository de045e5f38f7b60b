// A line's part in the room (room::Member) on a real site, through its own
// interface: what one member sends reaches another's sink as the line the
// chat writes, under the sender it is handed; the room's own notices reach
// the sender's sink apart from the lines; a member mends its own files under
// the nickname it entered with, whoever it last sent as, and one that left
// mends nothing. Two members on two lines share one process here: the room
// takes the line from what it is handed, never from the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chat/chat_files.h"
#include "room/room.h"
#include "runtime/session/scripted.h"
#include "tests/support/temp_site.h"

namespace {

// What the room showed one member.
struct Shown final : room::Sink {
  std::vector<std::string> lines, notices;
  void ShowLine(const char* line) override { lines.push_back(line); }
  void ShowNotice(const char* line) override { notices.push_back(line); }
  std::vector<std::string> TakeLines() { return std::exchange(lines, {}); }
};

// Anna on line 2 and Bob on line 3 of the default site, INBOX_MAX 2.
class Members : public ::testing::Test {
protected:
  void SetUp() override {
    site.Put("KAB.INI", "KABPATH=K:\\CHAT\\\r\nLINES=8\r\nHISTORY=0\r\nINBOX_MAX=2\r\n");
    runtime::LineOptions options;
    options.node = 2;
    options.siteDir = site.Dir();
    line = std::make_unique<runtime::ScriptedLine>(options);
    chat::ReadChatConfig(annaConfig);
    chat::ReadChatConfig(bobConfig);
    anna = std::make_unique<room::Member>(annaConfig, annaShown);
    bob = std::make_unique<room::Member>(bobConfig, bobShown);
    ASSERT_TRUE(anna->Enter(kAnna));
    ASSERT_TRUE(bob->Enter(kBob));
  }

  static constexpr room::Sender kAnna{2, "Anna"};
  static constexpr room::Sender kBob{3, "Bob"};

  kabtest::TempSite site;
  std::unique_ptr<runtime::ScriptedLine> line;
  chat::ChatConfig annaConfig, bobConfig;
  Shown annaShown, bobShown;
  std::unique_ptr<room::Member> anna, bob;
  int16_t annaSequence = 0, bobSequence = 0;
};

TEST_F(Members, LinesReachTheOthersUnderTheSenderTheyAreHanded) {
  EXPECT_EQ(site.Get("CHAT/NICKNAME.2"), "Anna\r\n");
  EXPECT_EQ(site.Get("CHAT/NICKNAME.3"), "Bob\r\n");
  anna->Send(kAnna, annaSequence, "Hallo");
  // From the same line under another name, as the bridge posts a channel's
  // lines: cut to the nickname's field.
  anna->Send({2, "Jean-Luc-Picard"}, annaSequence, "von IRC");
  EXPECT_EQ(annaSequence, 2);
  EXPECT_EQ(site.Get("CHAT/LINE3/2.2"), " (  2) Jean-Luc: von IRC\r\n");

  EXPECT_EQ(bob->Receive(kBob.line), 2);
  EXPECT_EQ(bobShown.TakeLines(),
            (std::vector<std::string>{" (  2) Anna    : Hallo\n", " (  2) Jean-Luc: von IRC\n"}));
  EXPECT_EQ(anna->Receive(kAnna.line), 2); // the own inbox too

  // A whisper goes into the one inbox, numbered on from the sender's count.
  EXPECT_EQ(bob->SendTo(kAnna.line, room::Kind::Whisper, kBob, bobSequence, "psst"), 0);
  EXPECT_EQ(bobSequence, 1);
  annaShown.TakeLines();
  EXPECT_EQ(anna->Receive(kAnna.line), 1);
  EXPECT_EQ(annaShown.TakeLines(), std::vector<std::string>{">(  3) Bob     : psst\n"});
  EXPECT_EQ(bob->Receive(kBob.line), 0);
  EXPECT_TRUE(annaShown.notices.empty());
  EXPECT_TRUE(bobShown.notices.empty());
}

// The own NICKNAME file is mended with the nickname the member entered
// with, also after sends under another; after leaving it stays gone.
TEST_F(Members, OwnFilesAreMendedUnderTheEnteredNicknameUntilTheMemberLeaves) {
  anna->Send({2, "irc-nick"}, annaSequence, "von IRC");
  std::filesystem::remove(site.Path("CHAT/NICKNAME.2"));
  std::filesystem::remove_all(site.Path("CHAT/LINE2"));
  line->Advance(3000);
  anna->Receive(kAnna.line);
  EXPECT_EQ(site.Get("CHAT/NICKNAME.2"), "Anna\r\n");
  EXPECT_TRUE(std::filesystem::is_directory(site.Path("CHAT/LINE2")));

  anna->Leave(kAnna.line);
  EXPECT_FALSE(site.Exists("CHAT/NICKNAME.2"));
  line->Advance(3000);
  anna->Receive(kAnna.line);
  EXPECT_FALSE(site.Exists("CHAT/NICKNAME.2"));
}

// An inbox at the bound: the sender's sink gets the room's notice, once,
// never as a line, and the other inboxes get the message.
TEST_F(Members, TheRoomsNoticesReachTheSenderApartFromTheLines) {
  site.Put("CHAT/LINE3/5.7", " (  7) Carl    : eins\r\n");
  site.Put("CHAT/LINE3/6.7", " (  7) Carl    : zwei\r\n");
  anna->Send(kAnna, annaSequence, "hallo");
  anna->Send(kAnna, annaSequence, "noch einmal");
  EXPECT_EQ(
      annaShown.notices,
      std::vector<std::string>{"*** Line 3 nimmt keine Nachrichten mehr an: zu viele ungelesen."});
  EXPECT_TRUE(annaShown.lines.empty());
  anna->Receive(kAnna.line);
  EXPECT_EQ(annaShown.TakeLines(), (std::vector<std::string>{" (  2) Anna    : hallo\n",
                                                             " (  2) Anna    : noch einmal\n"}));
  EXPECT_FALSE(site.Exists("CHAT/LINE3/1.2"));
  EXPECT_NE(line->HostLog().find("chat: line 3's inbox holds 2 unread messages"), std::string::npos)
      << line->HostLog();
}

} // namespace
