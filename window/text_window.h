// TextWindow: a rectangle of the caller's 80 x 25 terminal that shows a
// growing text, word-wrapped to its width and scrolled so that the text
// cursor stays in view; it can be edited key by key and sends only what
// changed to the terminal.
//
// Conventions:
// - The text is one NUL-terminated CP437 buffer; 0x0A is the only line end.
//   `cursor` is an offset into it (0 to textLen).
// - A "line" is a wrapped line as the window shows it (lineIndex[k] is the
//   text offset where line k starts); a "row" is a screen row of the window,
//   counted from its top row (0). Columns inside the window count from 0;
//   screen positions (left, top, ...) are 1-based as MoveTo takes them.
// - All sizes and offsets are 16-bit, as the window was designed: the text is
//   capped at 65,535 bytes of buffer and wrap-around is behaviour.
// - Memory comes from host::Allocate/Reallocate/Release. A refused
//   allocation sets `failed`; the operation goes on without the missing
//   buffer and never writes through it. A character refused because the
//   text is at its cap sets `failed` too and is dropped.
// - Destructors are not virtual: windows are static objects or destroyed
//   through their own type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "window/key_input.h"
#include "window/term_output.h"

// The frame characters: BoxChars[part][style], parts in the order top-left
// corner, side edges, bottom-left corner, top-right corner, top and bottom
// edges, bottom-right corner; styles 0 double line, 1 single line, 2 light,
// 3 medium, 4 dark shade, 5 full block.
extern const char BoxChars[6][7];

class TextWindow : public TermOutput, public KeyInput {
public:
  // Builds a window at screen columns left..right and rows top..bottom
  // holding a copy of initialText; draws nothing. Output goes to the user's
  // terminal through the host's operations, keys come from the local keyboard.
  TextWindow(int16_t left, int16_t top, int16_t right, int16_t bottom, const char* initialText);
  // Builds only the two channels and marks the window failed; no buffers.
  TextWindow();
  // Gives back every buffer, then tears down both channels (their temporary
  // files are deleted).
  ~TextWindow();
  TextWindow(const TextWindow&) = delete;
  TextWindow& operator=(const TextWindow&) = delete;

  static void* operator new(size_t bytes) noexcept;
  static void operator delete(void* block) noexcept;

  // The four virtual operations, in their fixed slot order.
  // Brings the terminal up to date, sending only the changed span of each
  // changed row (see SendRows), then places the cursor.
  virtual void Refresh();
  // Inserts (or overwrites) one character at the cursor.
  virtual void InsertChar(uint8_t c);
  // Draws the frame and every row in full.
  virtual void Redraw();
  // Called for a key HandleKey has no action for; the result is not used.
  virtual int16_t OtherKey(int16_t key) = 0;

  // --- Keys and drawing ---------------------------------------------------
  // Performs the key's action (printable characters 0x20-0xFF are inserted),
  // then Refresh.
  void HandleKey(int16_t key);
  // As HandleKey for each of count keys in turn, with one Refresh after the
  // last: the layout follows every key as Refresh would make it, so the
  // window ends exactly where key-by-key handling leaves it, and the
  // terminal is sent the difference once.
  void HandleKeys(const int16_t* keys, uint16_t count);
  // Returns the next key from the window's key input, 0 when none waits or
  // the window has failed.
  int16_t NextKey();
  // Handles keys from NextKey until Esc (which is handled too); returns at
  // once when the window has failed, since it could never get a key.
  void EditUntilEscape();
  // Moves the terminal cursor to the window's cursor cell.
  void PlaceCursor();
  // Writes blanks over every row (in the terminal's current colour).
  void Clear();

