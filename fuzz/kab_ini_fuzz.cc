// Fuzzes the site check's reading of KAB.INI. Besides crashes and sanitizer
// findings: every problem is told as one line, KABPATH is never longer than
// the plug-ins read it, and a file read without a mistake gives a LINES the
// host can serve (0 to 999).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/config/kab_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  runtime::SiteProblems problems;
  const runtime::ChatSettings settings = runtime::ReadChatSettings(text, &problems);
  for (const auto* list : {&problems.mistakes, &problems.warnings})
    for (const std::string& told : *list)
      if (told.empty() || told.find('\n') != std::string::npos) __builtin_trap();
  if (settings.kabPath.size() > 79) __builtin_trap();
  if (problems.mistakes.empty() && (settings.maxLine < 0 || settings.maxLine > 999))
    __builtin_trap();
  if (!settings.hasMaxLine && settings.maxLine != 0) __builtin_trap();
  // Read with its problems told or not, the same text gives the same values.
  const runtime::ChatSettings again = runtime::ReadChatSettings(text);
  if (again.kabPath != settings.kabPath || again.maxLine != settings.maxLine) __builtin_trap();
  return 0;
}
