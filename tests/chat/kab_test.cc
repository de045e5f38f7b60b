// The chat plug-in KAB run on scripted lines of a temporary site: the files
// it writes and deletes (exact bytes), what the caller's screen shows, and
// the mended faults (whole 69-character texts, CP437 letters shown, control
// codes in a message not acting on the receiver, non-characters kept out of
// the input field, new messages still shown after a visit longer than the
// window's text buffer, the cursor back in the input field, the kept text
// shown there again after a command, a whisper to a line outside the chat
// refused before its message, a full inbox's notice kept off a command's
// screen, no farewell from a caller who never joined, a join refused when
// its NICKNAME file cannot be written), and the room's history a joiner sees
// first.
// The own line is 3; other lines' presence is planted as files. Screen rows
// and columns are 1-based; the chat window is rows 2-21.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat_site.h"
#include "runtime/session/scripted.h"
#include "tests/support/screen.h"

namespace {

using kabtest::ChatSite;

// A message file's bytes as a sender writes them.
std::string Message(int line, const std::string& nick, const std::string& text,
                    bool whisper = false) {
  char head[32];
  snprintf(head, sizeof head, "%c(%3d) %-8s: ", whisper ? '>' : ' ', line, nick.c_str());
  return head + text + "\r\n";
}

const std::string kFarewell = " verl\x84\xE1t den Chat ...";

// One run of KAB on line `node` of a site: the nickname and Enter, then keys
// at 5 s (none when empty), a hang-up at hangUpAt ms. Returns what it sent.
std::string RunOnce(const ChatSite& site, const std::string& nickname, const std::string& keys,
                    int64_t hangUpAt = 20000, int16_t node = 3) {
  runtime::LineOptions options;
  options.node = node;
  options.siteDir = site.Dir();
  runtime::ScriptedLine scripted(options);
  scripted.Remote(nickname + "\r");
  if (!keys.empty()) scripted.Remote(keys, 5000);
  scripted.HangUp(hangUpAt);
  scripted.RunPlugin("KAB");
  return scripted.TakeOutput();
}

struct Chat : ::testing::Test {
  ChatSite site;
  std::unique_ptr<runtime::ScriptedLine> line;
  std::string output;
  kabtest::Screen screen;

