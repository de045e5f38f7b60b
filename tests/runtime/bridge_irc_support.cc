// The IRC client tests' helpers (see bridge_irc_support.h).
#include "bridge_irc_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace runtime::bridge::testing {

namespace fs = std::filesystem;

// Runs the client under test, plain sockets and listeners in a single thread, next to an ngircd in
// a child process. Driver::Pass is the hub: it polls the descriptors, pumps the sockets and then
// steps the client, and the RunUntil, RunFor and skip methods all go through it, so client and
// sockets move only during a pass. Two times are in play: deadlines here use this steady clock,
// while Skip and SkipToDue add to the driver's offset instead of sleeping. A Scratch directory
// holds the server's configuration, log and certificates and has to outlast their use.
int64_t RealMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Port 0 lets the kernel choose, and PortOf then tells which port it was. The socket is bound but
// not yet listening, and the caller has to close it; -1 means that the bind failed.
int BoundSocket(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Lets a port be bound again while old connections on it are still in TIME_WAIT, as when a test
  // reopens the same port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// The command of an IRC line: its first word after an optional prefix.
std::string CommandOf(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  words >> word;
  // ":srv 366 me #kab :End" gives "366", so numerics are found just like named commands.
  if (!word.empty() && word[0] == ':') words >> word;
  return word;
}

// Hashes the certificate with SHA-256 and writes upper-case pairs joined by colons. If the file
// cannot be read as a certificate, out stays as it was.
bool FingerprintOf(const std::string& certFile, std::string& out) {
  FILE* file = fopen(certFile.c_str(), "r");
  if (!file) return false;
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  if (!certificate) return false;
  unsigned char digest[32];
  unsigned int size = 0;
  bool made = X509_digest(certificate, EVP_sha256(), digest, &size) == 1 && size == 32;
  X509_free(certificate);
  static const char kHex[] = "0123456789ABCDEF";
  out.clear();
  for (unsigned i = 0; made && i < size; ++i) {
    if (i) out += ':';
    // The high half of the byte comes first: 0xAB gives index 10, "A", then 11, "B".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return made;
}

} // namespace

// The port is released again before the return, so the caller has to bind it itself. 0 stands for
// failure.
int FreePort() {
  int fd = BoundSocket(0);
  if (fd < 0) return 0;
  int port = PortOf(fd);
  close(fd);
  return port;
}

Scratch::Scratch() {
  std::string pattern = (fs::temp_directory_path() / "kab-irc-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable buffer. On failure path_ stays empty,
  // and the destructor then removes nothing.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

Scratch::~Scratch() {
  // With an error code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

// True only if the command ran to its end and returned 0; a shell that could not be started or was
// killed by a signal counts as failure.
bool Shell(const std::string& command) {
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool MakeCertificate(const Scratch& scratch, const std::string& name, bool selfSigned,
                     Certificate& out) {
  const std::string quiet = " >/dev/null 2>&1";
  // -nodes leaves the key without a passphrase, so the server can load it unattended.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  out.certFile = scratch.file(name + ".pem");
  out.keyFile = scratch.file(name + ".key");
  std::string names = scratch.file(name + ".ext");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(names) << "subjectAltName=DNS:localhost\n";
  if (selfSigned) {
    out.caFile.clear();
    if (!Shell("openssl req -x509" + key + " -keyout " + out.keyFile + " -out " + out.certFile +
               " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost" + quiet))
      return false;
  } else {
    out.caFile = scratch.file(name + "-ca.pem");
    std::string caKey = scratch.file(name + "-ca.key");
    std::string request = scratch.file(name + ".csr");
    // Each step reads what the one before wrote: first the CA, then the key and its request, then
    // the signed certificate. The alternative name comes in through the extension file, because
    // signing does not by itself take it over from the request.
    if (!Shell("openssl req -x509" + key + " -keyout " + caKey + " -out " + out.caFile +
               " -days 2 -subj '/CN=KAB test CA'" + quiet) ||
        !Shell("openssl req" + key + " -keyout " + out.keyFile + " -out " + request +
               " -subj /CN=localhost" + quiet) ||
        !Shell("openssl x509 -req -in " + request + " -CA " + out.caFile + " -CAkey " + caKey +
               " -CAcreateserial -days 2 -extfile " + names + " -out " + out.certFile + quiet))
      return false;
  }
  return FingerprintOf(out.certFile, out.fingerprint);
}

Ngircd::Ngircd(const Scratch& scratch, Options options)
    : scratch_(scratch), options_(std::move(options)) {
  // Ports are settled once, here, and written to the configuration, so a server stopped and
  // started again comes back at the same address.
  if (!options_.port) options_.port = FreePort();
  if (!options_.certificate.certFile.empty() && !options_.tlsPort) options_.tlsPort = FreePort();
  // The port in the names keeps several servers apart within one scratch directory.
  conf_ = scratch_.file("ngircd-" + std::to_string(options_.port) + ".conf");
  log_ = scratch_.file("ngircd-" + std::to_string(options_.port) + ".log");
  // ServerUID/GID are the test's own, so that a test run as root (in CI)
  // does not make the server drop to a user who cannot read these files.
  std::ofstream conf(conf_);
  // A 0 under Limits means no limit, as all test clients come from the same address. DNS and Ident
  // lookups are off so that registration does not wait for them.
  conf << "[Global]\n"
          "\tName = irc.test.invalid\n"
          "\tInfo = KAB test server\n"
          "\tAdminInfo1 = KAB tests\n"
          "\tAdminInfo2 = loopback\n"
          "\tAdminEMail = test@kab.invalid\n"
          "\tListen = 127.0.0.1\n"
          "\tPorts = "
       << options_.port << "\n\tServerUID = " << getuid() << "\n\tServerGID = " << getgid()
       << "\n"
          "\tMotdPhrase = \"KAB test\"\n"
          "[Limits]\n"
          "\tMaxConnectionsIP = 0\n"
          "\tMaxJoins = 0\n"
          "\tPingTimeout = 120\n"
          "\tPongTimeout = 60\n"
          "[Options]\n"
          "\tDNS = no\n"
          "\tIdent = no\n"
          "\tPAM = no\n"
          "\tConnectIPv6 = no\n";
  if (!options_.certificate.certFile.empty()) {
    std::string dh = scratch_.file("dh.pem");
    Shell("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + dh +
          " >/dev/null 2>&1");
    conf << "[SSL]\n"
            "\tCertFile = "
         << options_.certificate.certFile << "\n\tKeyFile = " << options_.certificate.keyFile
         << "\n\tDHFile = " << dh << "\n\tPorts = " << options_.tlsPort << "\n";
  }
}

Ngircd::~Ngircd() {
  Stop();
}

// Does nothing if a server is already running. Otherwise it forks one and returns true when the
// port takes a connection, or false if the child ends early or 20 seconds pass.
bool Ngircd::Start() {
  if (pid_ > 0) return true;
  pid_ = fork();
  if (pid_ == 0) {
    // Appending keeps the output of earlier runs, so after a restart log() returns all of them.
    int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // -n keeps ngircd in the foreground, so pid_ is the server itself and Stop can signal it and
    // wait for it.
    execl("/usr/sbin/ngircd", "ngircd", "-n", "-f", conf_.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and buffered output that the
    // child inherited from the test process.
    _exit(127);
  }
  if (pid_ < 0) return false;
  // Ready once it takes a connection.
  int64_t until = RealMs() + 20000;
  while (RealMs() < until) {
    int status = 0;
    // Checked before each connect, so a server that gives up on its configuration is noticed at
    // once and not after 20 seconds. This call also reaps the child, so pid_ is cleared and Stop
    // will not signal a stale process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(options_.port);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits for the process to be gone, so a following Start finds the port given up. Calling it again
// is harmless, which the destructor relies on.
void Ngircd::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Ngircd::log() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

LineSocket::~LineSocket() {
  Close();
}

void LineSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool LineSocket::Connect(int port) {
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Close();
    return false;
  }
  // Set only after the blocking connect is done; from here on no read or write may stall the one
  // thread that also runs the client.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

void LineSocket::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // A send may take only part of the bytes, so done marks where to go on. MSG_NOSIGNAL turns a
    // closed peer into an error; otherwise SIGPIPE would end the test process.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd ready{fd_, POLLOUT, 0};
      poll(&ready, 1, 100);
    } else {
      return;
    }
  }
}

void LineSocket::Reset() {
  if (fd_ < 0) return;
  // Lingering for 0 seconds makes close abort the connection with a reset instead of ending it in
  // order.
  linger abort{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

// Returns whether the connection is still open. With reading off the bytes stay in the kernel, so
// the peer's sends back up in time.
bool LineSocket::Pump() {
  if (!reading) return fd_ >= 0;
  char buffer[65536];
  while (fd_ >= 0) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
      Close();
      return false;
    }
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    partial_.append(buffer, size_t(n));
    size_t newline;
    // One read can hold several lines or part of one: "PING :a\r\nPI" adds "PING :a" to lines and
    // keeps "PI" for the next read.
    while ((newline = partial_.find('\n')) != std::string::npos) {
      std::string line = partial_.substr(0, newline);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      partial_.erase(0, newline + 1);
    }
  }
  return false;
}

std::vector<std::string> LineSocket::With(const std::string& command) const {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (CommandOf(line) == command) found.push_back(line);
  return found;
}

Listener::Listener(int port) {
  fd_ = BoundSocket(port);
  // Read back from the socket, since the port asked for may have been 0.
  port_ = PortOf(fd_);
  listen(fd_, 16);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Listener::~Listener() {
  connections.clear();
  if (fd_ >= 0) close(fd_);
}

void Listener::Accept() {
  // Takes one connection a pass and does not block when there is none.
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) connections.push_back(std::make_unique<LineSocket>(fd));
}

// The log callback holds this, so a Driver has to stay where it was built and must not be copied
// or moved.
Driver::Driver(IrcSettings settings)
    : client(std::move(settings), [this](const std::string& line) { logLines.push_back(line); }) {}

void Driver::Pass(int waitMs) {
  std::vector<pollfd> waits;
  // While held, the client is neither polled nor stepped, and its timeout does not shorten the
  // wait.
  if (!held && client.fd() >= 0)
    waits.push_back({client.fd(), short(POLLIN | (client.wantsWrite() ? POLLOUT : 0)), 0});
  for (LineSocket* socket : sockets_)
    if (socket->open()) waits.push_back({socket->fd(), POLLIN, 0});
  for (Listener* listener : listeners_) {
    if (listener->accepting) waits.push_back({listener->fd(), POLLIN, 0});
    // A connection that is not being read must stay out of the poll: its waiting bytes would end
    // each wait at once.
    for (auto& connection : listener->connections)
      if (connection->open() && connection->reading) waits.push_back({connection->fd(), POLLIN, 0});
  }
  int due = held ? -1 : client.timeoutMs(now());
  // With waitMs 20 and the client due in 5, the poll lasts 5 ms at most. A negative due means that
  // no deadline applies.
  if (due >= 0 && due < waitMs) waitMs = due;
  poll(waits.data(), waits.size(), waitMs);
  for (Listener* listener : listeners_) {
    if (listener->accepting) listener->Accept();
    for (auto& connection : listener->connections)
      connection->Pump();
  }
  for (LineSocket* socket : sockets_)
    socket->Pump();
  // The hook runs before the client's step, so what a test does in it can reach the client within
  // the same pass.
  if (onPass) onPass();
  if (!held) client.step(now(), events);
}

bool Driver::RunUntil(const std::function<bool()>& done, int64_t hangMs) {
  int64_t until = RealMs() + hangMs;
  // The condition is tested before the first pass, so one that already holds costs no time. hangMs
  // only bounds a test that is stuck.
  while (!done()) {
    if (RealMs() > until) return false;
    Pass(20);
  }
  return true;
}

void Driver::RunFor(int64_t ms) {
  int64_t until = RealMs() + ms;
  while (RealMs() < until)
    Pass(int(std::max<int64_t>(1, std::min<int64_t>(20, until - RealMs()))));
}

void Driver::SkipToDue(int64_t extraMs) {
  // With 5000 ms to go and extraMs 10, offset grows by 5010. A due of 0 or less adds nothing, and
  // the pass that follows lets the client act on the new time.
  int due = client.timeoutMs(now());
  if (due > 0) offset += due;
  offset += extraMs;
  Pass(0);
}

void Driver::Skip(int64_t ms) {
  offset += ms;
  Pass(0);
}

size_t Driver::Count(IrcEvent::Kind kind) const {
  size_t count = 0;
  for (const IrcEvent& event : events)
    count += event.kind == kind;
  return count;
}

bool Driver::Logged(const std::string& part) const {
  for (const std::string& line : logLines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

bool JoinPlain(Driver& driver, LineSocket& socket, int port, const std::string& nick,
               const std::string& channel) {
  if (!socket.Connect(port)) return false;
  // Only watched sockets are pumped, so this has to come before the wait below. The socket must
  // live as long as the driver makes passes.
  driver.Watch(socket);
  socket.SendLine("NICK " + nick);
  socket.SendLine("USER " + nick + " 0 * :plain test client");
  socket.SendLine("JOIN " + channel);
  // The end of the names list comes once the channel is joined.
  return driver.RunUntil([&] { return !socket.With("366").empty(); });
}

std::vector<std::string> PrivmsgTexts(const std::vector<std::string>& lines,
                                      const std::string& channel) {
  std::vector<std::string> texts;
  // With a prefix (as the server passes it on) or without (as a client sends).
  std::string marker = "PRIVMSG " + channel + " :";
  for (const std::string& line : lines) {
    // For ":alice!a@h PRIVMSG #kab :hallo" the match is the space at 10; 1 for that space and 14
    // for the marker put the text at 25. A line that starts with the marker has no such space.
    size_t at = line.rfind(marker, 0) == 0 ? 0 : line.find(" " + marker);
    if (at == std::string::npos) continue;
    texts.push_back(line.substr(at + (at ? 1 : 0) + marker.size()));
  }
  return texts;
}

} // namespace runtime::bridge::testing