  // --- Whole text and geometry ---------------------------------------------
  // New rectangle; rows rebuilt, then Redraw. Returns 0, or 1 (and changes
  // nothing) when left < 0, right <= left, top < 0 or bottom < top.
  int16_t Move(int16_t newLeft, int16_t newTop, int16_t newRight, int16_t newBottom,
               uint8_t clearFirst);
  // Replaces the text; cursor and view back to the start; Redraw. Returns 0,
  // or 1 when out of memory (the window then holds no text).
  int16_t SetText(const char* newText);
  // Replaces the text by a file's contents (trailing 0xFF bytes removed);
  // cursor and view back to the start; draws nothing. Returns 0, or 1.
  int16_t LoadText(const char* path);
  // Writes the text to a file in text mode. Returns 0, or -1 on failure.
  int16_t SaveText(const char* path);
  // Moves the cursor to offset. Returns 0, or 1 when offset > textLen.
  int16_t SetCursor(uint16_t offset);
  // Drops the oldest whole lines from the front of the text: everything up
  // to and including the first newline at offset bytes - 1 or later, so at
  // least `bytes` bytes (nothing when bytes is 0 or no newline lies there).
  // The cursor and the view's top line stay on the same text (a cursor in
  // the dropped part goes to the start); the layout is rebuilt from the top;
  // draws nothing. A `failed` that only the buffer's cap set is cleared when
  // the text now has room again; any other failure stays. Returns the number
  // of bytes dropped.
  uint16_t DropOldestLines(uint16_t bytes);

  // --- Settings and queries (none of them draws) ---------------------------
  void SetTextColour(uint8_t attr) { textColour = attr; }
  void SetEditable(uint8_t flag) { editable = flag; }
  // Lends the text buffer; inserting may move it.
  const char* Text() const { return text; }
  uint16_t TextLength() const { return textLen; }
  uint8_t HasFailed() const { return failed; }
  void SetFrameStyle(int16_t style) { frameStyle = style; }
  int16_t FrameStyle() const { return frameStyle; }
  void SetFrameTopLeft(uint8_t attr) { frameTopLeft = attr; }
  uint8_t FrameTopLeft() const { return static_cast<uint8_t>(frameTopLeft); }
  void SetFrameBottomRight(uint8_t attr) { frameBottomRight = attr; }
  uint8_t FrameBottomRight() const { return static_cast<uint8_t>(frameBottomRight); }
  // Sets the scrolling parameters. Returns 1 and changes nothing when
  // topRecenter + bottomRecenter + 1 >= width, topRecenter <= topMargin or
  // bottomRecenter <= bottomMargin; else 0.
  int16_t SetScrollMargins(int16_t newTopRecenter, int16_t newBottomRecenter, int16_t newTopMargin,
                           int16_t newBottomMargin);
  // Draws the frame now (nothing for styles outside 0..5).
  void DrawFrame();

  // --- Editing operations (the key table's actions) -------------------------
  void Backspace();
  void DeleteChar();
  void DeleteWord();
  void DeleteLine();
  void NewLine();
  void CursorUp();
  void CursorDown();
  void PageUp();
  void PageDown();
  void LineStart();
  void LineEnd();

  // --- Layout ----------------------------------------------------------------
  // Rebuilds the line index around the cursor; sets lastLine, curLine,
  // curRow, curCol and scrolls viewStart when the cursor left its margins.
  void Relayout();
  // Lays out, then fills rowImage from viewStart.
  void RenderRows();
  // Copies every row image into its shown image.
  void CommitRows();

