// An SSH caller's child process: the handshake and the authentication run
// before the caller holds a line, bounded by LOGIN_SECONDS as a whole; the
// line is asked for once the caller is let in and has asked for a pty and a
// shell, and the call then runs on the SSH terminal.
#include <algorithm>
#include <cerrno>

#include "runtime/base/log.h"
#include "runtime/base/signal_wait.h"
#include "runtime/session/way_in.h"
#include "runtime/ssh/connection.h"
#include "runtime/ssh/host_key.h"
#include "runtime/ssh/terminal.h"
#include "runtime/terminal/codepage.h"

namespace runtime {

namespace {

// How long a client gets at the end to take the last screen and close its side.
constexpr int kFinalFlushMs = 2000;

// Sleeps ms, but never past deadlineMs; the host's end signals cut it short.
void SleepUntilAtMost(int64_t ms, int64_t deadlineMs) {
  const int64_t until = std::min(SshConnection::NowMs() + ms, deadlineMs);
  for (;;) {
    const int64_t left = until - SshConnection::NowMs();
    if (left <= 0) return;
    if (PollOrSignal(nullptr, 0, static_cast<int>(left)) < 0 && errno == EINTR) return;
  }
}

} // namespace

int ServeSsh(const SiteConfig& site, Connection& connection) {
  auto log = [&](const std::string& text) {
    WriteLog("kabhost serve: caller " + connection.peer + " (SSH): " + text);
  };
  const int64_t deadline = SshConnection::NowMs() + int64_t(site.loginSeconds) * 1000;
  SshConnection ssh;
  const int64_t start = SshConnection::NowMs();
  ssh.SetGreetingDeadlines(start + int64_t(site.firstByteSeconds) * 1000,
                           start + int64_t(site.nameSeconds) * 1000);
  std::string why;
  if (!ssh.Start(connection.fd, ServedHostKey(), why)) {
    log(why);
    return 0;
  }
  // Who the caller is, with the host's rules for passwords.
  SshAuthentication::Hooks hooks;
  hooks.nowMs = &SshConnection::NowMs;
  hooks.sleep = [deadline](int64_t ms) { SleepUntilAtMost(ms, deadline); };
  hooks.log = log;
  hooks.deadlineMs = deadline;
  SshAuthentication authentication(site, connection.brake, connection.address, hooks);
  const SshConnection::Opened opened = ssh.OpenShell(authentication, deadline, why);
  if (opened != SshConnection::Opened::Shell) {
    // Nobody reached a shell: nothing was held, nothing to clean.
    // libssh's reasons may quote what the client sent.
    if (opened != SshConnection::Opened::Stopped) log("dropped: " + PrintableForLog(why));
    ssh.Close(0);
    return 0;
  }
  // The caller is there: now it takes a line of the pool.
  std::string workDir, notice;
  const int line = connection.takeLine(workDir, notice);
  SshTerminalOptions options;
  options.charset = site.charset;
  SshTerminal terminal(ssh, options);
  if (line < 0) {
    terminal.Decide();
    terminal.Send(notice);
    terminal.Flush();
    ssh.Close(kFinalFlushMs);
    return 0;
  }
  terminal.Probe();
  const TerminalKind page = terminal.Kind();
  WriteLog("kabhost serve: line " + std::to_string(line) + ": " + connection.peer + " (SSH, " +
           PrintableForLog(ssh.ClientBanner()) + ") TERM \"" + PrintableForLog(ssh.TerminalType()) +
           "\", " + (page.utf8 ? "UTF-8" : "CP437") + " (" + page.source + "), " +
           (page.bbs ? "BBS keys" : "VT keys (DEL is Backspace)") + ", " +
           std::to_string(ssh.Columns()) + "x" + std::to_string(ssh.Rows()));
  const int status = RunCall(site, connection, line, workDir, terminal, authentication.UserName());
  terminal.Flush();
  ssh.Close(kFinalFlushMs);
  return status;
}

} // namespace runtime
