// Fuzzes the readers of what the sysop and the site's check hand the host:
// the input is split into the text of a kabhost.ini, a listen address (also
// read as a range of lines) and the plug-in check's report. Besides crashes
// and sanitizer findings, a kabhost.ini read without a mistake must leave
// every setting in its range, and every problem must be told as one line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/config/settings.h"
#include "runtime/config/site.h"
#include "runtime/server/site_check.h"

namespace {

void ExpectOneLineEach(const runtime::SiteProblems& problems) {
  for (const auto* list : {&problems.mistakes, &problems.warnings})
    for (const std::string& text : *list)
      if (text.empty() || text.find('\n') != std::string::npos) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string address = in.ConsumeRandomLengthString(64);
  const std::string report = in.ConsumeRandomLengthString(512);
  const std::string ini = in.ConsumeRemainingBytesAsString();

  // kabhost.ini: a text read without mistakes gives settings in range.
  runtime::SiteConfig site;
  site.siteDir = "/nonexistent/site";
  runtime::SiteProblems problems;
  if (runtime::ParseSiteConfig(ini, site, problems)) {
    if (site.firstLine < 0 || site.lastLine > 999 || site.firstLine > site.lastLine)
      __builtin_trap();
    if (site.sliceMs < 1 || site.sliceMs > 60000) __builtin_trap();
    if (site.idleSeconds < 1 || site.idleLogoffSeconds < 1) __builtin_trap();
    // Each way in is off (empty) or has a valid address.
    for (const std::string* listen : {&site.listen, &site.sshListen, &site.webListen}) {
      std::string why;
      if (!listen->empty() && !runtime::ValidListenAddress(*listen, false, why)) __builtin_trap();
    }
    // A bridge has a channel and a line (whether it lies in the pool is the
    // site check's, once the command line has had its say).
    if (!site.ircServer.empty()) {
      if (site.ircChannel.empty() || site.ircLine < 0 || site.ircLine > 999) __builtin_trap();
      if (runtime::BridgeLineProblem(site).find('\n') != std::string::npos) __builtin_trap();
    }
  }
  ExpectOneLineEach(problems);

  // A listen address: valid ones split into a host and a port.
  std::string why, host, port;
  if (runtime::ValidListenAddress(address, true, why)) {
    if (!runtime::SplitListenAddress(address, host, port) || host.empty() || port.empty())
      __builtin_trap();
  } else if (why.empty()) {
    __builtin_trap();
  }

  // The same text as a range of lines (--lines): one inside 0 to 999, and
  // the one LINES in kabhost.ini gives.
  int first = -1, last = -1;
  if (runtime::ParseLineRange(address, first, last)) {
    if (first < 0 || last > 999 || first > last) __builtin_trap();
    runtime::SiteConfig lines;
    runtime::SiteProblems told;
    if (address.find_first_of("\r\n;#") == std::string::npos &&
        (!runtime::ParseSiteConfig("LINES = " + address, lines, told) || lines.firstLine != first ||
         lines.lastLine != last))
      __builtin_trap();
  } else if (first != -1 || last != -1) {
    __builtin_trap();
  }

  // The plug-in check's report.
  runtime::SiteProblems reported;
  std::string loading;
  runtime::ReadPluginReport(report, reported, loading);
  if (loading.find('\n') != std::string::npos) __builtin_trap();
  ExpectOneLineEach(reported);
  return 0;
}
