// Line splitting with a bound, server-style case folding and UTF-8 cutting
// for the IRC client (see irc_text.h).
#include "runtime/bridge/irc_text.h"

namespace runtime::bridge {

void IrcLineReader::Feed(std::string_view bytes,
                         const std::function<void(std::string_view)>& line) {
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    std::string_view piece = bytes.substr(0, newline);
    bool complete = newline != std::string_view::npos;
    bytes = complete ? bytes.substr(newline + 1) : std::string_view();

    // The rest of an overlong line is passed over up to its end.
    if (skipping_) {
      if (complete) skipping_ = false;
      continue;
    }
    // A line that outgrows the bound is dropped here, before it is kept.
    if (partial_.size() + piece.size() > kIrcMaxLine + (complete ? 1 : 0)) {
      ++overlong_;
      partial_.clear();
      skipping_ = !complete;
      continue;
    }
    partial_.append(piece);
    if (!complete) continue;
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    if (partial_.size() > kIrcMaxLine) {
      ++overlong_;
    } else {
      line(partial_);
    }
    partial_.clear();
  }
}

void IrcLineReader::Reset() {
  partial_.clear();
  skipping_ = false;
}

std::string IrcFold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= ']')
      c = char(c + ('a' - 'A')); // A-Z and [\] to a-z and {|}
    else if (c == '~')
      c = '^';
  }
  return folded;
}

bool IrcSame(std::string_view a, std::string_view b) {
  return a.size() == b.size() && IrcFold(a) == IrcFold(b);
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  auto continuation = [&](size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  // The cut falls between characters unless the byte after it continues one.
  if (!continuation(maxBytes)) return text.substr(0, maxBytes);
  size_t start = maxBytes;
  while (start > 0 && maxBytes - start < 3 && continuation(start))
    --start;
  unsigned char lead = static_cast<unsigned char>(text[start]);
  size_t length = lead >= 0xF0 && lead < 0xF8   ? 4
                  : lead >= 0xE0 && lead < 0xF0 ? 3
                  : lead >= 0xC0 && lead < 0xE0 ? 2
                                                : 1;
  if (length > 1 && start + length > maxBytes) return text.substr(0, start);
  return text.substr(0, maxBytes);
}

} // namespace runtime::bridge
