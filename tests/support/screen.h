// A small ANSI terminal emulator for golden-screen tests.
//
// Conventions: columns and rows are 1-based (column 1, row 1 is the top-left
// cell), as in ANSI cursor positioning. Each cell holds one CP437 byte and a
// PC text attribute (low nibble foreground with bit 3 bright, bits 4-6
// background, bit 7 blink). A fresh screen is blank (0x20) in 0x07.
//
// Bytes understood:
//   CR            cursor to column 1
//   LF            new line: next row and column 1 (recorded output has LF only);
//                 on the bottom row the screen scrolls up one row
//   BS            one column left (not past column 1); nothing is erased
//   ESC [ ... X   CSI: H and f (row;col, defaults 1), A B C D (count, default 1),
//                 K (erase to end of line), L and M (insert and delete lines
//                 at the cursor's row, cursor to column 1), 2J (clear, cursor home as ANSI.SYS
//                 does), m (SGR 0,1,2,22,5,25,30-37,40-47), s and u (save and
//                 restore the cursor position, as ANSI.SYS and xterm do; u
//                 without a saved one goes home); anything else is parsed and
//                 ignored
//   ESC other     the ESC is dropped; the next byte is processed normally
//   0x00          ignored
//   anything else a CP437 glyph (0x01-0x1F included, as a BBS terminal shows them)
// Wrapping follows ANSI BBS terminals: a glyph written in the last column
// leaves the cursor there with a pending wrap; the next glyph first moves to
// column 1 of the next row (scrolling on the bottom row). Any cursor control
// cancels the pending wrap. Erased, inserted and scrolled-in cells take the
// current attribute, as BBS terminals paint them.
//
// Two abilities can be taken away (Features), to show output right on the
// terminals that lack them: without line moves, L and M are ignored as
// ANSI.SYS ignores them (the cursor stays too); without colour erase, erased,
// inserted and scrolled-in cells take the default attribute 0x07, as screen
// without bce paints them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kabtest {

struct CursorPos {
  int col;
  int row;
  bool operator==(const CursorPos&) const = default;
};

// What the emulated terminal can do beyond the common ANSI set.
struct Features {
  bool lineMoves = true;   // insert and delete lines (ESC [ L, ESC [ M)
  bool colourErase = true; // blanks take the current attribute, not 0x07
};

class Screen {
public:
  // A blank screen of width x height cells, cursor at 1,1, attribute 0x07.
  explicit Screen(int width = 80, int height = 25, Features features = {});

  // Interprets the bytes as a terminal would; sequences may be split across calls.
  void Feed(std::string_view bytes);

  // Row as CP437 bytes with trailing blanks (0x20) trimmed; "" outside the screen.
  std::string Text(int row) const;
  // len cells of row from col on, untrimmed (cut at the right edge).
  std::string TextAt(int col, int row, int len) const;
  // The byte / attribute at a cell; 0 outside the screen.
  uint8_t CharAt(int col, int row) const;
  uint8_t AttrAt(int col, int row) const;
  // Where the next glyph would go (column stays at the width while a wrap pends).
  CursorPos Cursor() const { return {col_, row_}; }
  // How often the bell (BEL, 0x07) rang; it draws nothing.
  int Bells() const { return bells_; }
  // The attribute that the next glyph gets.
  uint8_t Attr() const { return attr_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // All rows numbered, bytes outside printable ASCII shown as '.', with the
  // cursor position: for failure messages.
  std::string Dump() const;

private:
  struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = 0x07;
  };
  void Put(uint8_t ch);
  void NewLine();
  void Csi(char final);
  void Sgr();
  // An erased cell: blank in the current attribute, or in 0x07 without
  // colour erase.
  Cell Blank() const;
  Cell& At(int col, int row) { return cells_[(row - 1) * width_ + (col - 1)]; }
  const Cell& At(int col, int row) const { return cells_[(row - 1) * width_ + (col - 1)]; }

  int width_, height_;
  Features features_;
  std::vector<Cell> cells_;
  int col_ = 1, row_ = 1;
  int bells_ = 0;
  CursorPos saved_ = {1, 1}; // ESC [ s
  bool wrapPending_ = false;
  uint8_t attr_ = 0x07;
  // Escape parsing: 0 plain, 1 after ESC, 2 inside CSI.
  int escState_ = 0;
  std::string params_;
};

} // namespace kabtest
