// What a window sends: the exact bytes of Refresh and Redraw, the changed
// spans, the cursor placement, Clear, and the key loop.
#include "tests/support/screen.h"
#include "window_fixture.h"

namespace {

using WindowOutputTest = WindowTest;
using P = TextWindowProbe;

// A window in ANSI mode at columns 1-80, rows 2-21, drawn once.
struct Drawn {
  explicit Drawn(const char* text, uint16_t cursor = 0) : w(1, 2, 80, 21, text) {
    w.SetMode(ModeAnsi);
    w.SetCursor(cursor);
    w.Redraw();
  }
  PlainWindow w;
};

TEST_F(WindowOutputTest, RefreshAfterOneInsertedCharacter) {
  const struct {
    const char* text;
    uint16_t cursor;
    uint8_t insertMode;
    int16_t key;
    std::string expected;
  } cases[] = {
      // At the end: one colour change, one move, the character; the cursor
      // then already stands where the window's cursor is.
      {"ab", 2, 1, 'c', Colour(0x75) + Goto(3, 2) + "c"},
      // One column changed in the middle: sent alone.
      {"abcdefgh", 5, 0, 'X', Colour(0x75) + Goto(6, 2) + "X"},
      // Inserting shifts the rest of the row: the span up to its last change,
      // then back along the row.
      {"abcdefgh", 2, 1, 'X', Colour(0x75) + Goto(3, 2) + "Xcdefgh" + "\x1b[6D"},
      // A removed character leaves a blank to send.
      {"abc", 3, 1, 8, Colour(0x75) + Goto(3, 2) + " " + "\x1b[D"},
      // A key without a change: only the cursor, no colour for no text.
      {"abc", 1, 1, 0x1B, Goto(2, 2)},
      // A new line: the cursor moves to the next row, nothing else changes.
      {"ab", 2, 1, 13, Goto(1, 3)},
      // A code page 437 letter reaches the screen as its byte.
      {"verl", 4, 1, 0x84, Colour(0x75) + Goto(5, 2) + "\x84"},
  };
  for (const auto& c : cases) {
    Drawn d(c.text, c.cursor);
    P::InsertMode(d.w) = c.insertMode;
    line.TakeOutput();
    d.w.HandleKey(c.key);
    EXPECT_EQ(line.TakeOutput(), c.expected) << c.text << " key " << c.key;
  }
}

TEST_F(WindowOutputTest, FirstRefreshWritesEveryRow) {
  // Rows that span the screen's lines end in an erase to the line end; the
  // next row is reached with CR LF. A narrower window writes its blanks.
  std::string wide = Colour(0x75) + Goto(1, 2) + "hello\x1b[K";
  std::string narrow = Colour(0x75) + Goto(1, 2) + "hello" + std::string(35, ' ');
  for (int r = 1; r < 20; ++r) {
    wide += "\r\n\x1b[K";
    narrow += "\r\n" + std::string(40, ' ');
  }
  const struct {
    int16_t right;
    std::string expected;
  } cases[] = {{80, wide + "\x1b[19A"}, {40, narrow + Goto(1, 2)}};
  for (const auto& c : cases) {
    PlainWindow w(1, 2, c.right, 21, "hello");
    w.SetMode(ModeAnsi);
    w.Refresh();
    EXPECT_EQ(line.TakeOutput(), c.expected) << c.right;
    w.Refresh();
    EXPECT_EQ(line.TakeOutput(), Goto(1, 2)) << c.right; // nothing changed
  }
}

TEST_F(WindowOutputTest, RefreshWithoutScratchRowSendsTheRestOfTheRow) {
  Drawn d("abcdefgh", 2);
  line.TakeOutput();
  line.FailAllocationsAfter(0);
  d.w.HandleKey(static_cast<int16_t>(KeyDelete));
  line.FailAllocationsAfter(-1);
  EXPECT_EQ(line.TakeOutput(),
            Colour(0x75) + Goto(3, 2) + "defgh" + std::string(73, ' ') + Goto(3, 2));
}

TEST_F(WindowOutputTest, CursorPastAFullRowIsShownInTheLastColumn) {
  PlainWindow w(11, 5, 15, 6, "abcde");
  w.SetMode(ModeAnsi);
  w.SetCursor(5);
  w.Redraw();
  EXPECT_EQ(P::CurCol(w), 5);
  const std::string out = line.TakeOutput();
  EXPECT_EQ(out.substr(out.size() - Goto(15, 5).size()), Goto(15, 5));
}

TEST_F(WindowOutputTest, ClearBlanksWithoutColourAndForgetsNothing) {
  Drawn d("abc");
  line.TakeOutput();
  d.w.Clear();
  std::string expected;
  for (int r = 0; r < 20; ++r)
    expected += Goto(1, 2 + r) + std::string(80, ' ');
  EXPECT_EQ(line.TakeOutput(), expected);
  // The record of the screen still holds "abc": a Refresh sends nothing, a
  // Redraw everything.
  d.w.Refresh();
  EXPECT_EQ(line.TakeOutput(), Goto(1, 2));
  d.w.Redraw();
  EXPECT_NE(line.TakeOutput().find("abc"), std::string::npos);
}

TEST_F(WindowOutputTest, HostModeDrawsThroughTheHost) {
  PlainWindow w(1, 2, 10, 2, "hi");
  w.Redraw(); // mode 1: SetColor, GotoXY, PrintUser
  kabtest::Screen screen;
  screen.Feed(line.TakeOutput());
  EXPECT_EQ(screen.Text(2), "hi");
  EXPECT_EQ(screen.AttrAt(1, 2), 0x75);
}

TEST_F(WindowOutputTest, EditUntilEscapeTakesRemoteKeys) {
  PlainWindow w(1, 2, 80, 21, "");
  w.SetSources(SourceRemote);
  line.Remote("ab\x1b[Dx\x1b");
  w.EditUntilEscape();
  EXPECT_STREQ(w.Text(), "axb");
  EXPECT_EQ(w.otherKeys, (std::vector<int16_t>{0x1B})); // Esc is handled too
}

TEST_F(WindowOutputTest, ScrollingRedrawsTheRows) {
  // 5 rows (margins 2, 2, 1, 1): typing lines scrolls the view up; the
  // screen always shows the newest line above the cursor.
  PlainWindow w(1, 1, 20, 5, "");
  w.SetMode(ModeAnsi);
  w.Redraw();
  kabtest::Screen screen;
  for (int i = 0; i < 12; ++i) {
    for (char c : "line " + std::to_string(i))
      w.HandleKey(c);
    w.HandleKey(13);
    screen.Feed(line.TakeOutput());
    const int row = P::CurRow(w);
    ASSERT_GE(row, 1);
    EXPECT_EQ(screen.Text(row), "line " + std::to_string(i)) << screen.Dump();
    EXPECT_EQ(screen.Cursor(), (kabtest::CursorPos{1, row + 1}));
  }
}

// Keys from text, '\r' as Enter.
std::vector<int16_t> KeysOf(const std::string& text) {
  std::vector<int16_t> out;
  for (unsigned char c : text)
    out.push_back(c == '\r' ? 13 : static_cast<int16_t>(c));
  return out;
}

// Gives a window of width x height the keys of start one by one, then batch
// one by one to one window and in one HandleKeys to another: both must end
// with the same text, view, cursor, rows and screen, the batch sending no
// more bytes.
void ExpectBatchEndsAsKeysOneByOne(runtime::ScriptedLine& line, const std::string& name,
                                   int16_t width, int16_t height, const std::string& start,
                                   const std::vector<int16_t>& batch) {
  PlainWindow single(1, 1, width, height, ""), batched(1, 1, width, height, "");
  kabtest::Screen singleScreen, batchedScreen;
  for (auto [w, screen] : {std::pair{&single, &singleScreen}, {&batched, &batchedScreen}}) {
    w->SetMode(ModeAnsi);
    w->Redraw();
    for (int16_t k : KeysOf(start))
      w->HandleKey(k);
    screen->Feed(line.TakeOutput());
  }
  for (int16_t k : batch)
    single.HandleKey(k);
  const std::string singleBytes = line.TakeOutput();
  batched.HandleKeys(batch.data(), static_cast<uint16_t>(batch.size()));
  const std::string batchedBytes = line.TakeOutput();

  EXPECT_STREQ(batched.Text(), single.Text()) << name;
  EXPECT_EQ(P::ViewStart(batched), P::ViewStart(single)) << name;
  EXPECT_EQ(P::Cursor(batched), P::Cursor(single)) << name;
  EXPECT_EQ(P::Rows(batched), P::Rows(single)) << name;
  singleScreen.Feed(singleBytes);
  batchedScreen.Feed(batchedBytes);
  EXPECT_EQ(batchedScreen.Dump(), singleScreen.Dump()) << name;
  EXPECT_LE(batchedBytes.size(), singleBytes.size()) << name;
}

// A batch of keys leaves the window and the screen exactly where the same
// keys one by one leave them, scrolling included, and sends no more bytes.
TEST_F(WindowOutputTest, KeysInOneBatchEndWhereKeysOneByOneEnd) {
  const std::string longWord(45, 'w');
  const struct {
    const char* name;
    std::string start;
    std::vector<int16_t> batch;
  } cases[] = {
      {"one message below the rest", "a\rb\rc\r", KeysOf(" (  1) Bob     : hallo\r ")},
      // Wrapping lines and new lines cross the bottom margin in one batch.
      {"wrapping past the margin", "x\ry\r",
       KeysOf(longWord + " " + longWord + "\rnext\r" + longWord)},
      {"many lines at once", "", KeysOf("1\r2\r3\r4\r5\r6\r7\r8\r9\r10\r11\r12\r")},
      {"editing keys", "abc\rdef", {8, 8, 'X', KeyHome, 'Y', KeyUp, 'Z', 13, KeyEnd, 'Q'}},
      {"column read after appended keys",
       "x\r0123456789",
       {'a', 'b', 'c', KeyUp, 'Y', KeyEnd, 'Z', 8, 'q', KeyHome, 'h'}},
      // A blank right after a newline is one the layout drops: the letter
      // after it opens the line, and Home, End and Ctrl-Y must find it there.
      {"a blank that opens a line",
       "erl",
       {13, ' ', 'B', KeyHome, KeyEnd, 'x', 13, ' ', 'C', KeyCtrlY, 'D'}},
  };
  for (const auto& c : cases)
    ExpectBatchEndsAsKeysOneByOne(line, c.name, 30, 6, c.start, c.batch);
}

// Received lines whose ends fall just short of the window's width, at it and
// past it (wrapping at a blank or inside a word), below a view at any height:
// where a line wraps the cursor reaches another line, and a batch must scroll
// there as the keys one by one do.
TEST_F(WindowOutputTest, LinesAtTheWindowsEdgeScrollInABatchAsKeyByKey) {
  for (int16_t height = 2; height <= 7; ++height) {
    for (int length = 26; length <= 34; ++length) {
      for (const char* tail : {"", " b", "  cc dd", " " /* a blank at the edge */}) {
        const std::string text = std::string(length, 'a') + tail + "\r";
        const std::string name = "height " + std::to_string(height) + ", " +
                                 std::to_string(length) + " + \"" + tail + "\"";
        ExpectBatchEndsAsKeysOneByOne(line, name, 30, height, "1\r2\r3\r4\r",
                                      KeysOf(text + text + "x"));
      }
    }
  }
}

} // namespace
