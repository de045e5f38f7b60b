// The window classes of the chat, each derived from the one before:
// ReplaceWindow (automatic word replacement from a list of pairs),
// HighlightWindow (rows with a '>' in their first 11 columns drawn in a
// second colour) and MessageWindow (ignores keys without an action).
//
// Conventions as in text_window.h; columns of a row count from 0.
#pragma once

#include <cstdint>

#include "window/text_window.h"

class ReplaceWindow : public TextWindow {
public:
  // As TextWindow's; no pairs, replacement on, delimiters " .,!?\n".
  ReplaceWindow(int16_t left, int16_t top, int16_t right, int16_t bottom, const char* initialText);
  // Gives back every pair and both arrays, then TextWindow's destructor.
  ~ReplaceWindow();

  // When c ends a word and the word before the cursor is in the pair list,
  // replaces it; then inserts c (with TextWindow's InsertChar).
  void InsertChar(uint8_t c) override;

  // Replaces the pair list by the pairs of a text file (lines in pairs: word,
  // replacement; read in pieces of at most 39 characters). Returns 0, or 1
  // when the file cannot be opened (the old pairs stay).
  int16_t LoadReplacements(const char* path);
  void SetReplaceEnabled(uint8_t flag) { replaceEnabled = flag; }
  int16_t ReplaceCount() const { return replaceCount; }

protected:
  // Gives back every pair string and both arrays; no pairs afterwards.
  void ReleasePairs();

  char** replaceFrom = nullptr;
  char** replaceTo = nullptr;
  const char* delimiters = " .,!?\n";
  uint8_t replaceEnabled = 1;
  int16_t replaceCount = 0;
};

class HighlightWindow : public ReplaceWindow {
public:
  // As ReplaceWindow's; highlight colour 0x7C (light red on light grey).
  HighlightWindow(int16_t left, int16_t top, int16_t right, int16_t bottom,
                  const char* initialText);

  void SetHighlightColour(uint8_t attr) { highlightColour = attr; }
  uint8_t HighlightColour() const { return highlightColour; }

  // As TextWindow's, with highlighted rows drawn in highlightColour.
  void Refresh() override;
  void Redraw() override;

protected:
  uint8_t highlightColour = 0x7C;
};

class MessageWindow final : public HighlightWindow {
public:
  // As HighlightWindow's.
  MessageWindow(int16_t left, int16_t top, int16_t right, int16_t bottom, const char* initialText);

  // Ignores the key; returns 0.
  int16_t OtherKey(int16_t key) override;
};

// Returns true when the row (NUL-terminated) holds a '>' and its first '>'
// stands in column 0 to 10.
bool IsHighlightedRow(const char* row);
