// The chat's window classes: word replacement, highlighted whisper rows and
// the message window that ignores keys without an action. Columns of a row
// count from 0.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "window/chat_classes.h"

namespace {

// Longest word that is compared, and the size of a list file's pieces.
constexpr int WordLength = 39;
// A row is highlighted when its first '>' lies in this many first columns.
constexpr long HighlightColumns = 11;

// Reads a list file in pieces of at most 39 characters. The LF that ends a
// piece is not counted, so a line of up to 39 characters is one piece and a
// longer one continues in the next.
class PieceReader {
public:
  explicit PieceReader(host::File* file) : file_(file) {}
  // The next piece, without its LF, into buffer; false at the end of the file.
  bool Next(char (&buffer)[WordLength + 1]) {
    int length = 0;
    int c = Take();
    if (c < 0) return false;
    while (c >= 0 && c != '\n') {
      buffer[length++] = static_cast<char>(c);
      if (length == WordLength) {
        // A full piece: its LF, if that follows, belongs to it.
        c = Take();
        if (c != '\n') carry_ = c;
        break;
      }
      c = Take();
    }
    buffer[length] = 0;
    return true;
  }

private:
  int Take() {
    const int c = carry_ >= 0 ? carry_ : host::ReadByte(file_);
    carry_ = -1;
    return c;
  }
  host::File* file_;
  int carry_ = -1;
};

// A host-allocated copy of s; nullptr when refused.
char* CopyString(const char* s) {
  const size_t bytes = std::strlen(s) + 1;
  char* copy = static_cast<char*>(host::Allocate(bytes));
  if (copy != nullptr) std::memcpy(copy, s, bytes);
  return copy;
}

} // namespace

bool IsHighlightedRow(const char* row) {
  // The first '>' lies in the first columns exactly when one lies there at
  // all, so the rest of the row need not be searched.
  for (long c = 0; c < HighlightColumns && row[c] != 0; ++c) {
    if (row[c] == '>') return true;
  }
  return false;
}

ReplaceWindow::ReplaceWindow(int16_t left, int16_t top, int16_t right, int16_t bottom,
                             const char* initialText)
    : TextWindow(left, top, right, bottom, initialText) {
  replaceCount = 0;
  replaceEnabled = 1;
  delimiters = " .,!?\n";
}

ReplaceWindow::~ReplaceWindow() {
  ReleasePairs();
}

void ReplaceWindow::ReleasePairs() {
  for (int16_t n = 0; n < replaceCount; ++n) {
    host::Release(replaceFrom[n]);
    host::Release(replaceTo[n]);
  }
  host::Release(replaceFrom);
  host::Release(replaceTo);
  replaceFrom = replaceTo = nullptr;
  replaceCount = 0;
}

void ReplaceWindow::InsertChar(uint8_t c) {
  if (!replaceEnabled || c == 0 || std::strchr(delimiters, c) == nullptr) {
    TextWindow::InsertChar(c);
    return;
  }
  // The word before the cursor: back to the last delimiter, at most 39
  // characters.
  int32_t i = int32_t{cursor} - 1;
  while (cursor - i < WordLength + 1 && i >= 0) {
    if (std::strchr(delimiters, text[i]) != nullptr) break;
    --i;
  }
  char word[WordLength + 1];
  const size_t wordLength = static_cast<size_t>(cursor - 1 - i);
  std::memcpy(word, text + i + 1, wordLength);
  word[wordLength] = 0;

  // Two delimiters in a row enclose no word; an empty line in the list file
  // must not turn every such pair into a replacement.
  for (int16_t n = 0; wordLength > 0 && n < replaceCount; ++n) {
    if (CompareNoCase(word, replaceFrom[n]) != 0) continue;
    for (size_t k = std::strlen(replaceFrom[n]); k > 0; --k)
      Backspace();
    const char* to = replaceTo[n];
    if (to[0] == 0) Backspace(); // also the delimiter before the word
    // A word typed with a capital gets a capitalised replacement.
    const bool capital = word[0] >= 'A' && word[0] <= 'Z';
    for (const char* q = to; *q != 0; ++q) {
      char ch = *q;
      if (q == to && capital && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      TextWindow::InsertChar(static_cast<uint8_t>(ch));
    }
    break;
  }
  TextWindow::InsertChar(c);
}

int16_t ReplaceWindow::LoadReplacements(const char* path) {
  host::File* file = host::OpenFile(path, "r");
  if (file == nullptr) return 1;
  char piece[WordLength + 1];
  uint32_t count = 0;
  for (PieceReader reader(file); reader.Next(piece);)
    ++count;
  host::CloseFile(file);

  ReleasePairs();
  const uint32_t pairs = std::min<uint32_t>(count / 2, INT16_MAX);
  // An empty list needs no arrays, and their absence is no failure.
  if (pairs == 0) return 0;
  replaceFrom = static_cast<char**>(host::Allocate(pairs * sizeof(char*)));
  replaceTo = static_cast<char**>(host::Allocate(pairs * sizeof(char*)));
  if (replaceFrom == nullptr || replaceTo == nullptr) {
    failed = 1;
    failedAtCap = 0;
    ReleasePairs();
    return 0;
  }
  file = host::OpenFile(path, "r");
  if (file == nullptr) {
    ReleasePairs();
    return 1;
  }
  // Pairs are taken whole: a pair whose strings cannot be stored, or that a
  // shrunken file no longer holds, ends the list.
  char from[WordLength + 1];
  PieceReader reader(file);
  while (static_cast<uint32_t>(replaceCount) < pairs) {
    if (!reader.Next(from) || !reader.Next(piece)) break;
    char* fromCopy = CopyString(from);
    char* toCopy = CopyString(piece);
    if (fromCopy == nullptr || toCopy == nullptr) {
      host::Release(fromCopy);
      host::Release(toCopy);
      failed = 1;
      failedAtCap = 0;
      break;
    }
    replaceFrom[replaceCount] = fromCopy;
    replaceTo[replaceCount] = toCopy;
    ++replaceCount;
  }
  host::CloseFile(file);
  return 0;
}

HighlightWindow::HighlightWindow(int16_t left, int16_t top, int16_t right, int16_t bottom,
                                 const char* initialText)
    : ReplaceWindow(left, top, right, bottom, initialText) {
  highlightColour = 0x7C;
  highlightedRow = IsHighlightedRow;
}

void HighlightWindow::Refresh() {
  SendRows(false, true, highlightColour);
}

void HighlightWindow::Redraw() {
  DrawFrame();
  SendRows(true, true, highlightColour);
}

MessageWindow::MessageWindow(int16_t left, int16_t top, int16_t right, int16_t bottom,
                             const char* initialText)
    : HighlightWindow(left, top, right, bottom, initialText) {}

int16_t MessageWindow::OtherKey(int16_t) {
  return 0;
}
