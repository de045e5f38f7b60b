// kab_ssh_bench: the SSH way in measured beside telnet, in one run against
// one `kabhost serve` on a copy of a site (loopback only, no users file):
//
//  - connect to first screen: from connect() until "Name: " has arrived, for
//    a telnet caller (answering the terminal probe as a terminal does) and
//    for an SSH caller (libssh as the client: key exchange, method none,
//    session, pty, shell);
//  - latency of one public line, typed by a telnet caller, from its Enter
//    until it has arrived at a telnet receiver and at an SSH receiver, both
//    idle in the chat.
//
// Figures are p50 and p99 in milliseconds over the rounds or messages.
// Every wait has a deadline.
//
// Usage: kab_ssh_bench --kabhost PATH --site DIR [--rounds N] [--messages N]
#include <poll.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/e2e/callers.h"

namespace fs = std::filesystem;
using e2e::NowNs;

namespace {

constexpr int64_t kStepNs = int64_t(20) * 1000000000;

struct Options {
  std::string kabhost, site;
  int rounds = 30;
  int messages = 100;
};

using e2e::Quantile;

void SleepMs(int ms) {
  usleep(static_cast<useconds_t>(ms) * 1000);
}

// An SSH caller: libssh's client, blocking while it comes in, then read
// without blocking.
class SshCaller {
public:
  explicit SshCaller(int port) : session_(ssh_new()) {
    int off = 0;
    unsigned int number = static_cast<unsigned int>(port);
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session_, SSH_OPTIONS_PORT, &number);
    ssh_options_set(session_, SSH_OPTIONS_USER, "bench");
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &off);
  }
  ~SshCaller() {
    ssh_disconnect(session_);
    ssh_free(session_);
  }
  // In the way an interactive client comes: none, a session, a pty, a shell.
  bool Open() {
    if (ssh_connect(session_) != SSH_OK || ssh_userauth_none(session_, nullptr) != SSH_AUTH_SUCCESS)
      return false;
    channel_ = ssh_channel_new(session_);
    return channel_ && ssh_channel_open_session(channel_) == SSH_OK &&
           ssh_channel_request_pty_size(channel_, "ansi", 80, 25) == SSH_OK &&
           ssh_channel_request_shell(channel_) == SSH_OK;
  }
  int fd() const { return ssh_get_fd(session_); }
  // Takes what has arrived.
  void Pump() {
    char buffer[16384];
    for (;;) {
      int n = ssh_channel_read_nonblocking(channel_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received_.append(buffer, static_cast<size_t>(n));
      screen_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }
  void Type(const std::string& keys) { ssh_channel_write(channel_, keys.data(), keys.size()); }
  const std::string& received() const { return received_; }
  const kabtest::Screen& screen() const { return screen_; }

private:
  ssh_session session_;
  ssh_channel channel_ = nullptr;
  std::string received_;
  kabtest::Screen screen_;
};

// True when a row of the screen from first to last holds text.
bool Shows(const kabtest::Screen& screen, const std::string& text, int first = 1, int last = 25) {
  for (int row = first; row <= last; ++row)
    if (screen.Text(row).find(text) != std::string::npos) return true;
  return false;
}

// Answers a telnet caller's terminal probe as an ANSI terminal does (the
// cursor one column on from the probe's one character, and attributes that
// are not a VT's).
void AnswerProbe(e2e::TelnetCaller& caller, bool& answered) {
  if (answered || caller.received().find("\x1b[c") == std::string::npos) return;
  caller.Type("\x1b[1;3R\x1b[=1;1c");
  answered = true;
}

// Pumps the telnet caller until its screen shows text.
bool TelnetUntil(e2e::TelnetCaller& caller, const std::string& text) {
  bool answered = false;
  const int64_t end = NowNs() + kStepNs;
  while (!Shows(caller.screen(), text)) {
    if (caller.closed() || NowNs() > end) return false;
    pollfd p{caller.fd(), POLLIN, 0};
    poll(&p, 1, 50);
    caller.Pump();
    AnswerProbe(caller, answered);
  }
  return true;
}

bool SshUntil(SshCaller& caller, const std::string& text) {
  const int64_t end = NowNs() + kStepNs;
  for (;;) {
    caller.Pump();
    if (Shows(caller.screen(), text)) return true;
    if (NowNs() > end) return false;
    pollfd p{caller.fd(), POLLIN, 0};
    poll(&p, 1, 50);
  }
}

// Sets KEY=value in an INI file (replacing a line of that key), in the DOS
// form both kabhost.ini and KAB.INI read.
void SetKey(const fs::path& ini, const std::string& key, const std::string& value) {
  std::ifstream in(ini);
  std::stringstream kept;
  for (std::string line; std::getline(in, line);) {
    std::string name = line.substr(0, line.find('='));
    name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
    if (name != key) kept << line << "\n";
  }
  std::ofstream(ini) << kept.str() << key << "=" << value << "\r\n";
}

// The port after "mark" in the server's log, once it is there.
int PortInLog(const std::string& logPath, const std::string& mark) {
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  size_t at = log.find(" (" + mark + ")");
  if (at == std::string::npos) return 0;
  size_t colon = log.rfind(':', at);
  return colon == std::string::npos ? 0 : std::atoi(log.c_str() + colon + 1);
}

void Print(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s p50 %7.2f ms   p99 %7.2f ms   (%zu)\n", what, Quantile(ms, 0.5),
              Quantile(ms, 0.99), ms.size());
}

