// The wrapped layout of a window's text: the line index, the cursor's line,
// row and column, scrolling with margins, and the row images.
//
// A line is a wrapped line (lineIndex[k] = text offset where line k starts);
// a row is a screen row of the window counted from its top (0); columns count
// from 0. Wrapping rules, shared by the layout and the rendering: a newline,
// or a character arriving at column `width`, breaks the line; a line that
// breaks inside a word is wrapped back to its last space; a space at which a
// line breaks, and one space right after a newline, take no column. An empty
// line's entry is the newline that opened it.
//
// The layout restarts `height` lines above the cursor's previous line and
// stops `width` x `height` characters past the cursor (two rows' worth in a
// window of one row), so its cost does not grow with the text; the entries
// before the restart line are kept from earlier layouts.
#include <algorithm>
#include <cstring>

#include "window/text_window.h"

namespace {

// The first line (0..lastLine) whose entry equals offset, or lastLine + 1 when
// none does. The entries ascend, so a binary search finds the first match.
uint32_t FindLine(const uint16_t* lineIndex, uint16_t lastLine, uint16_t offset) {
  const uint16_t* end = lineIndex + lastLine + 1;
  const uint16_t* found = std::lower_bound(lineIndex, end, offset);
  if (found == end || *found != offset) return uint32_t{lastLine} + 1;
  return static_cast<uint32_t>(found - lineIndex);
}

} // namespace

void TextWindow::GrowIndex(uint32_t newCap) {
  if (newCap > 65535) newCap = 65535;
  void* grown = lineIndex != nullptr ? host::Reallocate(lineIndex, newCap * sizeof(uint16_t))
                                     : host::Allocate(newCap * sizeof(uint16_t));
  if (grown == nullptr) {
    host::PrintUser("%s", "out of memory allocating index array\n");
    host::ExitPlugin();
  }
  lineIndex = static_cast<uint16_t*>(grown);
  indexCap = static_cast<uint16_t>(newCap);
}

