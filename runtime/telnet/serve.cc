// A telnet caller's child process: the line was given at the fork, the
// options are negotiated (terminal type, size, the code-page probe), and the
// call runs on the telnet terminal.
#include <unistd.h>

#include "runtime/base/log.h"
#include "runtime/session/way_in.h"
#include "runtime/telnet/terminal.h"
#include "runtime/terminal/codepage.h"

namespace runtime {

namespace {

// How long a new caller's terminal type is awaited before the greeting.
constexpr int kTerminalTypeWaitMs = 500;

} // namespace

int ServeTelnet(const SiteConfig& site, Connection& connection) {
  std::string workDir, notice;
  const int line = connection.takeLine(workDir, notice);
  TelnetTerminal terminal(connection.fd, TelnetOptions{site.charset});
  if (line < 0) {
    terminal.Send(notice);
    return 0;
  }
  terminal.Negotiate(kTerminalTypeWaitMs);
  WriteLog("kabhost serve: line " + std::to_string(line) + ": " + connection.peer + " terminal \"" +
           PrintableForLog(terminal.TerminalType()) + "\", " +
           (terminal.Utf8() ? "UTF-8" : "CP437") + " (" + terminal.CodePageSource() + "), " +
           (terminal.BbsTerminal() ? "BBS keys" : "VT keys (DEL is Backspace)"));
  return RunCall(site, connection, line, workDir, terminal);
}

} // namespace runtime
