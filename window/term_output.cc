// The terminal output channel: host calls or ANSI sequences to the user, an
// optional ANSI transcript in the capture file, and the library's small
// helpers. Positions are 1-based (column, row).
#include "window/term_output.h"

#include <cstdio>
#include <cstring>

const uint16_t AnsiColorMap[8] = {0, 4, 2, 6, 1, 5, 3, 7};

namespace {

// Numbers the capture files of one run; the first channel uses 1.
uint16_t captureCounter = 0;
// PutAttr formats into this one buffer, shared by every channel.
char attrBuffer[40];

} // namespace

char* FormatAnsiColor(uint8_t attr, char* buf) {
  const unsigned fg = attr & 0x0F;
  const unsigned bg = (attr >> 4) & 7;
  const char* blink = (attr & 0x80) ? ";5" : "";
  if (fg > 7) {
    std::sprintf(buf, "\x1b[0;%i;%i;1%sm", AnsiColorMap[fg - 8] + 30, AnsiColorMap[bg] + 40, blink);
  } else {
    std::sprintf(buf, "\x1b[0;%i;%i;2%sm", AnsiColorMap[fg] + 30, AnsiColorMap[bg] + 40, blink);
  }
  return buf;
}

char* FormatAnsiGoto(int x, int y, char* buf) {
  // 40 bytes hold the sequence for any pair of int values.
  std::snprintf(buf, 40, "\x1b[%i;%iH", y, x);
  return buf;
}

uint32_t FileSizeOf(const char* path) {
  host::FindData found{};
  if (host::FindFirst(path, 0, &found) != 0) return 0;
  const uint32_t size = found.size;
  host::FindClose(&found);
  return size;
}

