// Who is really calling behind a reverse proxy: the sysop names the proxies
// it trusts (WEB_TRUSTED_PROXIES: addresses and CIDR blocks), and for a
// connection from one of them the caller is the right-most address in the
// request's X-Forwarded-For that is no trusted proxy. Everything left of it
// was written by the caller and is never believed; from a peer that is no
// trusted proxy the header is ignored altogether.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/config/address_block.h"

namespace runtime {

// Parses one address as it stands in X-Forwarded-For: IPv4, IPv6, either
// with a port ("1.2.3.4:5", "[::1]:5"), surrounding blanks allowed. Gives the
// address in its canonical numeric form (IPv4-mapped IPv6 as IPv4), the
// form the per-address limits count; false when it is no address.
bool ParseForwardedAddress(std::string_view text, std::string& address,
                           std::array<uint8_t, 16>* bytes = nullptr);

// True when address (numeric, as the server prints peers) lies in blocks.
bool AddressTrusted(const std::string& address, const std::vector<AddressBlock>& blocks);

// The caller behind trusted proxy peer, by the joined X-Forwarded-For
// values forwardedFor (several headers joined by commas): the right-most
// address that is no trusted proxy, or the left-most when all are. Peer
// itself when the header is empty; an entry that is no address ends the
// search at the last hop read (peer, or the trusted proxy right of it), as
// nothing a hop we can't read passed on is believed.
std::string ForwardedCaller(std::string_view forwardedFor, const std::string& peer,
                            const std::vector<AddressBlock>& trusted);

} // namespace runtime
