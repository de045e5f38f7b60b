// What a caller's terminal is known to draw beyond the common ANSI set (see
// screen_features.h).
#include "runtime/terminal/screen_features.h"

#include <cctype>

namespace runtime {

namespace {

// True when text starts with prefix, ignoring the case of ASCII letters.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// The class CTerm (SyncTERM's emulation) answers with: 'C' of "CTerm".
constexpr int kCtermClass = 67;

} // namespace

uint8_t ScreenFeaturesOfType(std::string_view terminalType) {
  if (StartsNoCase(terminalType, "xterm")) return kAllScreenFeatures;
  if (terminalType.size() == 8 && StartsNoCase(terminalType, "syncterm")) return kAllScreenFeatures;
  return 0;
}

uint8_t ScreenFeaturesOfProbe(DeviceAttributes answer, int terminalClass,
                              std::string_view terminalType) {
  // A plain VT100 answer (class 1) is also what screen and tmux give, and
  // what any small VT emulation claims: it tells nothing.
  if (answer == DeviceAttributes::Vt && (terminalClass == 6 || terminalClass >= 61))
    return kAllScreenFeatures;
  if (answer == DeviceAttributes::Other && terminalClass == kCtermClass) return kAllScreenFeatures;
  return ScreenFeaturesOfType(terminalType);
}

} // namespace runtime
