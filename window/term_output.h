// The terminal output channel of a text window, and the small helpers that
// go with it (ANSI formatting, file size, case-blind comparison).
//
// Conventions: screen positions are 1-based, column first (x, y); colours are
// PC text attributes (bits 0-3 foreground, 4-6 background, 7 blink). Text is
// always handed to the host as the argument of "%s" or "%c", never as the
// format. A channel optionally mirrors its ANSI output into a capture file in
// the current directory; a capture file that cannot be created is skipped.
//
// During an update (BeginUpdate to EndUpdate) the channel is the terminal's
// only writer, so it follows the cursor and the colour its own output leaves
// and sends no more than it must: no colour that is already in effect, no move
// to where the cursor stands, and in ANSI mode the shortest way there. It
// relies only on what every terminal the chat serves does alike, ANSI BBS
// terminals and xterm-like ones: CR LF goes to column 1 of the next row, the
// relative moves A B C D, erasing to the line end. Two things only some
// terminals do, and the host says which (host::ScreenFeatures): inserting
// and deleting lines (ANSI.SYS-class terminals ignore them), and erasing in
// the background colour in effect (screen without bce, and others, erase in
// their own). A row may be moved by the terminal, or its blank end erased
// in a colour, only where the terminal is known to do so.
// Where terminals differ it knows nothing: after a glyph in the screen's last
// column (some wrap at once, some wait) or after a control byte in the text.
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

// The columns of the screen the chat is drawn for. A glyph written into the
// last one leaves the cursor where terminals disagree.
constexpr int ScreenColumns = 80;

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

  // Starts an update: the cursor and the colour are unknown (others may have
  // written since the last one); until EndUpdate the channel follows them.
  void BeginUpdate();
  // Ends an update; every operation sends its own sequence again.
  void EndUpdate();
  // Erases from the cursor to the end of the screen line; the cursor stays.
  // The blanks are in the colour in effect only where ErasesInColour().
  void EraseToLineEnd();
  // True when the terminal's erased cells take the background colour in
  // effect, false when they may take its own.
  static bool ErasesInColour() { return (host::ScreenFeatures & host::ScreenColourErase) != 0; }
  // Moves the whole screen rows first..last by count rows, up when count > 0
  // and down when count < 0 (|count| below the number of rows); the rows that
  // come in are blank in blankAttr, every row outside first..last stays where
  // it is. The terminal does it with deleted and inserted lines, so it is
  // done only in ANSI mode, on a terminal that has them (MovesLines) and
  // erases in colour (the lines that come in are erased ones): returns
  // false, having sent nothing, otherwise.
  bool ShiftRows(int first, int last, int count, uint8_t blankAttr);
  // True when the terminal inserts and deletes lines.
  static bool MovesLines() { return (host::ScreenFeatures & host::ScreenLineMoves) != 0; }

protected:
  int16_t mode = 0;    // OutputMode; any other value sends nothing
  uint8_t targets = 0; // OutputTarget bits; other bits are ignored
  host::File* captureFile = nullptr;
  char captureName[128] = {};

private:
  // Writes s (or, when s is nullptr, c) to the capture file when capture is
  // on in ANSI mode, then flushes it whenever capture is on.
  void Capture(const char* s, char c);
  // Sends an ANSI control sequence to the targets (ANSI mode only).
  void SendSequence(const char* sequence);
  // Follows the cursor over text just written.
  void Advance(const char* s, size_t length);
  // Writes into buf the shortest ANSI way from the known cursor to x, y.
  void ShortestMove(int x, int y, char* buf) const;

  // What this channel's own output left on the terminal, during an update:
  // the cursor (column 0 when not known) and the colour (-1 when not known).
  bool updating = false;
  int cursorX = 0;
  int cursorY = 0;
  int colourInEffect = -1;
};
