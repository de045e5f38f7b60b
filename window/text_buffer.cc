// The text buffer's growth, the dropping of its oldest lines, and the
// editing and cursor operations that keys map to. The key operations change
// only the text and `cursor`; the line fields they read (curLine, curCol,
// curRow, lastLine, lineIndex) describe the text as the previous layout found
// it. Dropping lines moves every offset, so it lays the text out afresh.
// Offsets are 16-bit; lines are wrapped lines.
//
// Where the 16-bit design would read outside the text (the end mark 0x7FFF
// taken for an offset in a text longer than 32,767 bytes, a look at the byte
// after the NUL), the read is guarded; results for ordinary texts are the
// same.
#include <algorithm>
#include <cstring>

#include "window/text_window.h"

namespace {

// Room kept free in the buffer before a character is added.
constexpr uint32_t Reserve = 512;
// Growth step and cap of the buffer.
constexpr uint32_t GrowthStep = 1024;
constexpr uint32_t MaxCapacity = 65535;

} // namespace

bool TextWindow::GrowText() {
  if (uint32_t{textLen} + Reserve <= textCap) return true;
  if (text == noText) {
    failed = 1;
    failedAtCap = 0;
    return false;
  }
  const uint32_t newCap = textCap > MaxCapacity - GrowthStep ? MaxCapacity : textCap + GrowthStep;
  // At the cap, and for a loaded text that fills its capacity right below
  // it (the character and the NUL must fit), the character is refused.
  if (textCap == MaxCapacity || uint32_t{textLen} + 2 > newCap) {
    if (!failed) failedAtCap = 1;
    failed = 1;
    return false;
  }
  void* grown = host::Reallocate(text, newCap);
  if (grown == nullptr) {
    failed = 1;
    failedAtCap = 0;
    return false;
  }
  text = static_cast<char*>(grown);
  textCap = static_cast<uint16_t>(newCap);
  return true;
}

void TextWindow::InsertChar(uint8_t c) {
  // A NUL would end the text early; no key produces one.
  if (!editable || c == 0) return;
  if (insertMode) {
    if (!GrowText()) return;
    std::memmove(text + cursor + 1, text + cursor, size_t{textLen} - cursor + 1);
    text[cursor++] = static_cast<char>(c);
    ++textLen;
  } else if (cursor == textLen) {
    if (!GrowText()) return;
    text[cursor++] = static_cast<char>(c);
    text[cursor] = 0;
    ++textLen;
  } else {
    text[cursor++] = static_cast<char>(c); // a newline is overwritten like any other
  }
}

uint16_t TextWindow::DropOldestLines(uint16_t bytes) {
  if (bytes == 0 || bytes > textLen) return 0;
  const void* newline = std::memchr(text + bytes - 1, '\n', size_t{textLen} - (bytes - 1u));
  if (newline == nullptr) return 0;
  // The cut lies right after a newline, so the rest starts a line just as a
  // text does and every later line wraps as before.
  const uint16_t cut = static_cast<uint16_t>(static_cast<const char*>(newline) - text + 1);
  std::memmove(text, text + cut, size_t{textLen} - cut + 1);
  textLen = static_cast<uint16_t>(textLen - cut);
  cursor = cursor >= cut ? static_cast<uint16_t>(cursor - cut) : 0;
  // A view top that no longer names a line makes the layout re-anchor it.
  viewStart = viewStart >= cut ? static_cast<uint16_t>(viewStart - cut) : 0;
  if (failedAtCap && uint32_t{textLen} + Reserve <= textCap) failed = failedAtCap = 0;
  // The old entries are offsets into the old text; a walk from line 0 needs
  // none of them (line 0 always starts at 0).
  curLine = 0;
  Relayout();
  return cut;
}

void TextWindow::Backspace() {
  if (!editable || cursor == 0) return;
  if (insertMode) {
    std::memmove(text + cursor - 1, text + cursor, size_t{textLen} - cursor + 1);
    --cursor;
    --textLen;
  } else {
    text[--cursor] = ' ';
  }
}

void TextWindow::DeleteChar() {
  if (!editable || cursor >= textLen) return;
  std::memmove(text + cursor, text + cursor + 1, size_t{textLen} - cursor);
  --textLen;
}

