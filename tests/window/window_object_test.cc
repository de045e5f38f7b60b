// The window object: construction, temporary files, geometry, whole-text
// operations, the frame, and allocation failures during construction.
#include <fstream>
#include <sstream>

#include "tests/support/screen.h"
#include "window_fixture.h"

namespace {

using WindowObjectTest = WindowTest;
using P = TextWindowProbe;

// Reads in binary mode so that CR LF pairs arrive unaltered for the byte comparison in
// SaveTextWritesDosLines. A file that cannot be opened yields an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST_F(WindowObjectTest, StartValues) {
  PlainWindow w(1, 3, 80, 21, " ");
  EXPECT_EQ(P::TextLen(w), 1);
  // One character of text gives 1026, and SetTextStartsOverAndRedraws expects 1028 for three: in
  // both cases the text length plus 1025.
  EXPECT_EQ(P::TextCap(w), 1026);
  EXPECT_EQ(P::IndexCap(w), 102);
  EXPECT_EQ(P::Cursor(w), 0);
  EXPECT_EQ(P::Width(w), 80);
  EXPECT_EQ(P::Height(w), 19);
  // The margins follow from the 19 rows (21 - 3 + 1): half the height, 19 / 2 = 9, for the
  // recentring pair and a quarter, 19 / 4 = 4, for the other pair.
  EXPECT_EQ(P::Margins(w), (std::vector<int16_t>{9, 9, 4, 4}));
  EXPECT_EQ(w.GetMode(), ModeHost);
  EXPECT_EQ(w.GetTargets(), TargetUser);
  EXPECT_EQ(w.GetSources(), SourceLocal);
  // Style -1 draws nothing, as FrameStylesAndPlacement shows, so a new window has no frame until
  // SetFrameStyle gives it one.
  EXPECT_EQ(w.FrameStyle(), -1);
  EXPECT_EQ(w.FrameTopLeft(), 0x78);
  EXPECT_EQ(w.FrameBottomRight(), 0x7F);
  EXPECT_EQ(w.HasFailed(), 0);
  EXPECT_EQ(line.Output(), ""); // builds without drawing
}

TEST_F(WindowObjectTest, TemporaryFilesLiveAsLongAsTheWindow) {
  // The names are copied into strings declared outside the block because they are still needed
  // after the window, and its own storage for them, is gone.
  std::string capture, spool;
  {
    PlainWindow w(1, 1, 10, 2, "");
    capture = w.CaptureName();
    spool = w.SpoolName();
    EXPECT_TRUE(work.Exists(capture));
    EXPECT_TRUE(work.Exists(spool));
  }
  EXPECT_FALSE(work.Exists(capture));
  EXPECT_FALSE(work.Exists(spool));
  // An empty directory also rules out leftovers under names other than the two asked for.
  EXPECT_TRUE(work.Files().empty());
}

TEST_F(WindowObjectTest, MoveKeepsTheScrollingParametersAndRedraws) {
  PlainWindow w(1, 3, 80, 21, " ");
  w.SetMode(ModeAnsi);
  ASSERT_EQ(w.Move(1, 2, 80, 21, 0), 0);
  EXPECT_EQ(P::Width(w), 80);
  EXPECT_EQ(P::Height(w), 20);
  // The height grew from 19 to 20, which would give 10, 10, 5, 5 if the margins were worked out
  // afresh; Move must leave them as the constructor set them.
  EXPECT_EQ(P::Margins(w), (std::vector<int16_t>{9, 9, 4, 4}));
  std::string expected = Colour(0x75);
  // The text is a single blank, so each of the 20 rows is sent as a move and 80 blanks, all under
  // the one colour change before the loop. A full redraw uses no erase sequence, unlike the first
  // Refresh of a window this wide.
  for (int r = 0; r < 20; ++r)
    expected += Goto(1, 2 + r) + std::string(80, ' ');
  expected += Goto(1, 2);
  EXPECT_EQ(line.TakeOutput(), expected);
}

