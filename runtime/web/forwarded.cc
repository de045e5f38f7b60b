// Reading X-Forwarded-For from a trusted reverse proxy (see forwarded.h).
#include "runtime/web/forwarded.h"

#include <arpa/inet.h>

#include <cstring>

namespace runtime {

namespace {

// Works out which address a proxied connection really comes from. ForwardedCaller cuts the header
// into entries from the right and passes each to ParseForwardedAddress, which gives canonical text
// to return and 16 bytes to match against the trusted blocks. AddressTrusted takes the same path
// for a single address, so both judge an address by the same parsing. Text that does not parse is
// never trusted.
std::string Canonical(const std::array<uint8_t, 16>& bytes, bool v4) {
  char out[INET6_ADDRSTRLEN];
  if (v4) return inet_ntop(AF_INET, &bytes[12], out, sizeof out) ? out : "";
  return inet_ntop(AF_INET6, bytes.data(), out, sizeof out) ? out : "";
}

} // namespace

bool ParseForwardedAddress(std::string_view text, std::string& address,
                           std::array<uint8_t, 16>* bytesOut) {
  text = TrimAddressBlanks(text);
  // Some proxies quote the value.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = TrimAddressBlanks(text.substr(1, text.size() - 2));
  // Three shapes are told apart: brackets with an optional port, exactly one colon for a port, and
  // anything else taken whole. Two or more colons without brackets must be an IPv6 address, so no
  // port is cut from it.
  std::string_view host = text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !ShortDecimal(rest.substr(1)))) return false;
  } else if (const size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address with its port.
    host = text.substr(0, colon);
    if (!ShortDecimal(text.substr(colon + 1))) return false;
  }
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
  if (!ParseNumericAddress(host, bytes, v4)) return false;
  address = Canonical(bytes, v4);
  if (bytesOut) *bytesOut = bytes;
  return !address.empty();
}

bool AddressTrusted(const std::string& address, const std::vector<AddressBlock>& blocks) {
  std::array<uint8_t, 16> bytes{};
  std::string canonical;
  if (!ParseForwardedAddress(address, canonical, &bytes)) return false;
  for (const AddressBlock& block : blocks)
    if (AddressInBlock(bytes, block)) return true;
  return false;
}

std::string ForwardedCaller(std::string_view forwardedFor, const std::string& peer,
                            const std::vector<AddressBlock>& trusted) {
  // Whether peer itself is trusted is not checked here; the code calling this must have settled
  // that.
  std::string caller = peer;
  // From the right: each entry was added by the hop after it; as long as
  // that hop is a trusted proxy, the entry is what it saw.
  std::string_view rest = forwardedFor;
  while (!TrimAddressBlanks(rest).empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (TrimAddressBlanks(entry).empty()) continue;
    std::string address;
    std::array<uint8_t, 16> bytes{};
    if (!ParseForwardedAddress(entry, address, &bytes)) return caller;
    // Set before the trust check, so that the left-most entry remains when all are trusted. For
    // "A, B, P" with only P trusted, P is taken first, then B is returned and A is never read.
    caller = address;
    bool proxy = false;
    for (const AddressBlock& block : trusted)
      proxy = proxy || AddressInBlock(bytes, block);
    if (!proxy) return caller;
  }
  return caller;
}

} // namespace runtime
