// Keys into a window and its contents out to the terminal: HandleKey and its
// key table, the key source, the edit loop, Refresh (only the changed span of
// each changed row), Redraw, PlaceCursor and Clear. Rows count from the
// window's top row (0); screen positions are 1-based.
#include <algorithm>
#include <cstring>

#include "window/chat_classes.h"
#include "window/text_window.h"

void TextWindow::HandleKey(int16_t key) {
  ApplyKey(key);
  Refresh();
}

void TextWindow::HandleKeys(const int16_t* keys, uint16_t count) {
  // Scrolling happens in the layout, so it runs after every key as each
  // key's own Refresh would run it; only the row images and the output wait
  // for the last key.
  for (uint16_t i = 0; i < count; ++i) {
    ApplyKey(keys[i]);
    Relayout();
  }
  Refresh();
}

void TextWindow::ApplyKey(int16_t key) {
  // Every character from 0x20 up is text, code page 437 letters and box
  // characters included; no key of the table lies in 0x80-0xFF. Negative
  // codes (a byte widened with its sign) are not characters.
  if (key >= 0x20 && key <= 0xFF) {
    InsertChar(static_cast<uint8_t>(key));
  } else {
    switch (static_cast<uint16_t>(key)) {
    case KeyBackspace:
      Backspace();
      break;
    case KeyEnter:
      NewLine();
      break;
    case KeyCtrlT:
      DeleteWord();
      break;
    case KeyCtrlY:
      DeleteLine();
      break;
    case KeyHome:
      LineStart();
      break;
    case KeyUp:
      CursorUp();
      break;
    case KeyPageUp:
      PageUp();
      break;
    case KeyLeft:
      if (cursor != 0) --cursor;
      break;
    case KeyRight:
      // At a line end, Right steps into the next line by way of a blank.
      if (text[cursor] == '\n') {
        InsertChar(' ');
      } else if (cursor != textLen) {
        ++cursor;
      }
      break;
    case KeyEnd:
      LineEnd();
      break;
    case KeyDown:
      CursorDown();
      break;
    case KeyPageDown:
      PageDown();
      break;
    case KeyInsert:
      insertMode = insertMode == 0 ? 1 : 0;
      break;
    case KeyDelete:
      DeleteChar();
      break;
    default:
      OtherKey(key);
      break;
    }
  }
}

int16_t TextWindow::NextKey() {
  if (failed) return 0;
  if (PollKey() == 0) return 0;
  return static_cast<int16_t>(GetKey());
}

void TextWindow::EditUntilEscape() {
  int16_t key = 0;
  do {
    // A failed window never delivers a key, so waiting for Esc would never
    // end.
    if (failed) return;
    key = NextKey();
    if (key != 0) HandleKey(key);
  } while (key != KeyEscape);
}

void TextWindow::Refresh() {
  SendRows(false, false, 0);
}

void TextWindow::Redraw() {
  DrawFrame();
  SendRows(true, false, 0);
}

void TextWindow::SendRows(bool redraw, bool highlight, uint8_t highlightAttr) {
  if (rowImage == nullptr) {
    // No rows to draw into: keep the layout current for the editing keys.
    Relayout();
    return;
  }
  // Without a scratch row, a changed row is sent from its first change to
  // its end: more bytes, the same screen.
  char* scratch = redraw ? nullptr : static_cast<char*>(host::Allocate(size_t{width} + 1));
  RenderRows();
  PutAttr(textColour);
  bool lit = false;
  auto switchColour = [&](const char* row) {
    if (!highlight) return;
    const bool wanted = IsHighlightedRow(row);
    if (wanted && !lit) {
      PutAttr(highlightAttr);
      lit = true;
    } else if (!wanted && lit) {
      PutAttr(textColour);
      lit = false;
    }
  };
  for (uint16_t r = 0; r < height; ++r) {
    const char* row = rowImage[r];
    if (redraw) {
      MoveTo(left, top + r);
      switchColour(row);
      PutText(row);
      continue;
    }
    const char* shown = shownImage[r];
    if (std::strcmp(row, shown) == 0) continue;
    uint16_t first = 0;
    while (first < width - 1 && row[first] == shown[first])
      ++first;
    uint16_t last = width;
    while (last > 0 && row[last] == shown[last])
      --last;
    MoveTo(left + first, top + r);
    switchColour(row);
    if (scratch != nullptr) {
      const size_t count = last >= first ? size_t{last} - first + 1u : 0u;
      std::memcpy(scratch, row + first, count);
      scratch[count] = 0;
      PutText(scratch);
    } else {
      PutText(row + first);
    }
  }
  PlaceCursor();
  CommitRows();
  host::Release(scratch);
}

void TextWindow::PlaceCursor() {
  const int col = std::min<int>(curCol, width - 1);
  const int row = std::min<int>(curRow, height - 1);
  MoveTo(left + col, top + row);
}

void TextWindow::Clear() {
  if (rowImage == nullptr) return;
  for (uint16_t r = 0; r < height; ++r) {
    std::memset(rowImage[r], ' ', width);
    rowImage[r][width] = 0;
    MoveTo(left, top + r);
    PutText(rowImage[r]);
  }
}
