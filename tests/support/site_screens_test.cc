// The default site's text screens (site/screens/*.ANS) rendered with the
// emulator: each label ends right before the field a plug-in draws there,
// field areas stay free, and nothing scrolls. Positions are 1-based column,row.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/screen.h"

namespace kabtest {
namespace {

// The screen file's bytes, as the host sends them: up to a Ctrl-Z.
std::string LoadScreen(const std::string& name) {
  std::ifstream in(std::string(KAB_SOURCE_DIR) + "/site/screens/" + name + ".ANS",
                   std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.substr(0, bytes.find('\x1a'));
}

// Renders a screen one row taller than the terminal: anything that would have
// scrolled the 25-row screen shows up on row 26.
Screen Render(const std::string& name) {
  Screen s(80, 26);
  s.Feed(LoadScreen(name));
  return s;
}

// The cells from col to col + len - 1 on row are all blank.
bool Blank(const Screen& s, int col, int row, int len) {
  return s.TextAt(col, row, len) == std::string(static_cast<size_t>(len), ' ');
}

// A label: text must end in column lastCol of row, followed by the field.
struct Label {
  const char* text;
  int lastCol;
  int row;
};

void ExpectLabels(const Screen& s, std::initializer_list<Label> labels) {
  for (const Label& l : labels) {
    int len = static_cast<int>(std::string(l.text).size());
    EXPECT_EQ(s.TextAt(l.lastCol - len + 1, l.row, len), l.text) << s.Dump();
  }
}

// Every screen starts clean, stays within 25 rows and leaves row 25 alone.
TEST(SiteScreens, StartClearedAndNeverScroll) {
  for (const char* name : {"KAB-NICK", "KAB-CHAT", "KAB-CIAO", "KAB-REQ"}) {
    std::string bytes = LoadScreen(name);
    ASSERT_FALSE(bytes.empty()) << name;
    EXPECT_EQ(bytes.rfind("\x1b[0m\x1b[2J\x1b[H", 0), 0u) << name;
    EXPECT_EQ(bytes.find_first_of("\r\n"), std::string::npos) << name;
    Screen s = Render(name);
    EXPECT_EQ(s.Text(26), "") << name << "\n" << s.Dump();
    EXPECT_EQ(s.Text(25), "") << name;
    EXPECT_LE(s.Cursor().row, 25) << name;
  }
}

// Many terminals draw bold in the normal colour instead of a bright one: a
// text in dark grey (bold black) on black then vanishes. No text cell may
// have its foreground, without the bold bit, equal to its background.
TEST(SiteScreens, EveryTextIsReadableWithoutBrightBold) {
  for (const char* name : {"KAB-NICK", "KAB-CHAT", "KAB-CIAO", "KAB-REQ"}) {
    Screen s = Render(name);
    std::string unreadable; // "column,row" of each such cell
    for (int row = 1; row <= 25; ++row) {
      for (int col = 1; col <= 80; ++col) {
        const uint8_t ch = s.CharAt(col, row), attr = s.AttrAt(col, row);
        if (ch != ' ' && ch != 0xFF && (attr & 0x07) == ((attr >> 4) & 0x07))
          unreadable += std::to_string(col) + "," + std::to_string(row) + " ";
      }
    }
    EXPECT_EQ(unreadable, "") << name << "\n" << s.Dump();
  }
}

TEST(SiteScreens, NickPromptEndsAtTheInputField) {
  Screen s = Render("KAB-NICK");
  ExpectLabels(s, {{"Dein Nickname: ", 18, 11}});
  EXPECT_NE(s.CharAt(17, 11), ' ');
  for (int c = 19; c <= 26; ++c) {
    EXPECT_EQ(s.CharAt(c, 11), ' ') << c;
    EXPECT_EQ(s.AttrAt(c, 11), 0x1F) << c;
  }
  EXPECT_TRUE(Blank(s, 27, 11, 54));
  EXPECT_EQ(s.Cursor(), (CursorPos{19, 11}));
  EXPECT_EQ(s.Attr(), 0x1F);
}

TEST(SiteScreens, ChatScreenFitsStatusWindowHelpAndInput) {
  Screen s = Render("KAB-CHAT");
  // Status row: blue throughout, label right before the nickname, both
  // fields (67-74 nickname, 77-80 line) free.
  for (int c = 1; c <= 80; ++c)
    EXPECT_EQ(s.AttrAt(c, 1) & 0x70, 0x10) << c;
  EXPECT_EQ(s.TextAt(2, 1, 8), "KAB Chat");
  ExpectLabels(s, {{"Nick / Line: ", 66, 1}});
  EXPECT_TRUE(Blank(s, 67, 1, 14));
  // The window's rows are left blank.
  for (int r = 2; r <= 21; ++r)
    EXPECT_EQ(s.Text(r), "") << r;
  std::string help = s.Text(22) + s.Text(23);
  for (const char* key : {"Enter senden",
                          "Ctrl-P Fl\x81"
                          "stern",
                          "Ctrl-O Wer ist online", "Ctrl-R Line rufen", "Esc Chat verlassen"}) {
    EXPECT_NE(help.find(key), std::string::npos) << key;
  }
  // Input prompt in columns 1-10, the field from column 11 blank on black.
  EXPECT_EQ(s.TextAt(1, 24, 10), "Eingabe:  ");
  EXPECT_TRUE(Blank(s, 11, 24, 70));
  EXPECT_EQ(s.AttrAt(11, 24) & 0x70, 0);
  EXPECT_EQ(s.Cursor(), (CursorPos{11, 24}));
  EXPECT_EQ(s.Attr(), 0x0F);
}

TEST(SiteScreens, CiaoLeavesRoomForTheLists) {
  Screen s = Render("KAB-CIAO");
  EXPECT_NE(s.Text(1).find("KAB Chat"), std::string::npos);
  for (int r = 2; r <= 25; ++r)
    EXPECT_EQ(s.Text(r), "") << r;
  EXPECT_EQ(s.Cursor(), (CursorPos{1, 3}));
  EXPECT_EQ(s.Attr(), 0x07);
}

TEST(SiteScreens, RequestLabelsEndAtTheFields) {
  Screen s = Render("KAB-REQ");
  // The reason's label stands above it: "Grund:" glued to the reason read badly.
  ExpectLabels(s, {{"Anfrage von ", 16, 5}, {" auf Line ", 35, 5}, {"Grund:", 10, 6}});
  EXPECT_TRUE(Blank(s, 1, 7, 6));
  // Fields free and on the blue panel: name 17-24, line 36-39, reason from
  // column 7 on row 7 and, wrapped, the start of row 8.
  EXPECT_TRUE(Blank(s, 17, 5, 9));
  EXPECT_TRUE(Blank(s, 36, 5, 45));
  EXPECT_TRUE(Blank(s, 7, 7, 74));
  EXPECT_EQ(s.Text(8), "");
  for (int c = 1; c <= 80; ++c) {
    EXPECT_EQ(s.AttrAt(c, 7) & 0x70, 0x10) << c;
    EXPECT_EQ(s.AttrAt(c, 8) & 0x70, 0x10) << c;
  }
  // Rows 9 and 10 stay free for the viewer's "[ENTER]".
  EXPECT_EQ(s.Text(9), "");
  EXPECT_EQ(s.Text(10), "");
  std::string keys = s.Text(14) + "|" + s.Text(15) + "|" + s.Text(16);
  EXPECT_EQ(keys, "    1  jetzt in den Chat|    2  nicht jetzt|"
                  "    3  keine Anfragen mehr (bis zum n\x84"
                  "chsten Anruf)");
  std::string prompt = "Deine Wahl (1, 2 oder 3): ";
  ExpectLabels(s, {{"Deine Wahl (1, 2 oder 3):", 27, 18}});
  EXPECT_EQ(s.Cursor(), (CursorPos{3 + static_cast<int>(prompt.size()), 18}));
}

} // namespace
} // namespace kabtest
