// Addresses and CIDR blocks as the sysop names the reverse proxies the web
// way in trusts (WEB_TRUSTED_PROXIES): the site's settings check them when
// they are read, the web way in matches callers against them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace runtime {

// One trusted address block, IPv4 held as IPv4-mapped IPv6.
struct AddressBlock {
  std::array<uint8_t, 16> bytes{};
  int prefix = 128; // leading bits that must match
};

// Parses "ADDRESS" or "ADDRESS/BITS" (IPv4 or IPv6); false when it is neither.
bool ParseAddressBlock(std::string_view text, AddressBlock& block);

// A plain numeric IPv4 or IPv6 address (no port, no brackets, no blanks) as
// 16 bytes, IPv4 as IPv4-mapped IPv6; v4 tells which it was.
bool ParseNumericAddress(std::string_view text, std::array<uint8_t, 16>& bytes, bool& v4);

// The small readers of address texts, shared with the web way in's reading
// of X-Forwarded-For: blanks (spaces, tabs) cut from both ends, and a number
// of 1 to 5 decimal digits (a port, a prefix length).
std::string_view TrimAddressBlanks(std::string_view text);
bool ShortDecimal(std::string_view text);

// True when the address bytes lie in block.
bool AddressInBlock(const std::array<uint8_t, 16>& bytes, const AddressBlock& block);

} // namespace runtime
