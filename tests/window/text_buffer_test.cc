// The text buffer's editing and cursor operations as HandleKey applies them,
// and the buffer's growth, reserve and cap.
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

} // namespace