void TextWindow::DeleteWord() {
  if (!editable || cursor >= textLen) return;
  // The word runs through the next space or newline, or to the end.
  uint32_t e = cursor;
  while (e < textLen && text[e] != ' ' && text[e] != '\n')
    ++e;
  if (e == textLen) e = textLen - 1u;
  const uint32_t removed = e - cursor + 1;
  std::memmove(text + cursor, text + e + 1, size_t{textLen} - e);
  textLen = static_cast<uint16_t>(textLen - removed);
}

void TextWindow::DeleteLine() {
  if (!editable || cursor >= textLen || curLine > lastLine) return;
  const uint16_t start = std::min(lineIndex[curLine], textLen);
  const uint16_t next = curLine == lastLine ? textLen : std::min(lineIndex[curLine + 1u], textLen);
  if (start < next) {
    std::memmove(text + start, text + next, size_t{textLen} - next + 1);
    textLen = static_cast<uint16_t>(textLen - (next - start));
    cursor = start;
  } else if (start == next) {
    // Two lines share one entry (a text starting with two newlines).
    DeleteChar();
    cursor = std::min<uint16_t>(static_cast<uint16_t>(start + 1), textLen);
  }
}

void TextWindow::NewLine() {
  if (editable) {
    InsertChar('\n');
  } else {
    CursorDown();
  }
}

void TextWindow::CursorDown() {
  // The last line has no next line; the test on the line number also holds
  // for texts longer than the end mark 0x7FFF.
  if (curLine >= lastLine) return;
  const uint16_t from = lineIndex[curLine + 1u];
  if (textLen <= from) return;
  // Past the last line the end mark means the end of the text.
  const uint16_t limit = curLine + 1u == lastLine ? textLen : lineIndex[curLine + 2u];
  uint32_t p = from;
  while (p <= limit && text[p] != '\n' && p < textLen && int32_t(p - from) < curCol)
    ++p;
  if (text[p] == '\n' && text[p + 1] == '\n') ++p; // onto the empty line that follows
  cursor = static_cast<uint16_t>(p);
}

void TextWindow::CursorUp() {
  if (curRow == 0 || curLine == 0) return;
  const uint16_t from = lineIndex[curLine - 1u];
  const uint16_t limit = lineIndex[curLine];
  uint32_t p = from;
  // Never past the NUL: a line whose entry is the end of the text would
  // otherwise let the search step over it.
  while (p <= limit && p < textLen && text[p] != '\n' && int32_t(p - from) < curCol)
    ++p;
  if (p != 0 && p < textLen && text[p] == '\n' && text[p + 1] == '\n') ++p;
  cursor = static_cast<uint16_t>(p);
}

void TextWindow::PageDown() {
  if (curLine > lastLine) return;
  const uint32_t target = std::min<uint32_t>(lastLine, uint32_t{curLine} + height);
  int32_t col = int32_t{cursor} - lineIndex[curLine];
  cursor = std::min(lineIndex[target], textLen);
  while (text[cursor] != '\n' && text[cursor] != 0 && col > 0)
    ++cursor, --col;
}

void TextWindow::PageUp() {
  if (curLine > lastLine) return;
  const int32_t target = std::max<int32_t>(0, int32_t{curLine} - height);
  int32_t col = int32_t{cursor} - lineIndex[curLine];
  cursor = std::min(lineIndex[target], textLen);
  while (text[cursor] != '\n' && text[cursor] != 0 && col > 0)
    ++cursor, --col;
}

void TextWindow::LineStart() {
  if (curLine > lastLine) return;
  cursor = std::min(lineIndex[curLine], textLen);
}

void TextWindow::LineEnd() {
  if (curLine > lastLine) return;
  // On the last line the end mark stands for "no end": the text's end.
  const int32_t end = curLine == lastLine ? int32_t{textLen} + 1 : lineIndex[curLine + 1u];
  int32_t p = std::min(lineIndex[curLine], textLen);
  while (p < end - 1 && p < textLen)
    ++p;
  if (p < textLen && text[p + 1] == '\n') ++p;
  cursor = static_cast<uint16_t>(p);
}