  runtime::ScriptedLine& Line(int16_t node = 3, bool remote = true) {
    runtime::LineOptions options;
    options.node = node;
    options.siteDir = site.Dir();
    options.remote = remote;
    options.userName = "Anna Admin";
    line.reset(); // one line at a time is the process's current line
    line = std::make_unique<runtime::ScriptedLine>(options);
    return *line;
  }
  // Runs KAB once and feeds what it sent to the screen.
  void Run() {
    line->RunPlugin("KAB");
    // Only the end of the call may be noted, never a failed plug-in.
    EXPECT_EQ(line->HostLog().find("plug-in"), std::string::npos) << line->HostLog();
    output = line->TakeOutput();
    screen.Feed(output);
  }
  // The chat window's rows, one per line.
  std::string WindowText() const {
    std::string text;
    for (int row = 2; row <= 21; ++row)
      text += screen.Text(row) + "\n";
    return text;
  }
  // The window's text without blanks and row ends, for texts that wrap.
  std::string WindowLetters() const {
    std::string letters;
    for (char c : WindowText()) {
      if (c != ' ' && c != '\n') letters += c;
    }
    return letters;
  }
  // The first screen row holding text, 0 when none does.
  int RowWith(const std::string& text) const {
    for (int row = 1; row <= 25; ++row) {
      if (screen.Text(row).find(text) != std::string::npos) return row;
    }
    return 0;
  }
};

// One row's colours for golden screens: a letter per glyph, by attribute
// (blanks left blank, whatever their colour, since only glyphs are read):
// p PUBLIC 0x07, P PRIVATE 0x0E, Y 0x1E, W 0x1F, c 0x1B, g 0x17, F 0x0F,
// C 0x0B, M 0x0D, N 0x0E on the lists' screens is P, '?' anything else.
std::string Colours(const kabtest::Screen& s, int row) {
  std::string out;
  for (int col = 1; col <= s.Width(); ++col) {
    if (s.CharAt(col, row) == ' ') {
      out += ' ';
      continue;
    }
    switch (s.AttrAt(col, row)) {
    case 0x07:
      out += 'p';
      break;
    case 0x0E:
      out += 'P';
      break;
    case 0x1E:
      out += 'Y';
      break;
    case 0x1F:
      out += 'W';
      break;
    case 0x1B:
      out += 'c';
      break;
    case 0x17:
      out += 'g';
      break;
    case 0x0F:
      out += 'F';
      break;
    case 0x0B:
      out += 'C';
      break;
    case 0x0D:
      out += 'M';
      break;
    default:
      out += '?';
      break;
    }
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

// A golden screen: every row's text and glyph colours (rows not listed are
// blank), compared with the emulated terminal.
struct GoldenRow {
  int row;
  std::string text, colours;
};
void ExpectScreen(const kabtest::Screen& s, const std::vector<GoldenRow>& golden) {
  for (int row = 1; row <= s.Height(); ++row) {
    std::string text, colours;
    for (const GoldenRow& g : golden) {
      if (g.row == row) {
        text = g.text;
        colours = g.colours;
      }
    }
    EXPECT_EQ(s.Text(row), text) << "row " << row << "\n" << s.Dump();
    EXPECT_EQ(Colours(s, row), colours) << "row " << row;
  }
}

// The colours of a text written all in the colour letter.
std::string In(char letter, const std::string& text) {
  std::string colours = text;
  for (char& ch : colours) {
    if (ch != ' ') ch = letter;
  }
  return colours;
}

// The title bar of KAB-CIAO, the background of the lists.
const GoldenRow kCiaoTitle = {1, " KAB Chat" + std::string(51, ' ') + "Chat f\x81r alle Lines",
                              " YYY YYYY" + std::string(51, ' ') + "WWWW WWW WWWW WWWWW"};

// The KAB-CHAT rows around the window, as every chat screen shows them.
std::vector<GoldenRow> ChatFrame(const std::string& nickname, const std::string& lineField,
                                 const std::string& input) {
  std::string status = " KAB Chat" + std::string(44, ' ') + "Nick / Line: ";
  std::string statusColours = " YYY YYYY" + std::string(44, ' ') + "cccc c ccccc ";
  status += (nickname + "          ").substr(0, 10) + lineField;
  std::string nickColours;
  for (char ch : (nickname + "          ").substr(0, 10) + lineField) {
    nickColours += ch == ' ' ? ' ' : 'Y';
  }
  for (size_t k = 10; k < nickColours.size(); ++k) {
    if (nickColours[k] == 'Y') nickColours[k] = 'W';
  }
  std::string inputColours = "CCCCCCCC  " + std::string(input.size(), 'F');
  for (size_t k = 0; k < input.size(); ++k) {
    if (input[k] == ' ') inputColours[10 + k] = ' ';
  }
  auto trim = [](std::string t) {
    while (!t.empty() && t.back() == ' ')
      t.pop_back();
    return t;
  };
  return {
      {1, trim(status), trim(statusColours + nickColours)},
      {22, " Enter senden    Ctrl-P Fl\x81stern    Ctrl-O Wer ist online",
       " YYYYY gggggg    YYYYYY gggggggg    YYYYYY ggg ggg gggggg"},
      {23, " Ctrl-R Line rufen    Esc Chat verlassen", " YYYYYY gggg ggggg    YYY gggg ggggggggg"},
      {24, trim("Eingabe:  " + input), trim(inputColours)},
  };
}

TEST_F(Chat, JoiningAndLeavingWriteToEveryLineInTheChat) {
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  site.Put("CHAT/NICKNAME.9", "Far\r\n"); // above LINES=8: never delivered to
  site.Put("CHAT/LINE9/.keep", "");
  Line().Remote("Anna\r");
  line->Remote("\x1b", 10000);
  Run();

  EXPECT_EQ(site.Files("CHAT/LINE1"), (std::vector<std::string>{"1.3", "2.3"}));
  EXPECT_EQ(site.Get("CHAT/LINE1/1.3"), Message(3, "Anna", "Anna auf Line 3 betritt den Chat"));
  EXPECT_EQ(site.Get("CHAT/LINE1/2.3"), Message(3, "Anna", "Anna" + kFarewell));
  EXPECT_EQ(site.Files("CHAT/LINE9"), std::vector<std::string>{".keep"});
  EXPECT_TRUE(site.Files("CHAT/LINE3").empty()); // both came back and were shown
  EXPECT_FALSE(site.Exists("CHAT/NICKNAME.3"));
  EXPECT_NE(RowWith("Chat f\x81r alle Lines"), 0) << screen.Dump(); // KAB-CIAO at the end
}

TEST_F(Chat, PublicMessageFilesHoldExactlyWhatWasTyped) {
  const std::string full(69, '7');
  struct Case {
    std::string nickname, keys, nick, text;
  } cases[] = {
      {"Anna", "Hallo Welt\r", "Anna", "Hallo Welt"},
      {"Kai_Uwe8", "x\r", "Kai_Uwe8", "x"},
      {"ABCDEFGHIJ", "x\r", "ABCDEFGH", "x"},
      {"Al", full + "89\r", "Al", full},                        // the 70th key is dropped
      {"Al", full + "\x08Z\r", "Al", full.substr(0, 68) + "Z"}, // Backspace frees a place
      {"%s%n", "100%d %s\r", "%s%n", "100%d %s"},
      {"J\x94rg",
       "Gr\x81\xE1"
       "e \x84\x8E\x9A\r",
       "J\x94rg",
       "Gr\x81\xE1"
       "e \x84\x8E\x9A"},
      {"Anna", "\r", "Anna", ""},
      {"Anna",
       "ab\x08"
       "c\r",
       "Anna", "ac"},
      {"Anna", "\x08\x08x\r", "Anna", "x"},
      // Tab, a control code, cursor keys and the Delete byte are no text.
      {"Anna", "a\tb\x01\x1b[Ac\x1b[D\x7f\r", "Anna", "abc"},
      // 0xFB is a letter; 0xFC is the chat's cursor-up code.
      {"Anna", "\xfb\xfc\r", "Anna", "\xfb"},
  };
  for (const Case& c : cases) {
    ChatSite fresh;
    fresh.Put("CHAT/NICKNAME.1", "Bob\r\n");
    RunOnce(fresh, c.nickname, c.keys);
    EXPECT_EQ(fresh.Get("CHAT/LINE1/2.3"), Message(3, c.nick, c.text)) << c.keys;
    EXPECT_EQ(fresh.Get("CHAT/NICKNAME.3"), c.nick + "\r\n") << c.keys;
  }
}

// A key the full input field cannot take rings the bell, once per key; one
// it takes, and every command, rings nothing.
TEST(ChatInput, KeysPastTheFullFieldRingTheBell) {
  const std::string full(69, '7');
  struct Case {
    std::string keys;
    size_t bells;
  } cases[] = {
      {full + "\r", 0},     {full + "89\r", 2},         {full + "8\x08Z\r", 1},
      {full + "\x08\r", 0}, {full + "\x01\x1b[A\r", 0}, // no text: nothing to refuse
  };
  for (const Case& c : cases) {
    ChatSite fresh;
    const std::string output = RunOnce(fresh, "Anna", c.keys);
    EXPECT_EQ(std::count(output.begin(), output.end(), '\a'), static_cast<long>(c.bells))
        << c.keys.substr(full.size());
  }
}

// A message is one file under a name in every inbox; an inbox where that
// name is taken by a stale file gets a copy of its own, which replaces it,
// and an inbox that is gone gets nothing. No temporary file is left.
TEST_F(Chat, OneMessageFileGoesToEveryInbox) {
  for (int n : {1, 2, 5, 6})
    site.Put("CHAT/NICKNAME." + std::to_string(n), "Bob\r\n");
  site.Put("CHAT/LINE5/2.3", "stale\r\n");
  Line().Remote("Anna\r");
  site.Remove("CHAT/LINE6"); // after the host made every inbox
  line->Remote("hi\r", 5000);
  line->HangUp(20000);
  Run();
  // The unread file in LINE5 keeps its name; the message takes the next.
  for (const char* inbox : {"CHAT/LINE1/2.3", "CHAT/LINE2/2.3", "CHAT/LINE5/3.3"})
    EXPECT_EQ(site.Get(inbox), Message(3, "Anna", "hi")) << inbox;
  EXPECT_EQ(site.Get("CHAT/LINE5/2.3"), "stale\r\n");
  struct stat one {
  }, two{}, five{};
  ASSERT_EQ(stat(site.Path("CHAT/LINE1/2.3").c_str(), &one), 0);
  ASSERT_EQ(stat(site.Path("CHAT/LINE2/2.3").c_str(), &two), 0);
  ASSERT_EQ(stat(site.Path("CHAT/LINE5/3.3").c_str(), &five), 0);
  EXPECT_EQ(one.st_ino, two.st_ino);
  EXPECT_EQ(one.st_ino, five.st_ino);
  EXPECT_FALSE(site.Exists("CHAT/LINE6"));
  EXPECT_TRUE(site.Files("CHAT/LINE3").empty()); // the own copy came back and was shown
  for (const std::string& name : site.Files("CHAT"))
    EXPECT_NE(name[0], '.') << name;
  EXPECT_NE(RowWith("Anna    : hi"), 0) << screen.Dump();
}

TEST_F(Chat, CrLfForEnterSendsTheTextAndAnEmptyLine) {
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  Line().Remote("Anna\r");
  line->Remote("hi\r\n", 5000);
  line->HangUp(20000);
  Run();
  EXPECT_EQ(site.Files("CHAT/LINE1"), (std::vector<std::string>{"1.3", "2.3", "3.3"}));
  EXPECT_EQ(site.Get("CHAT/LINE1/2.3"), Message(3, "Anna", "hi"));
  EXPECT_EQ(site.Get("CHAT/LINE1/3.3"), Message(3, "Anna", ""));
}

TEST_F(Chat, HangUpLeavesTheNicknameFileAndSaysNoGoodbye) {
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  Line().Remote("Anna\r");
  line->HangUp(5000);
  Run();
  EXPECT_EQ(site.Get("CHAT/NICKNAME.3"), "Anna\r\n");
  EXPECT_EQ(site.Files("CHAT/LINE1"), std::vector<std::string>{"1.3"});
  EXPECT_EQ(output.find(kFarewell), std::string::npos);
}

// A join whose NICKNAME file cannot be written (a directory in its way; a
// full disk, where root may mount one) is refused: the caller reads why on
// KAB-CIAO and is back in the menu at [ENTER], and nothing of a join is
// left: no announcement, no NICKNAME file, no farewell. Once the file can
// be written, the same caller joins as ever.
TEST_F(Chat, AJoinThatCannotWriteItsNicknameFileIsRefused) {
  const std::string refusal =
      "Der Chat kann gerade nicht betreten werden (Datentr\x84ger voll?). [ENTER]";
  struct Case {
    const char* what;
    bool fullDisk;
    std::string ini; // replaces KAB.INI when not empty
  } cases[] = {
      {"NICKNAME.3 is a directory", false, ""},
      {"no chat directory", false, "KABPATH=K:\\NOPE\\\r\nLINES=8\r\n"},
      {"full disk", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChatSite fresh;
    const std::string chat = fresh.Path("CHAT");
    if (c.fullDisk) {
      if (mount("tmpfs", chat.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
        std::printf("skipped: mounting a tmpfs needs root: %s\n", strerror(errno));
        continue;
      }
      for (int n : {1, 3})
        std::filesystem::create_directory(fresh.Path("CHAT/LINE" + std::to_string(n)));
    }
    struct Unmount {
      std::string dir;
      bool mounted;
      ~Unmount() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
      }
    } unmount{chat, c.fullDisk};
    fresh.Put("CHAT/NICKNAME.1", "Bob\r\n");
    if (!c.ini.empty()) {
      fresh.WriteKabIni(c.ini);
    } else if (c.fullDisk) {
      std::ofstream filler(fresh.Path("CHAT/filler"), std::ios::binary);
      const std::string block(4096, 'f');
      for (int i = 0; i < 64 && filler; ++i)
        filler.write(block.data(), block.size()), filler.flush();
    } else {
      std::filesystem::create_directory(fresh.Path("CHAT/NICKNAME.3"));
    }

    runtime::LineOptions options;
    options.node = 3;
    options.siteDir = fresh.Dir();
    auto refused = std::make_unique<runtime::ScriptedLine>(options);
    refused->Remote("Anna\r");
    refused->Remote("\r", 5000); // the refusal's [ENTER]
    refused->HangUp(20000);
    refused->RunPlugin("KAB");
    EXPECT_LT(refused->NowMs(), 20000); // back in the menu at [ENTER]
    kabtest::Screen s;
    s.Feed(refused->TakeOutput());
    ExpectScreen(s, {kCiaoTitle, {3, refusal, In('P', refusal)}});
    EXPECT_NE(refused->HostLog().find("chat: this line's NICKNAME file cannot be written"),
              std::string::npos)
        << refused->HostLog();
    EXPECT_TRUE(fresh.Files("CHAT/LINE1").empty());
    EXPECT_FALSE(std::filesystem::is_regular_file(fresh.Path("CHAT/NICKNAME.3")));
    EXPECT_FALSE(fresh.Exists("NOPE"));
    refused.reset();

    if (!c.ini.empty()) {
      fresh.WriteKabIni("KABPATH=K:\\CHAT\\\r\nLINES=8\r\n");
    } else if (c.fullDisk) {
      fresh.Remove("CHAT/filler");
    } else {
      fresh.Remove("CHAT/NICKNAME.3");
    }
    RunOnce(fresh, "Anna", "", 5000);
    EXPECT_EQ(fresh.Get("CHAT/LINE1/1.3"), Message(3, "Anna", "Anna auf Line 3 betritt den Chat"));
  }
}

// A nickname of fewer than 2 characters never joins, so it leaves without a
// farewell; the rest of the way out stays: the inbox is scanned, a NICKNAME
// file left over from an earlier run is deleted, KAB-CIAO is shown. Two
// characters join, and leave with the farewell.
TEST_F(Chat, ShortNicknameLeavesAtOnceWithoutAFarewell) {
  struct Case {
    std::string typed;
    bool leftOver; // a NICKNAME.3 and a message of an earlier run wait
    bool farewell;
  } cases[] = {{"A", false, false},
               {"", false, false},
               {"A", true, false},
               {"", true, false},
               {"Al", false, true}};
  for (const Case& c : cases) {
    ChatSite fresh;
    fresh.Put("CHAT/NICKNAME.1", "Bob\r\n");
    if (c.leftOver) {
      fresh.Put("CHAT/NICKNAME.3", "Alt\r\n");
      fresh.Put("CHAT/LINE3/9.1", Message(1, "Bob", "liegt noch da"));
    }
    kabtest::Screen s;
    s.Feed(RunOnce(fresh, c.typed, c.farewell ? "\x1b" : ""));
    SCOPED_TRACE("nickname \"" + c.typed + "\"");
    if (c.farewell) {
      EXPECT_EQ(fresh.Files("CHAT/LINE1"), (std::vector<std::string>{"1.3", "2.3"}));
      EXPECT_EQ(fresh.Get("CHAT/LINE1/2.3"), Message(3, c.typed, c.typed + kFarewell));
    } else {
      EXPECT_TRUE(fresh.Files("CHAT/LINE1").empty());
    }
    EXPECT_FALSE(fresh.Exists("CHAT/NICKNAME.3"));
    EXPECT_TRUE(fresh.Files("CHAT/LINE3").empty());
    bool ciao = false;
    for (int row = 1; row <= 25; ++row)
      ciao = ciao || s.Text(row).find("Chat f\x81r alle Lines") != std::string::npos;
    EXPECT_TRUE(ciao) << s.Dump();
  }
}

TEST_F(Chat, ChatScreenShowsStatusFieldsAndTheOwnAnnouncement) {
  struct Case {
    int16_t node;
    std::string nickname, lineField;
  } cases[] = {{3, "Anna", "#3  "}, {8, "Kai_Uwe8", "#8  "}};
  for (const Case& c : cases) {
    ChatSite fresh;
    kabtest::Screen s;
    s.Feed(RunOnce(fresh, c.nickname, "", 5000, c.node));
    EXPECT_EQ(s.TextAt(67, 1, 8), (c.nickname + "        ").substr(0, 8));
    EXPECT_EQ(s.AttrAt(67, 1), 0x1E);
    EXPECT_EQ(s.TextAt(77, 1, 4), c.lineField);
    EXPECT_EQ(s.AttrAt(77, 1), 0x1F);
    char first[80];
    snprintf(first, sizeof first, " (%3d) %-8s: %s auf Line %d betritt den Chat", c.node,
             c.nickname.c_str(), c.nickname.c_str(), c.node);
    EXPECT_EQ(s.Text(2), first) << s.Dump();
    EXPECT_EQ(s.AttrAt(2, 2), 0x07); // PUBLIC=7
  }
}

// What the caller sees after joining, sending a line, whispering to the own
// line and typing a new line: the status fields on row 1, the messages in
// the window from row 2 (the whisper in the PRIVATE colour), the input from
// column 11 of row 24 with the cursor behind it.
TEST_F(Chat, GoldenChatScreen) {
  Line().Remote("Anna\r");
  line->Remote("Hallo Welt\r", 4000);
  line->Remote("\x10"
               "3\rgeheim\r",
               6000);
  line->Remote("Hi du", 8000);
  line->HangUp(20000);
  Run();
  std::vector<GoldenRow> golden = ChatFrame("Anna", "#3", "Hi du");
  golden.push_back({2, " (  3) Anna    : Anna auf Line 3 betritt den Chat",
                    " p  pp pppp    p pppp ppp pppp p ppppppp ppp pppp"});
  golden.push_back({3, " (  3) Anna    : Hallo Welt", " p  pp pppp    p ppppp pppp"});
  golden.push_back({4, ">(  3) Anna    : geheim", "PP  PP PPPP    P PPPPPP"});
  ExpectScreen(screen, golden);
  EXPECT_EQ(screen.Cursor(), (kabtest::CursorPos{16, 24}));
}

// The input field and the cursor around what the window shows: after
// joining, after every received message and after a command's screen the
// cursor stands where the caller types, behind the typed text. After a
// received message only the cursor moves: the colour stays the window's
// last and nothing follows the move. Back from a command's screen the field
// is drawn again with the kept text, so nothing the window drew (a whisper
// to the own line in PRIVATE 0x0E) follows it. Without a message nothing is
// sent after the field's own redraw.
TEST_F(Chat, InputFieldAndCursorAroundAReceivedMessage) {
  struct Case {
    const char* what;
    int16_t node;
    std::string keys, field;
    kabtest::CursorPos cursor;
    uint8_t attr;     // the terminal's colour at the end
    std::string tail; // the last bytes sent
  } cases[] = {
      {"joined", 3, "", "", {11, 24}, 0x07, "\x1b[24;11H"},
      {"joined above LINES, nothing shown", 9, "", "", {11, 24}, 0x07, "\x1b[24;11H"},
      {"typing", 3, "ab", "ab", {13, 24}, 0x0F, "ab\x1b[K"},
      {"the own line came back", 3, "ab\r", "", {11, 24}, 0x07, ": ab\r\n\x1b[24;11H"},
      {"after a whisper to the own line",
       3,
       "ab\x10"
       "3\rx\r",
       "ab",
       {13, 24},
       0x0F,
       "ab\x1b[K"},
      {"after the next key",
       3,
       "ab\x10"
       "3\rx\rc",
       "abc",
       {14, 24},
       0x0F,
       "abc\x1b[K"},
      {"after the who-list", 3, "ab\x0f\r", "ab", {13, 24}, 0x0F, "ab\x1b[K"},
      {"after a cancelled page", 3, "ab\x12\r", "ab", {13, 24}, 0x0F, "ab\x1b[K"},
      {"after the who-list, nothing typed",
       3,
       "\x0f\r",
       "",
       {11, 24},
       0x0F,
       "\x1b[24;11H\x1b[0;37;40;1m\x1b[K"},
  };
  for (const Case& c : cases) {
    ChatSite fresh;
    kabtest::Screen s;
    std::string out = RunOnce(fresh, "Anna", c.keys, 20000, c.node);
    s.Feed(out);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s.Text(24), c.field.empty() ? "Eingabe:" : "Eingabe:  " + c.field) << s.Dump();
    EXPECT_EQ(s.Cursor(), c.cursor) << s.Dump();
    EXPECT_EQ(s.Attr(), c.attr);
    ASSERT_GE(out.size(), c.tail.size());
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail);
  }
}

TEST_F(Chat, ReceivedMessagesShowWholeAndDoNotEditTheWindow) {
  const std::string long69 = std::string(60, 'L') + "123456789";
  struct Case {
    const char* what;
    std::string file;
    std::string letters; // expected in the window, blanks removed
    std::string absent;  // must not be in the window
  } cases[] = {
      {"69 characters arrive whole", Message(1, "Bob", long69), "(1)Bob:" + long69, ""},
      {"CP437 letters show",
       Message(1, "J\x94rg",
               "Gr\x81\xE1"
               "e \x84\x94\x81"),
       "(1)J\x94rg:Gr\x81\xE1"
       "e\x84\x94\x81",
       ""},
      {"control codes act on nothing",
       Message(1, "Bob",
               "ab\x08\x08\x19"
               "cd\x14"
               "ef\x0d"
               "gh"),
       "(3)Anna:AnnaaufLine3betrittdenChat", ""},
      {"overlong line is cut, not run over", std::string(300, 'y'), std::string(127, 'y'),
       std::string(128, 'y')},
      {"binary bytes", std::string("\x00\x01\xff\r\n", 5), "(3)Anna:", ""},
  };
  for (const Case& c : cases) {
    ChatSite fresh;
    fresh.Put("CHAT/LINE3/7.1", c.file);
    screen = kabtest::Screen();
    screen.Feed(RunOnce(fresh, "Anna", "", 5000));
    EXPECT_NE(WindowLetters().find(c.letters), std::string::npos) << c.what << "\n"
                                                                  << screen.Dump();
    if (!c.absent.empty()) {
      EXPECT_EQ(WindowLetters().find(c.absent), std::string::npos) << c.what;
    }
    EXPECT_TRUE(fresh.Files("CHAT/LINE3").empty()) << c.what;
  }
}

TEST_F(Chat, ControlCodesInAMessageLeaveItsTextWhole) {
  site.Put("CHAT/LINE3/7.1", Message(1, "Bob",
                                     "ab\x08\x08\x19"
                                     "cd\x14"
                                     "ef"));
  Line().Remote("Anna\r");
  line->HangUp(5000);
  Run();
  EXPECT_NE(WindowLetters().find("(1)Bob:abcdef"), std::string::npos) << screen.Dump();
  EXPECT_NE(WindowLetters().find("(3)Anna:AnnaaufLine3betrittdenChat"), std::string::npos);
}

TEST_F(Chat, WhisperedLinesShowInThePrivateColour) {
  site.Put("CHAT/LINE3/7.1", Message(1, "Bob", "geheim", true));
  Line().Remote("Anna\r");
  line->HangUp(5000);
  Run();
  int whisper = RowWith(">(  1) Bob     : geheim");
  int announce = RowWith("betritt den Chat");
  ASSERT_NE(whisper, 0) << screen.Dump();
  ASSERT_NE(announce, 0);
  EXPECT_EQ(screen.AttrAt(20, whisper), 0x0E); // PRIVATE=14
  EXPECT_EQ(screen.AttrAt(20, announce), 0x07);
}

TEST_F(Chat, FloodedInboxIsEmptiedInOneScan) {
  for (int k = 1; k <= 300; ++k) {
    site.Put("CHAT/LINE3/" + std::to_string(k) + ".1", Message(1, "Bob", "m" + std::to_string(k)));
  }
  site.Put("CHAT/LINE3/x.1", "");
  Line().Remote("Anna\r");
  line->HangUp(5000);
  Run();
  EXPECT_TRUE(site.Files("CHAT/LINE3").empty());
}

// 700 messages of 105 characters are more than the window's text buffer
// (65,024 bytes) holds: a message that arrives after them still shows, at the
// bottom of the conversation, and nothing waits in the inbox.
TEST_F(Chat, LongVisitStillShowsNewMessages) {
  for (int k = 1; k <= 700; ++k) {
    char text[8];
    snprintf(text, sizeof text, "%04d ", k);
    site.Put("CHAT/LINE3/" + std::to_string(k) + ".1",
             Message(1, "Bob", text + std::string(100, 'f')));
  }
  Line().Remote("Anna\r");
  line->Remote("noch da?\r", 60000);
  line->HangUp(65000);
  Run();
  const int row = RowWith("(  3) Anna    : noch da?");
  ASSERT_GE(row, 5) << screen.Dump();
  // Above it the own announcement and, before that, the last of the flood
  // (which was there first), wrapped onto three rows.
  EXPECT_NE(screen.Text(row - 1).find("Anna auf Line 3"), std::string::npos) << screen.Dump();
  EXPECT_NE(screen.Text(row - 4).find("(  1) Bob     : 0700"), std::string::npos) << screen.Dump();
  EXPECT_TRUE(site.Files("CHAT/LINE3").empty());
}

TEST_F(Chat, InputFieldShowsTheTypedLine) {
  struct Case {
    std::string keys, field;
  } cases[] = {
      {"abc", "abc"}, {"abc\x08", "ab"},
      {"\x08", ""},   {std::string(71, 'q'), std::string(69, 'q')},
      {"ab\r", ""},   {"x\x1b[A\t\x84", "x\x84"},
  };
  for (const Case& c : cases) {
    ChatSite fresh;
    kabtest::Screen s;
    s.Feed(RunOnce(fresh, "Anna", c.keys));
    EXPECT_EQ(s.TextAt(11, 24, 70), (c.field + std::string(70, ' ')).substr(0, 70)) << c.keys;
    if (!c.field.empty()) {
      EXPECT_EQ(s.AttrAt(11, 24), 0x0F);
    }
  }
}

// A whisper goes only to a line in the chat. For any other the caller is
// told so at once, before a message is asked for, and the message counter
// stays where it was.
TEST_F(Chat, WhisperGoesToOneInboxOnly) {
  const std::string long69(69, 'w');
  struct Case {
    const char* what;
    std::string target, text; // no text: the message is never asked for
    std::string file;         // where the whisper lands ("" nowhere)
    std::string nextFile;     // the public message that follows, in LINE1
    bool notice;
  } cases[] = {
      {"to line 1", "1", "psst", "CHAT/LINE1/2.3", "3.3", false},
      {"69 characters whole", "1", long69, "CHAT/LINE1/2.3", "3.3", false},
      {"no digits: line 0, not in the chat", "ab", "", "", "2.3", true},
      {"empty number cancels", "", "", "", "2.3", false},
      {"negative line has no inbox", "-1", "", "", "2.3", true},
      {"line beyond the inboxes", "42", "", "", "2.3", true},
      {"inbox of a line not in the chat", "5", "", "", "2.3", true},
      {"line online but not in the chat", "6", "", "", "2.3", true},
  };
  for (const Case& c : cases) {
    ChatSite fresh;
    fresh.Put("CHAT/NICKNAME.1", "Bob\r\n");
    fresh.Put("CHAT/AVAIL.6", "Carl\r\n");
    runtime::LineOptions options;
    options.node = 3;
    options.siteDir = fresh.Dir();
    std::string out;
    {
      runtime::ScriptedLine scripted(options);
      scripted.Remote("Anna\r");
      std::string keys = "\x10" + c.target + "\r";
      if (!c.file.empty()) keys += c.text + "\r";
      if (c.notice) keys += "\r";
      scripted.Remote(keys, 5000);
      scripted.Remote("Z\r", 10000);
      scripted.HangUp(20000);
      scripted.RunPlugin("KAB");
      out = scripted.TakeOutput();
    }
    if (!c.file.empty()) {
      EXPECT_EQ(fresh.Get(c.file), Message(3, "Anna", c.text, true)) << c.what;
    }
    EXPECT_EQ(fresh.Get("CHAT/LINE1/" + c.nextFile), Message(3, "Anna", "Z")) << c.what;
    size_t files = 0;
    for (int n = 0; n <= 8; ++n)
      files += fresh.Files("CHAT/LINE" + std::to_string(n)).size();
    // The join and the public line in LINE1, and the whisper where it went.
    EXPECT_EQ(files, 2u + (c.file.empty() ? 0u : 1u)) << c.what;
    EXPECT_EQ(out.find("konnte nicht zugestellt") != std::string::npos, c.notice) << c.what;
    EXPECT_EQ(out.find("Message>") != std::string::npos, !c.file.empty()) << c.what;
    EXPECT_FALSE(fresh.Exists("CHAT/LINE-1")) << c.what;
    EXPECT_FALSE(fresh.Exists("CHAT/LINE42")) << c.what;
  }
}

TEST_F(Chat, WhisperToTheOwnLineShowsAtOnceInThePrivateColour) {
  Line().Remote("Anna\r");
  line->Remote("\x10"
               "3\rselbst\r",
               5000);
  line->HangUp(20000);
  Run();
  int row = RowWith(">(  3) Anna    : selbst");
  ASSERT_NE(row, 0) << screen.Dump();
  EXPECT_EQ(screen.AttrAt(18, row), 0x0E);
  EXPECT_TRUE(site.Files("CHAT/LINE3").empty());
}

TEST_F(Chat, WhisperListsTheLinesInTheChat) {
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  site.Put("CHAT/NICKNAME.6", "");                // exists, yields no line
  site.Put("CHAT/NICKNAME.7", "Ueberlang12\r\n"); // cut at 9 characters
  Line().Remote("Anna\r");
  line->Remote("\x10", 5000);
  line->HangUp(20000); // while the line number is asked
  Run();
  int heading = RowWith("Folgende Lines sind verf\x81gbar:");
  ASSERT_NE(heading, 0) << screen.Dump();
  const char* rows[] = {"",
                        "Line 1   -   Bob",
                        "Line 3   -   Anna",
                        "Line 6   -",
                        "Line 7   -   Ueberlang",
                        "",
                        "",
                        "An welche Line soll die Fl\x81sternachricht gehen?"};
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(screen.Text(heading + 1 + k), rows[k]) << screen.Dump();
  EXPECT_EQ(screen.AttrAt(1, heading + 2), 0x0B);
  EXPECT_EQ(screen.AttrAt(14, heading + 2), 0x0D);
}

TEST_F(Chat, ListOnlineShowsEveryOnlineLine) {
  site.Put("CHAT/AVAIL.1", "Bob Meier\r\n");
  site.Put("CHAT/AVAIL.3", "Anna Admin\r\n");
  site.Put("CHAT/AVAIL.5", std::string(60, 'N') + "\r\n");
  site.Put("CHAT/AVAIL.6", "");
  site.Put("CHAT/AVAIL.8", "Eve\r\n");
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  site.Put("CHAT/NICKNAME.7", "Ghost\r\n"); // in the chat, not online: in neither list
  Line().Remote("Anna\r");
  line->Remote("\x0f", 5000);
  line->HangUp(20000); // while [ENTER] is awaited
  Run();
  int heading = RowWith("Folgende User sind online:");
  ASSERT_NE(heading, 0) << screen.Dump();
  std::vector<std::string> rows = {"",
                                   "Line 1   -   Bob Meier",
                                   "Line 3   -   Anna Admin",
                                   "Line 5   -   " + std::string(49, 'N'),
                                   "Line 6   -",
                                   "Line 8   -   Eve",
                                   "",
                                   "",
                                   "[ENTER]"};
  for (size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(screen.Text(heading + 1 + static_cast<int>(k)), rows[k]) << screen.Dump();
  }
  EXPECT_EQ(screen.AttrAt(1, heading), 0x0F);
  EXPECT_EQ(screen.AttrAt(1, heading + 2), 0x0B);
  EXPECT_EQ(screen.AttrAt(14, heading + 2), 0x0D);
}

// Presence files planted by anyone of the site's group as links to a file
// the server can read: neither list shows that file's text, nor the line.
TEST_F(Chat, ListsShowNoFileALinkLeadsTo) {
  namespace fs = std::filesystem;
  site.Put("SECRET", "Geheimnis\r\n");
  struct Case {
    const char* planted;
    const char* keys;
    const char* heading;
  } cases[] = {
      {"CHAT/AVAIL.5", "\x0f", "Folgende User sind online:"},
      {"CHAT/NICKNAME.5", "\x10", "Folgende Lines sind verf\x81gbar:"},
  };
  for (const Case& c : cases) {
    fs::create_symlink(site.Path("SECRET"), site.Path(c.planted));
    screen = kabtest::Screen();
    Line().Remote("Anna\r");
    line->Remote(c.keys, 5000);
    line->HangUp(20000);
    Run();
    ASSERT_NE(RowWith(c.heading), 0) << c.planted << "\n" << screen.Dump();
    EXPECT_EQ(output.find("Geheimnis"), std::string::npos) << c.planted;
    EXPECT_EQ(RowWith("Line 5"), 0) << c.planted << "\n" << screen.Dump();
    fs::remove(site.Path(c.planted));
  }
}

// A HISTORY planted as a link takes no public line into the file it leads
// to, and one planted as a FIFO holds no line up (the alarm ends a test
// that hangs): the room goes on, its lines reach the other inboxes.
TEST_F(Chat, APlantedHistoryTakesNoLineAndHoldsNobody) {
  namespace fs = std::filesystem;
  site.Put("VICTIM", "v\r\n");
  struct Case {
    const char* what;
    std::function<void()> plant;
    fs::file_type kind;
  } cases[] = {
      {"a link", [&] { fs::create_symlink(site.Path("VICTIM"), site.Path("CHAT/HISTORY")); },
       fs::file_type::symlink},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(site.Path("CHAT/HISTORY").c_str(), 0660), 0); },
       fs::file_type::fifo},
  };
  for (const Case& c : cases) {
    fs::remove(site.Path("CHAT/HISTORY"));
    for (const auto& e : fs::directory_iterator(site.Path("CHAT/LINE5")))
      fs::remove(e.path());
    c.plant();
    site.Put("CHAT/NICKNAME.5", "Carl\r\n"); // in the room, on another line
    Line(1).Remote("Bob\r");
    line->Remote("Hallo\r", 4000);
    line->Remote("\x1b", 8000);
    line->HangUp(20000);
    alarm(120);
    Run();
    alarm(0);
    EXPECT_EQ(site.Get("VICTIM"), "v\r\n") << c.what;
    EXPECT_EQ(fs::symlink_status(site.Path("CHAT/HISTORY")).type(), c.kind) << c.what;
    std::string inbox;
    for (const auto& e : fs::directory_iterator(site.Path("CHAT/LINE5")))
      inbox += site.Get("CHAT/LINE5/" + e.path().filename().string());
    EXPECT_NE(inbox.find(Message(1, "Bob", "Hallo")), std::string::npos) << c.what << ": " << inbox;
  }
}

