// Fuzzes the reading of X-Forwarded-For from a trusted proxy and of the
// sysop's proxy blocks: the input is a block list and a header. Besides
// crashes and sanitizer findings: the caller found is the proxy itself or a
// canonical address that reads back as itself, and with no proxy trusted it
// is the right-most entry whenever that one is an address.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/web/forwarded.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<runtime::AddressBlock> trusted;
  for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) {
    runtime::AddressBlock block;
    if (runtime::ParseAddressBlock(in.ConsumeRandomLengthString(64), block)) {
      if (block.prefix < 0 || block.prefix > 128) __builtin_trap();
      trusted.push_back(block);
    }
  }
  const std::string header = in.ConsumeRemainingBytesAsString();
  const std::string proxy = "192.0.2.1";
  const std::string caller = runtime::ForwardedCaller(header, proxy, trusted);
  if (caller != proxy) {
    std::string again;
    if (!runtime::ParseForwardedAddress(caller, again) || again != caller) __builtin_trap();
  }
  // Nothing a caller writes makes a trusted-looking answer out of nothing:
  // with no proxies trusted, the right-most entry decides alone.
  if (trusted.empty()) {
    const size_t comma = header.rfind(',');
    std::string last;
    const std::string tail = comma == std::string::npos ? header : header.substr(comma + 1);
    if (runtime::ParseForwardedAddress(tail, last) && caller != last) __builtin_trap();
  }
  return 0;
}
