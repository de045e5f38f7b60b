// The CP437 table, the stand-ins for characters it lacks, and the converters.
#include "runtime/terminal/codepage.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace runtime {

namespace {

constexpr uint16_t kTable[256] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, //
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, //
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, //
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, //
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, //
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F, //
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, //
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, //
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, //
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, //
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, //
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, //
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, //
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, //
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, //
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, //
};

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The CP437 byte (0x80-0xFF) of code point cp, or -1.
int ByteOf(uint32_t cp) {
  for (int b = 0x80; b < 0x100; ++b)
    if (kTable[b] == cp) return b;
  return -1;
}

// Typographic characters that CP437 lacks, as a caller would type them by
// hand on a BBS terminal. Quotes and dashes come from word processors and
// phone keyboards; what is not listed has no form and is dropped.
struct StandIn {
  uint32_t codePoint;
  const char* text;
};

constexpr StandIn kStandIns[] = {
    {0x00A9, "(c)"}, // copyright sign
    {0x00AE, "(R)"}, // registered sign
    {0x00B3, "3"},   // superscript three (CP437 has only the two)
    {0x00B4, "'"},   // acute accent, typed as an apostrophe
    {0x00D7, "x"},   // multiplication sign
    {0x2002, " "},   // en space
    {0x2003, " "},   // em space
    {0x2009, " "},   // thin space
    {0x2010, "-"},   // hyphen
    {0x2011, "-"},   // non-breaking hyphen
    {0x2012, "-"},   // figure dash
    {0x2013, "-"},   // en dash
    {0x2014, "-"},   // em dash
    {0x2015, "-"},   // horizontal bar
    {0x2018, "'"},   // left single quote
    {0x2019, "'"},   // right single quote, the apostrophe of phones
    {0x201A, "'"},   // single low quote
    {0x201B, "'"},   // single high reversed quote
    {0x201C, "\""},  // left double quote
    {0x201D, "\""},  // right double quote
    {0x201E, "\""},  // double low quote, the German opening quote
    {0x201F, "\""},  // double high reversed quote
    {0x2022, "*"},   // bullet
    {0x2026, "..."}, // ellipsis
    {0x202F, " "},   // narrow no-break space
    {0x2032, "'"},   // prime
    {0x2033, "\""},  // double prime
    {0x2039, "<"},   // single left angle quote
    {0x203A, ">"},   // single right angle quote
    {0x20AC, "EUR"}, // euro sign
    {0x2122, "TM"},  // trade mark sign
    {0x2212, "-"},   // minus sign
};

// Decodes one UTF-8 character at text[i]; returns its length (0: broken) and
// the code point in cp.
size_t Decode(std::string_view text, size_t i, uint32_t& cp) {
  auto lead = static_cast<uint8_t>(text[i]);
  size_t length = lead < 0x80         ? 1
                  : (lead >> 5) == 6  ? 2
                  : (lead >> 4) == 14 ? 3
                  : (lead >> 3) == 30 ? 4
                                      : 0;
  if (length == 0 || i + length > text.size()) return 0;
  cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    auto c = static_cast<uint8_t>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return length;
}

// Code points that draw nothing of their own but change the character
// before them (variation selectors, the emoji skin tones, joiners, tags):
// the character they belong to has its form or mark already.
bool Invisible(uint32_t cp) {
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
         (cp >= 0xE0000 && cp <= 0xE01EF);
}

} // namespace

uint32_t Cp437CodePoint(uint8_t b) {
  return kTable[b];
}

std::string Cp437Form(uint32_t codePoint) {
  if (codePoint < 0x80) return {};
  if (int b = ByteOf(codePoint); b >= 0) return std::string(1, static_cast<char>(b));
  for (const StandIn& standIn : kStandIns)
    if (standIn.codePoint == codePoint) return standIn.text;
  return {};
}

std::string Cp437FormOrMark(uint32_t codePoint) {
  if (codePoint < 0xA0 || Invisible(codePoint)) return {}; // C1 controls are no characters
  std::string form = Cp437Form(codePoint);
  if (form.empty()) form = kNoCp437Form;
  return form;
}

std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (char c : cp437) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x80)
      out += c;
    else
      AppendUtf8(out, kTable[b]);
  }
  return out;
}

std::string Utf8ToCp437(std::string_view utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t cp = 0;
    size_t length = Decode(utf8, i, cp);
    if (length == 0) {
      ++i; // a broken byte: skip it and resynchronise
      continue;
    }
    i += length;
    // An ASCII character in a longer form (0xC0 0x80 for NUL) and a
    // surrogate are no characters: dropped.
    const bool overlong =
        (length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (length == 1) {
      out += static_cast<char>(cp);
    } else if (!overlong && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF) {
      out += Cp437FormOrMark(cp);
    }
  }
  return out;
}

std::string PrintableForLog(std::string_view cp437) {
  std::string shown(cp437);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return Cp437ToUtf8(shown);
}

bool IsBbsTerminalType(std::string_view terminalType) {
  static const char* const kBbsTypes[] = {"ansi", "ansi-bbs", "pcansi", "syncterm", "qansi"};
  std::string lower(terminalType);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(kBbsTypes), std::end(kBbsTypes),
                     [&](const char* type) { return lower == type; });
}

} // namespace runtime
