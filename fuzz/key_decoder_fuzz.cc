// Fuzzes the key input decoder: arbitrary remote bytes through GetKey. Every
// byte must be taken (none lost, none invented beyond the input), and the
// decoder must end without reading outside anything.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "window/key_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runtime::ScriptedLine& line = kabfuzz::Line();
  KeyInput in;
  in.SetSources(SourceRemote | SourceLocal);
  line.Remote(std::string(reinterpret_cast<const char*>(data), size));
  size_t keys = 0;
  while (in.GetKey() != 0) {
    if (++keys > size) __builtin_trap(); // more keys than bytes
  }
  if (in.PollKey() != 0) __builtin_trap(); // bytes left behind
  return 0;
}