TEST_F(WindowObjectTest, MoveRejectsBadRectangles) {
  PlainWindow w(1, 3, 80, 21, "x");
  // The right column must lie beyond the left one, so 5 to 5 is refused, while top and bottom may
  // be equal. The accepted rectangle has to stay last, since the size checks after the loop read
  // its 2 columns and 1 row.
  const struct {
    int16_t left, top, right, bottom, result;
  } cases[] = {
      {5, 3, 5, 10, 1}, {-1, 3, 5, 10, 1}, {1, -1, 5, 10, 1},
      {1, 5, 9, 4, 1},  {6, 3, 5, 10, 1},  {1, 4, 2, 4, 0}, // one row high, two columns wide
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w.Move(c.left, c.top, c.right, c.bottom, 0), c.result) << c.left << "," << c.right;
  }
  EXPECT_EQ(P::Width(w), 2);
  EXPECT_EQ(P::Height(w), 1);
}

TEST_F(WindowObjectTest, MoveWithClearBlanksTheOldArea) {
  // Columns 3 to 6 make the window four wide, so the eight letters wrap into "abcd" and "efgh".
  PlainWindow w(3, 2, 6, 3, "abcdefgh");
  w.SetMode(ModeAnsi);
  w.Redraw();
  kabtest::Screen screen;
  screen.Feed(line.TakeOutput());
  EXPECT_EQ(screen.Text(2), "  abcd");
  // The same Screen receives both outputs, so the old letters would still stand in rows 2 and 3 if
  // Move did not blank them.
  w.Move(10, 5, 13, 6, 1);
  screen.Feed(line.TakeOutput());
  EXPECT_EQ(screen.Text(2), "");
  EXPECT_EQ(screen.Text(3), "");
  EXPECT_EQ(screen.Text(5), "         abcd");
  EXPECT_EQ(screen.Text(6), "         efgh");
}

TEST_F(WindowObjectTest, SetCursorBounds) {
  PlainWindow w(1, 1, 10, 2, "abc");
  // Position 3 is the end of the text, behind the last character, and is valid because typing
  // appends there. A refused position leaves the cursor where it was.
  EXPECT_EQ(w.SetCursor(3), 0);
  EXPECT_EQ(P::Cursor(w), 3);
  EXPECT_EQ(w.SetCursor(4), 1);
  EXPECT_EQ(P::Cursor(w), 3);
}

TEST_F(WindowObjectTest, SetTextStartsOverAndRedraws) {
  PlainWindow w(1, 1, 10, 3, "old text that is long");
  // Position 12 lies beyond the three characters of the new text, so a cursor that was not reset
  // would point outside it.
  w.SetCursor(12);
  Layout(w);
  line.TakeOutput();
  ASSERT_EQ(w.SetText("new"), 0);
  EXPECT_STREQ(w.Text(), "new");
  EXPECT_EQ(P::Cursor(w), 0);
  EXPECT_EQ(P::ViewStart(w), 0);
  EXPECT_EQ(P::TextCap(w), 1028);
  EXPECT_NE(line.TakeOutput().find("new"), std::string::npos);

  // 0 refuses the very next allocation and -1 lifts the limit again, so only this SetText meets
  // the failure.
  line.FailAllocationsAfter(0);
  EXPECT_EQ(w.SetText("refused"), 1);
  line.FailAllocationsAfter(-1);
  EXPECT_EQ(w.HasFailed(), 1);
  EXPECT_STREQ(w.Text(), ""); // the old text is given back, no new one taken
  w.HandleKey('x');           // safe even so: nothing to write into
  w.Redraw();
  // A failure is not final: a SetText that gets its memory also clears the failed flag.
  EXPECT_EQ(w.SetText("again"), 0);
  EXPECT_EQ(w.HasFailed(), 0);
  EXPECT_STREQ(w.Text(), "again");
}

