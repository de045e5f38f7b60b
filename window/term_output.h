// The terminal output channel of a text window, and the small helpers that
// go with it (ANSI formatting, file size, case-blind comparison).
//
// Conventions: screen positions are 1-based, column first (x, y); colours are
// PC text attributes (bits 0-3 foreground, 4-6 background, 7 blink). Text is
// always handed to the host as the argument of "%s" or "%c", never as the
// format. A channel optionally mirrors its ANSI output into a capture file in
// the current directory; a capture file that cannot be created is skipped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

// Maps a PC colour number (0 black, 1 blue, 2 green, 3 cyan, 4 red,
// 5 magenta, 6 brown, 7 light grey) to an ANSI colour number.
extern const uint16_t AnsiColorMap[8];

// Writes the ANSI colour sequence for attr into buf (at least 15 bytes; the
// callers use 40) and returns buf. Every sequence resets first (0), then
// names foreground and background and gives the intensity: 1 bright, 2 normal.
char* FormatAnsiColor(uint8_t attr, char* buf);

// Writes the ANSI cursor-position sequence for column x, row y into buf and
// returns buf (row first in the sequence, as ANSI wants it).
char* FormatAnsiGoto(int x, int y, char* buf);

// Returns the size in bytes of the ordinary file named by the DOS path, 0 when
// no file matches (the same as for an empty file).
uint32_t FileSizeOf(const char* path);

// Compares two strings ignoring the case of the ASCII letters: negative, 0 or
// positive like strcmp on both strings converted to lower case.
int CompareNoCase(const char* a, const char* b);

// Where a channel's output goes (its targets bits).
enum OutputTarget : uint8_t {
  TargetUser = 0x01,    // the user's terminal
  TargetCapture = 0x40, // the capture file
};

// Output modes of a channel.
enum OutputMode : int16_t {
  ModeHost = 1, // the host's own colour and cursor operations
  ModeAnsi = 2, // ANSI escape sequences sent as text through PrintUser
};

class TermOutput {
public:
  // Creates the next capture file "_OUTPUT_.nnn" of the run (empty, read and
  // write, binary). mode and targets are left to the owner (both 0).
  TermOutput();
  // Closes and deletes the capture file.
  ~TermOutput();
  TermOutput(const TermOutput&) = delete;
  TermOutput& operator=(const TermOutput&) = delete;

  // Heap channels take their storage from the host; nullptr when refused, in
  // which case no channel is built.
  static void* operator new(size_t bytes) noexcept;
  static void operator delete(void* block) noexcept;

  // Closes and deletes the capture file; safe to call twice.
  void Teardown();

  // Plain field access.
  void SetMode(int16_t newMode) { mode = newMode; }
  int16_t GetMode() const { return mode; }
  void SetTargets(uint8_t bits) { targets = bits; }
  uint8_t GetTargets() const { return targets; }
  // The capture file's name.
  const char* CaptureName() const { return captureName; }
  // True while a capture file is open.
  bool HasCaptureFile() const { return captureFile != nullptr; }

  // Replaces the capture file by a new, empty one named name (the old one is
  // deleted). Returns 0, or 1 when the new file cannot be opened.
  int16_t RestartCapture(const char* name);

  // Switches the colour to a PC text attribute.
  void PutAttr(uint8_t attr);
  // Writes a NUL-terminated string.
  void PutText(const char* s);
  // Writes one character.
  void PutChar(char c);
  // Moves the cursor to column x, row y (1-based).
  void MoveTo(int x, int y);

protected:
  int16_t mode = 0;    // OutputMode; any other value sends nothing
  uint8_t targets = 0; // OutputTarget bits; other bits are ignored
  host::File* captureFile = nullptr;
  char captureName[128] = {};

private:
  // Writes s (or, when s is nullptr, c) to the capture file when capture is
  // on in ANSI mode, then flushes it whenever capture is on.
  void Capture(const char* s, char c);
};