// From connect() to "Name: ", for rounds callers of each way in, one after
// the other (each hangs up, and its line is given a moment to be free).
bool FirstScreens(const Options& options, int telnetPort, int sshPort) {
  std::vector<double> telnet, ssh;
  for (int round = 0; round < options.rounds; ++round) {
    int64_t t0 = NowNs();
    {
      e2e::TelnetCaller caller(e2e::ConnectLoopback(telnetPort));
      if (!TelnetUntil(caller, "Name:")) return false;
      telnet.push_back(double(NowNs() - t0) / 1e6);
    }
    SleepMs(50);
    t0 = NowNs();
    {
      SshCaller caller(sshPort);
      if (!caller.Open() || !SshUntil(caller, "Name:")) return false;
      ssh.push_back(double(NowNs() - t0) / 1e6);
    }
    SleepMs(50);
  }
  Print("connect to first screen, telnet", telnet);
  Print("connect to first screen, SSH", ssh);
  std::printf("%-44s %.2f\n", "SSH / telnet (p50)", Quantile(ssh, 0.5) / Quantile(telnet, 0.5));
  return true;
}

// Logs a telnet caller in and into the chat.
bool TelnetJoins(e2e::TelnetCaller& caller, const std::string& name) {
  if (!TelnetUntil(caller, "Name:")) return false;
  caller.Type(name + "\r");
  if (!TelnetUntil(caller, "Deine Wahl")) return false;
  caller.Type("C");
  if (!TelnetUntil(caller, "Dein Nickname")) return false;
  caller.Type(name + "\r");
  return TelnetUntil(caller, name + " auf Line");
}

bool SshJoins(SshCaller& caller, const std::string& name) {
  if (!caller.Open() || !SshUntil(caller, "Name:")) return false;
  caller.Type(name + "\r");
  if (!SshUntil(caller, "Deine Wahl")) return false;
  caller.Type("C");
  if (!SshUntil(caller, "Dein Nickname")) return false;
  caller.Type(name + "\r");
  return SshUntil(caller, name + " auf Line");
}