TEST_F(WindowObjectTest, LoadText) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ab\r\ncd\xff\xff", "ab\ncd"}, // CR LF read as LF, 0xFF padding removed
      {"\xff\xff", ""},
      {"x", "x"}, // shorter than 10 bytes: the index still grows on demand
      {"line one\r\nline two\r\n", "line one\nline two\n"},
  };
  PlainWindow w(1, 1, 20, 4, "before");
  for (const auto& c : cases) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before LoadText opens the file. Opening it truncates, so a shorter case keeps nothing of a
    // longer one.
    std::ofstream(work.Dir() + "/LOAD.TXT", std::ios::binary) << c.bytes;
    // Puts the cursor at the end of the previous text, so that the zero expected after loading
    // shows a real reset.
    w.SetCursor(P::TextLen(w));
    ASSERT_EQ(w.LoadText("LOAD.TXT"), 0);
    EXPECT_EQ(std::string(w.Text()), c.text);
    EXPECT_EQ(P::TextLen(w), c.text.size());
    EXPECT_EQ(P::Cursor(w), 0);
    EXPECT_EQ(P::ViewStart(w), 0);
    // Typing straight after a load checks that the text and line index taken from the file can
    // still grow, also from an empty text.
    w.HandleKey(static_cast<int16_t>(KeyEnd));
    w.HandleKey('!');
    EXPECT_EQ(w.CheckInvariants(), nullptr);
  }
  const std::string kept = w.Text();
  EXPECT_EQ(w.LoadText("MISSING.TXT"), 1);
  EXPECT_EQ(std::string(w.Text()), kept);
}

TEST_F(WindowObjectTest, SaveTextWritesDosLines) {
  PlainWindow w(1, 1, 20, 4, "ab\ncd\n");
  ASSERT_EQ(w.SaveText("SAVED.TXT"), 0);
  EXPECT_EQ(Slurp(work.Dir() + "/SAVED.TXT"), "ab\r\ncd\r\n");
  std::filesystem::create_directory(work.Dir() + "/ADIR");
  // Failure to save is -1, whereas LoadText reports a missing file with 1.
  EXPECT_EQ(w.SaveText("ADIR"), -1);
  EXPECT_EQ(w.SaveText("NODIR\\X.TXT"), -1);
}

TEST_F(WindowObjectTest, FrameStylesAndPlacement) {
  // The range goes one past the valid styles 0 to 5 on either side. Window and screen are new in
  // each round, so no style can show through from the one before.
  for (int16_t style = -1; style <= 6; ++style) {
    PlainWindow w(10, 5, 20, 8, "");
    w.SetMode(ModeAnsi);
    w.SetFrameStyle(style);
    line.TakeOutput();
    w.DrawFrame();
    kabtest::Screen screen;
    screen.Feed(line.TakeOutput());
    if (style < 0 || style > 5) {
      for (int row = 1; row <= 25; ++row)
        EXPECT_EQ(screen.Text(row), "") << style;
      continue;
    }
    const auto box = [&](int part) { return static_cast<uint8_t>(BoxChars[part][style]); };
    // The frame lies outside the text area: columns 10 to 20 and rows 5 to 8 put the corners in
    // columns 9 and 21, rows 4 and 9, and the padding blanks in columns 8 and 22. The first index
    // of BoxChars picks the part: 0 and 3 are the top corners, 2 and 5 the bottom ones, 1 the
    // sides and 4 the horizontal edges.
    EXPECT_EQ(screen.CharAt(9, 4), box(0)) << style;
    EXPECT_EQ(screen.CharAt(21, 4), box(3)) << style;
    EXPECT_EQ(screen.CharAt(9, 9), box(2)) << style;
    EXPECT_EQ(screen.CharAt(21, 9), box(5)) << style;
    for (int x = 10; x <= 20; ++x) {
      EXPECT_EQ(screen.CharAt(x, 4), box(4));
      EXPECT_EQ(screen.CharAt(x, 9), box(4));
    }
    for (int y = 4; y <= 9; ++y) {
      EXPECT_EQ(screen.AttrAt(8, y), 0x78) << "left blank, row " << y;
      EXPECT_EQ(screen.AttrAt(22, y), 0x7F) << "right blank, row " << y;
      EXPECT_EQ(screen.CharAt(8, y), ' ');
      EXPECT_EQ(screen.CharAt(22, y), ' ');
      if (y >= 5 && y <= 8) {
        EXPECT_EQ(screen.CharAt(9, y), box(1));
        EXPECT_EQ(screen.CharAt(21, y), box(1));
        EXPECT_EQ(screen.AttrAt(9, y), 0x78);
        EXPECT_EQ(screen.AttrAt(21, y), 0x7F);
      }
    }
    EXPECT_EQ(screen.AttrAt(15, 4), 0x78); // top edge: top-left colour
    EXPECT_EQ(screen.AttrAt(15, 9), 0x7F); // bottom edge: bottom-right colour
    // The top right corner belongs to the right side in colour, although the edge leading to it
    // has the top-left colour.
    EXPECT_EQ(screen.AttrAt(21, 4), 0x7F);
    EXPECT_EQ(screen.CharAt(15, 6), ' '); // the text area is left alone
  }
  // Box characters as the frame table gives them, style 0 and 1.
  EXPECT_STREQ(BoxChars[0], "\xC9\xDA\xB0\xB1\xB2\xDB");
  EXPECT_STREQ(BoxChars[5], "\xBC\xD9\xB0\xB1\xB2\xDB");
}

