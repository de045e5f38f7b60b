// The control socket's requests and answers (see control_protocol.h).
#include "runtime/server/control_protocol.h"

namespace runtime::serve {

namespace {

// A decimal number of at most digits digits at the start of bytes, ended by
// a NUL: its value, and at the NUL's position. -1: no number (yet: more
// bytes may come while they are digits and fewer than digits).
long LeadingNumber(std::string_view bytes, size_t digits, size_t& nul, bool& malformed) {
  // malformed tells apart the two meanings of -1: false, the number may still be completed by
  // later bytes; true, no further bytes can make it valid.
  malformed = false;
  long value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\0') {
      // A NUL with no digit before it is no number.
      if (i == 0) break;
      nul = i;
      return value;
    }
    // Refuses a leading zero, so each number has one spelling: "0" passes, "07" does not. With
    // digits 2, "64" and its NUL pass while "100" stops at its third digit, which also keeps value
    // from overflowing.
    if (c < '0' || c > '9' || i >= digits || (i == 1 && bytes[0] == '0')) break;
    value = value * 10 + (c - '0');
    if (i + 1 == bytes.size()) return -1; // more to come
  }
  // Empty input is merely incomplete; anything that left the loop by a break is wrong.
  malformed = !bytes.empty();
  return -1;
}

} // namespace

std::string EncodeRequest(const std::vector<std::string>& args, std::string& why) {
  if (args.empty() || args.size() > kArgumentsMax) {
    why = "a request has 1 to " + std::to_string(kArgumentsMax) + " arguments";
    return "";
  }
  std::string request = std::to_string(args.size());
  request += '\0';
  for (const std::string& arg : args) {
    // A NUL inside an argument would end it early for the reader and shift all that follow.
    if (arg.find('\0') != std::string::npos) {
      why = "an argument holds a NUL byte";
      return "";
    }
    request += arg;
    request += '\0';
  }
  // Checked on the finished bytes, so the count and every NUL are part of the limit.
  if (request.size() > kRequestMax) {
    why = "the request is longer than " + std::to_string(kRequestMax) + " bytes";
    return "";
  }
  return request;
}

Decoded DecodeRequest(std::string_view bytes, std::vector<std::string>& args, std::string& why) {
  args.clear();
  if (bytes.size() > kRequestMax) {
    why = "request longer than " + std::to_string(kRequestMax) + " bytes";
    return Decoded::Malformed;
  }
  size_t nul = 0;
  bool malformed = false;
  // Two digits are enough for kArgumentsMax, but they also allow 65 to 99, hence the check of the
  // range below.
  const long count = LeadingNumber(bytes, 2, nul, malformed);
  if (malformed || count == 0 || count > static_cast<long>(kArgumentsMax)) {
    why = "the request does not start with its number of arguments (1 to " +
          std::to_string(kArgumentsMax) + ")";
    return Decoded::Malformed;
  }
  if (count < 0) return Decoded::Incomplete;
  size_t at = nul + 1;
  // For "2\0kick\03\0" the count's NUL is at 1, so reading starts at 2: "kick" ends at 6, "3" at
  // 8, and at becomes 9, the size of the request. Each call starts over from the first byte, so
  // the caller passes all it has received so far.
  while (args.size() < static_cast<size_t>(count)) {
    const size_t end = bytes.find('\0', at);
    if (end == std::string_view::npos) {
      // No half-read arguments are left to the caller. A request that already fills kRequestMax
      // and still lacks a NUL cannot be completed within the bound, so waiting for more would be
      // pointless.
      args.clear();
      return bytes.size() >= kRequestMax ? (why = "request too long", Decoded::Malformed)
                                         : Decoded::Incomplete;
    }
    args.emplace_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  // One connection carries one request; a second one behind it is refused, not ignored.
  if (at != bytes.size()) {
    args.clear();
    why = "bytes after the request's last argument";
    return Decoded::Malformed;
  }
  return Decoded::Complete;
}

std::string EncodeAnswer(int status, std::string_view text) {
  // A status that does not fit an exit status becomes 1, a failure, so that 256 cannot wrap round
  // to 0 and look like success.
  std::string answer = std::to_string(status < 0 || status > 255 ? 1 : status);
  answer += '\0';
  // The status takes at most three digits and a NUL, so cutting the text 8 bytes short of the
  // limit keeps the whole answer within what DecodeAnswer accepts.
  answer.append(text.substr(0, kAnswerMax - 8));
  return answer;
}

bool DecodeAnswer(std::string_view bytes, int& status, std::string& text) {
  size_t nul = 0;
  bool malformed = false;
  const long value = LeadingNumber(bytes, 3, nul, malformed);
  // Since the stream has ended, an unfinished number is as bad as a malformed one; both are -1
  // here. status and text stay untouched on failure.
  if (value < 0 || value > 255 || bytes.size() > kAnswerMax) return false;
  status = static_cast<int>(value);
  text.assign(bytes.substr(nul + 1));
  return true;
}

} // namespace runtime::serve
