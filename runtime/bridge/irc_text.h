// The small pieces of IRC text handling that the client and its tests share:
// cutting the byte stream into lines with a bound, comparing nicks and
// channels the way servers do, and cutting UTF-8 without splitting a
// character.
//
// Conventions: bytes in, bytes out; nothing here allocates without bound or
// looks at anything but its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace runtime::bridge {

// The longest line kept from a server, without CR LF: 512 bytes of message
// (CR LF included) and up to 8191 bytes of IRCv3 tags with their space.
constexpr size_t kIrcMaxLine = 8191 + 512;

// Cuts a server's byte stream into lines at LF (a CR before it dropped).
// A line longer than kIrcMaxLine is dropped whole, also while it is still
// arriving: at most kIrcMaxLine bytes of a line are ever kept.
class IrcLineReader {
public:
  // Hands every complete line in bytes (and the bytes kept from before) to
  // line, in order.
  void Feed(std::string_view bytes, const std::function<void(std::string_view)>& line);
  // Lines dropped for their length since the start.
  uint64_t overlong() const { return overlong_; }
  // Forgets a partial line (a new connection starts clean).
  void Reset();

private:
  std::string partial_;
  bool skipping_ = false; // inside an overlong line, up to its LF
  uint64_t overlong_ = 0;
};

// Lower-cases the way most servers compare nicks and channels (the
// "rfc1459" case mapping: also []\~ as {}|^).
std::string IrcFold(std::string_view text);
bool IrcSame(std::string_view a, std::string_view b);

// The longest start of text of at most maxBytes bytes that does not end
// inside a UTF-8 sequence (a broken sequence counts as single bytes).
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

} // namespace runtime::bridge