TEST_F(WindowObjectTest, UnpaddedFrameHasNoOuterBlanks) {
  PlainWindow w(10, 5, 20, 8, "");
  w.SetMode(ModeAnsi);
  w.SetFrameStyle(1);
  P::FramePadded(w) = 0;
  line.TakeOutput();
  w.DrawFrame();
  kabtest::Screen screen;
  screen.Feed(line.TakeOutput());
  // Eight untouched columns come first, then the corner in column 9, eleven line characters for
  // columns 10 to 20 and the corner in column 21.
  EXPECT_EQ(screen.Text(4), std::string(8, ' ') + "\xDA" + std::string(11, '\xC4') + "\xBF");
  // A padding blank looks like an empty cell, so only the colour tells them apart: padding would
  // show 0x78 on the left and 0x7F on the right.
  EXPECT_EQ(screen.AttrAt(8, 4), 0x07);
  EXPECT_EQ(screen.AttrAt(22, 4), 0x07);
}

TEST_F(WindowObjectTest, AllocationFailuresDuringConstructionAreSafe) {
  // Refuse the n-th allocation for every n until a window builds whole.
  for (int n = 0;; ++n) {
    line.FailAllocationsAfter(n);
    PlainWindow w(1, 2, 80, 21, "first line\nsecond line");
    // Memory is available again before the keys, so they act on a window that is incomplete only
    // from its construction.
    line.FailAllocationsAfter(-1);
    // Taken before any key, because later calls may change the flag and the loop must end on how
    // construction went.
    const bool whole = w.HasFailed() == 0;
    for (int key : {int{'a'}, 13, int{'b'}, int{KeyUp}, 8, 25, 20})
      w.HandleKey(static_cast<int16_t>(key));
    w.Redraw();
    w.Clear();
    EXPECT_EQ(w.Move(1, 1, 40, 5, 1), 0);
    EXPECT_EQ(w.CheckInvariants(), nullptr) << n;
    EXPECT_EQ(w.NextKey(), 0);
    if (whole) {
      EXPECT_GT(n, 40); // text, index, 2 tables and 2 x 20 rows
      break;
    }
  }
}

TEST_F(WindowObjectTest, WindowsWithoutBuffers) {
  PlainWindow empty;
  EXPECT_EQ(empty.HasFailed(), 1);
  // With a key waiting, the 0 from NextKey comes from the failed window and not from an idle line.
  line.LocalKey('x');
  EXPECT_EQ(empty.NextKey(), 0);
  empty.EditUntilEscape(); // returns at once: a failed window gets no keys

  line.FailAllocationsAfter(0);
  // The object itself is the first allocation. An ordinary new would throw; this one yields
  // nullptr, and the constructor is then not run.
  MessageWindow* heap = new MessageWindow(1, 1, 10, 2, "");
  line.FailAllocationsAfter(-1);
  EXPECT_EQ(heap, nullptr);
  heap = new MessageWindow(1, 1, 10, 2, "");
  ASSERT_NE(heap, nullptr);
  heap->HandleKey('z');
  EXPECT_STREQ(heap->Text(), "z");
  delete heap;

  // A rectangle without columns gets no rows; it still takes its text.
  PlainWindow flat(5, 1, 3, 2, "ab");
  // Move refuses such a rectangle through its return value; a constructor has none, so the failed
  // flag carries the result.
  EXPECT_EQ(flat.HasFailed(), 1);
  EXPECT_FALSE(P::HasRows(flat));
  flat.HandleKey('c');
  flat.Redraw();
  EXPECT_EQ(flat.CheckInvariants(), nullptr);
}

} // namespace