void TextWindow::Relayout() {
  // Line numbers, columns and offsets are kept in 32 bits here: a text of
  // 65,024 newlines has more lines than a signed 16-bit field holds.
  uint32_t brk = 0;
  int32_t col = 0;
  int32_t cursorLine = -1; // the line holding the cursor, once found
  curRow = -1;
  curCol = -1;

  int32_t a = std::max<int32_t>(0, int32_t{curLine} - height);
  if (indexCap <= a) {
    // Only a fresh index can be this short, and it knows no line but 0.
    GrowIndex(static_cast<uint32_t>(a) + 32);
    a = 0;
  }
  lineIndex[0] = 0;
  // The walk must start before the cursor: after a jump of the cursor, or a
  // deletion just before the restart line, step back to a line that starts
  // before it. A cursor right at the restart line's start needs the line
  // before too: a line cut there ends with the cursor on it.
  while (a > 0 && lineIndex[a] >= cursor)
    --a;

  uint32_t n = static_cast<uint32_t>(a);
  uint32_t p = lineIndex[a];
  // A window of one row walks one row further: the walk must reach the end
  // of the cursor's line, or a full line there would look like the last one
  // (Down would stop, Ctrl-Y would take the rest of the text).
  const uint32_t limit = uint32_t{cursor} + uint32_t{width} * std::max<uint32_t>(height, 2);
  // An empty line's entry is the newline that opened it; that newline ended
  // the line before, so it opens no further line here (and a cursor on it
  // belongs to the line before).
  if (a > 0 && text[p] == '\n') {
    if (p == cursor) cursorLine = a - 1;
    ++p;
  }

  while (text[p] != 0 && p < limit) {
    const uint8_t c = static_cast<uint8_t>(text[p]);
    if (c != '\n' && col < width) {
      // An ordinary character.
      if (p == cursor) cursorLine = static_cast<int32_t>(n);
      if (c == ' ') brk = static_cast<uint32_t>(col);
      const bool dropped = c == ' ' && col == 0 && n != 0 && text[p - 1] != ' ';
      if (!dropped) {
        lineIndex[n] = static_cast<uint16_t>(p - col);
        ++col;
      }
    } else {
      // A break.
      if (p == cursor) cursorLine = static_cast<int32_t>(n);
      col = 0;
      if (c != ' ' && c != '\n' && brk != 0) {
        // Wrap back at the last space: the word moves to the new line, and
        // with it a cursor inside it.
        col = static_cast<int32_t>(width - brk - 1);
        const int64_t movedFrom = int64_t{p} - (width - brk);
        if (cursorLine != -1 && movedFrom < cursor && cursor <= p) ++cursorLine;
      }
      ++n;
      if (indexCap <= n) GrowIndex(uint32_t{indexCap} + 32);
      const bool dropped = col == 0 && c == ' ' && p > 0 && text[p - 1] != ' ';
      if (dropped) {
        // A line opened by a dropped space has no character of its own yet:
        // its entry is the end of the text when the text ends here, else the
        // space itself (a later character of the line overwrites it).
        lineIndex[n] = static_cast<uint16_t>(text[p + 1] == 0 ? p + 1 : p);
      } else if (c == '\n') {
        lineIndex[n] = static_cast<uint16_t>(p);
      } else {
        lineIndex[n] = static_cast<uint16_t>(p - col);
        ++col;
      }
      brk = 0;
    }
    ++p;
  }

  if (indexCap <= n + 2) GrowIndex(uint32_t{indexCap} + 32);
  lineIndex[n + 1] = lineIndex[n + 2] = EndMark;
  lastLine = static_cast<uint16_t>(n);
  if (cursorLine == -1) cursorLine = static_cast<int32_t>(n); // cursor at the end of the text

  int32_t column = int32_t{cursor} - lineIndex[cursorLine];
  // A cursor right after a newline stands at column 0 of the line it opens.
  if (cursor > 0 && text[cursor - 1] == '\n' && cursorLine > 0) {
    column = std::max<int32_t>(0, column - 1);
  }
  curCol = static_cast<int16_t>(std::clamp<int32_t>(column, INT16_MIN, INT16_MAX));
  curLine = static_cast<uint16_t>(cursorLine);

  // Scrolling. k is the view's top line; a top line that is no longer an
  // entry (lastLine + 1) makes rule A fire and re-anchors the view. The new
  // top line never lies below the cursor's line or past the last line.
  const uint32_t k = FindLine(lineIndex, lastLine, viewStart);
  auto topEntry = [&](int32_t line) { return lineIndex[std::clamp<int32_t>(line, 0, curLine)]; };
  if (curLine < static_cast<uint16_t>(k + topMargin)) {
    viewStart = topEntry(int32_t{curLine} - topRecenter + 1);
  }
  if (static_cast<uint16_t>(curLine + bottomMargin) > static_cast<uint16_t>(k + height)) {
    viewStart = topEntry(int32_t{curLine} - (height - bottomRecenter) - 1);
  }
  const uint32_t top = FindLine(lineIndex, lastLine, viewStart);
  curRow = static_cast<int16_t>(int32_t{curLine} - static_cast<int32_t>(top));
}

void TextWindow::RenderRows() {
  if (rowImage != nullptr) {
    for (uint16_t r = 0; r < height; ++r) {
      std::memset(rowImage[r], ' ', width);
      rowImage[r][width] = 0;
    }
  }
  Relayout();
  if (rowImage == nullptr) return;

  uint32_t p = viewStart;
  uint32_t row = 0;
  uint32_t col = 0;
  uint32_t brk = 0;
  while (row < height && text[p] != 0) {
    const uint8_t c = static_cast<uint8_t>(text[p]);
    char* line = rowImage[row];
    if (c != '\n' && col < width) {
      if (c == ' ') brk = col;
      const bool dropped = c == ' ' && col == 0 && row != 0 && p > 0 && text[p - 1] != ' ';
      if (!dropped) line[col++] = static_cast<char>(c);
    } else {
      col = 0;
      if (c != ' ' && c != '\n' && brk != 0) {
        // Wrap back: the word after the last space goes to the next row.
        const uint32_t moved = width - brk - 1;
        if (row + 1 < height) {
          std::memcpy(rowImage[row + 1], line + brk + 1, moved);
          col = moved;
        }
        std::memset(line + brk + 1, ' ', moved);
      }
      // The newline at the top of the view is the entry of an empty top
      // line: it opens no row.
      if (!(c == '\n' && p == viewStart && viewStart != 0)) ++row;
      if (row >= height) break;
      const bool dropped = col == 0 && c == ' ' && p > 0 && text[p - 1] != ' ';
      if (!dropped && c != '\n') rowImage[row][col++] = static_cast<char>(c);
      brk = 0;
    }
    ++p;
  }
}

void TextWindow::CommitRows() {
  if (rowImage == nullptr || shownImage == nullptr) return;
  for (uint16_t r = 0; r < height; ++r)
    std::memcpy(shownImage[r], rowImage[r], size_t{width} + 1);
}
