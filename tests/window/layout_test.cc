// The wrapped layout: rows and line entries for texts and widths, the
// cursor's line and column, scrolling with the default margins and the
// restart of the layout above the cursor.
#include "window_fixture.h"

namespace {

using LayoutTest = WindowTest;
using P = TextWindowProbe;

TEST_F(LayoutTest, TextsAndWidthsToRowsAndEntries) {
  const struct {
    uint16_t width;
    const char* text;
    std::vector<std::string> rows; // the non-blank rows from the top
    std::vector<uint16_t> entries;
  } cases[] = {
      {10, "hello world again", {"hello", "world", "again"}, {0, 6, 12}},
      {5, "hello world", {"hello", "world"}, {0, 6}}, // the space at the break is dropped
      {5, "abcdefgh", {"abcde", "fgh"}, {0, 5}},      // cut hard
      {5, "abcde\nfg", {"abcde", "fg"}, {0, 6}},      // the newline ends the full line
      {10, "ab\n cd", {"ab", "cd"}, {0, 4}},          // one space after a newline hides
      {10, "ab\n  cd", {"ab", " cd"}, {0, 4}},        // a second one shows
      {10, "ab\n\ncd", {"ab", "", "cd"}, {0, 2, 4}},  // an empty line's entry: its newline
      {10, "\nab", {"", "ab"}, {0, 1}},
      {10, "\n\nab", {"", "", "ab"}, {0, 0, 2}},
      {10, "aaa bbb ccc", {"aaa bbb", "ccc"}, {0, 8}}, // wrapped back at the last space
      {10, "aaa bbbbbbb cc", {"aaa", "bbbbbbb cc"}, {0, 4}},
      {5, "hello ", {"hello", ""}, {0, 6}}, // the line after a dropped break space
      {5, "ab cd  ef", {"ab cd", " ef"}, {0, 6}},
      {10, "", {""}, {0}},
  };
  for (const auto& c : cases) {
    PlainWindow w(1, 1, c.width, 6, c.text);
    Layout(w);
    std::vector<std::string> rows = P::Rows(w);
    rows.resize(c.rows.size());
    EXPECT_EQ(rows, c.rows) << c.text;
    for (size_t r = c.rows.size(); r < 6; ++r)
      EXPECT_EQ(P::Rows(w)[r], "") << c.text;
    EXPECT_EQ(P::Entries(w), c.entries) << c.text;
    EXPECT_EQ(P::Rows(w, false)[0].size(), c.width);
  }
}

TEST_F(LayoutTest, EmptyTopLineOpensNoExtraRow) {
  PlainWindow w(1, 1, 10, 2, "ab\n\ncd");
  P::Cursor(w) = 6;
  P::ViewStart(w) = 2; // line 1, the empty line
  Layout(w);
  EXPECT_EQ(P::ViewStart(w), 2);
  EXPECT_EQ(P::Rows(w), (std::vector<std::string>{"", "cd"}));
  EXPECT_EQ(P::CurRow(w), 1);
}

TEST_F(LayoutTest, CursorLineAndColumn) {
  const struct {
    uint16_t width;
    const char* text;
    uint16_t cursor;
    uint16_t line;
    int16_t col;
  } cases[] = {
      {10, "ab\n", 3, 1, 0},     // right after a newline: column 0 of the new line
      {10, "ab\ncd", 2, 0, 2},   // on the newline: the end of its line
      {10, "ab\n\ncd", 3, 1, 0}, // on the empty line
      {10, "ab\ncd", 4, 1, 1},   {5, "abcde", 5, 0, 5}, // past a full row: shown in its last column
      {5, "abcdefg", 5, 0, 5},  // on the character that is cut to the next line
      {5, "abc defg", 4, 1, 0}, // in the word that moves to the next line
      {5, "abc defg", 5, 1, 1},  {5, "abc defg", 8, 1, 4},
      {5, "abc defg", 3, 0, 3}, // on the space that stays
      {5, "hello ", 6, 1, 0},   // after a dropped break space at the end
  };
  for (const auto& c : cases) {
    PlainWindow w(1, 1, c.width, 6, c.text);
    P::Cursor(w) = c.cursor;
    Layout(w);
    EXPECT_EQ(P::CurLine(w), c.line) << c.text << " @" << c.cursor;
    EXPECT_EQ(P::CurCol(w), c.col) << c.text << " @" << c.cursor;
  }
}

// A text of `lines` lines "Lnn".
std::string NumberedLines(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%sL%02d", i ? "\n" : "", i);
    text += buf;
  }
  return text;
}