// One public line at a time from a telnet sender, until it has arrived at
// both receivers; the receivers idle for 3 s first.
bool PublicLines(const Options& options, int telnetPort, int sshPort) {
  e2e::TelnetCaller sender(e2e::ConnectLoopback(telnetPort));
  e2e::TelnetCaller telnetReceiver(e2e::ConnectLoopback(telnetPort));
  SshCaller sshReceiver(sshPort);
  if (!TelnetJoins(sender, "Sender") || !TelnetJoins(telnetReceiver, "Telnet") ||
      !SshJoins(sshReceiver, "Ssh"))
    return false;
  SleepMs(3000);
  std::vector<double> telnet, ssh;
  for (int m = 0; m < options.messages; ++m) {
    std::string tag = "q";
    tag += std::to_string(m) + "z";
    const int64_t t0 = NowNs();
    sender.Type(tag + "\r");
    int64_t telnetAt = 0, sshAt = 0;
    const int64_t end = t0 + kStepNs;
    while ((!telnetAt || !sshAt) && NowNs() < end) {
      pollfd fds[2] = {{telnetReceiver.fd(), POLLIN, 0}, {sshReceiver.fd(), POLLIN, 0}};
      poll(fds, 2, 20);
      telnetReceiver.Pump();
      sshReceiver.Pump();
      const int64_t now = NowNs();
      // Drawn in the chat window, as the caller sees it.
      if (!telnetAt && Shows(telnetReceiver.screen(), tag, 2, 21)) telnetAt = now;
      if (!sshAt && Shows(sshReceiver.screen(), tag, 2, 21)) sshAt = now;
    }
    if (!telnetAt || !sshAt) return false;
    telnet.push_back(double(telnetAt - t0) / 1e6);
    ssh.push_back(double(sshAt - t0) / 1e6);
    // The sender's own echo and screen are taken meanwhile, and the lines
    // are spaced like a fast typist's.
    sender.Pump();
    SleepMs(100);
    sender.Pump();
  }
  Print("public line to a telnet receiver", telnet);
  Print("public line to an SSH receiver", ssh);
  std::printf("%-44s %.2f\n", "SSH / telnet (p50)", Quantile(ssh, 0.5) / Quantile(telnet, 0.5));
  return true;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--kabhost")
      options.kabhost = argv[i + 1];
    else if (arg == "--site")
      options.site = argv[i + 1];
    else if (arg == "--rounds")
      options.rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (arg == "--messages")
      options.messages = std::max(1, std::atoi(argv[i + 1]));
  }
  if (options.kabhost.empty() || options.site.empty()) {
    std::fprintf(stderr, "usage: kab_ssh_bench --kabhost PATH --site DIR [--rounds N] "
                         "[--messages N]\n");
    return 2;
  }
  // A copy of the site without a users file, its own ports, long idle times.
  char scratchName[] = "/tmp/kab-ssh-bench-XXXXXX";
  if (!mkdtemp(scratchName)) return 1;
  const fs::path scratch = scratchName, site = scratch / "site";
  std::error_code error;
  fs::copy(options.site, site, fs::copy_options::recursive, error);
  for (const char* left : {"CHAT", "work", "log", "users", "ssh_host_ed25519_key"})
    fs::remove_all(site / left, error);
  SetKey(site / "kabhost.ini", "USERS", "");
  SetKey(site / "kabhost.ini", "LINES", "1-8");
  SetKey(site / "kabhost.ini", "IDLE_SECONDS", "60");
  SetKey(site / "kabhost.ini", "IDLE_LOGOFF_SECONDS", "3600");
  // The chat's send budget would hold back a sender faster than 2 lines a second.
  SetKey(site / "KAB.INI", "SEND_BURST", "0");
  SetKey(site / "KAB.INI", "SEND_RATE", "0");
  const std::string log = (scratch / "kabhost.log").string();
  e2e::Child server;
  int status = 1;
  if (server.Start({options.kabhost, "serve", "--site", site.string(), "--listen", "127.0.0.1:0",
                    "--ssh-listen", "127.0.0.1:0"},
                   log)) {
    int telnetPort = 0, sshPort = 0;
    const int64_t end = NowNs() + kStepNs;
    while ((!telnetPort || !sshPort) && NowNs() < end && server.Running()) {
      SleepMs(20);
      telnetPort = PortInLog(log, "telnet");
      sshPort = PortInLog(log, "SSH");
    }
    if (telnetPort && sshPort && FirstScreens(options, telnetPort, sshPort) &&
        PublicLines(options, telnetPort, sshPort))
      status = 0;
  }
  server.Stop();
  if (status != 0)
    std::fprintf(stderr, "kab_ssh_bench failed; the server's log: %s\n", log.c_str());
  else
    fs::remove_all(scratch, error);
  return status;
}
