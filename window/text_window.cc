// TextWindow's construction, destruction, geometry, whole-text operations,
// settings and frame. Screen positions are 1-based; rows of the window count
// from 0 at `top`.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "window/text_window.h"

char TextWindow::noText[1] = {0};

const char BoxChars[6][7] = {
    "\xC9\xDA\xB0\xB1\xB2\xDB", // top-left corner
    "\xBA\xB3\xB0\xB1\xB2\xDB", // left and right edges
    "\xC8\xC0\xB0\xB1\xB2\xDB", // bottom-left corner
    "\xBB\xBF\xB0\xB1\xB2\xDB", // top-right corner
    "\xCD\xC4\xB0\xB1\xB2\xDB", // top and bottom edges
    "\xBC\xD9\xB0\xB1\xB2\xDB", // bottom-right corner
};

namespace {

// The longest text a window can hold: its length must fit textLen and leave
// room for the NUL in a buffer of at most 65,535 bytes.
constexpr size_t MaxTextLength = 65534;

// Buffer capacity for a text of the given length: the length plus a reserve
// of 1025 bytes, capped at 65,535.
uint16_t CapacityFor(size_t length) {
  const size_t cap = length + 1025;
  return static_cast<uint16_t>(cap > 65535 ? 65535 : cap);
}

} // namespace

TextWindow::TextWindow(int16_t newLeft, int16_t newTop, int16_t newRight, int16_t newBottom,
                       const char* initialText) {
  failed = 0;
  const size_t length = std::strlen(initialText);
  if (length > MaxTextLength) {
    // Too long for the 16-bit fields: kept out like a refused allocation.
    failed = 1;
    textCap = 0;
    indexCap = 0;
  } else {
    textCap = CapacityFor(length);
    indexCap = static_cast<uint16_t>(textCap / 10);
    text = static_cast<char*>(host::Allocate(textCap));
    if (text == nullptr) {
      text = noText;
      textCap = 0;
      failed = 1;
    } else {
      std::memcpy(text, initialText, length + 1);
      textLen = static_cast<uint16_t>(length);
    }
    if (!TakeIndex(indexCap)) failed = 1;
  }

  PlaceRows(newLeft, newTop, newRight, newBottom);

  cursor = 0;
  curLine = 0;
  topRecenter = bottomRecenter = static_cast<int16_t>(static_cast<uint16_t>(height - 1) / 2);
  topMargin = bottomMargin = static_cast<int16_t>(static_cast<uint16_t>(bottomRecenter) / 2u);

  insertMode = 1;
  editable = 1;
  sources = SourceLocal;
  targets = TargetUser;
  TermOutput::mode = ModeHost;
  KeyInput::mode = 1;
  viewStart = 0;
  textColour = 0x75;
  framePadded = 1;
  frameStyle = -1;
  frameTopLeft = 0x78;
  frameBottomRight = 0x7F;
}

TextWindow::TextWindow() {
  failed = 1;
}

TextWindow::~TextWindow() {
  ReleaseRows();
  ReleaseText();
  TermOutput::Teardown(); // the key input part tears itself down after this
}

void* TextWindow::operator new(size_t bytes) noexcept {
  return host::Allocate(bytes);
}
void TextWindow::operator delete(void* block) noexcept {
  host::Release(block);
}

void TextWindow::PlaceRows(int16_t newLeft, int16_t newTop, int16_t newRight, int16_t newBottom) {
  left = newLeft;
  top = newTop;
  right = newRight;
  bottom = newBottom;
  width = static_cast<uint16_t>(right - left + 1);
  height = static_cast<uint16_t>(bottom - top + 1);
  TakeRows();
}

