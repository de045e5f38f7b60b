// The chat's window classes: word replacement and its list file, the
// highlight rule in Refresh and Redraw, and the message window's handling of
// received characters.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/screen.h"
#include "window_fixture.h"

namespace {

using ChatClassesTest = WindowTest;
using P = TextWindowProbe;

class ReplacingTest : public WindowTest {
protected:
  void SetUp() override {
    const std::string word39 = "abcdefghijklmnopqrstuvwxyzabcdefghijklm";
    Write("PAIRS.TXT",
          "mfg\nmit freundlichen Gruessen\nbtw\n\nxy\nmfg mfg\n" + word39 + "\nLONG\n");
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(work.Dir() + "/" + name, std::ios::binary) << bytes;
  }
  // Types the characters into a fresh message window with the pairs loaded.
  std::string Typed(const std::string& keys, bool enabled = true) {
    MessageWindow w(1, 2, 80, 21, "");
    EXPECT_EQ(w.LoadReplacements("PAIRS.TXT"), 0);
    w.SetReplaceEnabled(enabled ? 1 : 0);
    for (char c : keys)
      w.HandleKey(static_cast<uint8_t>(c));
    EXPECT_EQ(P::Cursor(w), P::TextLen(w));
    return w.Text();
  }
};

TEST_F(ReplacingTest, WordsAreReplacedWhenADelimiterIsTyped) {
  const struct {
    std::string keys;
    std::string text;
  } cases[] = {
      {"mfg ", "mit freundlichen Gruessen "},
      {"MFG ", "Mit freundlichen Gruessen "}, // a capital word: a capital replacement
      {"Mfg!", "Mit freundlichen Gruessen!"},
      {"ok mfg.", "ok mit freundlichen Gruessen."},
      {"ok btw.", "ok."},  // an empty replacement takes the delimiter before it
      {"xmfg ", "xmfg "},  // not a word of the list
      {"mfgx", "mfgx"},    // no delimiter yet
      {"xy ", "mfg mfg "}, // inserted text is not examined again
      {"Zabcdefghijklmnopqrstuvwxyzabcdefghijklm ", "ZLONG "}, // the last 39 characters
      {"a\rmfg\r", "a\nmit freundlichen Gruessen\n"},          // Enter ends a word too
      {"..  ", "..  "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Typed(c.keys), c.text) << c.keys;
  EXPECT_EQ(Typed("mfg ", false), "mfg ");
}

TEST_F(ReplacingTest, ListFilePieces) {
  const struct {
    std::string bytes;
    int16_t pairs;
  } cases[] = {
      {"a\nb\nc\nd\ne\n", 2}, // the unpaired fifth line is ignored
      {"", 0},
      {"only\n", 0},
      {std::string(45, 'w') + "\nx\n", 1}, // 45 characters: two pieces, then "x"
      {std::string(39, 'w') + "\nx\n", 1}, // 39 characters and the LF: one piece
      {"a\r\nb\r\n", 1},
  };
  for (const auto& c : cases) {
    Write("LIST.TXT", c.bytes);
    MessageWindow w(1, 2, 80, 21, "");
    EXPECT_EQ(w.LoadReplacements("LIST.TXT"), 0);
    EXPECT_EQ(w.ReplaceCount(), c.pairs) << c.bytes;
  }
  // 40+ characters: "www...w" (39) pairs with the 6 left over.
  MessageWindow w(1, 2, 80, 21, "");
  Write("LIST.TXT", std::string(39, 'w') + "wwwwww\n");
  w.LoadReplacements("LIST.TXT");
  for (char c : std::string(39, 'w') + " ")
    w.HandleKey(c);
  EXPECT_STREQ(w.Text(), "wwwwww ");
}

TEST_F(ReplacingTest, EmptyWordsInTheListNeverMatch) {
  Write("LIST.TXT", "\nEMPTY\n");
  MessageWindow w(1, 2, 80, 21, "");
  ASSERT_EQ(w.LoadReplacements("LIST.TXT"), 0);
  EXPECT_EQ(w.ReplaceCount(), 1);
  for (char c : std::string("a.. b"))
    w.HandleKey(c);
  EXPECT_STREQ(w.Text(), "a.. b");
}

TEST_F(ReplacingTest, MissingFileKeepsThePairs) {
  MessageWindow w(1, 2, 80, 21, "");
  ASSERT_EQ(w.LoadReplacements("PAIRS.TXT"), 0);
  EXPECT_EQ(w.ReplaceCount(), 4);
  EXPECT_EQ(w.LoadReplacements("NOPE.TXT"), 1);
  EXPECT_EQ(w.ReplaceCount(), 4);
}

TEST_F(ReplacingTest, AllocationFailuresWhileLoading) {
  for (int n = 0; n < 12; ++n) {
    MessageWindow w(1, 2, 80, 21, "");
    line.FailAllocationsAfter(n);
    EXPECT_EQ(w.LoadReplacements("PAIRS.TXT"), 0);
    line.FailAllocationsAfter(-1);
    EXPECT_EQ(w.HasFailed(), n < 10 ? 1 : 0) << n; // 2 arrays + 4 pairs of strings
    for (char c : std::string("mfg xy btw. "))
      w.HandleKey(c);
    EXPECT_EQ(w.CheckInvariants(), nullptr);
  }
}

TEST(HighlightRule, FirstMarkerInTheFirstElevenColumns) {
  const struct {
    const char* row;
    bool lit;
  } cases[] = {
      {">(  3) Anna: hi", true},
      {"0123456789>", true},
      {"01234567890>", false},
      {"no marker", false},
      {"", false},
      {" (  1) Bo>b    : x", true},
      {"abcdefghijkl>m>", false},
      {"a>"
       "bcdefghijkl>",
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsHighlightedRow(c.row), c.lit) << c.row;
}

// The chat's classes build on the window library and nothing below them
// reaches back up: the base class learns which rows are highlighted from the
// hook the highlighting window sets, not from the chat's classes.
TEST(ChatClassesIncludes, OnlyTheChatsOwnFilesIncludeThem) {
  const std::set<std::string> above = {"chat_classes.cc", "chat_classes.h", "chat_window.h",
                                       "chat_window.cc"};
  int files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(KAB_SOURCE_DIR) + "/window")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".cc") == name.ends_with(".h")) continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    if (above.count(name) == 0) {
      EXPECT_EQ(text.str().find("window/chat_classes.h"), std::string::npos) << name;
    }
  }
  EXPECT_GE(files, 8);
}

