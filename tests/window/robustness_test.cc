// Randomised runs with fixed seeds: random keys on random texts in windows of
// random shapes, and random byte streams from the remote line. Every step
// must keep the window's invariants, and the layout, restarted above the
// cursor, must match a layout made from scratch.
#include <random>

#include "window_fixture.h"

namespace {

using RobustnessTest = WindowTest;
using P = TextWindowProbe;

// Key() picks from this table with Below(14), so adding or removing a key means changing that
// number too.
const uint16_t KeyTable[] = {KeyBackspace, KeyEnter,    KeyCtrlT,  KeyCtrlY, KeyHome,
                             KeyUp,        KeyPageUp,   KeyLeft,   KeyRight, KeyEnd,
                             KeyDown,      KeyPageDown, KeyInsert, KeyDelete};

// All draws advance one engine, so a seed replays the same run only while the order and number of
// draws stay the same.
struct Random {
  explicit Random(uint32_t seed) : engine(seed) {}
  // n must not be 0. Draws of a cursor position pass the text's length plus 1, so an empty text
  // gives Below(1), which is 0.
  uint32_t Below(uint32_t n) { return engine() % n; }
  // A character for a text: mostly letters, with spaces, newlines and some
  // code page 437 bytes.
  char TextChar() {
    const uint32_t r = Below(20);
    if (r < 4) return ' ';
    if (r < 6) return '\n';
    if (r < 7) return static_cast<char>(0x80 + Below(0x80));
    return static_cast<char>('a' + Below(26));
  }
  std::string Text(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i)
      text += TextChar();
    return text;
  }
  int16_t Key() {
    const uint32_t r = Below(10);
    // The cast through uint8_t keeps high bytes positive: 0x84 stays 132, where a signed char
    // would give -124, a code that is not inserted as text.
    if (r < 4) return static_cast<uint8_t>(TextChar() == '\n' ? 'x' : TextChar());
    if (r < 8) return static_cast<int16_t>(KeyTable[Below(14)]);
    return static_cast<int16_t>(engine()); // any 16-bit code
  }
  std::mt19937 engine;
};

// Compares the window's layout with a fresh layout of the same text and
// cursor in a window of the same shape.
void ExpectSameAsFreshLayout(PlainWindow& w, PlainWindow& fresh) {
  ASSERT_EQ(fresh.SetText(w.Text()), 0);
  fresh.SetCursor(P::Cursor(w));
  fresh.Relayout();
  ASSERT_EQ(P::LastLine(fresh), P::LastLine(w)) << w.Text();
  ASSERT_EQ(P::Entries(fresh), P::Entries(w)) << w.Text();
  // The message quotes up to 24 bytes around the cursor, from offset 0 when the cursor is below
  // 12, so that the subtraction cannot go below zero.
  ASSERT_EQ(P::CurLine(fresh), P::CurLine(w))
      << "width " << P::Width(w) << " cursor " << P::Cursor(w) << " entry "
      << P::Entry(w, P::CurLine(w)) << " text near it: ["
      << std::string(w.Text()).substr(P::Cursor(w) < 12 ? 0 : P::Cursor(w) - 12, 24) << "]";
  ASSERT_EQ(P::CurCol(fresh), P::CurCol(w));
}

TEST_F(RobustnessTest, RandomKeysOnRandomTexts) {
  for (uint32_t seed = 1; seed <= 240; ++seed) {
    Random rnd(seed);
    const int16_t width = static_cast<int16_t>(2 + rnd.Below(79));
    const int16_t height = static_cast<int16_t>(1 + rnd.Below(24));
    const int16_t left = static_cast<int16_t>(1 + rnd.Below(10));
    const int16_t top = static_cast<int16_t>(1 + rnd.Below(5));
    // Every tenth seed can reach 5999 characters, the others 599; a length of 0 gives an empty
    // text.
    const std::string text = rnd.Text(rnd.Below(seed % 10 == 0 ? 6000 : 600));
    PlainWindow w(left, top, static_cast<int16_t>(left + width - 1),
                  static_cast<int16_t>(top + height - 1), text.c_str());
    PlainWindow fresh(left, top, static_cast<int16_t>(left + width - 1),
                      static_cast<int16_t>(top + height - 1), "");
    w.SetMode(seed % 2 ? ModeAnsi : ModeHost);
    fresh.SetMode(0);
    w.SetCursor(static_cast<uint16_t>(rnd.Below(text.size() + 1)));
    w.SetEditable(seed % 7 != 0);
    w.Redraw();
    for (int step = 0; step < 300; ++step) {
      w.HandleKey(rnd.Key());
      const char* broken = w.CheckInvariants();
      ASSERT_EQ(broken, nullptr) << "seed " << seed << " step " << step;
      if (step % 5 == 0) {
        ExpectSameAsFreshLayout(w, fresh);
        // A failed ASSERT in the helper returns only from the helper, so without this check the
        // loop would carry on.
        if (HasFatalFailure()) {
          ADD_FAILURE() << "seed " << seed << " step " << step;
          return;
        }
      }
      // Taking the output empties the record, which would otherwise grow through all 300 steps.
      if (step % 50 == 0) line.TakeOutput();
    }
  }
}

TEST_F(RobustnessTest, RandomKeysNearTheCap) {
  for (uint32_t seed = 100; seed < 103; ++seed) {
    Random rnd(seed);
    // A start of 64500 to 64999 characters leaves 25 to 524 insertions before the cap of 65024.
    const std::string text = rnd.Text(64500 + rnd.Below(500));
    PlainWindow w(1, 2, 80, 21, text.c_str());
    w.SetMode(ModeAnsi);
    w.SetCursor(static_cast<uint16_t>(rnd.Below(text.size() + 1)));
    for (int step = 0; step < 400; ++step) {
      // Steps 0, 3, 6 and so on type a letter, pushing the text towards the cap against random
      // keys that delete.
      w.HandleKey(step % 3 ? rnd.Key() : static_cast<int16_t>('a' + step % 26));
      ASSERT_EQ(w.CheckInvariants(), nullptr) << "seed " << seed << " step " << step;
      if (step % 50 == 0) line.TakeOutput();
    }
    EXPECT_LE(P::TextLen(w), 65024);
  }
}

TEST_F(RobustnessTest, RandomRemoteByteStreams) {
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    Random rnd(seed);
    MessageWindow w(1, 2, static_cast<int16_t>(2 + rnd.Below(79)), 21, " ");
    w.SetMode(ModeAnsi);
    w.SetSources(SourceRemote);
    std::string bytes;
    for (int i = 0; i < 400; ++i) {
      // Esc and '[' get an eighth of the draws each, because evenly random bytes would seldom form
      // the start of an escape sequence.
      const uint32_t r = rnd.Below(8);
      bytes += r == 0 ? '\x1b' : r == 1 ? '[' : static_cast<char>(rnd.Below(256));
    }
    line.Remote(bytes);
    int keys = 0;
    // A key of 0 means nothing is waiting; the limit of 1000 ends the loop should the keys never
    // run out.
    for (int16_t key; (key = w.NextKey()) != 0 && keys < 1000; ++keys) {
      w.HandleKey(key);
      ASSERT_EQ(w.CheckInvariants(), nullptr) << "seed " << seed;
    }
    // The stream had 400 bytes, and a byte may yield one key at most.
    EXPECT_LE(keys, 400);
    EXPECT_EQ(w.NextKey(), 0); // all of it taken
    line.TakeOutput();
  }
}

} // namespace
