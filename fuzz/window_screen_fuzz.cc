// Fuzzes what a window's refreshes leave on an emulated terminal: the input's
// first bytes choose the window's rectangle, its colours and the text, the
// rest are 16-bit key codes, handled one by one or in batches. Every refresh
// goes into one screen; at the end a full redraw over that screen must change
// no cell and no colour, and leave the cursor where it was: the moves, erased
// row ends and shifted rows of the refreshes left exactly what the window
// means to show. The emulator's own parser reads every byte on the way.
//
// Texts and inserted keys never hold control bytes: those are drawn
// differently by different terminals, and the window does not rely on them.
// Some runs are on a terminal without inserted and deleted lines or without
// erasing in colour (the host saying so), where the same must hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tests/support/screen.h"
#include "window/chat_classes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kabfuzz::Line();
  if (size < 8) return 0;
  // A rectangle on the 80 x 25 screen; every third one spans whole lines.
  const int16_t left = data[0] % 3 == 0 ? 1 : static_cast<int16_t>(1 + data[0] % 40);
  const int16_t right =
      data[0] % 3 == 0 ? 80 : static_cast<int16_t>(std::min(80, left + 1 + data[1] % 79));
  const int16_t top = static_cast<int16_t>(1 + data[2] % 12);
  const int16_t bottom = static_cast<int16_t>(std::min(25, top + data[3] % 24));
  const uint8_t textColour = data[4];
  const uint8_t highlightColour = data[5];
  const size_t textLength = data[6] * 4u % (size - 8 + 1);
  const uint8_t flags = data[7];
  // Bit 3 of the flags: a terminal whose features the bottom row's byte
  // picks with its top bits (6 line moves, 7 colour erase); else one with both.
  const uint8_t features = (flags & 8) ? static_cast<uint8_t>(data[3] >> 6) : 3;
  data += 8;
  size -= 8;
  std::string text(reinterpret_cast<const char*>(data), textLength < size ? textLength : size);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') c = ' ';
  }
  data += text.size();
  size -= text.size();
  // A few hundred keys reach every scroll and wrap; more only slow the runs.
  size = std::min(size, size_t{800});

  host::ScreenFeatures = static_cast<uint8_t>(((features & 1) ? host::ScreenLineMoves : 0) |
                                              ((features & 2) ? host::ScreenColourErase : 0));
  MessageWindow w(left, top, right, bottom, text.c_str());
  w.SetMode(ModeAnsi);
  w.SetTextColour(textColour);
  w.SetHighlightColour(highlightColour);
  w.SetCursor(static_cast<uint16_t>(text.size() * (flags >> 4) / 15));
  kabtest::Screen screen(80, 25, {(features & 1) != 0, (features & 2) != 0});
  screen.Feed("\x1b[0;33;41;1m\x1b[2J");              // something else under the window
  const uint8_t under = (features & 2) ? 0x4E : 0x07; // as the clear left it
  w.Redraw();
  const size_t batchSize = 1 + (flags & 7) * 5;
  std::vector<int16_t> batch;
  for (size_t i = 0; i + 1 < size; i += 2) {
    int16_t key = static_cast<int16_t>(data[i] | data[i + 1] << 8);
    if (key >= 0 && key < 0x20 && key != 8 && key != 13 && key != 0x14 && key != 0x19) key = ' ';
    batch.push_back(key);
    if (batch.size() == batchSize || i + 3 >= size) {
      w.HandleKeys(batch.data(), static_cast<uint16_t>(batch.size()));
      batch.clear();
      screen.Feed(kabfuzz::Line().TakeOutput());
    }
  }
  screen.Feed(kabfuzz::Line().TakeOutput());
  kabtest::Screen redrawn = screen;
  w.Redraw();
  redrawn.Feed(kabfuzz::Line().TakeOutput());
  for (int row = 1; row <= 25; ++row) {
    for (int col = 1; col <= 80; ++col) {
      if (screen.CharAt(col, row) != redrawn.CharAt(col, row)) __builtin_trap();
      if (screen.AttrAt(col, row) != redrawn.AttrAt(col, row)) __builtin_trap();
      // Outside the window the screen is as it was before the window came.
      const bool inside = col >= left && col <= right && row >= top && row <= bottom;
      if (!inside && (screen.CharAt(col, row) != ' ' || screen.AttrAt(col, row) != under)) {
        __builtin_trap();
      }
    }
  }
  if (!(screen.Cursor() == redrawn.Cursor())) __builtin_trap();
  return 0;
}
