// Fuzzes the control socket's request and answer readers with what any
// member of the site's group may send. Besides crashes and sanitizer
// findings: a whole request or answer is exactly what encoding what was
// read gives (one form per request, nothing left over), and a request that
// is still coming never passes the bound the server holds for a client.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/server/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::string why;
  using runtime::serve::Decoded;
  switch (runtime::serve::DecodeRequest(bytes, args, why)) {
  case Decoded::Complete: {
    if (args.empty() || args.size() > runtime::serve::kArgumentsMax) __builtin_trap();
    std::string again;
    if (runtime::serve::EncodeRequest(args, again) != bytes) __builtin_trap();
    break;
  }
  case Decoded::Incomplete:
    if (size >= runtime::serve::kRequestMax || !args.empty()) __builtin_trap();
    break;
  case Decoded::Malformed:
    if (why.empty() || !args.empty()) __builtin_trap();
    break;
  }
  int status = -1;
  std::string text;
  if (runtime::serve::DecodeAnswer(bytes, status, text)) {
    if (status < 0 || status > 255) __builtin_trap();
    if (runtime::serve::EncodeAnswer(status, text) != bytes) __builtin_trap();
  }
  return 0;
}