// The who-list with nobody online and the page's confirmation, as the caller
// sees them over KAB-CIAO.
TEST_F(Chat, GoldenListAndPageScreens) {
  struct Case {
    const char* what;
    std::string avail5; // AVAIL.5's content, "" for none
    std::string keys;
    std::vector<GoldenRow> rows;
  } cases[] = {
      {"who-list without anyone online",
       "",
       "\x0f",
       {kCiaoTitle,
        {3, "Folgende User sind online:", In('F', "Folgende User sind online:")},
        {7, "[ENTER]", In('C', "[ENTER]")}}},
      {"page confirmation",
       "Carl\r\n",
       "\x12"
       "5\rKomm rein\r",
       {kCiaoTitle,
        {3, "Folgende User sind online und nicht im Chat:",
         In('F', "Folgende User sind online und nicht im Chat:")},
        {5, "Line 5   -   Carl", In('C', "Line 5   -   ") + In('M', "Carl")},
        {8, "Welche Line rufen? 5", In('C', "Welche Line rufen? 5")},
        {9, "Grund: Komm rein", In('F', "Grund: Komm rein")},
        {11, "Die gew\x81nschte Line wird so schnell wie m\x94glich informiert und wird bei",
         In('P', "Die gewunschte Line wird so schnell wie moglich informiert und wird bei")},
        {12, "Interesse dann in den Chat kommen! [ENTER]",
         In('P', "Interesse dann in den Chat kommen! [ENTER]")}}},
  };
  for (const Case& c : cases) {
    ChatSite fresh;
    if (!c.avail5.empty()) fresh.Put("CHAT/AVAIL.5", c.avail5);
    kabtest::Screen s;
    s.Feed(RunOnce(fresh, "Anna", c.keys)); // the hang-up comes while [ENTER] is awaited
    SCOPED_TRACE(c.what);
    ExpectScreen(s, c.rows);
  }
}