void TextWindow::TakeRows() {
  // A rectangle without columns or rows gets no row images at all; drawing
  // then skips the window.
  if (right - left + 1 <= 0 || bottom - top + 1 <= 0) {
    failed = 1;
    failedAtCap = 0;
    return;
  }
  const size_t rowBytes = size_t{width} + 1;
  rowImage = static_cast<char**>(host::Allocate(height * sizeof(char*)));
  shownImage = static_cast<char**>(host::Allocate(height * sizeof(char*)));
  shownColour = static_cast<uint16_t*>(host::Allocate(height * sizeof(uint16_t)));
  for (char** table : {rowImage, shownImage}) {
    if (table != nullptr) std::fill(table, table + height, nullptr);
  }
  if (shownColour != nullptr) std::fill(shownColour, shownColour + height, NoColour);
  bool complete = rowImage != nullptr && shownImage != nullptr && shownColour != nullptr;
  if (complete) {
    for (uint16_t r = 0; r < height && complete; ++r) {
      rowImage[r] = static_cast<char*>(host::Allocate(rowBytes));
      shownImage[r] = static_cast<char*>(host::Allocate(rowBytes));
      complete = rowImage[r] != nullptr && shownImage[r] != nullptr;
      if (rowImage[r] != nullptr) {
        std::memset(rowImage[r], ' ', width);
        rowImage[r][width] = 0;
      }
      if (shownImage[r] != nullptr) std::memset(shownImage[r], 0, rowBytes);
    }
  }
  // A window draws all of its rows or none: a partial set is given back.
  if (!complete) {
    failed = 1;
    failedAtCap = 0;
    ReleaseRows();
  }
}

void TextWindow::ReleaseRows() {
  host::Release(shownColour);
  shownColour = nullptr;
  for (char*** table : {&rowImage, &shownImage}) {
    if (*table == nullptr) continue;
    for (uint16_t r = 0; r < height; ++r)
      host::Release((*table)[r]);
    host::Release(*table);
    *table = nullptr;
  }
}

bool TextWindow::TakeIndex(uint16_t entries) {
  // At least line 0 and the two end marks, so that a window that has not
  // been laid out yet already has a valid (empty) index; a short file's
  // index of 0 entries thus starts with 3.
  if (entries < 3) entries = 3;
  lineIndex = static_cast<uint16_t*>(host::Allocate(size_t{entries} * sizeof(uint16_t)));
  if (lineIndex == nullptr) {
    indexCap = 0; // the first layout takes it on demand
    return false;
  }
  indexCap = entries;
  lineIndex[0] = 0;
  lineIndex[1] = lineIndex[2] = EndMark;
  lastLine = 0;
  return true;
}

void TextWindow::ReleaseText() {
  if (text != noText) host::Release(text);
  text = noText;
  textLen = 0;
  cursor = 0;
  failedAtCap = 0; // the capped text is gone
  host::Release(lineIndex);
  lineIndex = nullptr;
  indexCap = 0;
}

int16_t TextWindow::Move(int16_t newLeft, int16_t newTop, int16_t newRight, int16_t newBottom,
                         uint8_t clearFirst) {
  if (newLeft < 0 || newRight <= newLeft || newTop < 0 || newBottom < newTop) return 1;
  if (clearFirst) Clear();
  ReleaseRows();
  PlaceRows(newLeft, newTop, newRight, newBottom);
  Redraw();
  return 0;
}

int16_t TextWindow::SetText(const char* newText) {
  const size_t length = std::strlen(newText);
  if (length > MaxTextLength) return 1; // refused before anything is given back
  failed = 1;
  ReleaseText();
  curLine = 0;
  viewStart = 0;
  textCap = CapacityFor(length);
  indexCap = static_cast<uint16_t>(textCap / 10);
  char* buffer = static_cast<char*>(host::Allocate(size_t{textCap} + 1024));
  if (buffer == nullptr) {
    textCap = 0;
    indexCap = 0;
    return 1;
  }
  text = buffer;
  text[0] = 0;
  if (!TakeIndex(indexCap)) return 1;
  failed = 0;
  std::memcpy(text, newText, length + 1);
  textLen = static_cast<uint16_t>(length);
  cursor = 0;
  Redraw();
  return 0;
}

