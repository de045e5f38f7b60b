// One SSH caller's connection in its child process, with Debian's libssh on
// the server side: the handshake, the authentication (auth.h decides), the
// one session channel with its pty and shell, and then the channel's bytes
// both ways for the caller's terminal.
//
// Everything runs non-blocking on one thread: the connection's waits are the
// runtime's PollOrSignal, so the host's end signals cut any wait short.
// Only a session channel with a pty and then a shell is served; exec,
// subsystems (sftp, scp), environment, agent and X11 forwarding, port
// forwarding, global requests, a second channel and every method but the
// site's are refused. Refused requests are answered at once and cost
// nothing kept: no request is queued, and nothing more is read while
// answers wait for a client that does not read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/ssh/auth.h"

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_event_struct;
struct ssh_bind_struct;
struct ssh_message_struct;
struct ssh_key_struct;

namespace runtime {

class SshConnection {
public:
  SshConnection();
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Takes over the accepted socket fd (closed by the connection) and sets
  // the server up with a copy of hostKey. False with why.
  bool Start(int fd, ssh_key_struct* hostKey, std::string& why);

  // How the way up to the caller's shell ended.
  enum class Opened {
    Shell,    // authenticated, a pty and a shell asked for: the caller is there
    TimedOut, // the deadline passed first
    Refused,  // three wrong passwords
    Gone,     // the client left or broke the protocol
    Stopped,  // the host is stopping
  };
  // Runs the key exchange, the authentication and the channel's requests
  // until the caller's shell is asked for, until deadlineMs (of NowMs) at
  // the latest. why says what went wrong for the log.
  Opened OpenShell(SshAuthentication& authentication, int64_t deadlineMs, std::string& why);
  // Earlier deadlines (of NowMs; -1: none) for a client that is no caller
  // yet: one that has not even sent its banner by firstByteMs, or has not
  // finished the key exchange by exchangeMs. Set before OpenShell.
  void SetGreetingDeadlines(int64_t firstByteMs, int64_t exchangeMs) {
    firstByteDeadlineMs_ = firstByteMs;
    exchangeDeadlineMs_ = exchangeMs;
  }

  // What the pty request told (empty and 80 x 25 before one came).
  const std::string& TerminalType() const { return terminalType_; }
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  // What the client calls itself ("SSH-2.0-OpenSSH_9.2p1 ...").
  std::string ClientBanner() const;

  // False once the caller is gone: the connection or the channel closed,
  // or the client sent EOF (no key can come any more).
  bool Connected() const;
  // Marks the caller gone (the connection is closed at destruction).
  void Drop() { dropped_ = true; }

  // Moves up to room bytes the caller typed into into. Returns how many.
  size_t Read(std::string& into, size_t room);
  // Writes as much of bytes as the caller's window takes now; returns how
  // many were taken.
  size_t Write(const char* bytes, size_t size);

  enum class Polled { Nothing, Woke, Interrupted };
  // Waits up to waitMs (-1: no limit) for the connection (and wakeFd, -1:
  // none), then lets libssh handle what came: data, window changes, the
  // client's further requests. Woke: wakeFd became readable; Interrupted:
  // a signal arrived.
  Polled Poll(int waitMs, int wakeFd);

  // Ends the caller's session in order: exit status, EOF and close after
  // what was written, then up to flushMs for the client to close its side
  // (and show the last screen), then the disconnect.
  void Close(int flushMs);

  static int64_t NowMs();

  // libssh's callbacks (public for the C callback tables).
  int OnAuthNone(const char* user);
  int OnAuthPassword(const char* user, const char* password);
  int OnMessage(ssh_message_struct* message);
  ssh_channel_struct* OnChannelOpen();
  int OnPtyRequest(ssh_channel_struct* channel, const char* term, int width, int height);
  int OnShellRequest(ssh_channel_struct* channel);
  int OnWindowChange(ssh_channel_struct* channel, int width, int height);
  void OnChannelEnd(ssh_channel_struct* channel);

private:
  // Lets libssh work on what arrived, without waiting.
  void Handle();
  // What to wait for on the socket (see connection.cc).
  short SocketEvents() const;
  void SetSize(int width, int height);
  struct Callbacks;

  ssh_bind_struct* bind_ = nullptr;
  ssh_session_struct* session_ = nullptr;
  ssh_event_struct* event_ = nullptr;
  ssh_channel_struct* channel_ = nullptr;
  std::unique_ptr<Callbacks> callbacks_;
  SshAuthentication* authentication_ = nullptr;
  bool channelOffered_ = false; // the one session channel was given out
  bool pty_ = false, shell_ = false;
  bool channelEnded_ = false;
  bool dropped_ = false;
  bool closed_ = false;
  std::string kbdintUser_;     // the name of a keyboard-interactive try under way
  bool kbdintNameCut_ = false; // its request was longer than the name it gave
  std::string terminalType_;
  int columns_ = 80, rows_ = 25;
  int64_t firstByteDeadlineMs_ = -1, exchangeDeadlineMs_ = -1;
};

} // namespace runtime
