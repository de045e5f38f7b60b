// The one parser of what an IRC server sends: a line of the RFC 1459/2812
// format, "[@tags] [:prefix] COMMAND [params...] [:trailing]", IRCv3 tags
// skipped. Lenient where servers are (several spaces between parts, spaces
// at the end), strict where a mistake would change the meaning (no command,
// a malformed numeric, NUL/CR/LF inside, too many parameters).
#include "runtime/bridge/irc_client.h"
#include "runtime/bridge/irc_text.h"

namespace runtime::bridge {

namespace {

// Tags with their '@' and the space after them may take this many bytes.
constexpr size_t kMaxTags = 8191;
constexpr size_t kMaxParams = 15;

size_t SkipSpaces(std::string_view line, size_t pos) {
  while (pos < line.size() && line[pos] == ' ')
    ++pos;
  return pos;
}

// The end of the word that starts at pos: the next space or the line's end.
size_t WordEnd(std::string_view line, size_t pos) {
  size_t end = line.find(' ', pos);
  return end == std::string_view::npos ? line.size() : end;
}

// A command is letters (made upper case) or a numeric of exactly 3 digits.
bool TakeCommand(std::string_view word, std::string& command) {
  if (word.empty()) return false;
  bool digits = true, letters = true;
  for (char c : word) {
    digits = digits && c >= '0' && c <= '9';
    letters = letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  }
  if (!(letters || (digits && word.size() == 3))) return false;
  command.assign(word);
  for (char& c : command)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return true;
}

} // namespace

std::string IrcMessage::nick() const {
  size_t end = prefix.find_first_of("!@");
  return end == std::string::npos ? prefix : prefix.substr(0, end);
}

bool ParseIrcLine(std::string_view line, IrcMessage& out) {
  out = IrcMessage{};
  // A line that could not have come through the reader, or that carries a
  // byte no IRC line may hold, is not a message.
  if (line.size() > kIrcMaxLine) return false;
  if (line.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  size_t pos = 0;

  // IRCv3 tags: nothing we use, skipped up to their space.
  if (!line.empty() && line[0] == '@') {
    size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 > kMaxTags) return false;
    pos = space;
  }
  pos = SkipSpaces(line, pos);

  // The prefix: who sent it, without its ':'.
  if (pos < line.size() && line[pos] == ':') {
    size_t end = WordEnd(line, pos);
    if (end == line.size() || end == pos + 1) return false;
    out.prefix.assign(line.substr(pos + 1, end - pos - 1));
    pos = SkipSpaces(line, end);
  }

  // The command.
  size_t end = WordEnd(line, pos);
  if (!TakeCommand(line.substr(pos, end - pos), out.command)) return false;
  pos = end;

  // The parameters: middle words, then at most one trailing one after ':'
  // that takes the rest of the line, spaces and all.
  for (;;) {
    pos = SkipSpaces(line, pos);
    if (pos == line.size()) break;
    if (out.params.size() == kMaxParams) return false;
    if (line[pos] == ':') {
      out.params.emplace_back(line.substr(pos + 1));
      break;
    }
    end = WordEnd(line, pos);
    out.params.emplace_back(line.substr(pos, end - pos));
    pos = end;
  }
  return true;
}

} // namespace runtime::bridge
