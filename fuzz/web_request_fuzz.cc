// Fuzzes what the web way in reads from a caller: the input is split into a
// size message and the bytes of an HTTP request, which go through Beast's
// parser with the server's limits; a request it takes is judged as the
// server judges it (the file its target names, the origin of an upgrade).
// Besides crashes and sanitizer findings: a file name never leaves the
// page's flat folder, a size is always in range, and no request without an
// Origin is let in.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/web/page.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string sizeText = in.ConsumeRandomLengthString(64);
  int columns = 0, rows = 0;
  if (runtime::ParseSizeMessage(sizeText, columns, rows) &&
      (columns < 1 || columns > 999 || rows < 1 || rows > 999))
    __builtin_trap();

  const std::string bytes = in.ConsumeRemainingBytesAsString();
  http::request_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(4 * 1024);
  parser.eager(true);
  boost::system::error_code error;
  parser.put(boost::asio::buffer(bytes), error);
  if (error || !parser.is_header_done()) return 0;
  const auto& request = parser.get();
  const std::string target(request.target());
  const std::string file = runtime::PageFileName(target);
  if (!file.empty() &&
      (file.find('/') != std::string::npos || file[0] == '.' || file.find("..") == 0))
    __builtin_trap();
  runtime::PageContentType(file);
  const std::string origin(request[http::field::origin]);
  const std::string host(request[http::field::host]);
  const std::vector<std::string> listed = {"https://bbs.example.org"};
  if (runtime::OriginAllowed(origin, host, listed) && origin.empty()) __builtin_trap();
  return 0;
}