TEST_F(LayoutTest, ScrollsWithTheDefaultMarginsOf21Rows) {
  PlainWindow w(1, 1, 80, 21, NumberedLines(60).c_str());
  EXPECT_EQ(P::Margins(w), (std::vector<int16_t>{10, 10, 5, 5}));
  Layout(w);
  // Down from the top: the view scrolls when the cursor would reach row 17,
  // and puts it on row 12.
  int expectedRow = 0;
  for (int lineNo = 1; lineNo < 60; ++lineNo) {
    w.HandleKey(static_cast<int16_t>(KeyDown));
    expectedRow = expectedRow + 1 < 17 ? expectedRow + 1 : 12;
    ASSERT_EQ(P::CurLine(w), lineNo);
    ASSERT_EQ(P::CurRow(w), expectedRow) << "line " << lineNo;
  }
  // Up again: it scrolls when the cursor would be above row 5, putting it on
  // row 9, or showing line 0 on top within the first 9 lines.
  for (int lineNo = 58; lineNo >= 0; --lineNo) {
    w.HandleKey(static_cast<int16_t>(KeyUp));
    if (expectedRow - 1 >= 5) {
      --expectedRow;
    } else {
      expectedRow = lineNo >= 9 ? 9 : lineNo;
    }
    ASSERT_EQ(P::CurLine(w), lineNo);
    ASSERT_EQ(P::CurRow(w), expectedRow) << "line " << lineNo;
    ASSERT_EQ(P::Rows(w)[expectedRow].substr(0, 3), std::string(w.Text() + 4 * lineNo, 3));
  }
}

TEST_F(LayoutTest, ScrollMarginChecks) {
  PlainWindow w(1, 1, 80, 21, "");
  const struct {
    int16_t topRecenter, bottomRecenter, topMargin, bottomMargin;
    int16_t result;
  } cases[] = {
      {10, 10, 5, 5, 0}, {5, 5, 5, 2, 1}, {5, 5, 2, 5, 1},  {39, 40, 1, 1, 1},
      {39, 39, 1, 1, 0}, {3, 2, 1, 1, 0}, {-3, 5, 1, 1, 1}, {2, 2, -1, -1, 0},
  };
  for (const auto& c : cases) {
    const auto before = P::Margins(w);
    EXPECT_EQ(w.SetScrollMargins(c.topRecenter, c.bottomRecenter, c.topMargin, c.bottomMargin),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(P::Margins(w), (std::vector<int16_t>{c.topRecenter, c.bottomRecenter, c.topMargin,
                                                     c.bottomMargin}));
    } else {
      EXPECT_EQ(P::Margins(w), before);
    }
  }
}

TEST_F(LayoutTest, RestartAboveTheCursorGivesTheSameLayout) {
  // Laid out a second time, the walk restarts height lines above the cursor's
  // line, here on an empty line.
  PlainWindow w(1, 1, 10, 2, "a\n\nb\nc\nd");
  P::Cursor(w) = 5;
  Layout(w);
  const auto entries = P::Entries(w);
  EXPECT_EQ(entries, (std::vector<uint16_t>{0, 1, 3, 5, 7}));
  EXPECT_EQ(P::CurLine(w), 3);
  for (int again = 0; again < 3; ++again) {
    Layout(w);
    EXPECT_EQ(P::Entries(w), entries);
    EXPECT_EQ(P::CurLine(w), 3);
  }
  // PageUp onto the empty line: the cursor (on its newline) belongs to the
  // line before, as a fresh layout finds it.
  P::Cursor(w) = 1;
  P::CurLine(w) = 3;
  Layout(w);
  EXPECT_EQ(P::CurLine(w), 0);
  EXPECT_EQ(P::CurCol(w), 1);
}

TEST_F(LayoutTest, LongTextLaysOutAroundTheCursor) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s%04d", i ? "\n" : "", i);
    text += buf;
  }
  PlainWindow w(1, 1, 80, 20, text.c_str());
  ASSERT_EQ(w.SetCursor(P::TextLen(w)), 0);
  Layout(w);
  Layout(w);
  EXPECT_EQ(P::CurLine(w), 1999);
  EXPECT_EQ(P::LastLine(w), 1999);
  EXPECT_EQ(P::Entry(w, 1999), 5 * 1999);
  EXPECT_EQ(P::Entry(w, 2000), 0x7FFF);
  EXPECT_EQ(P::Rows(w)[P::CurRow(w)], "1999");
  // A jump back to the start is laid out from a line before the cursor.
  ASSERT_EQ(w.SetCursor(12), 0);
  Layout(w);
  EXPECT_EQ(P::CurLine(w), 2);
  EXPECT_EQ(P::ViewStart(w), 0);
  EXPECT_EQ(w.CheckInvariants(), nullptr);
}