TEST_F(ChatClassesTest, HighlightedRowsInRefreshAndRedraw) {
  MessageWindow w(1, 2, 20, 6, "");
  w.SetMode(ModeAnsi);
  w.SetTextColour(0x1E);
  w.SetHighlightColour(0x1C);
  w.Redraw();
  line.TakeOutput();
  // A private message that wraps over three rows, then a public one.
  const std::string whisper = ">(  2) Eve: aaaa bbbb cccc dddd eeee ffff gggg hhhh";
  for (char c : whisper)
    w.HandleKey(c);
  w.HandleKey(13);
  w.HandleKey(' '); // as the chat ends every message: the blank after CR hides
  for (char c : std::string(" (  1) Bob: hi"))
    w.HandleKey(c);
  w.HandleKey(13);
  w.Redraw();
  kabtest::Screen screen;
  const std::string out = line.TakeOutput();
  screen.Feed(out);
  EXPECT_EQ(screen.Text(2), ">(  2) Eve: aaaa");
  EXPECT_EQ(screen.Text(5), " (  1) Bob: hi");
  for (int col = 1; col <= 20; ++col) {
    EXPECT_EQ(screen.AttrAt(col, 2), 0x1C) << col;
    EXPECT_EQ(screen.AttrAt(col, 3), 0x1E) << col; // only the row with the '>'
    EXPECT_EQ(screen.AttrAt(col, 5), 0x1E) << col;
  }
  // Redraw: one switch to the highlight colour and one back.
  const std::string redraw = out.substr(out.rfind(Colour(0x1E) + Goto(1, 2)));
  EXPECT_EQ(redraw.rfind(Colour(0x1E) + Goto(1, 2) + Colour(0x1C) + ">(  2)", 0), 0u);
  EXPECT_NE(redraw.find(Goto(1, 3) + Colour(0x1E) + "bbbb"), std::string::npos);
}

