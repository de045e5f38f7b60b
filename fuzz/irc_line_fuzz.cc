// Fuzzes what an IRC server's bytes go through: the bounded line reader,
// fed in chunks whose size the first byte picks, and the line parser on
// every line it hands out. Besides crashes and sanitizer findings: no line
// is longer than the bound or holds a LF; a parsed message has a command of
// upper-case letters or three digits, at most 15 parameters, middle ones
// without spaces, and parses the same again when written back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/bridge/irc_client.h"
#include "runtime/bridge/irc_text.h"

namespace {

using runtime::bridge::IrcMessage;

bool GoodCommand(const std::string& command) {
  bool letters = !command.empty(), digits = command.size() == 3;
  for (char c : command) {
    letters = letters && c >= 'A' && c <= 'Z';
    digits = digits && c >= '0' && c <= '9';
  }
  return letters || digits;
}

// The message as a line again: every parameter but the last is a middle
// one, the last trailing.
std::string Written(const IrcMessage& message) {
  std::string line;
  if (!message.prefix.empty()) line += ":" + message.prefix + " ";
  line += message.command;
  for (size_t i = 0; i < message.params.size(); ++i)
    line += (i + 1 == message.params.size() ? " :" : " ") + message.params[i];
  return line;
}

void Check(std::string_view line) {
  if (line.size() > runtime::bridge::kIrcMaxLine || line.find('\n') != std::string_view::npos)
    __builtin_trap();
  IrcMessage message;
  if (!runtime::bridge::ParseIrcLine(line, message)) return;
  if (!GoodCommand(message.command) || message.params.size() > 15) __builtin_trap();
  if (message.prefix.find(' ') != std::string::npos) __builtin_trap();
  for (size_t i = 0; i + 1 < message.params.size(); ++i) {
    const std::string& middle = message.params[i];
    if (middle.empty() || middle[0] == ':' || middle.find(' ') != std::string::npos)
      __builtin_trap();
  }
  IrcMessage again;
  if (!runtime::bridge::ParseIrcLine(Written(message), again)) __builtin_trap();
  if (again.prefix != message.prefix || again.command != message.command ||
      again.params != message.params)
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] ? data[0] : 256;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  runtime::bridge::IrcLineReader reader;
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, chunk);
    bytes.remove_prefix(piece.size());
    reader.Feed(piece, Check);
  }
  // The whole input as one line, too, as far as a line can be one.
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  if (whole.size() <= runtime::bridge::kIrcMaxLine && whole.find('\n') == std::string_view::npos)
    Check(whole);
  return 0;
}
