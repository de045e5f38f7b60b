// The text buffer's editing and cursor operations as HandleKey applies them,
// the buffer's growth, reserve and cap, and the dropping of its oldest lines
// that makes room below the cap again.
#include "window_fixture.h"

namespace {

using TextBufferTest = WindowTest;
using P = TextWindowProbe;

constexpr int16_t K(uint16_t code) {
  return static_cast<int16_t>(code);
}

struct EditCase {
  const char* text;
  uint16_t cursor;
  uint8_t insertMode;
  uint8_t editable;
  std::vector<int16_t> keys;
  std::string expectedText;
  uint16_t expectedCursor;
};

TEST_F(TextBufferTest, EditsGiveExpectedTextAndCursor) {
  const EditCase cases[] = {
      {"ab", 1, 1, 1, {'x'}, "axb", 2},
      {"ab", 0, 0, 1, {'x'}, "xb", 1},
      {"ab", 2, 0, 1, {'x'}, "abx", 3},
      {"a\nb", 1, 0, 1, {'x'}, "axb", 2}, // overwrite takes the newline too
      {"abc", 3, 1, 1, {K(KeyBackspace)}, "ab", 2},
      {"abc", 3, 0, 1, {K(KeyBackspace)}, "ab ", 2},
      {"abc", 0, 1, 1, {K(KeyBackspace)}, "abc", 0},
      {"abc", 1, 1, 1, {K(KeyDelete)}, "ac", 1},
      {"abc", 3, 1, 1, {K(KeyDelete)}, "abc", 3},
      {"ab cd", 0, 1, 1, {K(KeyCtrlT)}, "cd", 0},
      {"ab\ncd", 1, 1, 1, {K(KeyCtrlT)}, "acd", 1},
      {"abc", 1, 1, 1, {K(KeyCtrlT)}, "a", 1},
      {"abc", 3, 1, 1, {K(KeyCtrlT)}, "abc", 3},
      {"ab\ncd", 0, 1, 1, {K(KeyCtrlY)}, "cd", 0},
      {"ab\ncd", 4, 1, 1, {K(KeyCtrlY)}, "ab\n", 3},
      {"ab\n\ncd", 3, 1, 1, {K(KeyCtrlY)}, "abcd", 2},
      {"abc", 3, 1, 1, {K(KeyCtrlY)}, "abc", 3},
      {"\n\nab", 0, 1, 1, {K(KeyCtrlY)}, "\nab", 1}, // lines 0 and 1 share entry 0
      {"\n", 0, 1, 1, {K(KeyCtrlY)}, "", 0},         // ... and the cursor stays inside
      {"ab", 1, 1, 1, {K(KeyEnter)}, "a\nb", 2},
      {"abc\nde", 2, 1, 1, {K(KeyDown)}, "abc\nde", 6},
      {"abc\nde", 5, 1, 1, {K(KeyDown)}, "abc\nde", 5},
      {"ab\n\ncd", 1, 1, 1, {K(KeyDown)}, "ab\n\ncd", 3},
      {"abc\nde", 5, 1, 1, {K(KeyUp)}, "abc\nde", 1},
      {"abc", 2, 1, 1, {K(KeyUp)}, "abc", 2},
      {"ab\n\ncd", 5, 1, 1, {K(KeyUp)}, "ab\n\ncd", 3}, // onto the empty line
      {"ab\n\ncd", 3, 1, 1, {K(KeyUp)}, "ab\n\ncd", 0},
      {"ab\n\ncd", 3, 1, 1, {K(KeyDown)}, "ab\n\ncd", 4},
      {"ab\ncd", 4, 1, 1, {K(KeyHome)}, "ab\ncd", 3},
      {"ab\ncd", 4, 1, 1, {K(KeyEnd)}, "ab\ncd", 5},
      {"ab\ncd", 1, 1, 1, {K(KeyEnd)}, "ab\ncd", 2},
      {"ab\n\ncd", 0, 1, 1, {K(KeyEnd)}, "ab\n\ncd", 2},
      {"a\nbc\nd", 1, 1, 1, {K(KeyPageDown)}, "a\nbc\nd", 6},
      {"a\nbc\nde", 6, 1, 1, {K(KeyPageUp)}, "a\nbc\nde", 1},
      {"ab", 1, 1, 1, {K(KeyLeft), K(KeyLeft)}, "ab", 0},
      {"ab", 1, 1, 1, {K(KeyRight), K(KeyRight)}, "ab", 2},
      {"a\nb", 1, 1, 1, {K(KeyRight)}, "a \nb", 2},
      {"a\nb", 1, 0, 1, {K(KeyRight)}, "a b", 2},
      {"a\nb", 1, 1, 0, {K(KeyRight)}, "a\nb", 1},
      // A view-only window: nothing changes, Enter moves down, Left moves.
      {"ab\ncd",
       1,
       1,
       0,
       {'x', K(KeyBackspace), K(KeyDelete), K(KeyCtrlT), K(KeyCtrlY)},
       "ab\ncd",
       1},
      {"ab\ncd", 0, 1, 0, {K(KeyEnter)}, "ab\ncd", 3},
      {"ab", 2, 1, 0, {K(KeyLeft)}, "ab", 1},
      // Every character from 0x20 up is text: umlauts and box characters too.
      {"verl", 4, 1, 1, {0x84, 0xE1, 't'}, "verl\x84\xE1t", 7},
      {"", 0, 1, 1, {0x7F, 0xFF, 0xC9, 0x20}, "\x7F\xFF\xC9 ", 4},
      // Control codes, Esc and negative codes are not inserted.
      {"ab", 1, 1, 1, {0x0A, 0x1B, -4, -124, 0x01, 0x1F, 0}, "ab", 1},
  };
  for (const auto& c : cases) {
    PlainWindow w(1, 1, 80, 20, c.text);
    P::Cursor(w) = c.cursor;
    P::InsertMode(w) = c.insertMode;
    w.SetEditable(c.editable);
    Layout(w);
    for (int16_t key : c.keys)
      w.HandleKey(key);
    EXPECT_EQ(std::string(w.Text()), c.expectedText) << c.text << " @" << c.cursor;
    EXPECT_EQ(P::Cursor(w), c.expectedCursor) << c.text << " @" << c.cursor;
    EXPECT_EQ(P::TextLen(w), c.expectedText.size());
    EXPECT_EQ(w.CheckInvariants(), nullptr) << c.text;
  }
}

TEST_F(TextBufferTest, KeysWithoutActionGoToOtherKey) {
  PlainWindow w(1, 1, 80, 20, "");
  for (int16_t key : {0x0A, 0x1B, -4, 0x7F, 0x20, 0x01, 0x4A00, -1})
    w.HandleKey(key);
  EXPECT_EQ(w.otherKeys, (std::vector<int16_t>{0x0A, 0x1B, -4, 0x01, 0x4A00, -1}));
}

TEST_F(TextBufferTest, InsToggles) {
  PlainWindow w(1, 1, 80, 20, "");
  EXPECT_EQ(P::InsertMode(w), 1);
  w.HandleKey(K(KeyInsert));
  EXPECT_EQ(P::InsertMode(w), 0);
  w.HandleKey(K(KeyInsert));
  EXPECT_EQ(P::InsertMode(w), 1);
}

TEST_F(TextBufferTest, GrowsOnlyPastTheReserve) {
  PlainWindow w(1, 1, 80, 20, "");
  EXPECT_EQ(P::TextCap(w), 1025);
  for (int i = 0; i < 514; ++i)
    w.InsertChar('a');
  EXPECT_EQ(P::TextCap(w), 1025); // 513 + 512 still fit
  w.InsertChar('a');              // finds 514: grows by 1024
  EXPECT_EQ(P::TextCap(w), 2049);
  EXPECT_EQ(P::TextLen(w), 515);
  EXPECT_EQ(w.HasFailed(), 0);
}

TEST_F(TextBufferTest, RefusedGrowthDropsTheCharacter) {
  PlainWindow w(1, 1, 80, 20, "");
  for (int i = 0; i < 514; ++i)
    w.InsertChar('a');
  Layout(w);
  line.FailAllocationsAfter(0);
  w.HandleKey('b'); // needs to grow: refused (and so is the refresh's scratch row)
  line.FailAllocationsAfter(-1);
  EXPECT_EQ(w.HasFailed(), 1);
  EXPECT_EQ(std::string(w.Text()), std::string(514, 'a'));
  EXPECT_EQ(P::TextCap(w), 1025);
  EXPECT_EQ(P::Cursor(w), 514);
  EXPECT_EQ(w.CheckInvariants(), nullptr);
  w.HandleKey(K(KeyBackspace)); // other edits still work
  EXPECT_EQ(P::TextLen(w), 513);
}

TEST_F(TextBufferTest, TextAtTheCapKeepsWorking) {
  PlainWindow w(1, 1, 80, 20, "");
  ASSERT_EQ(w.SetText(std::string(64000, 'w').c_str()), 0);
  P::Cursor(w) = 32000;
  Layout(w);
  for (int i = 0; i < 1100; ++i)
    w.HandleKey(i % 7 == 0 ? ' ' : 'x');
  EXPECT_EQ(P::TextCap(w), 65535);
  EXPECT_EQ(P::TextLen(w), 65024); // the largest text the reserve allows
  EXPECT_EQ(w.HasFailed(), 1);
  EXPECT_EQ(w.CheckInvariants(), nullptr);
  const std::string text = w.Text();
  EXPECT_EQ(text.substr(0, 32000), std::string(32000, 'w'));
  EXPECT_EQ(text.substr(33024), std::string(32000, 'w'));
  // Moves and deletions still work at the cap, also past offset 0x7FFF.
  for (int16_t key : {K(KeyEnd), K(KeyDown), K(KeyPageDown), K(KeyBackspace), K(KeyCtrlY), K(KeyUp),
                      K(KeyHome), K(KeyCtrlT), K(KeyPageUp)}) {
    w.HandleKey(key);
    ASSERT_EQ(w.CheckInvariants(), nullptr) << key;
  }
  EXPECT_LT(P::TextLen(w), 65024);
}

TEST_F(TextBufferTest, LastLineOfATextPastTheEndMark) {
  // 40,000 characters cut into 500 lines of 80: the last line starts at
  // 39,920, beyond the end mark 0x7FFF that follows the last line's entry.
  const struct {
    int16_t key;
    uint16_t expectedCursor;
  } cases[] = {
      {K(KeyDown), 39950}, // there is no next line
      {K(KeyEnd), 40000},  // the end of the text
      {K(KeyHome), 39920},
      {K(KeyPageDown), 39950},
  };
  for (const auto& c : cases) {
    PlainWindow w(1, 1, 80, 20, "");
    ASSERT_EQ(w.SetText(std::string(40000, 'w').c_str()), 0);
    ASSERT_EQ(w.SetCursor(39950), 0);
    Layout(w);
    ASSERT_EQ(P::CurLine(w), 499);
    w.HandleKey(c.key);
    EXPECT_EQ(P::Cursor(w), c.expectedCursor) << c.key;
  }
}

TEST_F(TextBufferTest, DropOldestLinesTakesWholeLinesAndKeepsTheCursor) {
  const struct {
    const char* text;
    uint16_t cursor;
    uint16_t bytes;
    std::string expectedText;
    uint16_t expectedCursor;
    uint16_t dropped;
  } cases[] = {
      {"aa\nbb\ncc\n", 7, 1, "bb\ncc\n", 4, 3},
      {"aa\nbb\ncc\n", 7, 3, "bb\ncc\n", 4, 3}, // the newline is the last byte asked for
      {"aa\nbb\ncc\n", 7, 4, "cc\n", 1, 6},     // at least 4 bytes: through the next newline
      {"aa\nbb\ncc\n", 1, 1, "bb\ncc\n", 0, 3}, // a cursor in the dropped part: the start
      {"aa\nbb", 3, 1, "bb", 0, 3},             // a cursor right at the cut
      {"aa\nbb\n", 6, 6, "", 0, 6},             // every line
      {"aa\nbbbb", 7, 4, "aa\nbbbb", 7, 0},     // a line without its newline is never cut
      {"aa\nbb", 5, 0, "aa\nbb", 5, 0},
      {"aa\nbb", 5, 6, "aa\nbb", 5, 0}, // more than the text
      {"", 0, 1, "", 0, 0},
      {"\n\n\nx", 4, 2, "\nx", 2, 2}, // empty lines are lines too
      // Wrapped lines after the cut wrap as before.
      {"xx\naaaa bbbb cccc dddd eeee ffff\n z", 35, 1, "aaaa bbbb cccc dddd eeee ffff\n z", 32, 3},
  };
  for (const auto& c : cases) {
    PlainWindow w(1, 1, 20, 5, c.text);
    P::Cursor(w) = c.cursor;
    Layout(w);
    EXPECT_EQ(w.DropOldestLines(c.bytes), c.dropped) << c.text << " / " << c.bytes;
    EXPECT_EQ(std::string(w.Text()), c.expectedText) << c.text << " / " << c.bytes;
    EXPECT_EQ(P::Cursor(w), c.expectedCursor) << c.text << " / " << c.bytes;
    EXPECT_EQ(w.CheckInvariants(), nullptr) << c.text << " / " << c.bytes;
    // The layout is the one a window given the remaining text would have.
    PlainWindow fresh(1, 1, 20, 5, c.expectedText.c_str());
    P::Cursor(fresh) = c.expectedCursor;
    Layout(fresh);
    EXPECT_EQ(P::Entries(w), P::Entries(fresh)) << c.text << " / " << c.bytes;
    EXPECT_EQ(P::CurLine(w), P::CurLine(fresh)) << c.text << " / " << c.bytes;
    EXPECT_EQ(P::CurCol(w), P::CurCol(fresh)) << c.text << " / " << c.bytes;
    EXPECT_EQ(P::CurRow(w), P::CurRow(fresh)) << c.text << " / " << c.bytes;
  }
}

TEST_F(TextBufferTest, DropOldestLinesKeepsTheViewInPlace) {
  // A long conversation scrolled to its end, then a few more lines typed so
  // that the cursor's row is not the one a re-anchored view would give it.
  std::string conversation;
  for (int k = 0; k < 2000; ++k)
    conversation += " (  1) Bob     : line " + std::to_string(k) + "\n ";
  PlainWindow w(1, 2, 80, 21, conversation.c_str());
  ASSERT_EQ(w.SetCursor(static_cast<uint16_t>(conversation.size())), 0);
  Layout(w);
  for (char c : std::string("more\rand more\rstill more"))
    w.HandleKey(static_cast<uint8_t>(c));
  const std::vector<std::string> rows = P::Rows(w);
  const int16_t row = P::CurRow(w);
  const int16_t col = P::CurCol(w);
  const std::string kept = std::string(w.Text()).substr(20000);

  const uint16_t dropped = w.DropOldestLines(20000);
  EXPECT_GE(dropped, 20000);
  EXPECT_EQ(std::string(w.Text()), kept.substr(dropped - 20000));
  EXPECT_EQ(w.CheckInvariants(), nullptr);
  EXPECT_EQ(P::CurRow(w), row);
  Layout(w);
  EXPECT_EQ(P::Rows(w), rows);
  EXPECT_EQ(P::CurRow(w), row);
  EXPECT_EQ(P::CurCol(w), col);
  w.HandleKey('!');
  EXPECT_EQ(P::Rows(w)[static_cast<size_t>(row)].substr(0, 11), "still more!");

  // A view inside the dropped part starts at the remaining text's top.
  ASSERT_EQ(w.SetCursor(0), 0);
  Layout(w);
  EXPECT_EQ(P::ViewStart(w), 0);
  w.DropOldestLines(1);
  Layout(w);
  EXPECT_EQ(P::ViewStart(w), 0);
  EXPECT_EQ(P::CurRow(w), 0);
  EXPECT_EQ(P::Rows(w)[0], std::string(w.Text()).substr(0, std::string(w.Text()).find('\n')));
}

// `failed` is cleared by a drop only when the cap alone set it: a refused
// allocation means a missing buffer, which dropping text does not bring back.
TEST_F(TextBufferTest, DropOldestLinesClearsOnlyTheCapsFailure) {
  const struct {
    const char* what;
    bool refusedBefore; // a refused allocation before the cap is reached
    bool refusedAfter;  // ... or after it
    uint16_t bytes;
    uint8_t failedAfter;
  } cases[] = {
      {"the cap alone", false, false, 16384, 0},
      {"one line is room enough", false, false, 1, 0},
      {"refused before the cap", true, false, 16384, 1},
      {"refused after the cap", false, true, 16384, 1},
      {"nothing dropped", false, false, 65535, 1},
  };
  std::string lines;
  while (lines.size() < 64600)
    lines += "0123456789abcdefghi\n";
  for (const auto& c : cases) {
    PlainWindow w(1, 1, 80, 20, "");
    ASSERT_EQ(w.SetText(lines.c_str()), 0);
    ASSERT_EQ(w.SetCursor(P::TextLen(w)), 0);
    auto refuseRows = [&] {
      line.FailAllocationsAfter(0);
      w.Move(1, 1, 80, 20, 0);
      line.FailAllocationsAfter(-1);
      ASSERT_EQ(w.HasFailed(), 1) << c.what;
    };
    if (c.refusedBefore) refuseRows();
    for (int i = 0; i < 500; ++i)
      w.InsertChar('x');
    ASSERT_EQ(P::TextLen(w), 65024) << c.what;
    ASSERT_EQ(w.HasFailed(), 1) << c.what;
    if (c.refusedAfter) refuseRows();

    const uint16_t dropped = w.DropOldestLines(c.bytes);
    EXPECT_EQ(w.HasFailed(), c.failedAfter) << c.what;
    EXPECT_EQ(w.CheckInvariants(), nullptr) << c.what;
    // Whatever `failed` says, a character fits again once lines were dropped.
    w.InsertChar('z');
    EXPECT_EQ(P::TextLen(w), dropped != 0 ? 65025 - dropped : 65024) << c.what;
    EXPECT_EQ(std::string(w.Text()).back(), dropped != 0 ? 'z' : 'x') << c.what;
  }
}

} // namespace