int16_t TextWindow::LoadText(const char* path) {
  host::File* file = host::OpenFile(path, "r");
  if (file == nullptr) return 1;
  const uint16_t size = static_cast<uint16_t>(FileSizeOf(path) & 0xFFFF);
  failed = 1;
  ReleaseText();
  curLine = 0;
  viewStart = 0;
  textCap = size;
  char* buffer = static_cast<char*>(host::Allocate(size_t{textCap} + 1024));
  if (buffer == nullptr) {
    textCap = 0;
    host::CloseFile(file);
    return 1;
  }
  text = buffer;
  // The buffer has 1024 bytes beyond textCap, so the NUL always fits.
  const size_t bytesRead = host::ReadBytes(text, textCap, file);
  text[bytesRead] = 0;
  textLen = static_cast<uint16_t>(std::strlen(text));
  if (!TakeIndex(static_cast<uint16_t>(bytesRead / 10))) {
    host::CloseFile(file);
    return 1;
  }
  failed = 0;
  // Files padded with 0xFF (as some editors and transfers leave them) lose
  // the padding.
  while (textLen > 0 && static_cast<uint8_t>(text[textLen - 1]) == 0xFF)
    text[--textLen] = 0;
  cursor = 0;
  host::CloseFile(file);
  return 0;
}

int16_t TextWindow::SaveText(const char* path) {
  host::File* file = host::OpenFile(path, "w");
  if (file == nullptr) return -1;
  const bool written = host::WriteText(file, "%s", text) >= 0;
  const bool closed = host::CloseFile(file) == 0;
  return written && closed ? 0 : -1;
}

int16_t TextWindow::SetCursor(uint16_t offset) {
  if (offset > textLen) return 1;
  cursor = offset;
  return 0;
}

int16_t TextWindow::SetScrollMargins(int16_t newTopRecenter, int16_t newBottomRecenter,
                                     int16_t newTopMargin, int16_t newBottomMargin) {
  const uint16_t span = static_cast<uint16_t>(newTopRecenter + newBottomRecenter + 1);
  if (span >= width || newTopRecenter <= newTopMargin || newBottomRecenter <= newBottomMargin) {
    return 1;
  }
  topRecenter = newTopRecenter;
  bottomRecenter = newBottomRecenter;
  topMargin = newTopMargin;
  bottomMargin = newBottomMargin;
  return 0;
}

void TextWindow::DrawFrame() {
  if (frameStyle < 0 || frameStyle > 5) return;
  const int s = frameStyle;
  enum { TopLeft, Side, BottomLeft, TopRight, Horizontal, BottomRight };
  const uint8_t topLeftAttr = static_cast<uint8_t>(frameTopLeft);
  const uint8_t bottomRightAttr = static_cast<uint8_t>(frameBottomRight);
  // Without padding the frame starts right at the edge, with no blank cell
  // outside it.
  const int outer = framePadded ? left - 2 : left - 1;
  auto leftSide = [&](int y, int part) {
    PutAttr(topLeftAttr);
    MoveTo(outer, y);
    if (framePadded) PutChar(' ');
    PutChar(BoxChars[part][s]);
  };
  auto rightSide = [&](int y, int part) {
    MoveTo(right + 1, y);
    PutChar(BoxChars[part][s]);
    if (framePadded) PutChar(' ');
  };
  auto horizontal = [&] {
    for (int i = 0; i <= width; ++i)
      PutChar(BoxChars[Horizontal][s]);
  };

  leftSide(top - 1, TopLeft);
  horizontal();
  PutAttr(bottomRightAttr);
  rightSide(top - 1, TopRight);
  for (int y = top; y <= bottom; ++y) {
    leftSide(y, Side);
    PutAttr(bottomRightAttr);
    rightSide(y, Side);
  }
  leftSide(bottom + 1, BottomLeft);
  PutAttr(bottomRightAttr);
  horizontal();
  rightSide(bottom + 1, BottomRight);
}

const char* TextWindow::CheckInvariants() const {
  if (text == nullptr) return "no text pointer";
  if (std::strlen(text) != textLen) return "text length differs from its NUL";
  if (cursor > textLen) return "cursor beyond the text";
  if (failedAtCap && !failed) return "cap failure noted without failed";
  if (lineIndex == nullptr) return nullptr; // not laid out yet
  if (lastLine + 2u >= indexCap) return "index entries beyond its capacity";
  if (lineIndex[0] != 0) return "line 0 does not start at 0";
  bool viewFound = viewStart == 0;
  for (uint32_t k = 1; k <= lastLine; ++k) {
    if (lineIndex[k] < lineIndex[k - 1]) return "line entries not ascending";
    if (lineIndex[k] > textLen) return "line entry beyond the text";
    if (lineIndex[k] == viewStart) viewFound = true;
  }
  if (!viewFound) return "viewStart is not a line entry";
  return nullptr;
}