TEST_F(ChatClassesTest, RefreshSwitchesColourOnlyForSentRows) {
  MessageWindow w(1, 2, 20, 6, ">x\nplain");
  w.SetMode(ModeAnsi);
  w.SetTextColour(0x1E);
  w.SetHighlightColour(0x1C);
  w.Redraw();
  line.TakeOutput();
  const struct {
    uint16_t cursor;
    char key;
    std::string expected;
  } steps[] = {
      // Only the colour of the row that is sent, and the cursor already
      // stands behind the character.
      {2, 'y', Colour(0x1C) + Goto(3, 2) + "y"},
      {9, '!', Colour(0x1E) + Goto(6, 3) + "!"}, // a plain row
      {1, 'z', Colour(0x1C) + Goto(2, 2) + "zxy" + "\x1b[2D"},
  };
  for (const auto& step : steps) {
    w.SetCursor(step.cursor);
    w.HandleKey(step.key);
    EXPECT_EQ(line.TakeOutput(), step.expected) << step.key;
  }
}

TEST_F(ChatClassesTest, ChatWindowTakesReceivedMessages) {
  MessageWindow w(1, 3, 80, 21, " ");
  EXPECT_EQ(w.HighlightColour(), 0x7C);
  EXPECT_EQ(w.Move(1, 2, 80, 21, 0), 0);
  w.SetTargets(TargetUser);
  w.SetMode(ModeAnsi);
  w.SetEditable(1);
  w.SetTextColour(0x1E);
  w.SetHighlightColour(0x1C);
  w.SetFrameStyle(-1);
  w.SetSources(SourceRemote);
  w.Redraw();
  kabtest::Screen screen;
  screen.Feed(line.TakeOutput());
  // As the chat hands over a received line: every byte, then CR and a blank.
  const std::string message = " (  3) J\x81rgen  : verl\x84\xE1t den Chat";
  for (char c : message)
    w.HandleKey(static_cast<uint8_t>(c));
  w.HandleKey(0x0D);
  w.HandleKey(0x20);
  w.HandleKey(static_cast<int8_t>('\x84')); // widened with its sign: not a character
  w.HandleKey(0x1B);
  w.HandleKey(0x0A);
  screen.Feed(line.TakeOutput());
  EXPECT_EQ(screen.Text(2), message);
  EXPECT_EQ(screen.Cursor(), (kabtest::CursorPos{1, 3})); // the first blank hides
  EXPECT_EQ(std::string(w.Text()), message + "\n  ");
}

