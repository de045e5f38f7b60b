// Tests of the golden-screen emulator: what each byte and sequence does to the
// cells, the cursor and the attribute. Positions are 1-based column,row.
#include "tests/support/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kabtest {
namespace {

struct CursorCase {
  const char* name;
  std::string bytes;
  CursorPos cursor;
};

// Cursor movement, clamping and the pending wrap, one case per behaviour.
TEST(Screen, CursorMoves) {
  const CursorCase cases[] = {
      {"home", "\x1b[H", {1, 1}},
      {"cup", "\x1b[5;17H", {17, 5}},
      {"cup f", "\x1b[7;7f", {7, 7}},
      {"cup defaults", "\x1b[;9H", {9, 1}},
      {"cup clamps", "\x1b[99;99H", {80, 25}},
      {"up clamps", "\x1b[3;3H\x1b[5A", {3, 1}},
      {"down", "\x1b[2B", {1, 3}},
      {"right default 1", "\x1b[C", {2, 1}},
      {"left clamps", "ab\x1b[9D", {1, 1}},
      {"text advances", "abc", {4, 1}},
      {"cr", "abc\r", {1, 1}},
      {"lf goes to column 1", "abc\n", {1, 2}},
      {"bs", "abc\b\b", {2, 1}},
      {"bs stops at column 1", "\b", {1, 1}},
      {"last column pends", "\x1b[1;79Hxy", {80, 1}},
      {"pending wrap taken", "\x1b[1;79Hxyz", {2, 2}},
      {"cursor move cancels wrap", "\x1b[1;80Hx\r", {1, 1}},
      {"colour keeps wrap", "\x1b[1;80Hx\x1b[0;31mz", {2, 2}},
      {"clear homes", "\x1b[9;9H\x1b[2J", {1, 1}},
      {"unknown csi ignored", "ab\x1b[?25l", {3, 1}},
      {"save and restore", "\x1b[5;17Hab\x1b[s\x1b[9;9Hxyz\x1b[u", {19, 5}},
      {"restore without a save goes home", "\x1b[5;17H\x1b[u", {1, 1}},
      {"restore cancels wrap", "\x1b[1;79H\x1b[s\x1b[1;80Hx\x1b[u", {79, 1}},
      {"nul ignored", std::string("a\0b", 3), {3, 1}},
  };
  for (const auto& c : cases) {
    Screen s;
    s.Feed(c.bytes);
    EXPECT_EQ(s.Cursor(), c.cursor) << c.name << "\n" << s.Dump();
  }
}

struct SgrCase {
  const char* sgr;
  uint8_t attr;
};

// SGR sequences as the host's SetColor writes them, mapped back to PC attributes.
TEST(Screen, SgrToAttribute) {
  const SgrCase cases[] = {
      {"\x1b[0m", 0x07},
      {"\x1b[m", 0x07},
      {"\x1b[0;33;44;1m", 0x1E},
      {"\x1b[0;33;41;1m", 0x4E},
      {"\x1b[0;37;44;1m", 0x1F},
      {"\x1b[0;36;44;1m", 0x1B},
      {"\x1b[0;32;40m", 0x02},
      {"\x1b[0;31;40;1;5m", 0x8C},
      {"\x1b[1;31m\x1b[2m", 0x04},
      {"\x1b[1;31m\x1b[22m", 0x04},
      {"\x1b[5;35m\x1b[25m", 0x05},
      {"\x1b[46;30m", 0x30},
      {"\x1b[1;44m\x1b[0m", 0x07},
  };
  for (const auto& c : cases) {
    Screen s;
    s.Feed(c.sgr);
    s.Feed("X");
    EXPECT_EQ(s.AttrAt(1, 1), c.attr) << c.sgr + 1;
    EXPECT_EQ(s.Attr(), c.attr) << c.sgr + 1;
  }
}

// Glyphs land with their attribute; control-range bytes other than the
// controls are glyphs too; sequences split across Feed calls still parse.
TEST(Screen, WritesCellsAndParsesAcrossFeeds) {
  Screen s;
  s.Feed("\x1b[3;5H\x1b[0;33;4");
  s.Feed("4;1mK\x81\x01\x1b");
  s.Feed("[0mz");
  EXPECT_EQ(s.Text(3), "    K\x81\x01z");
  EXPECT_EQ(s.TextAt(5, 3, 3), "K\x81\x01");
  EXPECT_EQ(s.AttrAt(5, 3), 0x1E);
  EXPECT_EQ(s.AttrAt(7, 3), 0x1E);
  EXPECT_EQ(s.AttrAt(8, 3), 0x07);
  EXPECT_EQ(s.CharAt(4, 3), ' ');
  EXPECT_EQ(s.CharAt(0, 3), 0);
  EXPECT_EQ(s.Text(26), "");
  // BS moves without erasing; overwriting replaces.
  s.Feed("\r\bab\bc");
  EXPECT_EQ(s.Text(3), "ac  K\x81\x01z");
}

// Erasing paints with the current attribute; 2J clears everything.
TEST(Screen, EraseAndClear) {
  Screen s;
  s.Feed("hello world\x1b[1;6H\x1b[0;37;44;1m\x1b[K");
  EXPECT_EQ(s.Text(1), "hello");
  EXPECT_EQ(s.AttrAt(5, 1), 0x07);
  EXPECT_EQ(s.AttrAt(6, 1), 0x1F);
  EXPECT_EQ(s.AttrAt(80, 1), 0x1F);
  s.Feed("\x1b[0m\x1b[2J");
  EXPECT_EQ(s.Text(1), "");
  EXPECT_EQ(s.AttrAt(80, 1), 0x07);
}

// Inserted and deleted lines move the rows below the cursor's row, bring in
// blank rows in the current attribute and leave the cursor in column 1.
TEST(Screen, InsertAndDeleteLines) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> rows;
    int blankRow; // a row that came in
  } cases[] = {
      {"delete two", "\x1b[2;3H\x1b[2M", {"a", "d", "e", "", ""}, 4},
      {"insert two", "\x1b[2;3H\x1b[2L", {"a", "", "", "b", "c"}, 2},
      {"delete one by default", "\x1b[4;1H\x1b[M", {"a", "b", "c", "e", ""}, 5},
      {"insert beyond the bottom", "\x1b[4;1H\x1b[9L", {"a", "b", "c", "", ""}, 4},
      {"delete then insert moves rows 2-3 alone",
       "\x1b[2;1H\x1b[1M\x1b[3;1H\x1b[1L",
       {"a", "c", "", "d", "e"},
       3},
  };
  for (const auto& c : cases) {
    Screen s(6, 5);
    s.Feed("a\nb\nc\nd\ne\x1b[0;31;44m" + c.bytes);
    std::vector<std::string> rows;
    for (int row = 1; row <= 5; ++row)
      rows.push_back(s.Text(row));
    EXPECT_EQ(rows, c.rows) << c.name;
    EXPECT_EQ(s.AttrAt(6, c.blankRow), 0x14) << c.name;
    EXPECT_EQ(s.Cursor().col, 1) << c.name;
  }
}

