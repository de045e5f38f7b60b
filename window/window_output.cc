// Keys into a window and its contents out to the terminal: HandleKey and its
// key table, the key source, the edit loop, Refresh (only the changed span of
// each changed row), Redraw, PlaceCursor and Clear. Rows count from the
// window's top row (0); screen positions are 1-based.
//
// shownImage and shownColour are the window's record of what the terminal
// shows in its rectangle, characters and colours. A refresh sends only what
// that record proves missing: each changed row's span in the row's colour
// (the whole row when its colour changed), a blank row end erased rather than
// written where the window spans whole screen lines and the terminal erases
// in colour, and rows that the view moved moved by the terminal when it can
// and that is cheaper. On any other terminal every cell is written, so the
// screen is the same on all. Redraw sends everything and makes the record
// true whatever the screen showed before.
#include <algorithm>
#include <cstring>

#include "window/text_window.h"

void TextWindow::HandleKey(int16_t key) {
  ApplyKey(key);
  Refresh();
}

void TextWindow::HandleKeys(const int16_t* keys, uint16_t count) {
  // Scrolling happens in the layout, so it runs after every key as each
  // key's own Refresh would run it; only the row images and the output wait
  // for the last key. A character appended to a line that stays short of the
  // window's width is the exception: it moves the cursor one column on and
  // changes no line, so the layout would find what it found before. Most of a
  // received message's keys are such, and the layout's walk over the view
  // per key was nearly all of a receiving line's work.
  Relayout();
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t lengthBefore = textLen;
    // Column 0 is left out: a blank there may be one the layout drops. So is
    // a line whose entry is still the newline that opened it: it has no
    // character of its own yet (a dropped blank at most), and the first one
    // becomes its entry, which Home, End and Ctrl-Y read.
    const bool appended = keys[i] >= 0x20 && keys[i] <= 0xFF && cursor == textLen &&
                          curLine == lastLine && curCol > 0 && curCol + 2 < width &&
                          text[lineIndex[curLine]] != '\n';
    ApplyKey(keys[i]);
    if (appended && textLen == lengthBefore + 1 && cursor == textLen) {
      ++curCol;
      continue;
    }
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
  if (redraw) {
    // Every row whole, each in its colour: the screen afterwards is the
    // window's record of it whatever the terminal showed before.
    RenderRows();
    PutAttr(textColour);
    bool lit = false;
    for (uint16_t r = 0; r < height; ++r) {
      const char* row = rowImage[r];
      MoveTo(left, top + r);
      if (highlight) {
        const bool wanted = highlightedRow != nullptr && highlightedRow(row);
        if (wanted != lit) PutAttr(wanted ? highlightAttr : textColour);
        lit = wanted;
      }
      PutText(row);
      shownColour[r] = lit ? highlightAttr : textColour;
    }
    PlaceCursor();
    CommitRows();
    return;
  }
  // Without a scratch row, a changed row is sent from its first change to
  // its end: more bytes, the same screen.
  char* scratch = static_cast<char*>(host::Allocate(size_t{width} + 1));
  RenderRows();
  // From here to the end nothing but this window writes, so the channel
  // knows the cursor and the colour and sends neither where it need not.
  BeginUpdate();
  ShiftShownRows(highlight, highlightAttr);
  for (uint16_t r = 0; r < height; ++r)
    SendRowChanges(r, RowColour(r, highlight, highlightAttr), scratch);
  PlaceCursor();
  CommitRows();
  EndUpdate();
  host::Release(scratch);
}

uint8_t TextWindow::RowColour(uint16_t r, bool highlight, uint8_t highlightAttr) const {
  return highlight && highlightedRow != nullptr && highlightedRow(rowImage[r]) ? highlightAttr
                                                                               : textColour;
}

namespace {

// A row as the refresh sends it: columns first to last differ from what is
// shown; from blankFrom on (up to the row's end) the row is blank.
struct RowSpan {
  uint16_t first = 0;
  uint16_t last = 0;
  uint16_t blankFrom = 0;
  bool changed = false;
};

// Bytes of a cursor move, taken alike for every move in the estimates.
constexpr uint32_t MoveBytes = 8;
// Bytes of erasing to the line end (ESC [ K).
constexpr uint32_t EraseBytes = 3;
// Bytes of moving the rows with the terminal: a colour, two moves, a delete
// and an insert of lines.
constexpr uint32_t ShiftBytes = 14 + 2 * MoveBytes + 2 * 5;

// Compares row with the shown row (nullptr: blank) of width columns; whole
// sends the row from column 0 to its end even where it agrees.
RowSpan SpanOf(const char* row, const char* shown, uint16_t width, bool whole) {
  RowSpan span;
  auto shownAt = [&](uint16_t c) -> char { return shown != nullptr ? shown[c] : ' '; };
  // Most rows of a refresh are unchanged: they cost one comparison.
  if (!whole && shown != nullptr && std::memcmp(row, shown, width) == 0) return span;
  span.blankFrom = width;
  while (span.blankFrom > 0 && row[span.blankFrom - 1] == ' ')
    --span.blankFrom;
  span.last = static_cast<uint16_t>(width - 1);
  if (whole) {
    span.changed = true;
    return span;
  }
  if (shown == nullptr && span.blankFrom == 0) return span;
  while (span.first < width - 1 && row[span.first] == shownAt(span.first))
    ++span.first;
  while (span.last > 0 && row[span.last] == shownAt(span.last))
    --span.last;
  span.changed = true;
  return span;
}

// Where the written part of a span ends (one past its last column). A blank
// end of the span, in a row that may be erased to the screen's edge, is
// erased instead (erase set) when that is shorter: the row is blank from
// there to its end.
uint16_t WrittenEnd(const RowSpan& span, bool erasable, bool* erase) {
  const uint16_t end = static_cast<uint16_t>(span.last + 1);
  const uint16_t blankStart = std::max(span.first, span.blankFrom);
  *erase = erasable && blankStart < end && uint32_t{end} - blankStart > EraseBytes;
  return *erase ? blankStart : end;
}

} // namespace

