// Address blocks of trusted reverse proxies; see address_block.h.
#include "runtime/config/address_block.h"

#include <arpa/inet.h>

#include <cstring>

namespace runtime {

// Turns numeric address texts into 16 bytes and tests them against a bit prefix. IPv4 and IPv6
// share one form, so a block's prefix counts over 128 bits and AddressInBlock needs no case for
// the family. ParseAddressBlock trims, splits at the slash and leaves the address to
// ParseNumericAddress, whose v4 answer decides how the bits are counted.
std::string_view TrimAddressBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

bool ShortDecimal(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ParseNumericAddress(std::string_view text, std::array<uint8_t, 16>& bytes, bool& v4) {
  char buffer[INET6_ADDRSTRLEN + 1];
  // inet_pton reads a NUL-terminated string, so the text must leave room for the NUL.
  if (text.empty() || text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, buffer, &a4) == 1) {
    bytes.fill(0);
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(&bytes[12], &a4, 4);
    v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, buffer, &a6) == 1) {
    std::memcpy(bytes.data(), &a6, 16);
    v4 = IN6_IS_ADDR_V4MAPPED(&a6);
    return true;
  }
  return false;
}

bool AddressInBlock(const std::array<uint8_t, 16>& bytes, const AddressBlock& block) {
  int bits = block.prefix;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // A prefix ending inside a byte compares that byte's top bits: 100 matches bytes 0 to 11 whole
    // and byte 12 under 0xF0.
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((bytes[i] & mask) != (block.bytes[i] & mask)) return false;
  }
  return true;
}

bool ParseAddressBlock(std::string_view text, AddressBlock& block) {
  text = TrimAddressBlanks(text);
  std::string_view address = text;
  // -1 means no slash was given; the full width then replaces it.
  int prefix = -1;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    const std::string_view bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || !ShortDecimal(bits)) return false;
    prefix = 0;
    for (char c : bits)
      prefix = prefix * 10 + (c - '0');
  }
  bool v4 = false;
  if (!ParseNumericAddress(address, block.bytes, v4)) return false;
  const int width = v4 ? 32 : 128;
  if (prefix < 0) prefix = width;
  if (prefix > width) return false;
  block.prefix = v4 ? prefix + 96 : prefix;
  return true;
}

} // namespace runtime
