// What the IRC client's tests share: a scratch folder, free loopback ports,
// Debian's ngircd run in the foreground with a configuration of the test's
// own, a plain IRC client on a socket, a scripted fake server, and one loop
// that drives the client under test and all of these together on a virtual
// clock.
//
// The virtual clock runs with real time and jumps ahead when a test skips
// a wait (a backoff, a deadline); deadlines in these helpers only stop a
// hang, they measure nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/bridge/irc_client.h"

namespace runtime::bridge::testing {

int64_t RealMs();

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh folder, removed with everything in it at the end.
class Scratch {
public:
  Scratch();
  ~Scratch();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Runs a command line through /bin/sh; true when it exits 0.
bool Shell(const std::string& command);

// A certificate and its key, made with the openssl tool: self-signed, or
// signed by a test CA (whose certificate is then caFile).
struct Certificate {
  std::string certFile, keyFile, caFile;
  std::string fingerprint; // SHA-256 "AB:CD:..."
};
bool MakeCertificate(const Scratch& scratch, const std::string& name, bool selfSigned,
                     Certificate& out);

// Debian's ngircd on 127.0.0.1, as the user running the test.
class Ngircd {
public:
  struct Options {
    int port = 0;
    int tlsPort = 0; // with certificate: an SSL listener
    Certificate certificate;
  };
  Ngircd(const Scratch& scratch, Options options);
  ~Ngircd();
  // Starts the server and waits until it takes connections.
  bool Start();
  // Stops it (SIGTERM) and reaps it.
  void Stop();
  int port() const { return options_.port; }
  int tlsPort() const { return options_.tlsPort; }
  std::string log() const;

private:
  const Scratch& scratch_;
  Options options_;
  std::string conf_, log_;
  pid_t pid_ = -1;
};

// One IRC line socket: a plain client of the test, or the fake server's end.
class LineSocket {
public:
  explicit LineSocket(int fd = -1) : fd_(fd) {}
  ~LineSocket();
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;
  bool Connect(int port);
  void Send(const std::string& bytes);
  void SendLine(const std::string& line) { Send(line + "\r\n"); }
  // Reads what has come; false once the peer has closed.
  bool Pump();
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close();
  // Closes with a reset (RST): what the peer sent and this end had not
  // read is gone, as when a server crashes.
  void Reset();
  // While false, Pump reads nothing and the loop leaves the socket be: a
  // peer that never reads.
  bool reading = true;
  // Every line received so far, without CR LF.
  std::vector<std::string> lines;
  // Lines received whose command (after an optional prefix) is command.
  std::vector<std::string> With(const std::string& command) const;

private:
  int fd_;
  std::string partial_;
};

// A listening socket on a free port; connections are accepted by the loop
// when accepting is on.
class Listener {
public:
  // On port, or on a free one.
  explicit Listener(int port = 0);
  ~Listener();
  int port() const { return port_; }
  int fd() const { return fd_; }
  bool accepting = true;
  std::vector<std::unique_ptr<LineSocket>> connections;
  void Accept();

private:
  int fd_ = -1;
  int port_ = 0;
};

// The client under test, its events and log, on the virtual clock, driven
// together with plain sockets and listeners.
class Driver {
public:
  explicit Driver(IrcSettings settings);
  std::vector<IrcEvent> events;
  std::vector<std::string> logLines;
  IrcClient client;
  int64_t offset = 0; // virtual minus real time (or the frozen time)

  int64_t now() const { return frozen_ ? offset : RealMs() + offset; }
  // Stops the virtual clock where it is: from now on only skips move it.
  void Freeze() {
    offset = now();
    frozen_ = true;
  }
  void Watch(LineSocket& socket) { sockets_.push_back(&socket); }
  void Watch(Listener& listener) { listeners_.push_back(&listener); }
  // Also called on every pass of the loop (a fake server's script).
  std::function<void()> onPass;
  // While held, the loop pumps the test's sockets but leaves the client be
  // (it has not started yet, or waits where it is).
  bool held = false;

  // Runs the loop until done() holds or hangMs of real time have passed.
  bool RunUntil(const std::function<bool()>& done, int64_t hangMs = 30000);
  // Runs the loop for about ms of real time.
  void RunFor(int64_t ms);
  // Jumps the virtual clock to the client's next due time (plus extraMs)
  // and runs one pass.
  void SkipToDue(int64_t extraMs = 0);
  void Skip(int64_t ms);
  // Events of one kind so far.
  size_t Count(IrcEvent::Kind kind) const;
  bool Logged(const std::string& part) const;

private:
  void Pass(int waitMs);
  std::vector<LineSocket*> sockets_;
  std::vector<Listener*> listeners_;
  bool frozen_ = false;
};

// A plain client of the test: registered with nick and in channel.
bool JoinPlain(Driver& driver, LineSocket& socket, int port, const std::string& nick,
               const std::string& channel);

// The texts of the PRIVMSGs to channel among lines, in order.
std::vector<std::string> PrivmsgTexts(const std::vector<std::string>& lines,
                                      const std::string& channel);

} // namespace runtime::bridge::testing