// The chat's screen around its window: a status row above it, help rows and
// the input field with a half-typed line below it, the cursor in that line.
// Received lines go into the window as the chat hands them over, the cursor
// back into the input after each. Whatever way a refresh takes (moved rows,
// erased row ends, relative moves), after every step each cell of the screen,
// colour included, must be as a full redraw of the window leaves it, and
// nothing outside the window may change, on a screen of 25 rows or taller,
// and on terminals that lack inserting and deleting lines (ANSI.SYS-class),
// erasing in the colour in effect (screen without bce), or both, as the host
// reports them.
TEST_F(ChatClassesTest, ReceivedLinesLeaveTheScreenAFullRedrawLeaves) {
  auto keysOf = [](const std::string& message) {
    std::vector<int16_t> keys;
    for (unsigned char c : message)
      keys.push_back(c);
    keys.push_back(0x0D);
    keys.push_back(0x20);
    return keys;
  };
  const std::string longLine(69, 'w');
  std::vector<std::vector<int16_t>> steps;
  for (int n = 0; n < 40; ++n) {
    const std::string number = std::to_string(n);
    if (n % 7 == 3) {
      steps.push_back(keysOf(">(  2) Eve     : leise " + number + " " + longLine)); // wraps
    } else if (n % 5 == 1) {
      steps.push_back(keysOf(" (  4) Bob     : " + longLine.substr(0, 40 + n % 20) + " " + number));
    } else {
      steps.push_back(keysOf(" (  3) J\x81rgen  : Zeile " + number));
    }
  }
  // Scrolling back and forth moves the rows down and up again.
  for (uint16_t key : {KeyPageUp, KeyPageUp, KeyUp, KeyPageDown, KeyDown, KeyPageDown, KeyPageDown})
    steps.push_back({static_cast<int16_t>(key)});
  steps.push_back(keysOf(" (  3) J\x81rgen  : die letzte Zeile"));

  const struct {
    const char* name;
    int screenRows;
    uint8_t publicAttr, privateAttr;
    bool batched;           // one refresh per message, as the chat hands them over
    bool scrollAtTheBottom; // margins that scroll by one row at the last row
    // What the host reports of the terminal, and what the terminal does.
    uint8_t hostFeatures = host::ScreenLineMoves | host::ScreenColourErase;
    kabtest::Features terminal = {};
  } cases[] = {
      {"the site's colours", 25, 0x07, 0x0E, true, false},
      {"colours with their own backgrounds", 25, 0x17, 0x4E, true, false},
      {"a taller screen", 40, 0x17, 0x4E, true, false},
      {"a refresh per character", 25, 0x17, 0x4E, false, false},
      {"scrolling at the last row", 25, 0x17, 0x4E, true, true},
      {"no line moves", 25, 0x17, 0x4E, true, false, host::ScreenColourErase, {false, true}},
      {"no line moves, site's colours",
       25,
       0x07,
       0x0E,
       true,
       false,
       host::ScreenColourErase,
       {false, true}},
      {"no line moves, scrolling at the last row",
       25,
       0x17,
       0x4E,
       true,
       true,
       host::ScreenColourErase,
       {false, true}},
      {"no colour erase", 25, 0x17, 0x4E, true, false, host::ScreenLineMoves, {true, false}},
      {"no colour erase, a refresh per character",
       25,
       0x17,
       0x4E,
       false,
       false,
       host::ScreenLineMoves,
       {true, false}},
      {"neither", 25, 0x17, 0x4E, true, false, 0, {false, false}},
      {"neither, a taller screen", 40, 0x17, 0x4E, true, true, 0, {false, false}},
  };
  const std::string typed = "halb getipp";
  const std::string toInput = Goto(11 + 5, 24); // in the middle of the typed text
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::ScreenFeatures = c.hostFeatures;
    // The window the screen shows, and one given the same keys whose full
    // redraw is the reference.
    MessageWindow w(1, 2, 80, 21, " ");
    MessageWindow reference(1, 2, 80, 21, " ");
    for (MessageWindow* each : {&w, &reference}) {
      each->SetMode(ModeAnsi);
      each->SetTextColour(c.publicAttr);
      each->SetHighlightColour(c.privateAttr);
      if (c.scrollAtTheBottom) {
        ASSERT_EQ(each->SetScrollMargins(9, 2, 4, 1), 0);
      }
    }
    // The screen as the chat leaves it after joining.
    std::string start = "\x1b[0;37;44;1m\x1b[2J\x1b[1;2HKAB Chat";
    for (int row = 22; row <= c.screenRows; ++row)
      start += Goto(1, row) + "Zeile " + std::to_string(row) + " unter dem Fenster";
    start += Goto(1, 24) + "Eingabe:  " + typed + "\x1b[K";
    kabtest::Screen screen(80, c.screenRows, c.terminal);
    screen.Feed(start);
    w.Redraw();
    screen.Feed(line.TakeOutput() + toInput);
    for (size_t step = 0; step < steps.size(); ++step) {
      const std::vector<int16_t>& keys = steps[step];
      for (MessageWindow* each : {&w, &reference}) {
        if (c.batched) {
          each->HandleKeys(keys.data(), static_cast<uint16_t>(keys.size()));
        } else {
          for (int16_t key : keys)
            each->HandleKey(key);
        }
        if (each == &w) screen.Feed(line.TakeOutput() + toInput);
      }
      line.TakeOutput();
      kabtest::Screen redrawn = screen;
      reference.Redraw();
      redrawn.Feed(line.TakeOutput() + toInput);
      int wrong = 0;
      std::string first;
      for (int row = 1; row <= c.screenRows; ++row) {
        for (int col = 1; col <= 80; ++col) {
          if (screen.CharAt(col, row) == redrawn.CharAt(col, row) &&
              screen.AttrAt(col, row) == redrawn.AttrAt(col, row))
            continue;
          if (wrong++ == 0) first = std::to_string(col) + "," + std::to_string(row);
        }
      }
      ASSERT_EQ(wrong, 0) << "wrong cells after step " << step << ", the first at " << first << "\n"
                          << screen.Dump() << redrawn.Dump();
      // Outside the window everything stays as the chat drew it.
      ASSERT_EQ(screen.Text(1), " KAB Chat") << step;
      ASSERT_EQ(screen.Text(24), "Eingabe:  " + typed) << step;
      ASSERT_EQ(screen.Text(c.screenRows),
                "Zeile " + std::to_string(c.screenRows) + " unter dem Fenster")
          << step;
    }
    EXPECT_NE(screen.Dump().find("die letzte Zeile"), std::string::npos) << screen.Dump();
  }
}

} // namespace