TEST_F(LayoutTest, CursorOnTheStartOfTheRestartLine) {
  // A hard-cut text in one row: the cursor at offset 10 is on the character
  // that breaks line 1, so it stands at the end of line 1. The layout before
  // knew the cursor on line 3, which puts the restart line 2 at offset 10,
  // the cursor's own offset.
  PlainWindow w(1, 1, 5, 1, "abcdefghijklmnopqrst");
  ASSERT_EQ(w.SetCursor(20), 0);
  Layout(w);
  ASSERT_EQ(P::CurLine(w), 3);
  ASSERT_EQ(P::Entries(w), (std::vector<uint16_t>{0, 5, 10, 15}));
  ASSERT_EQ(w.SetCursor(10), 0);
  Layout(w);
  EXPECT_EQ(P::CurLine(w), 1);
  EXPECT_EQ(P::CurCol(w), 5);
}

TEST_F(LayoutTest, ScrollTargetsStayOnTheCursorsLine) {
  // Windows whose margins would put the top line below the cursor (two rows
  // give topRecenter 0; bottomRecenter may exceed the height): the view
  // starts at the cursor's line instead, never past the last line.
  const struct {
    uint16_t height;
    std::vector<int16_t> margins; // empty: the defaults
    uint16_t lostView;            // a viewStart that is no line entry, or 0
    uint16_t expectedView;
  } cases[] = {
      {2, {}, 1, 36},            // a lost view: rule A would pick line 10
      {5, {2, 30, 1, 1}, 0, 36}, // rule B would pick line 33
      {21, {}, 1, 0},            // the usual margins: the top line is 0
      {5, {2, 2, 1, 1}, 0, 20},  // ... and line 5 for rule B
  };
  for (const auto& c : cases) {
    PlainWindow w(1, 1, 80, static_cast<int16_t>(c.height), NumberedLines(10).c_str());
    if (!c.margins.empty()) {
      ASSERT_EQ(w.SetScrollMargins(c.margins[0], c.margins[1], c.margins[2], c.margins[3]), 0);
    }
    ASSERT_EQ(w.SetCursor(P::TextLen(w)), 0);
    Layout(w);
    if (c.lostView != 0) {
      P::ViewStart(w) = c.lostView;
      Layout(w);
    }
    EXPECT_EQ(P::ViewStart(w), c.expectedView) << c.height;
    EXPECT_EQ(P::Rows(w)[P::CurRow(w)], "L09") << c.height;
    EXPECT_EQ(w.CheckInvariants(), nullptr);
  }
}

TEST_F(LayoutTest, MoreLinesThanASigned16BitCount) {
  PlainWindow w(1, 1, 80, 20, "");
  ASSERT_EQ(w.SetText(std::string(40000, '\n').c_str()), 0);
  ASSERT_EQ(w.SetCursor(40000), 0);
  Layout(w);
  EXPECT_EQ(P::CurLine(w), 40000);
  EXPECT_EQ(P::LastLine(w), 40000);
  EXPECT_EQ(P::CurCol(w), 0);
  EXPECT_EQ(w.CheckInvariants(), nullptr);
  w.HandleKey('x');
  w.HandleKey(static_cast<int16_t>(KeyUp));
  EXPECT_EQ(P::CurLine(w), 39999);
  EXPECT_EQ(P::Cursor(w), 39999);
  EXPECT_EQ(w.CheckInvariants(), nullptr);
}

TEST_F(LayoutTest, OneRowWindowFindsTheNextLine) {
  // A full line under the cursor of a one-row window still has a next line:
  // Down and PageDown reach it, Ctrl-Y takes only the cursor's line.
  const struct {
    const char* text;
    int16_t key;
    std::string expectedText;
    uint16_t expectedCursor;
  } cases[] = {
      {"abcde\nfghij", static_cast<int16_t>(KeyDown), "abcde\nfghij", 6},
      {"abcde\nfghij", static_cast<int16_t>(KeyPageDown), "abcde\nfghij", 6},
      {"abcde\nfg", 0x19, "fg", 0},
      {"abcdefghij", 0x19, "fghij", 0},
      {"ab cdefg", 0x19, "cdefg", 0},
  };
  for (const auto& c : cases) {
    PlainWindow w(1, 1, 5, 1, c.text);
    Layout(w);
    w.HandleKey(c.key);
    EXPECT_EQ(std::string(w.Text()), c.expectedText) << c.text << " key " << c.key;
    EXPECT_EQ(P::Cursor(w), c.expectedCursor) << c.text << " key " << c.key;
  }
}

} // namespace
