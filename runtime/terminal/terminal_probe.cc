// The probe of a caller's terminal and the choice made from it (see
// terminal_probe.h).
#include "runtime/terminal/terminal_probe.h"

#include <cctype>

#include "runtime/terminal/codepage.h"

namespace runtime {

// Turns what the KeyDecoder has noted into a code page and a kind of keys, then applies both.
// ProbeAnswered needs the cursor column and the device attributes together. ChooseTerminalKind
// only reads the decoder and copes with either answer missing, so it can also run after an
// incomplete probe. ApplyTerminalKind hands the result to encoder and decoder, so both directions
// agree on the code page.
bool ProbeAnswered(const KeyDecoder& decoder) {
  return decoder.ReportedColumn() > 0 && decoder.ReportedAttributes() != DeviceAttributes::None;
}

TerminalKind ChooseTerminalKind(std::string_view charset, const KeyDecoder& decoder,
                                const TerminalTypeRule& rule) {
  TerminalKind kind;
  kind.terminalType = rule.type;
  kind.probedColumn = decoder.ReportedColumn();
  kind.attributes = decoder.ReportedAttributes();
  kind.attributeParameters = decoder.ReportedAttributeParameters();
  const bool untyped = rule.emptyIsBbs && rule.type.empty();
  const bool bbsType = untyped || IsBbsTerminalType(rule.type);
  const bool probedUtf8 = kind.probedColumn == 2;
  const bool probed8Bit = kind.probedColumn == 3;
  std::string lower(charset);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  kind.utf8 = !bbsType;
  kind.source = untyped ? rule.emptyName : rule.name;
  if (lower == "utf8" || lower == "cp437") {
    kind.utf8 = lower == "utf8";
    kind.source = "CHARSET";
  } else if (probedUtf8 || probed8Bit) {
    kind.utf8 = probedUtf8;
    kind.source = "probe";
  }
  // CHARSET fixes the code page but not this: with "cp437" and a probed column of 2, utf8 is false
  // and bbs is false too.
  kind.bbs = bbsType && !probedUtf8 && kind.attributes != DeviceAttributes::Vt;
  return kind;
}

void ApplyTerminalKind(const TerminalKind& kind, KeyDecoder& decoder, OutputEncoder& encoder,
                       std::string& keys) {
  encoder.SetUtf8(kind.utf8);
  encoder.SetBbsTerminal(kind.bbs);
  decoder.SetMode(kind.utf8, !kind.bbs, keys);
}

} // namespace runtime
