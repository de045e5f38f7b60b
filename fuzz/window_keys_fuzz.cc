// Fuzzes HandleKey on random texts: the input's first bytes choose the
// window's shape and the text, the rest are 16-bit key codes. The window's
// invariants must hold after every key, and a second window given the same
// keys in batches (HandleKeys) must end in the same state: its full redraw
// sends the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "window/chat_classes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kabfuzz::Line();
  if (size < 4) return 0;
  const int16_t width = static_cast<int16_t>(2 + data[0] % 79);
  const int16_t height = static_cast<int16_t>(1 + data[1] % 24);
  const size_t textLength = data[2] * 8u % (size - 3 + 1);
  const uint8_t flags = data[3];
  data += 4;
  size -= 4;
  // The text: bytes as they come, NULs made blanks.
  std::string text(reinterpret_cast<const char*>(data), textLength < size ? textLength : size);
  for (char& c : text) {
    if (c == 0) c = ' ';
  }
  data += text.size();
  size -= text.size();

  MessageWindow w(1, 1, width, height, text.c_str());
  MessageWindow batched(1, 1, width, height, text.c_str());
  for (MessageWindow* each : {&w, &batched}) {
    each->SetMode(flags & 1 ? ModeAnsi : 0);
    each->SetEditable(flags & 2 ? 0 : 1);
    each->SetCursor(static_cast<uint16_t>(text.size() * (flags >> 4) / 15));
    each->Redraw();
  }
  const size_t batchSize = 1 + ((flags >> 2) & 3) * 7;
  std::vector<int16_t> batch;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const int16_t key = static_cast<int16_t>(data[i] | data[i + 1] << 8);
    w.HandleKey(key);
    if (w.CheckInvariants() != nullptr) __builtin_trap();
    batch.push_back(key);
    if (batch.size() == batchSize || i + 3 >= size) {
      batched.HandleKeys(batch.data(), static_cast<uint16_t>(batch.size()));
      if (batched.CheckInvariants() != nullptr) __builtin_trap();
      batch.clear();
    }
  }
  kabfuzz::Line().TakeOutput();
  w.Redraw();
  const std::string single = kabfuzz::Line().TakeOutput();
  batched.Redraw();
  if (kabfuzz::Line().TakeOutput() != single) __builtin_trap();
  return 0;
}