int CompareNoCase(const char* a, const char* b) {
  // Compares as if on lower-cased copies, without taking any: a comparison
  // can then never fail for want of memory.
  auto lower = [](unsigned char c) -> int { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  for (;; ++a, ++b) {
    const int ca = lower(static_cast<unsigned char>(*a));
    const int cb = lower(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

TermOutput::TermOutput() {
  ++captureCounter;
  std::snprintf(captureName, sizeof captureName, "_OUTPUT_.%03u",
                static_cast<unsigned>(captureCounter));
  captureFile = host::OpenFile(captureName, "w+b");
}

TermOutput::~TermOutput() {
  Teardown();
}

void* TermOutput::operator new(size_t bytes) noexcept {
  return host::Allocate(bytes);
}
void TermOutput::operator delete(void* block) noexcept {
  host::Release(block);
}

void TermOutput::Teardown() {
  if (captureFile == nullptr) return;
  host::CloseFile(captureFile);
  captureFile = nullptr;
  host::DeleteFile(captureName);
}

int16_t TermOutput::RestartCapture(const char* name) {
  Teardown();
  std::snprintf(captureName, sizeof captureName, "%s", name);
  captureFile = host::OpenFile(captureName, "w+b");
  return captureFile == nullptr ? 1 : 0;
}

void TermOutput::Capture(const char* s, char c) {
  // A capture file that could not be created is skipped: no write, no flush.
  if (!(targets & TargetCapture) || captureFile == nullptr) return;
  // The transcript is of ANSI output only; host-call output just flushes it.
  if (mode == ModeAnsi) {
    if (s != nullptr) {
      host::WriteText(captureFile, "%s", s);
    } else {
      host::WriteText(captureFile, "%c", c);
    }
  }
  host::FlushFile(captureFile);
}

void TermOutput::PutAttr(uint8_t attr) {
  if (mode != ModeHost && mode != ModeAnsi) return;
  if (updating && colourInEffect == attr) return;
  if (mode == ModeAnsi) FormatAnsiColor(attr, attrBuffer);
  if (targets & TargetUser) {
    if (mode == ModeHost) {
      host::SetColor(attr);
    } else {
      host::PrintUser("%s", attrBuffer);
    }
  }
  Capture(attrBuffer, 0);
  if (updating) colourInEffect = attr;
}

void TermOutput::PutText(const char* s) {
  if (mode != ModeHost && mode != ModeAnsi) return;
  if (targets & TargetUser) host::PrintUser("%s", s);
  Capture(s, 0);
  Advance(s, std::strlen(s));
}

void TermOutput::PutChar(char c) {
  if (mode != ModeHost && mode != ModeAnsi) return;
  if (targets & TargetUser) host::PrintUser("%c", c);
  Capture(nullptr, c);
  Advance(&c, 1);
}

void TermOutput::MoveTo(int x, int y) {
  if (mode != ModeHost && mode != ModeAnsi) return;
  const bool known = updating && cursorX > 0;
  if (known && cursorX == x && cursorY == y) return;
  char sequence[40] = "";
  if (mode == ModeAnsi) {
    // Relative moves need a target on the screen; a column or row below 1
    // goes out as it was asked for, and the cursor is then not known.
    if (known && x >= 1 && y >= 1) {
      ShortestMove(x, y, sequence);
    } else {
      FormatAnsiGoto(x, y, sequence);
    }
  }
  if (targets & TargetUser) {
    if (mode == ModeHost) {
      host::GotoXY(x, y);
    } else {
      host::PrintUser("%s", sequence);
    }
  }
  Capture(sequence, 0);
  if (updating) {
    const bool onScreen = x >= 1 && y >= 1 && x <= ScreenColumns;
    cursorX = onScreen ? x : 0;
    cursorY = onScreen ? y : 0;
  }
}

void TermOutput::BeginUpdate() {
  updating = true;
  cursorX = cursorY = 0;
  colourInEffect = -1;
}

void TermOutput::EndUpdate() {
  updating = false;
  cursorX = cursorY = 0;
  colourInEffect = -1;
}

void TermOutput::EraseToLineEnd() {
  if (mode == ModeHost) {
    if (targets & TargetUser) host::ClearToEol();
    Capture("", 0);
  } else {
    SendSequence("\x1b[K");
  }
}

bool TermOutput::ShiftRows(int first, int last, int count, uint8_t blankAttr) {
  const int rows = count > 0 ? count : -count;
  if (mode != ModeAnsi || count == 0 || rows > last - first) return false;
  if (!MovesLines() || !ErasesInColour()) return false;
  // Deleting lines pulls every row below up, inserting pushes them down
  // again: the pair moves first..last alone, whatever the screen's height.
  // Both act on whole lines from column 1 and leave the cursor in its row;
  // it stands in column 1 already, so it is known afterwards.
  char deleteLines[24];
  char insertLines[24];
  std::snprintf(deleteLines, sizeof deleteLines, "\x1b[%iM", rows);
  std::snprintf(insertLines, sizeof insertLines, "\x1b[%iL", rows);
  PutAttr(blankAttr);
  MoveTo(1, count > 0 ? first : last - rows + 1);
  SendSequence(deleteLines);
  MoveTo(1, count > 0 ? last - rows + 1 : first);
  SendSequence(insertLines);
  return true;
}

void TermOutput::SendSequence(const char* sequence) {
  if (mode != ModeAnsi) return;
  if (targets & TargetUser) host::PrintUser("%s", sequence);
  Capture(sequence, 0);
}

void TermOutput::Advance(const char* s, size_t length) {
  if (!updating || cursorX == 0) return;
  // A control byte moves the cursor differently on different terminals (a
  // BBS terminal shows most of them as glyphs, DEL included).
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      cursorX = cursorY = 0;
      return;
    }
  }
  cursorX += static_cast<int>(length);
  if (cursorX > ScreenColumns) cursorX = cursorY = 0;
}

namespace {

// Appends ESC [ n final to buf, or ESC [ final for n = 1.
void AppendMove(char* buf, int n, char final) {
  char* end = buf + std::strlen(buf);
  if (n == 1) {
    std::sprintf(end, "\x1b[%c", final);
  } else {
    std::sprintf(end, "\x1b[%i%c", n, final);
  }
}

} // namespace

void TermOutput::ShortestMove(int x, int y, char* buf) const {
  // Every way starts in the cursor's column and ends in x: along the row
  // with C or D, down with CR LF (then column 1) or B, up with A.
  char best[40];
  FormatAnsiGoto(x, y, best);
  auto consider = [&](const char* way) {
    if (std::strlen(way) < std::strlen(best)) std::strcpy(best, way);
  };
  auto along = [&](char* way, int from) {
    if (x > from) AppendMove(way, x - from, 'C');
    if (x < from) AppendMove(way, from - x, 'D');
  };
  char way[40] = "";
  if (y > cursorY) {
    AppendMove(way, y - cursorY, 'B');
  } else if (y < cursorY) {
    AppendMove(way, cursorY - y, 'A');
  }
  along(way, cursorX);
  consider(way);
  if (y > cursorY && y - cursorY <= 3) {
    way[0] = 0;
    for (int row = cursorY; row < y; ++row)
      std::strcat(way, "\r\n");
    along(way, 1);
    consider(way);
  }
  std::strcpy(buf, best);
}
