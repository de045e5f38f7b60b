// The bridge's conversions between room lines and channel messages; see
// room_text.h.
#include "runtime/bridge/room_text.h"

#include <cctype>
#include <cstdint>

#include "runtime/terminal/codepage.h"

namespace runtime::bridge {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Skips an IRC colour code's parameters at text[at]: "\x03" is followed by
// up to two digits of foreground and, after a comma, up to two of
// background; "\x04" by six hex digits and ",RRGGBB". Returns where the
// text goes on.
size_t SkipColour(std::string_view text, size_t at, bool hex) {
  const size_t width = hex ? 6 : 2;
  auto digits = [&](size_t from) {
    size_t n = 0;
    while (n < width && from + n < text.size() &&
           (hex ? IsHex(text[from + n]) : IsDigit(text[from + n])))
      ++n;
    return hex && n != width ? 0 : n;
  };
  size_t foreground = digits(at);
  if (foreground == 0) return at;
  at += foreground;
  if (at + 1 < text.size() && text[at] == ',') {
    size_t background = digits(at + 1);
    if (background > 0) at += 1 + background;
  }
  return at;
}

// Decodes one character of text at at: a UTF-8 sequence, or one byte read
// as Latin-1 when it is none. Moves at past it.
uint32_t NextCodePoint(std::string_view text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t first = byte(at);
  size_t length = first < 0x80             ? 1
                  : (first & 0xE0) == 0xC0 ? 2
                  : (first & 0xF0) == 0xE0 ? 3
                  : (first & 0xF8) == 0xF0 ? 4
                                           : 0;
  if (length > 1 && at + length <= text.size()) {
    uint32_t point = first & (0x7F >> length);
    bool good = true;
    for (size_t i = 1; i < length && good; ++i) {
      good = (byte(at + i) & 0xC0) == 0x80;
      point = (point << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms and surrogates are no characters either.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (good && point >= kLeast[length] && point <= 0x10FFFF &&
        (point < 0xD800 || point > 0xDFFF)) {
      at += length;
      return point;
    }
  }
  ++at;
  return first;
}

// Drops blanks at either end.
std::string Trimmed(std::string text) {
  size_t from = text.find_first_not_of(' ');
  if (from == std::string::npos) return "";
  size_t to = text.find_last_not_of(' ');
  return text.substr(from, to - from + 1);
}

} // namespace

bool ParseRoomLine(std::string_view line, RoomLine& out) {
  room::MessageLine parsed;
  if (!room::ParseMessageLine(line, parsed)) return false;
  out.whisper = parsed.kind == room::Kind::Whisper;
  out.sender = parsed.sender;
  out.nickname = std::string(parsed.nickname);
  out.text = std::string(parsed.text);
  return true;
}

std::string RoomLineToIrc(const RoomLine& line) {
  auto clean = [](const std::string& cp437) {
    std::string kept;
    for (char c : cp437) {
      uint8_t b = static_cast<uint8_t>(c);
      if (b >= 0x20 && b != 0x7F) kept += c;
    }
    return Cp437ToUtf8(kept);
  };
  return "<" + clean(line.nickname) + "> " + clean(line.text);
}

std::string IrcTextToRoom(std::string_view irc) {
  std::string room;
  size_t at = 0;
  while (at < irc.size()) {
    char c = irc[at];
    // The format codes: colours with their parameters, the toggles alone.
    if (c == '\x03' || c == '\x04') {
      at = SkipColour(irc, at + 1, c == '\x04');
      continue;
    }
    uint32_t point = NextCodePoint(irc, at);
    if (point == '\t') {
      room += ' ';
    } else if (point < 0x20 || point == 0x7F || (point >= 0x80 && point < 0xA0)) {
      // Control codes, C1 ones included, act on nobody's window.
    } else if (point < 0x80) {
      room += static_cast<char>(point);
    } else {
      room += Cp437FormOrMark(point);
    }
  }
  return Trimmed(room);
}

std::string RoomNickname(std::string_view irc) {
  std::string nickname;
  for (char c : IrcTextToRoom(irc))
    if (c != ' ' && nickname.size() < kRoomNicknameMax) nickname += c;
  return nickname;
}

std::vector<std::string> SplitForRoom(std::string_view text, size_t max) {
  std::vector<std::string> pieces;
  if (max == 0) return pieces;
  while (!text.empty()) {
    while (!text.empty() && text.front() == ' ')
      text.remove_prefix(1);
    if (text.empty()) break;
    size_t cut = text.size();
    size_t next = text.size();
    if (text.size() > max) {
      // The last blank that leaves at most max characters before it; a
      // blank right after max characters counts too.
      size_t blank = text.substr(0, max + 1).find_last_of(' ');
      cut = blank == std::string_view::npos ? max : blank;
      next = cut;
    }
    std::string piece(text.substr(0, cut));
    while (!piece.empty() && piece.back() == ' ')
      piece.pop_back();
    if (!piece.empty()) pieces.push_back(piece);
    text.remove_prefix(next);
  }
  return pieces;
}

bool MatchesPattern(std::string_view nick, std::string_view pattern) {
  // The classic wildcard walk: on a mismatch, go back to the last '*' and
  // let it take one character more.
  size_t n = 0, p = 0, starAt = std::string_view::npos, starNick = 0;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  while (n < nick.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      starNick = n;
    } else if (p < pattern.size() && same(pattern[p], nick[n])) {
      ++p;
      ++n;
    } else if (starAt != std::string_view::npos) {
      p = starAt + 1;
      n = ++starNick;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool IsPeer(std::string_view nick, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns)
    if (MatchesPattern(nick, pattern)) return true;
  return false;
}

bool ParsePeerRelay(std::string_view irc, std::string& nickname, std::string& text) {
  if (irc.size() < 4 || irc[0] != '<') return false;
  size_t close = irc.find("> ", 1);
  if (close == std::string_view::npos || close == 1) return false;
  nickname = std::string(irc.substr(1, close - 1));
  text = std::string(irc.substr(close + 2));
  return true;
}

std::vector<RoomPost> ChannelToRoom(std::string_view nick, std::string_view text, bool action,
                                    const std::vector<std::string>& peers) {
  std::string from(nick), said(text);
  // A peer bridge speaks for a caller of its own room.
  std::string caller, relayed;
  if (!action && IsPeer(nick, peers) && ParsePeerRelay(text, caller, relayed) &&
      !RoomNickname(caller).empty()) {
    from = caller;
    said = relayed;
  }
  std::string nickname = RoomNickname(from);
  if (nickname.empty()) nickname = "?";
  std::string cleaned = IrcTextToRoom(said);
  if (cleaned.empty()) return {};
  if (action) cleaned = "* " + IrcTextToRoom(from) + " " + cleaned;
  std::vector<RoomPost> posts;
  for (std::string& piece : SplitForRoom(cleaned))
    posts.push_back(RoomPost{nickname, std::move(piece)});
  return posts;
}

} // namespace runtime::bridge
