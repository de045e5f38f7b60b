// Shared by the fuzzing harnesses: one scripted line for the whole process,
// inside a temporary working directory of its own (windows and channels put
// their temporary files there).
#pragma once

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "runtime/session/scripted.h"

namespace kabfuzz {

// The process's line, made on first use.
inline runtime::ScriptedLine& Line() {
  static runtime::ScriptedLine* line = [] {
    char pattern[] = "/tmp/kab-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::abort();
    return new runtime::ScriptedLine();
  }();
  return *line;
}

} // namespace kabfuzz
