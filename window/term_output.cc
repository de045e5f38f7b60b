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
  if (mode == ModeAnsi) FormatAnsiColor(attr, attrBuffer);
  if (targets & TargetUser) {
    if (mode == ModeHost) {
      host::SetColor(attr);
    } else {
      host::PrintUser("%s", attrBuffer);
    }
  }
  Capture(attrBuffer, 0);
}

void TermOutput::PutText(const char* s) {
  if (mode != ModeHost && mode != ModeAnsi) return;
  if (targets & TargetUser) host::PrintUser("%s", s);
  Capture(s, 0);
}

void TermOutput::PutChar(char c) {
  if (mode != ModeHost && mode != ModeAnsi) return;
  if (targets & TargetUser) host::PrintUser("%c", c);
  Capture(nullptr, c);
}

void TermOutput::MoveTo(int x, int y) {
  if (mode != ModeHost && mode != ModeAnsi) return;
  char sequence[40] = "";
  if (mode == ModeAnsi) FormatAnsiGoto(x, y, sequence);
  if (targets & TargetUser) {
    if (mode == ModeHost) {
      host::GotoXY(x, y);
    } else {
      host::PrintUser("%s", sequence);
    }
  }
  Capture(sequence, 0);
}