// The whisper's screen when the whisper cannot go out: a line not in the
// chat is refused before a message is asked for; a full inbox is refused
// after it, and the notice for the chat window waits for the chat screen
// instead of being drawn over this one. The hang-up comes at [ENTER].
TEST_F(Chat, GoldenRefusedWhisperScreens) {
  const std::string refusal = "Die Fl\x81sternachricht konnte nicht zugestellt werden. [ENTER]";
  const std::vector<GoldenRow> list = {
      kCiaoTitle,
      {3, "Folgende Lines sind verf\x81gbar:", In('F', "Folgende Lines sind verfugbar:")},
      {5, "Line 1   -   Bob", In('C', "Line 1   -   ") + In('M', "Bob")},
      {6, "Line 3   -   Anna", In('C', "Line 3   -   ") + In('M', "Anna")},
  };
  struct Case {
    const char* what;
    int unread; // unread files waiting in line 1's inbox (INBOX_MAX is 3)
    std::string keys;
    std::vector<GoldenRow> rows; // below the list
  } cases[] = {
      {"line not in the chat",
       0,
       "\x10"
       "5\r",
       {{9, "An welche Line soll die Fl\x81sternachricht gehen? 5",
         In('C', "An welche Line soll die Flusternachricht gehen? 5")},
        {11, refusal, In('P', refusal)}}},
      {"inbox full",
       2, // room for the join only
       "\x10"
       "1\rpsst\r",
       {{9, "An welche Line soll die Fl\x81sternachricht gehen? 1",
         In('C', "An welche Line soll die Flusternachricht gehen? 1")},
        {11, "Message> psst", In('C', "Message> psst")},
        {13, refusal, In('P', refusal)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChatSite fresh;
    fresh.WriteKabIni("KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7\r\nPRIVATE=14\r\nINBOX_MAX=3\r\n");
    fresh.Put("CHAT/NICKNAME.1", "Bob\r\n");
    for (int k = 0; k < c.unread; ++k)
      fresh.Put("CHAT/LINE1/" + std::to_string(k + 1) + ".5", "unread\r\n");
    kabtest::Screen s;
    s.Feed(RunOnce(fresh, "Anna", c.keys));
    std::vector<GoldenRow> rows = list;
    rows.insert(rows.end(), c.rows.begin(), c.rows.end());
    ExpectScreen(s, rows);
  }
}

// The sender of a whisper to a full inbox learns of it on the chat screen:
// once that is back, the notice stands in the window below what was there.
TEST_F(Chat, FullInboxNoticeOfAWhisperShowsOnTheChatScreen) {
  site.WriteKabIni("KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7\r\nPRIVATE=14\r\nINBOX_MAX=3\r\n");
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  site.Put("CHAT/LINE1/1.5", "unread\r\n");
  site.Put("CHAT/LINE1/2.5", "unread\r\n");
  Line().Remote("Anna\r");
  line->Remote("\x10"
               "1\rpsst\r",
               5000);
  line->Remote("\r", 8000); // the refusal's [ENTER]
  line->HangUp(20000);
  Run();
  const std::string notice = "*** Line 1 nimmt keine Nachrichten mehr an: zu viele ungelesen.";
  std::vector<GoldenRow> golden = ChatFrame("Anna", "#3", "");
  golden.push_back({2, " (  3) Anna    : Anna auf Line 3 betritt den Chat",
                    " p  pp pppp    p pppp ppp pppp p ppppppp ppp pppp"});
  golden.push_back({3, notice, In('p', notice)});
  ExpectScreen(screen, golden);
  EXPECT_EQ(screen.Cursor(), (kabtest::CursorPos{11, 24}));
  // Shown once, and only after the chat screen was drawn again.
  size_t shown = output.find(notice);
  ASSERT_NE(shown, std::string::npos);
  EXPECT_EQ(output.find(notice, shown + 1), std::string::npos);
  size_t chatScreen = output.rfind("Chat verlassen");
  ASSERT_NE(chatScreen, std::string::npos);
  EXPECT_GT(shown, chatScreen);
  EXPECT_EQ(site.Files("CHAT/LINE1"), (std::vector<std::string>{"1.3", "1.5", "2.5"}));
}

TEST_F(Chat, ListOnlineReturnsToTheChatScreen) {
  site.Put("CHAT/AVAIL.1", "Bob Meier\r\n");
  Line().Remote("Anna\r");
  line->Remote("ab", 4000);
  line->Remote("\x0f", 5000);
  line->Remote("\r", 6000);
  line->HangUp(20000);
  Run();
  EXPECT_EQ(screen.Text(2), " (  3) Anna    : Anna auf Line 3 betritt den Chat") << screen.Dump();
  EXPECT_EQ(screen.TextAt(67, 1, 4), "Anna");
  EXPECT_EQ(RowWith("Folgende User"), 0);
  // The kept input shows again, as Enter would send it.
  EXPECT_EQ(screen.TextAt(11, 24, 3), "ab ");
  EXPECT_EQ(screen.AttrAt(11, 24), 0x0F);
}

// Back from any command's screen the input field shows the text kept from
// before it, and Enter sends just that: nothing hidden goes out.
TEST_F(Chat, AfterACommandTheFieldShowsWhatEnterSends) {
  struct Case {
    const char* what;
    std::string command; // the command's keys, up to the chat screen again
  } cases[] = {
      {"who-list", "\x0f\r"},
      {"cancelled whisper", "\x10\r"},
      {"whisper to the own line", "\x10"
                                  "3\rpsst\r"},
      {"whisper refused", "\x10"
                          "5\r\r"},
      {"cancelled page", "\x12\r"},
      {"page refused", "\x12"
                       "4\rx\r\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChatSite shown;
    kabtest::Screen s;
    s.Feed(RunOnce(shown, "Anna", "Hallo" + c.command));
    EXPECT_EQ(s.Text(24), "Eingabe:  Hallo") << s.Dump();
    EXPECT_EQ(s.AttrAt(11, 24), 0x0F);
    EXPECT_EQ(s.Cursor(), (kabtest::CursorPos{16, 24}));

    ChatSite sent;
    sent.Put("CHAT/NICKNAME.1", "Bob\r\n");
    RunOnce(sent, "Anna", "Hallo" + c.command + "\r");
    std::vector<std::string> files = sent.Files("CHAT/LINE1");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(sent.Get("CHAT/LINE1/" + files[1]), Message(3, "Anna", "Hallo"));
  }
}

TEST_F(Chat, PagingListsTheAvailableLinesAndLeavesARequest) {
  site.Put("CHAT/AVAIL.1", "Bob Meier\r\n");
  site.Put("CHAT/AVAIL.3", "Anna Admin\r\n");
  site.Put("CHAT/AVAIL.5", "Carl\r\n");
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  Line().Remote("Anna\r");
  line->Remote("\x12", 5000);
  line->HangUp(20000); // while the line is asked
  Run();
  int heading = RowWith("Folgende User sind online und nicht im Chat:");
  ASSERT_NE(heading, 0) << screen.Dump();
  EXPECT_EQ(screen.Text(heading + 2), "Line 5   -   Carl");
  EXPECT_EQ(screen.Text(heading + 3), "");
  EXPECT_EQ(screen.Text(heading + 5), "Welche Line rufen?");
}

TEST_F(Chat, PageWritesTheRequestFile) {
  struct Case {
    const char* what;
    std::string ini;                                        // replaces KAB.INI when not empty
    std::vector<std::pair<std::string, std::string>> pages; // line, reason
    std::string file, content;
    bool confirmed;
    bool blocked = false; // a directory stands where CHATREQ.5 goes
  } cases[] = {
      {"to line 5",
       "",
       {{"5", "Lust auf Chat?"}},
       "CHAT/CHATREQ.5",
       "Anna\r\n3\r\nLust auf Chat?\r\n",
       true},
      {"no digits: line 0, empty reason",
       "",
       {{"x", ""}},
       "CHAT/CHATREQ.0",
       "Anna\r\n3\r\n\r\n",
       true},
      {"a line not online", "", {{"4", "x"}}, "", "", false},
      {"a negative line", "", {{"-99", "x"}}, "", "", false},
      {"a line beyond them all", "", {{"999", "x"}}, "", "", false},
      {"the latest wins",
       "",
       {{"5", "eins"}, {"5", "zwei"}},
       "CHAT/CHATREQ.5",
       "Anna\r\n3\r\nzwei\r\n",
       true},
      {"reason with %", "", {{"5", "100% %s"}}, "CHAT/CHATREQ.5", "Anna\r\n3\r\n100% %s\r\n", true},
      {"the own line", "", {{"3", "selbst"}}, "CHAT/CHATREQ.3", "Anna\r\n3\r\nselbst\r\n", true},
      {"empty number cancels", "", {{"", ""}}, "", "", false},
      {"request file cannot be written", "", {{"5", "x"}}, "", "", false, true},
  };
  for (const Case& c : cases) {
    ChatSite fresh;
    if (!c.ini.empty()) fresh.WriteKabIni(c.ini);
    // Lines 0, 3 and 5 are online; their users may be paged.
    for (const char* online : {"CHAT/AVAIL.0", "CHAT/AVAIL.3", "CHAT/AVAIL.5"})
      fresh.Put(online, "Someone\r\n");
    if (c.blocked) std::filesystem::create_directory(fresh.Path("CHAT/CHATREQ.5"));
    runtime::LineOptions options;
    options.node = 3;
    options.siteDir = fresh.Dir();
    std::string out;
    {
      runtime::ScriptedLine scripted(options);
      scripted.Remote("Anna\r");
      int64_t at = 5000;
      for (const auto& [target, reason] : c.pages) {
        std::string keys = "\x12" + target + "\r";
        if (!target.empty()) keys += reason + "\r\r";
        scripted.Remote(keys, at);
        at += 5000;
      }
      scripted.HangUp(at + 5000);
      scripted.RunPlugin("KAB");
      out = scripted.TakeOutput();
    }
    std::vector<std::string> requests;
    for (const std::string& name : fresh.Files("CHAT")) {
      if (name.rfind("CHATREQ.", 0) == 0) requests.push_back(name);
    }
    if (c.file.empty()) {
      EXPECT_TRUE(requests.empty()) << c.what;
    } else {
      EXPECT_EQ(requests.size(), 1u) << c.what;
      EXPECT_EQ(fresh.Get(c.file), c.content) << c.what;
    }
    EXPECT_EQ(out.find("so schnell wie m\x94glich") != std::string::npos, c.confirmed) << c.what;
    bool refused = !c.confirmed && !c.pages.front().first.empty();
    EXPECT_EQ(out.find("nicht abgelegt werden") != std::string::npos, refused) << c.what;
    EXPECT_FALSE(fresh.Exists("NOPE")) << c.what;
  }
}

TEST_F(Chat, EveryRunStartsAfresh) {
  // Without the room's history, which would show the first run's lines to
  // the second on purpose.
  site.WriteKabIni("KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7\r\nPRIVATE=14\r\n");
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  Line().Remote("Anna\r");
  line->Remote("\x1b", 5000);
  Run();
  line->Remote("Berta\r", 20000);
  line->Remote("\x1b", 25000);
  screen = kabtest::Screen();
  Run();
  // The second run counts from 1 again, but a name still taken by an unread
  // file of the first makes its messages take the next free numbers.
  EXPECT_EQ(site.Files("CHAT/LINE1"), (std::vector<std::string>{"1.3", "2.3", "3.3", "4.3"}));
  EXPECT_EQ(site.Get("CHAT/LINE1/1.3"), Message(3, "Anna", "Anna auf Line 3 betritt den Chat"));
  EXPECT_EQ(site.Get("CHAT/LINE1/2.3"), Message(3, "Anna", "Anna" + kFarewell));
  EXPECT_EQ(site.Get("CHAT/LINE1/3.3"), Message(3, "Berta", "Berta auf Line 3 betritt den Chat"));
  EXPECT_EQ(site.Get("CHAT/LINE1/4.3"), Message(3, "Berta", "Berta" + kFarewell));
  EXPECT_EQ(output.find("Anna auf Line"), std::string::npos); // a fresh window
}

TEST_F(Chat, LocalKeyboardWithHookedKeys) {
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  Line(3, false).Local("Anna\r");
  line->Local("ab", 5000);
  line->LocalKey(0x4B00, 6000); // cursor left: hooked, no text
  line->LocalKey(0x0009, 7000); // Tab: hooked, no text
  line->LocalKey(0x5300, 8000); // Delete: hooked, no text
  line->Local("c\r", 9000);
  line->LocalKey(0x001B, 10000); // Esc leaves
  Run();
  EXPECT_EQ(site.Get("CHAT/LINE1/2.3"), Message(3, "Anna", "abc"));
  EXPECT_EQ(site.Get("CHAT/LINE1/3.3"), Message(3, "Anna", "Anna" + kFarewell));
  EXPECT_FALSE(site.Exists("CHAT/NICKNAME.3"));
}

// Of two hooked keys pressed before the reader looks, only the second counts:
// an Esc replaced by a cursor key does not leave, and the other way round it
// does.
TEST_F(Chat, SecondHookedKeyReplacesTheFirst) {
  struct Case {
    uint16_t first, second;
    bool left;
  } cases[] = {{0x001B, 0x4B00, false}, {0x4B00, 0x001B, true}};
  for (const Case& c : cases) {
    ChatSite fresh;
    fresh.Put("CHAT/NICKNAME.1", "Bob\r\n");
    fresh.Put("CHAT/AVAIL.6", "Carl\r\n");
    runtime::LineOptions options;
    options.node = 3;
    options.siteDir = fresh.Dir();
    options.remote = false;
    {
      runtime::ScriptedLine scripted(options);
      scripted.Local("Anna\r");
      scripted.Local("ab", 5000);
      scripted.LocalKey(c.first, 6000);
      scripted.LocalKey(c.second, 6000);
      scripted.Local("c\r", 9000);
      scripted.HangUp(20000);
      scripted.RunPlugin("KAB");
    }
    if (c.left) {
      EXPECT_EQ(fresh.Get("CHAT/LINE1/2.3"), Message(3, "Anna", "Anna" + kFarewell));
      EXPECT_FALSE(fresh.Exists("CHAT/NICKNAME.3"));
    } else {
      EXPECT_EQ(fresh.Get("CHAT/LINE1/2.3"), Message(3, "Anna", "abc"));
      EXPECT_TRUE(fresh.Exists("CHAT/NICKNAME.3")); // still in the chat at the hang-up
    }
  }
}

// Message numbers: Esc drops the typed text and sends only the farewell;
// whispers and public lines share one counter.
TEST_F(Chat, EscDropsTheTypedTextAndWhispersCountOn) {
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  Line().Remote("Anna\r");
  line->Remote("\x10"
               "1\reins\r",
               4000);
  line->Remote("\x10"
               "1\rzwei\r",
               6000);
  line->Remote("drei\r", 8000);
  line->Remote("nicht gesendet", 10000);
  line->Remote("\x1b", 12000);
  Run();
  EXPECT_EQ(site.Files("CHAT/LINE1"),
            (std::vector<std::string>{"1.3", "2.3", "3.3", "4.3", "5.3"}));
  EXPECT_EQ(site.Get("CHAT/LINE1/2.3"), Message(3, "Anna", "eins", true));
  EXPECT_EQ(site.Get("CHAT/LINE1/3.3"), Message(3, "Anna", "zwei", true));
  EXPECT_EQ(site.Get("CHAT/LINE1/4.3"), Message(3, "Anna", "drei"));
  EXPECT_EQ(site.Get("CHAT/LINE1/5.3"), Message(3, "Anna", "Anna" + kFarewell));
  EXPECT_EQ(WindowLetters().find("eins"), std::string::npos);
}

// Messages waiting together are shown in the order they were sent, not in
// the directory's: by when their files were made, and the files one sender
// made at one time by its number (which wraps from 32767 to -32768, and may
// have a gap); different senders' of one time by line. A file's time is set
// in seconds from a fixed start.
TEST_F(Chat, WaitingMessagesShowInTheOrderTheyWereSent) {
  struct Planted {
    std::string name;
    int second;
  };
  struct Case {
    const char* what;
    std::vector<Planted> files;
    std::vector<std::string> shown; // the texts, top row first
  } cases[] = {
      {"one sender by time, by number where the times are one",
       {{"10.1", 3}, {"9.1", 3}, {"2.1", 1}, {"11.1", 2}},
       {"2.1", "11.1", "9.1", "10.1"}},
      {"a sender's numbers across the wrap-around",
       {{"-32767.1", 1}, {"32766.1", 1}, {"-32768.1", 1}, {"32767.1", 1}},
       {"32766.1", "32767.1", "-32768.1", "-32767.1"}},
      {"senders by when their files appeared",
       {{"5.2", 4}, {"1.1", 1}, {"7.6", 2}, {"2.1", 3}, {"6.2", 5}},
       {"1.1", "7.6", "2.1", "5.2", "6.2"}},
      {"a sender's later visit after its earlier one, whatever the numbers",
       {{"2.1", 1}, {"1.1", 5}, {"4.2", 3}},
       {"2.1", "4.2", "1.1"}},
      {"the wrap-around among the files of one time",
       {{"-32768.1", 2}, {"32000.1", 1}, {"32767.1", 2}, {"-1.1", 3}, {"0.1", 3}},
       {"32000.1", "32767.1", "-32768.1", "-1.1", "0.1"}},
      {"senders of one time by line", {{"7.2", 1}, {"9.1", 1}, {"8.2", 1}}, {"9.1", "7.2", "8.2"}},
      {"a file of another name after the messages of its time",
       {{"notiz", 2}, {"1.1", 1}, {"2.1", 3}},
       {"1.1", "notiz", "2.1"}},
  };
  for (const Case& c : cases) {
    ChatSite fresh;
    fresh.WriteKabIni("KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7\r\nPRIVATE=14\r\n");
    for (const Planted& p : c.files) {
      fresh.Put("CHAT/LINE3/" + p.name, Message(1, "Bob", p.name));
      struct timespec times[2] = {{1700000000 + p.second, 0}, {1700000000 + p.second, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, fresh.Path("CHAT/LINE3/" + p.name).c_str(), times, 0), 0);
    }
    kabtest::Screen seen;
    seen.Feed(RunOnce(fresh, "Anna", "", 5000));
    std::vector<std::string> texts;
    for (int row = 2; row <= 21; ++row) {
      std::string text = seen.Text(row);
      if (text.rfind(" (  1) Bob     : ", 0) == 0) texts.push_back(text.substr(17));
    }
    EXPECT_EQ(texts, c.shown) << c.what << "\n" << seen.Dump();
  }
}

// A caller who leaves and comes back while another line has not read its
// inbox (its caller sits in the who-list): the lines of both visits show in
// the order they were typed, although the numbers start afresh at the join.
// Line 3 read the first visit's first three messages before it stopped
// reading; the second visit's numbers 1 to 3 are then free again, and its
// fourth line takes 7, past the unread ones.
TEST_F(Chat, OneSendersLinesShowAsTypedAcrossARejoin) {
  site.WriteKabIni("KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7\r\nPRIVATE=14\r\n");
  site.Put("CHAT/NICKNAME.3", "Anna\r\n");
  RunOnce(site, "Bob", "eins\rzwei\rvor1\rvor2\r\x1b", 20000, 1);
  for (const char* read : {"1.1", "2.1", "3.1"})
    site.Remove(std::string("CHAT/LINE3/") + read);
  // The two visits lie at least one tick of the file clock apart, as any
  // real leaving and coming back does.
  usleep(50000);
  RunOnce(site, "Bob", "nach1\rnach2\rnach3\r", 20000, 1);
  ASSERT_EQ(site.Files("CHAT/LINE3"),
            (std::vector<std::string>{"1.1", "2.1", "3.1", "4.1", "5.1", "6.1", "7.1"}));
  Line().Remote("Anna\r");
  line->HangUp(5000);
  Run();
  std::vector<std::string> texts;
  for (int row = 2; row <= 21; ++row) {
    std::string text = screen.Text(row);
    if (text.rfind(" (  1) Bob     : ", 0) == 0) texts.push_back(text.substr(17));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"vor1", "vor2", "Bob verl\x84\xE1t den Chat ...",
                                             "Bob auf Line 1 betritt den Chat", "nach1", "nach2",
                                             "nach3"}))
      << screen.Dump();
}

// An inbox that holds INBOX_MAX unread messages takes no more: nothing is
// replaced or added there, the sysop's log says so once, and the sender sees
// one notice in the chat window however often it sends.
TEST_F(Chat, AFullInboxTakesNoMore) {
  site.WriteKabIni("KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7\r\nPRIVATE=14\r\nINBOX_MAX=3\r\n");
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  site.Put("CHAT/NICKNAME.2", "Carl\r\n");
  for (const char* name : {"1.3", "2.3", "7.5"})
    site.Put(std::string("CHAT/LINE1/") + name, "unread\r\n");
  site.Put("CHAT/LINE2/7.5", "unread\r\n");
  Line().Remote("Anna\r");
  line->Remote("eins\r", 4000);
  line->Remote("zwei\r", 6000);
  line->HangUp(20000);
  Run();
  EXPECT_EQ(site.Files("CHAT/LINE1"), (std::vector<std::string>{"1.3", "2.3", "7.5"}));
  EXPECT_EQ(site.Get("CHAT/LINE1/1.3"), "unread\r\n");
  // Line 2 had room for two: the join and "eins".
  EXPECT_EQ(site.Files("CHAT/LINE2"), (std::vector<std::string>{"1.3", "2.3", "7.5"}));
  EXPECT_EQ(site.Get("CHAT/LINE2/2.3"), Message(3, "Anna", "eins"));
  const std::string notice = "*** Line 1 nimmt keine Nachrichten mehr an: zu viele ungelesen.";
  size_t first = output.find(notice);
  EXPECT_NE(first, std::string::npos) << screen.Dump();
  EXPECT_EQ(output.find(notice, first + 1), std::string::npos);
  const std::string log = line->HostLog();
  size_t note = log.find("line 1's inbox holds 3 unread messages");
  EXPECT_NE(note, std::string::npos) << log;
  EXPECT_EQ(log.find("line 1's inbox", note + 1), std::string::npos) << log;
  EXPECT_NE(log.find("line 2's inbox holds 3"), std::string::npos) << log;
}

// A whisper whose name is taken by an unread file takes the next free
// number, and the sender's next message follows it.
TEST_F(Chat, WhisperNeverReplacesAnUnreadMessage) {
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  site.Put("CHAT/LINE1/2.3", "unread\r\n");
  Line().Remote("Anna\r");
  line->Remote("\x10"
               "1\rpsst\r",
               5000);
  line->Remote("laut\r", 10000);
  line->HangUp(20000);
  Run();
  EXPECT_EQ(site.Get("CHAT/LINE1/2.3"), "unread\r\n");
  EXPECT_EQ(site.Get("CHAT/LINE1/3.3"), Message(3, "Anna", "psst", true));
  EXPECT_EQ(site.Get("CHAT/LINE1/4.3"), Message(3, "Anna", "laut"));
}

// A line in the chat mends its own files when they are gone: an inbox that
// is missing at the join is made again (so the caller hears the chat), and
// a write that fails is noted in the sysop's log once while it fails, not
// once per message.
TEST_F(Chat, ALineMendsItsInboxAndNotesAFailedWriteOnce) {
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  Line().Remote("Anna\r");
  site.Remove("CHAT/LINE3"); // after the host made every inbox
  site.Remove("CHAT/LINE1");
  for (int k = 0; k < 3; ++k)
    line->Remote("hallo" + std::to_string(k) + "\r", 4000 + 2000 * k);
  line->HangUp(20000);
  Run();
  for (int k = 0; k < 3; ++k)
    EXPECT_NE(RowWith("Anna    : hallo" + std::to_string(k)), 0) << screen.Dump();
  EXPECT_TRUE(site.Exists("CHAT/LINE3"));
  EXPECT_FALSE(site.Exists("CHAT/LINE1")); // line 1's own to mend
  const std::string log = line->HostLog();
  const std::string note = "messages cannot be written into line 1's inbox";
  size_t first = log.find(note);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(note, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("line 3's inbox"), std::string::npos) << log;
}

// A line above LINES is never delivered to: its user sees neither the others'
// lines nor its own, while the others still get its messages.
TEST_F(Chat, LineAboveMaxLineSeesNothing) {
  site.Put("CHAT/NICKNAME.1", "Bob\r\n");
  site.Put("CHAT/LINE9/.keep", "");
  Line(9).Remote("Anna\r");
  line->Remote("hallo\r", 5000);
  line->HangUp(20000);
  Run();
  EXPECT_EQ(site.Get("CHAT/LINE1/2.9"), Message(9, "Anna", "hallo"));
  EXPECT_EQ(site.Files("CHAT/LINE9"), std::vector<std::string>{".keep"});
  EXPECT_EQ(WindowText(), std::string(20, '\n')) << screen.Dump();
  EXPECT_EQ(site.Get("CHAT/NICKNAME.9"), "Anna\r\n");
}

// An inbox on a read-only disk: the message whose file cannot be deleted is
// shown once, not again on every later scan while it stays there.
TEST_F(Chat, MessageThatCannotBeDeletedIsShownOnce) {
  const std::string inbox = site.Path("CHAT/LINE3");
  if (mount("tmpfs", inbox.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root: " << strerror(errno);
  }
  site.Put("CHAT/LINE3/77.1", Message(1, "Gast", "klemmt fest"));
  site.Put("CHAT/LINE3/78.1", Message(1, "Gast", "auch fest"));
  bool readOnly =
      mount("tmpfs", inbox.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k,mode=0755") == 0;
  if (readOnly) {
    Line().Remote("Anna\r");
    line->Remote("x", 12000); // a key, and a scan after it, between idle scans
    line->HangUp(30000);
    Run();
  }
  umount2(inbox.c_str(), MNT_DETACH);
  ASSERT_TRUE(readOnly) << strerror(errno);
  int rows = 0, others = 0;
  for (int row = 2; row <= 21; ++row) {
    if (screen.Text(row).find("klemmt fest") != std::string::npos) ++rows;
    if (screen.Text(row).find("auch fest") != std::string::npos) ++others;
  }
  EXPECT_EQ(rows, 1) << screen.Dump();
  EXPECT_EQ(others, 1) << screen.Dump();
}

// --- The room's history (HISTORY=15 in the default site's KAB.INI) --------

// A history record: the message file's name, then the message line.
std::string Record(const std::string& name, int line, const std::string& nick,
                   const std::string& text) {
  return name + Message(line, nick, text);
}

// The size past which a writer moves HISTORY aside to HISTORY.OLD.
constexpr size_t kHistoryFileLimit = 32 * 1024;

// The window's rows that hold text, from the top.
std::vector<std::string> WindowRows(const kabtest::Screen& s) {
  std::vector<std::string> rows;
  for (int row = 2; row <= 21; ++row) {
    if (!s.Text(row).empty()) rows.push_back(s.Text(row));
  }
  return rows;
}

// The window's row of a message line as the receiver shows it.
std::string Row(int line, const std::string& nick, const std::string& text) {
  std::string message = Message(line, nick, text);
  return message.substr(0, message.size() - 2);
}

// Two lines, one after the other: what Bob said on line 1 (his whispers
// not) is what Anna on line 3 sees first when she joins, in the public
// colour, before her own announcement; the history file holds every public
// line of both exactly as the inboxes got them, under the same names.
TEST_F(Chat, JoinerFirstSeesWhatWasSaidJustBefore) {
  site.Put("CHAT/NICKNAME.5", "Carl\r\n"); // whom Bob whispers to
  Line(1).Remote("Bob\r");
  line->Remote("Hallo\r", 4000);
  line->Remote("\x10"
               "5\rgeheim\r",
               6000);
  line->Remote("\x1b", 8000);
  Run();
  Line(3).Remote("Anna\r");
  line->HangUp(5000);
  screen = kabtest::Screen();
  Run();

  const std::string farewell = "Bob" + kFarewell;
  std::vector<GoldenRow> golden = ChatFrame("Anna", "#3", "");
  const std::string rows[] = {Row(1, "Bob", "Bob auf Line 1 betritt den Chat"),
                              Row(1, "Bob", "Hallo"), Row(1, "Bob", farewell),
                              Row(3, "Anna", "Anna auf Line 3 betritt den Chat")};
  for (int k = 0; k < 4; ++k)
    golden.push_back({2 + k, rows[k], In('p', rows[k])});
  ExpectScreen(screen, golden);
  EXPECT_EQ(screen.Cursor(), (kabtest::CursorPos{11, 24}));
  EXPECT_EQ(site.Get("CHAT/HISTORY"),
            Record("1.1", 1, "Bob", "Bob auf Line 1 betritt den Chat") +
                Record("2.1", 1, "Bob", "Hallo") + Record("4.1", 1, "Bob", farewell) +
                Record("1.3", 3, "Anna", "Anna auf Line 3 betritt den Chat"));
  EXPECT_EQ(site.Get("CHAT/LINE5/3.1"), Message(1, "Bob", "geheim", true));
  EXPECT_FALSE(site.Exists("CHAT/HISTORY.OLD"));
}

// A message sent while a line joins is in the history and in the inbox
// both, or in one of them: it shows exactly once. Another message under the
// same name, or one the history did not show, shows from the inbox.
TEST_F(Chat, AMessageAtTheJoinShowsOnce) {
  struct Case {
    const char* what;
    int historyLines;
    std::string history;
    std::vector<std::pair<std::string, std::string>> inbox; // LINE3 files
    std::vector<std::pair<std::string, int>> counts;        // row text, times shown
  } cases[] = {
      {"sent during the join, on its way too",
       15,
       Record("7.1", 1, "Bob", "vorher") + Record("8.1", 1, "Bob", "beim Beitritt"),
       {{"8.1", Message(1, "Bob", "beim Beitritt")}},
       {{Row(1, "Bob", "vorher"), 1}, {Row(1, "Bob", "beim Beitritt"), 1}}},
      {"waiting in the inbox from before",
       15,
       Record("7.1", 1, "Bob", "vorher") + Record("8.1", 1, "Bob", "danach"),
       {{"7.1", Message(1, "Bob", "vorher")}},
       {{Row(1, "Bob", "vorher"), 1}, {Row(1, "Bob", "danach"), 1}}},
      {"the same name, another message",
       15,
       Record("1.1", 1, "Bob", "alte Sitzung"),
       {{"1.1", Message(1, "Bob", "neue Sitzung")}},
       {{Row(1, "Bob", "alte Sitzung"), 1}, {Row(1, "Bob", "neue Sitzung"), 1}}},
      {"older than the lines shown",
       2,
       Record("1.1", 1, "Bob", "z1") + Record("2.1", 1, "Bob", "z2") +
           Record("3.1", 1, "Bob", "z3"),
       {{"1.1", Message(1, "Bob", "z1")}},
       {{Row(1, "Bob", "z1"), 1}, {Row(1, "Bob", "z2"), 1}, {Row(1, "Bob", "z3"), 1}}},
      {"a whisper of the same number",
       15,
       Record("8.1", 1, "Bob", "offen"),
       {{"8.1", Message(1, "Bob", "offen", true)}},
       {{Row(1, "Bob", "offen"), 1}, {">" + Row(1, "Bob", "offen").substr(1), 1}}},
      // The own line's earlier run began alike: this run's announcement is
      // a new message, though its name and line are the same.
      {"the own line's earlier run",
       15,
       Record("1.3", 3, "Anna", "Anna auf Line 3 betritt den Chat") + Record("2.1", 1, "Bob", "hi"),
       {},
       {{Row(3, "Anna", "Anna auf Line 3 betritt den Chat"), 2}}},
      // Left from the own line's earlier run, and a message that this run
      // then sends anew with the same name and line: both show, the old
      // copy once.
      {"the own line's earlier run, a copy left waiting",
       15,
       Record("2.3", 3, "Anna", "alt") +
           Record("1.3", 3, "Anna", "Anna auf Line 3 betritt den Chat"),
       {{"2.3", Message(3, "Anna", "alt")}},
       {{Row(3, "Anna", "alt"), 1}, {Row(3, "Anna", "Anna auf Line 3 betritt den Chat"), 2}}},
  };
  for (const Case& c : cases) {
    ChatSite fresh;
    fresh.WriteKabIni("KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7\r\nPRIVATE=14\r\nHISTORY=" +
                      std::to_string(c.historyLines) + "\r\n");
    fresh.Put("CHAT/HISTORY", c.history);
    for (const auto& [name, bytes] : c.inbox)
      fresh.Put("CHAT/LINE3/" + name, bytes);
    kabtest::Screen s;
    s.Feed(RunOnce(fresh, "Anna", "", 20000));
    SCOPED_TRACE(c.what);
    std::vector<std::string> rows = WindowRows(s);
    for (const auto& [text, times] : c.counts) {
      EXPECT_EQ(std::count(rows.begin(), rows.end(), text), times) << text << "\n" << s.Dump();
    }
    const std::string join = Row(3, "Anna", "Anna auf Line 3 betritt den Chat");
    if (c.history.find(join.substr(1)) == std::string::npos) {
      EXPECT_EQ(std::count(rows.begin(), rows.end(), join), 1);
    }
    EXPECT_TRUE(fresh.Files("CHAT/LINE3").empty());
  }
}

// History files as a joiner may find them: missing, empty, damaged, only
// the older half, huge. Whatever parses of their ends shows, the rest is
// passed over, and the joiner's own announcement is appended as usual.
TEST_F(Chat, JoinerReadsWhateverHistoryThereIs) {
  const std::string r7 = Record("7.1", 1, "Bob", "sieben"), r8 = Record("8.1", 1, "Bob", "acht");
  std::string last20;
  for (int k = 1; k <= 20; ++k)
    last20 += Record(std::to_string(k) + ".2", 2, "Cleo", "n" + std::to_string(k));
  std::vector<std::string> last15;
  for (int k = 6; k <= 20; ++k)
    last15.push_back(Row(2, "Cleo", "n" + std::to_string(k)));
  const std::string join = Record("1.3", 3, "Anna", "Anna auf Line 3 betritt den Chat");
  struct Case {
    const char* what;
    std::function<void(ChatSite&)> plant;
    std::vector<std::string> shown; // window rows before the own announcement
    bool movedAside;                // the file moved to HISTORY.OLD after the join
  } cases[] = {
      {"missing", [](ChatSite&) {}, {}, false},
      {"empty", [](ChatSite& s) { s.Put("CHAT/HISTORY", ""); }, {}, false},
      {"damaged",
       [&](ChatSite& s) {
         s.Put("CHAT/HISTORY", std::string("\x00\xff\x1b[2J\r\n", 8) + r7 +
                                   "7.1>(  1) Bob     : geheim\r\n" +
                                   "8.1 (  2) Bob     : falsch\r\n" + std::string(300, 'x') +
                                   "\r\n" + "\r\r\n" + r8 + "9.1 (  1) Bob     : abgeschnit");
       },
       {Row(1, "Bob", "sieben"), Row(1, "Bob", "acht")},
       false},
      {"only the older half",
       [&](ChatSite& s) { s.Put("CHAT/HISTORY.OLD", r7 + r8); },
       {Row(1, "Bob", "sieben"), Row(1, "Bob", "acht")},
       false},
      {"huge, 50 MB",
       [&](ChatSite& s) {
         s.Put("CHAT/HISTORY", "");
         std::filesystem::resize_file(s.Path("CHAT/HISTORY"), 50u << 20);
         std::ofstream(s.Path("CHAT/HISTORY"), std::ios::binary | std::ios::app) << "\r\n" + last20;
       },
       last15, true},
  };
  for (const Case& c : cases) {
    ChatSite fresh;
    c.plant(fresh);
    const std::string before = fresh.Get("CHAT/HISTORY");
    kabtest::Screen s;
    s.Feed(RunOnce(fresh, "Anna", "", 20000));
    SCOPED_TRACE(c.what);
    std::vector<std::string> expected = c.shown;
    expected.push_back(Row(3, "Anna", "Anna auf Line 3 betritt den Chat"));
    EXPECT_EQ(WindowRows(s), expected) << s.Dump();
    if (c.movedAside) {
      EXPECT_FALSE(fresh.Exists("CHAT/HISTORY"));
      const std::string old = fresh.Get("CHAT/HISTORY.OLD");
      EXPECT_EQ(old.size(), before.size() + join.size());
      EXPECT_EQ(old.substr(old.size() - join.size() - 200),
                before.substr(before.size() - 200) + join);
    } else {
      EXPECT_EQ(fresh.Get("CHAT/HISTORY"), before + join);
    }
  }
}

// The file moves aside once it has grown past its limit, and nothing is
// lost to the move: a third line joining later sees the end of the older
// file followed by the newer one, and the two files hold every record.
TEST_F(Chat, HistoryMovedAsideLosesNoRecord) {
  std::string planted;
  int count = 0;
  while (planted.size() < kHistoryFileLimit - 60) {
    ++count;
    planted += Record(std::to_string(count) + ".2", 2, "Cleo", "alt" + std::to_string(count));
  }
  site.Put("CHAT/HISTORY", planted);
  Line(3).Remote("Anna\r");
  line->Remote("eins\r", 4000);
  line->Remote("\x1b", 6000);
  Run();
  EXPECT_EQ(site.Get("CHAT/HISTORY.OLD"),
            planted + Record("1.3", 3, "Anna", "Anna auf Line 3 betritt den Chat"));
  EXPECT_EQ(site.Get("CHAT/HISTORY"),
            Record("2.3", 3, "Anna", "eins") + Record("3.3", 3, "Anna", "Anna" + kFarewell));

  Line(5).Remote("Carl\r");
  line->HangUp(5000);
  screen = kabtest::Screen();
  Run();
  std::vector<std::string> expected;
  for (int k = count - 11; k <= count; ++k)
    expected.push_back(Row(2, "Cleo", "alt" + std::to_string(k)));
  expected.push_back(Row(3, "Anna", "Anna auf Line 3 betritt den Chat"));
  expected.push_back(Row(3, "Anna", "eins"));
  expected.push_back(Row(3, "Anna", "Anna" + kFarewell));
  expected.push_back(Row(5, "Carl", "Carl auf Line 5 betritt den Chat"));
  EXPECT_EQ(WindowRows(screen), expected) << screen.Dump();
}

// HISTORY absent, 0 or negative: the chat as it always was, byte for byte.
// A history file there is neither shown nor written.
TEST_F(Chat, WithoutHistoryTheChatIsAsBefore) {
  const std::string base = "KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7\r\nPRIVATE=14\r\n";
  const std::string history = Record("7.1", 1, "Bob", "sieben");
  auto run = [&](const std::string& ini, bool withFile, std::string& files) {
    ChatSite fresh;
    fresh.WriteKabIni(ini);
    fresh.Put("CHAT/NICKNAME.1", "Bob\r\n");
    if (withFile) fresh.Put("CHAT/HISTORY", history);
    std::string out = RunOnce(fresh, "Anna",
                              "x\r\x10"
                              "3\rpsst\r\x1b");
    files = fresh.Get("CHAT/HISTORY") + "|" + (fresh.Exists("CHAT/HISTORY.OLD") ? "old" : "");
    return out;
  };
  std::string baselineFiles;
  const std::string baseline = run(base, false, baselineFiles);
  EXPECT_EQ(baselineFiles, "|");
  for (const char* setting : {"", "HISTORY=0\r\n", "HISTORY=-5\r\n", "HISTORY=abc\r\n"}) {
    std::string files;
    EXPECT_EQ(run(base + setting, true, files), baseline) << setting;
    EXPECT_EQ(files, history + "|") << setting;
  }
}

// A flood of lines: 25 Enters arriving at once send a burst of SEND_BURST
// lines, then SEND_RATE more each second. A line beyond that waits in the
// input field; every key typed after it waits its turn, so every line is
// sent once and in order. A hang-up while a line waits leaves it unsent.
TEST_F(Chat, AFloodSendsABurstAndThenAFewLinesASecond) {
  std::string keys;
  for (int k = 1; k <= 25; ++k) {
    char text[16];
    snprintf(text, sizeof text, "z%02d\r", k);
    keys += text;
  }
  struct Case {
    std::string ini; // replaces KAB.INI when not empty
    int64_t hangUpAt;
    int sent;
  } cases[] = {
      {"", 5500, 10},  // the burst, all at once
      {"", 6500, 12},  // a second later two more
      {"", 12500, 24}, // and two in each second after that
      {"", 20000, 25},
      {"KABPATH=K:\\CHAT\\\r\nLINES=8\r\n", 6500, 12}, // no keys: the defaults
      {"KABPATH=K:\\CHAT\\\r\nLINES=8\r\nSEND_BURST=-5\r\nSEND_RATE=-1\r\n", 6500, 12},
      {"KABPATH=K:\\CHAT\\\r\nLINES=8\r\nSEND_BURST=3\r\nSEND_RATE=5\r\n", 6500,
       6}, // never above the burst
      {"KABPATH=K:\\CHAT\\\r\nLINES=8\r\nSEND_BURST=4\r\nSEND_RATE=1\r\n", 7500, 6},
      {"KABPATH=K:\\CHAT\\\r\nLINES=8\r\nSEND_BURST=0\r\n", 5500, 25}, // 0: no limit
      {"KABPATH=K:\\CHAT\\\r\nLINES=8\r\nSEND_RATE=0\r\n", 5500, 25},
  };
  for (const Case& c : cases) {
    const std::string what = c.ini + " hang-up at " + std::to_string(c.hangUpAt);
    ChatSite fresh;
    if (!c.ini.empty()) fresh.WriteKabIni(c.ini);
    fresh.Put("CHAT/NICKNAME.1", "Bob\r\n");
    kabtest::Screen seen;
    seen.Feed(RunOnce(fresh, "Anna", keys, c.hangUpAt));
    // The join's announcement is never held back; then the lines in order.
    std::vector<std::string> expected{"1.3"};
    for (int k = 1; k <= c.sent; ++k)
      expected.push_back(std::to_string(k + 1) + ".3");
    std::vector<std::string> files = fresh.Files("CHAT/LINE1");
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      return std::stoi(a) < std::stoi(b);
    });
    ASSERT_EQ(files, expected) << what;
    for (int k = 1; k <= c.sent; ++k) {
      char text[16];
      snprintf(text, sizeof text, "z%02d", k);
      EXPECT_EQ(fresh.Get("CHAT/LINE1/" + std::to_string(k + 1) + ".3"), Message(3, "Anna", text))
          << what;
    }
    // The waiting line is still in the input field.
    std::string field = seen.Text(24);
    field.erase(0, std::min<size_t>(field.size(), 10));
    field.erase(field.find_last_not_of(' ') + 1);
    char waiting[16] = "";
    if (c.sent < 25) snprintf(waiting, sizeof waiting, "z%02d", c.sent + 1);
    EXPECT_EQ(field, waiting) << what << "\n" << seen.Dump();
  }
}

} // namespace
