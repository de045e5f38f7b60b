// Code page 437, the plug-ins' character set, and UTF-8, the terminals'.
//
// Bytes below 0x80 are ASCII both ways and pass unchanged, control bytes and
// escape sequences included; only 0x80-0xFF are translated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace runtime {

// The Unicode code point of CP437 byte b (0x00-0x1F and 0x7F give their
// display symbols, e.g. 0x01 U+263A; the converters never use those).
uint32_t Cp437CodePoint(uint8_t b);

// CP437 text as UTF-8.
std::string Cp437ToUtf8(std::string_view cp437);

// The CP437 form of a character (code point 0x80 and up): its byte, or for a
// typographic character that CP437 lacks a short ASCII stand-in (U+2019 right
// quote as ', U+201E low double quote as ", U+20AC euro as EUR, U+2026 as ...);
// empty when it has neither.
std::string Cp437Form(uint32_t codePoint);

// The mark that stands for a character with no CP437 form.
inline constexpr char kNoCp437Form = '?';

// A character (code point 0x80 and up) that a caller typed or a peer sent,
// as it goes on in CP437: its form (above), or kNoCp437Form where it has
// none (an emoji, CJK, arrows), so the text shows where a character was
// that this code page cannot show; nothing for a C1 control
// (U+0080-U+009F), which is no character.
std::string Cp437FormOrMark(uint32_t codePoint);

// UTF-8 text as CP437: ASCII unchanged, a multi-byte character as
// Cp437FormOrMark gives it; broken UTF-8 (stray bytes, overlong forms,
// surrogates) is no character and is dropped.
std::string Utf8ToCp437(std::string_view utf8);

// CP437 text for a log read in a UTF-8 terminal: control bytes (0x00-0x1F,
// 0x7F) become '?', so that no name or text can move that terminal's cursor.
std::string PrintableForLog(std::string_view cp437);

// Whether a terminal type (telnet's, or an SSH pty's TERM) names a BBS
// terminal that speaks code page 437 (ansi, ansi-bbs, pcansi, syncterm,
// qansi; case-insensitive). Every other type is taken for UTF-8.
bool IsBbsTerminalType(std::string_view terminalType);

} // namespace runtime