uint32_t TextWindow::RowCost(uint16_t r, uint8_t attr, const char* shown,
                             uint16_t shownAttr) const {
  const RowSpan span = SpanOf(rowImage[r], shown, width, shownAttr != attr);
  if (!span.changed) return 0;
  bool erase = false;
  const uint16_t end = WrittenEnd(span, ErasesRowEnds(), &erase);
  return MoveBytes + (end - span.first) + (erase ? EraseBytes : 0);
}

void TextWindow::ShiftShownRows(bool highlight, uint8_t highlightAttr) {
  if (height < 2 || !SpansScreenLines() || TermOutput::mode != ModeAnsi) return;
  // Without lines the terminal moves, the rows are rewritten where they are.
  if (!MovesLines() || !ErasesInColour()) return;
  const uint8_t topAttr = RowColour(0, highlight, highlightAttr);
  // A view that moved by whole rows shows its new top row among the shown
  // ones, or its old top row among the new ones; nothing else is tried.
  auto same = [&](uint16_t r, uint16_t shownRow, uint8_t attr) {
    return shownColour[shownRow] == attr &&
           std::memcmp(rowImage[r], shownImage[shownRow], width) == 0;
  };
  if (same(0, 0, topAttr)) return;
  // The cost of the rows when the shown rows have moved by count (0: not).
  auto costAfter = [&](int count) {
    uint32_t bytes = count == 0 ? 0 : ShiftBytes;
    for (uint16_t r = 0; r < height; ++r) {
      const int from = r + count;
      const bool inside = from >= 0 && from < height;
      bytes +=
          RowCost(r, RowColour(r, highlight, highlightAttr), inside ? shownImage[from] : nullptr,
                  inside ? shownColour[from] : textColour);
    }
    return bytes;
  };
  int best = 0;
  uint32_t bestCost = costAfter(0);
  for (uint16_t k = 1; k < height; ++k) {
    for (int count : {int{k}, -int{k}}) {
      const bool candidate =
          count > 0 ? same(0, k, topAttr) : same(k, 0, RowColour(k, highlight, highlightAttr));
      if (!candidate) continue;
      const uint32_t cost = costAfter(count);
      if (cost < bestCost) {
        best = count;
        bestCost = cost;
      }
    }
  }
  if (best == 0 || !ShiftRows(top, top + height - 1, best, textColour)) return;
  // The record of the screen moves with the rows; the rows that came in are
  // blank in the text colour.
  const uint16_t rows = static_cast<uint16_t>(best > 0 ? best : -best);
  const uint16_t pivot = static_cast<uint16_t>(best > 0 ? rows : height - rows);
  std::rotate(shownImage, shownImage + pivot, shownImage + height);
  std::rotate(shownColour, shownColour + pivot, shownColour + height);
  const uint16_t blankStart = best > 0 ? static_cast<uint16_t>(height - rows) : 0;
  for (uint16_t r = blankStart; r < blankStart + rows; ++r) {
    std::memset(shownImage[r], ' ', width);
    shownImage[r][width] = 0;
    shownColour[r] = textColour;
  }
}

void TextWindow::SendRowChanges(uint16_t r, uint8_t attr, char* scratch) {
  const char* row = rowImage[r];
  const RowSpan span = SpanOf(row, shownImage[r], width, shownColour[r] != attr);
  if (!span.changed) return;
  PutAttr(attr);
  MoveTo(left + span.first, top + r);
  if (scratch == nullptr) {
    PutText(row + span.first);
  } else {
    bool erase = false;
    const uint16_t end = WrittenEnd(span, ErasesRowEnds(), &erase);
    const size_t count = size_t{end} - span.first;
    std::memcpy(scratch, row + span.first, count);
    scratch[count] = 0;
    if (count > 0) PutText(scratch);
    if (erase) EraseToLineEnd();
  }
  shownColour[r] = attr;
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