  // Returns nullptr when the window's invariants hold (text NUL-terminated at
  // textLen, cursor inside the text, line entries ascending, viewStart an
  // entry), else a short description of the first broken one.
  const char* CheckInvariants() const;

protected:
  // Performs one key's action, without drawing.
  void ApplyKey(int16_t key);
  // Sends the rows to the terminal: all of each row (redraw) or only the
  // changed span of each changed row, as one update of the output channel
  // (no colour or move the terminal already has). With highlight, the rows
  // the derived window's highlightedRow picks are drawn in highlightAttr.
  void SendRows(bool redraw, bool highlight, uint8_t highlightAttr);
  // The colour row r of rowImage is drawn in.
  uint8_t RowColour(uint16_t r, bool highlight, uint8_t highlightAttr) const;
  // When the view has moved by whole rows, lets the terminal move the shown
  // rows (and moves shownImage with them) if that sends fewer bytes than
  // writing the rows anew.
  void ShiftShownRows(bool highlight, uint8_t highlightAttr);
  // Estimated bytes that bring a terminal row showing shown (nullptr: blank)
  // in shownAttr to rowImage[r] drawn in attr.
  uint32_t RowCost(uint16_t r, uint8_t attr, const char* shown, uint16_t shownAttr) const;
  // Sends what differs between rowImage[r] and the shown row, in attr.
  void SendRowChanges(uint16_t r, uint8_t attr, char* scratch);
  // True when the window spans whole screen lines, so that line operations
  // of the terminal (erasing to the line end, moving rows) touch nothing else.
  bool SpansScreenLines() const { return left == 1 && right >= ScreenColumns; }
  // True when a blank row end may be erased rather than written: the window
  // spans whole screen lines and the terminal erases in the colour in effect.
  bool ErasesRowEnds() const { return SpansScreenLines() && ErasesInColour(); }
  // Makes room for one more character; false (and failed set) when the
  // buffer cannot grow.
  bool GrowText();
  // Stores the rectangle, computes width and height, and takes its rows.
  void PlaceRows(int16_t newLeft, int16_t newTop, int16_t newRight, int16_t newBottom);
  // Takes the row tables and rows for the current height and width.
  void TakeRows();
  // Gives back every row and both row tables.
  void ReleaseRows();
  // Takes a fresh line index of at least `entries` entries holding an empty
  // layout; false when refused.
  bool TakeIndex(uint16_t entries);
  // Gives back the text and the line index.
  void ReleaseText();
  // Resizes lineIndex to newCap entries; ends the plug-in when the index
  // cannot grow.
  void GrowIndex(uint32_t newCap);

  // The text of a window that has no buffer of its own (its allocation was
  // refused): always empty, never written, never given back.
  static char noText[1];
  // The entries after the last line hold this end mark.
  static constexpr uint16_t EndMark = 0x7FFF;
  // A shownColour entry that names no attribute.
  static constexpr uint16_t NoColour = 0x100;

  int16_t left = 0;
  int16_t top = 0;
  int16_t right = 0;
  int16_t bottom = 0;
  uint16_t* lineIndex = nullptr;
  uint8_t textColour = 0x75;
  uint16_t viewStart = 0;
  int16_t curRow = 0;
  int16_t curCol = 0;
  uint16_t lastLine = 0;
  uint16_t curLine = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t topRecenter = 0;
  int16_t bottomRecenter = 0;
  int16_t topMargin = 0;
  int16_t bottomMargin = 0;
  char** rowImage = nullptr;
  char** shownImage = nullptr;
  // The colour every cell of shown row r has on the terminal, or NoColour
  // when that is not known (the row has not been drawn whole since). A row
  // drawn in another colour than before is sent whole, so each row keeps one
  // colour and the record of the screen stays true for colours too.
  uint16_t* shownColour = nullptr;
  uint16_t textCap = 0;
  uint16_t indexCap = 0;
  uint8_t editable = 1;
  uint8_t insertMode = 1;
  int16_t frameStyle = -1;
  uint16_t frameTopLeft = 0x78;
  uint16_t frameBottomRight = 0x7F;
  uint8_t framePadded = 1;
  char* text = noText;
  uint16_t textLen = 0;
  uint8_t failed = 0;
  uint16_t cursor = 0;
  // Set while `failed` has no cause but the buffer's cap (characters were
  // dropped at 65,024 bytes); every other failure clears it, since dropping
  // text mends only that one.
  uint8_t failedAtCap = 0;
  // Which rows (row images, NUL-terminated) a derived window draws in its
  // highlight colour; set by that window, nullptr for none. The base class
  // knows only that some rows may have a colour of their own.
  bool (*highlightedRow)(const char* row) = nullptr;

  // Tests and fuzzing harnesses read and set the fields through this.
  friend struct TextWindowProbe;
};