// A terminal without line moves ignores L and M, cursor included; one
// without colour erase blanks every erased, inserted or scrolled-in cell in
// 0x07, whatever the current attribute.
TEST(Screen, TerminalsLackingLineMovesOrColourErase) {
  const Features noLineMoves{false, true}, noColourErase{true, false};
  const struct {
    const char* name;
    Features features;
    std::string bytes;
    std::vector<std::string> rows;
    CursorPos cursor;
    CursorPos blankCell;
    uint8_t blankAttr;
  } cases[] = {
      {"delete ignored",
       noLineMoves,
       "\x1b[2;3H\x1b[2M",
       {"a", "b", "c", "d", "e"},
       {3, 2},
       {6, 1},
       0x07},
      {"insert ignored",
       noLineMoves,
       "\x1b[2;3H\x1b[L",
       {"a", "b", "c", "d", "e"},
       {3, 2},
       {6, 1},
       0x07},
      {"erase still in colour",
       noLineMoves,
       "\x1b[5;1H\x1b[K",
       {"a", "b", "c", "d", ""},
       {1, 5},
       {6, 5},
       0x14},
      {"erase in 0x07",
       noColourErase,
       "\x1b[5;1H\x1b[K",
       {"a", "b", "c", "d", ""},
       {1, 5},
       {6, 5},
       0x07},
      {"deleted rows in 0x07",
       noColourErase,
       "\x1b[2;1H\x1b[2M",
       {"a", "d", "e", "", ""},
       {1, 2},
       {6, 4},
       0x07},
      {"inserted rows in 0x07",
       noColourErase,
       "\x1b[2;1H\x1b[L",
       {"a", "", "b", "c", "d"},
       {1, 2},
       {6, 2},
       0x07},
      {"scrolled-in row in 0x07",
       noColourErase,
       "\x1b[5;1H\n",
       {"b", "c", "d", "e", ""},
       {1, 5},
       {6, 5},
       0x07},
      {"clear in 0x07", noColourErase, "\x1b[2J", {"", "", "", "", ""}, {1, 1}, {6, 5}, 0x07},
  };
  for (const auto& c : cases) {
    Screen s(6, 5, c.features);
    s.Feed("a\nb\nc\nd\ne\x1b[0;31;44m" + c.bytes);
    std::vector<std::string> rows;
    for (int row = 1; row <= 5; ++row)
      rows.push_back(s.Text(row));
    EXPECT_EQ(rows, c.rows) << c.name;
    EXPECT_EQ(s.Cursor(), c.cursor) << c.name;
    EXPECT_EQ(s.AttrAt(c.blankCell.col, c.blankCell.row), c.blankAttr) << c.name;
    EXPECT_EQ(s.Attr(), 0x14) << c.name; // the glyphs' attribute is untouched
  }
}

// Wrapping at the right edge and scrolling at the bottom, also on a small screen.
TEST(Screen, WrapAndScroll) {
  Screen s(10, 3);
  s.Feed("0123456789");
  EXPECT_EQ(s.Cursor(), (CursorPos{10, 1}));
  EXPECT_EQ(s.Text(2), ""); // no wrap yet
  s.Feed("A\nB\nC");        // A wraps to row 2; two LFs reach row 3 then scroll
  EXPECT_EQ(s.Text(1), "A") << s.Dump();
  EXPECT_EQ(s.Text(2), "B");
  EXPECT_EQ(s.Text(3), "C");
  // Writing the bottom-right cell does not scroll until the next glyph.
  Screen t(4, 2);
  t.Feed("\x1b[2;4HZ");
  EXPECT_EQ(t.Text(2), "   Z");
  EXPECT_EQ(t.Cursor(), (CursorPos{4, 2}));
  t.Feed("\x1b[0;31;44mY");
  EXPECT_EQ(t.Text(1), "   Z");
  EXPECT_EQ(t.Text(2), "Y");
  EXPECT_EQ(t.AttrAt(4, 2), 0x14); // scrolled-in row painted in the current attribute
}

// The dump numbers rows and hides non-ASCII bytes.
TEST(Screen, DumpShowsNumberedRows) {
  Screen s(6, 2);
  s.Feed("a\x81"
         "b\nc");
  EXPECT_EQ(s.Dump(), " 1|a.b|\n 2|c|\ncursor 2,2 attr 07\n");
}

} // namespace
} // namespace kabtest
