// One SSH caller's connection (see connection.h).
#include "runtime/ssh/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/ssh2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "runtime/base/signal_wait.h"

namespace runtime {

namespace {

// Bytes taken from the channel in one go.
constexpr size_t kReadSlice = 4096;
// The largest screen size taken from a client; beyond it the size is absurd.
constexpr int kMaxSize = 999;

// libssh hands a login's name and password over as C strings, so a NUL a
// client sends inside one cuts it short unseen: "anna\0root" would arrive as
// "anna". The request's own length shows only in libssh's packet log, which
// names each packet read with its length; during the login that log is
// kept here, and a request longer than the strings it gave held a NUL. A
// libssh that logs otherwise gives no length, and nothing is refused for it.
struct ReadPacket {
  int type = -1;     // -1: none seen since the last look
  long payload = -1; // the packet's type byte and contents
};
ReadPacket lastRead;

void NotePacket(int, const char*, const char* text, void*) {
  const char* at = text ? strstr(text, "packet: read type ") : nullptr;
  if (!at) return;
  int type = -1;
  long length = 0, padding = 0, compressed = 0, payload = -1;
  if (sscanf(at, "packet: read type %d [len=%ld,padding=%ld,comp=%ld,payload=%ld]", &type, &length,
             &padding, &compressed, &payload) == 5)
    lastRead = {type, payload};
  else
    lastRead = {};
}

// The payload length of the packet just read when it is of type, else -1
// (unknown); the note is used up either way.
long TakePayload(int type) {
  const ReadPacket read = lastRead;
  lastRead = {};
  return read.type == type ? read.payload : -1;
}

// The length of a string field of a packet: its 32-bit length, then it.
long Field(const char* text) {
  return 4 + static_cast<long>(text ? strlen(text) : 0);
}

// A user authentication request as SSH lays it out (type byte, name, the
// service "ssh-connection", the method), before the method's own fields.
long RequestHead(const char* user, const char* method) {
  return 1 + Field(user) + Field("ssh-connection") + Field(method);
}

SshConnection& Self(void* userdata) {
  return *static_cast<SshConnection*>(userdata);
}

int AuthNone(ssh_session, const char* user, void* userdata) {
  return Self(userdata).OnAuthNone(user);
}
int AuthPassword(ssh_session, const char* user, const char* password, void* userdata) {
  return Self(userdata).OnAuthPassword(user, password);
}
ssh_channel ChannelOpen(ssh_session, void* userdata) {
  return Self(userdata).OnChannelOpen();
}
int Message(ssh_session, ssh_message message, void* userdata) {
  return Self(userdata).OnMessage(message);
}
int PtyRequest(ssh_session, ssh_channel channel, const char* term, int width, int height, int, int,
               void* userdata) {
  return Self(userdata).OnPtyRequest(channel, term, width, height);
}
int ShellRequest(ssh_session, ssh_channel channel, void* userdata) {
  return Self(userdata).OnShellRequest(channel);
}
int WindowChange(ssh_session, ssh_channel channel, int width, int height, int, int,
                 void* userdata) {
  return Self(userdata).OnWindowChange(channel, width, height);
}
void ChannelClose(ssh_session, ssh_channel channel, void* userdata) {
  Self(userdata).OnChannelEnd(channel);
}

} // namespace

// libssh keeps pointers to these tables for the session's life.
struct SshConnection::Callbacks {
  ssh_server_callbacks_struct server{};
  ssh_channel_callbacks_struct channel{};
};

SshConnection::SshConnection() : callbacks_(std::make_unique<Callbacks>()) {}

SshConnection::~SshConnection() {
  Close(0);
  if (event_) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  if (session_) ssh_free(session_);
  if (bind_) ssh_bind_free(bind_);
}

int64_t SshConnection::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool SshConnection::Start(int fd, ssh_key hostKey, std::string& why) {
  session_ = ssh_new();
  bind_ = ssh_bind_new();
  ssh_key copy = hostKey ? ssh_key_dup(hostKey) : nullptr;
  if (!session_ || !bind_ || !copy) {
    ssh_key_free(copy);
    if (fd >= 0) close(fd);
    why = "no memory for the connection, or no host key";
    return false;
  }
  // The bind owns the copy from here on.
  if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, copy) != SSH_OK) {
    ssh_key_free(copy);
    close(fd);
    why = std::string("host key refused: ") + ssh_get_error(bind_);
    return false;
  }
  // SSH sends a packet in several small writes (the key exchange's reply,
  // a screen's pieces): Nagle's algorithm would hold each second one back
  // until the client's delayed acknowledgement, 40 ms every time.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (ssh_bind_accept_fd(bind_, session_, fd) != SSH_OK) {
    close(fd);
    why = std::string("can't take the connection: ") + ssh_get_error(bind_);
    return false;
  }
  ssh_set_blocking(session_, 0);
  ssh_server_callbacks_struct& server = callbacks_->server;
  server.userdata = this;
  server.auth_none_function = &AuthNone;
  server.auth_password_function = &AuthPassword;
  server.channel_open_request_session_function = &ChannelOpen;
  ssh_callbacks_init(&server);
  ssh_set_server_callbacks(session_, &server);
  // Everything the callbacks above do not take comes here, and is refused
  // unless it is a keyboard-interactive try.
  ssh_set_message_callback(session_, &Message, this);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE);
  ssh_channel_callbacks_struct& channel = callbacks_->channel;
  channel.userdata = this;
  channel.channel_pty_request_function = &PtyRequest;
  channel.channel_shell_request_function = &ShellRequest;
  channel.channel_pty_window_change_function = &WindowChange;
  channel.channel_close_function = &ChannelClose;
  ssh_callbacks_init(&channel);
  return true;
}

std::string SshConnection::ClientBanner() const {
  const char* banner = session_ ? ssh_get_clientbanner(session_) : nullptr;
  return banner ? banner : "";
}

// The packet log runs only while a caller logs in (it costs a formatted line
// per packet).
class PacketLog {
public:
  PacketLog() : level_(ssh_get_log_level()) {
    lastRead = {};
    ssh_set_log_callback(&NotePacket);
    ssh_set_log_level(SSH_LOG_PACKET);
  }
  ~PacketLog() {
    ssh_set_log_level(level_);
    ssh_set_log_callback(nullptr);
  }

private:
  int level_;
};

SshConnection::Opened SshConnection::OpenShell(SshAuthentication& authentication,
                                               int64_t deadlineMs, std::string& why) {
  authentication_ = &authentication;
  PacketLog packetLog;
  // The key exchange first, then the event loop for everything after it.
  bool exchanged = false;
  for (;;) {
    if (!exchanged) {
      const int rc = ssh_handle_key_exchange(session_);
      if (rc == SSH_OK) {
        exchanged = true;
        event_ = ssh_event_new();
        if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) {
          why = "no memory for the connection";
          return Opened::Gone;
        }
        continue;
      }
      if (rc != SSH_AGAIN) {
        why = std::string("key exchange failed: ") + ssh_get_error(session_);
        return Opened::Gone;
      }
    }
    if (authentication.Exhausted()) {
      why = "three wrong passwords";
      return Opened::Refused;
    }
    if (exchanged && !ssh_is_connected(session_)) {
      why = "the client left";
      return Opened::Gone;
    }
    if (shell_ && authentication.LoggedIn()) return Opened::Shell;
    if (exchanged && channelEnded_) {
      why = "the client closed its channel";
      return Opened::Gone;
    }
    if (LineEndRequested()) {
      why = "the host is stopping";
      return Opened::Stopped;
    }
    if (authentication.TurnMissed()) {
      why = "the turn of its password try would come after LOGIN_SECONDS";
      return Opened::TimedOut;
    }
    const int64_t now = NowMs();
    int64_t left = deadlineMs - now;
    if (left <= 0) {
      why = exchanged ? "no shell within LOGIN_SECONDS" : "no key exchange within LOGIN_SECONDS";
      return Opened::TimedOut;
    }
    // A client that is no caller yet has far less time than a login.
    if (!exchanged) {
      const bool heard = ssh_get_clientbanner(session_) != nullptr;
      if (!heard && firstByteDeadlineMs_ >= 0 && now >= firstByteDeadlineMs_) {
        why = "nothing sent within FIRST_BYTE_SECONDS";
        return Opened::TimedOut;
      }
      if (exchangeDeadlineMs_ >= 0 && now >= exchangeDeadlineMs_) {
        why = "no key exchange within NAME_SECONDS";
        return Opened::TimedOut;
      }
      if (!heard && firstByteDeadlineMs_ >= 0) left = std::min(left, firstByteDeadlineMs_ - now);
      if (exchangeDeadlineMs_ >= 0) left = std::min(left, exchangeDeadlineMs_ - now);
    }
    // Before the key exchange is done, ssh_handle_key_exchange does the work.
    pollfd fds[1] = {{ssh_get_fd(session_), SocketEvents(), 0}};
    const int ready = PollOrSignal(fds, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    // Clients send the handshake's packets in small writes while it runs,
    // and hold each next one back until the last is acknowledged: answering
    // at once instead of after the delayed acknowledgement's 40 ms takes
    // that wait out of the way in (Linux forgets the setting as it goes).
    int one = 1;
    setsockopt(fds[0].fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    if (ready > 0 && exchanged) Handle();
  }
}

// While answers wait for the socket, nothing more is read: a client that
// sends requests and reads no answers pushes back on itself instead of
// piling the answers up here (libssh answers some requests by itself). Each
// look at the socket reads one slice, and the next comes only once the
// socket has taken output again. A hang-up is still seen.
short SshConnection::SocketEvents() const {
  return (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ? POLLOUT | POLLRDHUP : POLLIN;
}

void SshConnection::Handle() {
  if (event_ && ssh_event_dopoll(event_, 0) == SSH_ERROR && !ssh_is_connected(session_))
    dropped_ = true;
}

bool SshConnection::Connected() const {
  return !dropped_ && !channelEnded_ && session_ && ssh_is_connected(session_) && channel_ &&
         !ssh_channel_is_closed(channel_) && !ssh_channel_is_eof(channel_);
}

size_t SshConnection::Read(std::string& into, size_t room) {
  if (!channel_ || dropped_ || room == 0) return 0;
  char buffer[kReadSlice];
  const uint32_t want = static_cast<uint32_t>(std::min(room, sizeof buffer));
  const int n = ssh_channel_read_nonblocking(channel_, buffer, want, 0);
  if (n == SSH_ERROR) dropped_ = true;
  if (n <= 0) return 0;
  into.append(buffer, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

size_t SshConnection::Write(const char* bytes, size_t size) {
  if (!Connected()) return 0;
  // No more than the caller's window: libssh would otherwise wait for it.
  const size_t window = ssh_channel_window_size(channel_);
  const size_t n = std::min(size, window);
  if (n == 0) return 0;
  const int written = ssh_channel_write(channel_, bytes, static_cast<uint32_t>(n));
  if (written < 0) {
    dropped_ = true;
    return 0;
  }
  return static_cast<size_t>(written);
}

SshConnection::Polled SshConnection::Poll(int waitMs, int wakeFd) {
  if (!session_ || dropped_) return Polled::Nothing;
  pollfd fds[2] = {{ssh_get_fd(session_), SocketEvents(), 0}, {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  const int ready = PollOrSignal(fds, count, waitMs);
  if (ready < 0) return errno == EINTR ? Polled::Interrupted : Polled::Nothing;
  if (fds[0].revents) Handle();
  const bool woke = count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return woke ? Polled::Woke : Polled::Nothing;
}

// The client is left to end the connection: a client that gets the
// disconnect message at once may drop the last screen it has not shown yet
// (OpenSSH does). So the channel is closed, and the connection only once the
// client has closed its side or flushMs have passed.
void SshConnection::Close(int flushMs) {
  if (closed_) return;
  closed_ = true;
  if (!session_) return;
  if (ssh_is_connected(session_) && channel_ && !ssh_channel_is_closed(channel_)) {
    ssh_channel_request_send_exit_status(channel_, 0);
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
    const int64_t end = NowMs() + flushMs;
    while (!dropped_ && !channelEnded_ && ssh_is_connected(session_)) {
      const int64_t left = end - NowMs();
      if (left <= 0 || Poll(static_cast<int>(left), -1) == Polled::Interrupted) break;
    }
  }
  // Disconnecting frees the session's channels too.
  ssh_disconnect(session_);
  channel_ = nullptr;
}

int SshConnection::OnAuthNone(const char*) {
  return authentication_ && authentication_->None() ? SSH_AUTH_SUCCESS : SSH_AUTH_DENIED;
}

int SshConnection::OnAuthPassword(const char* user, const char* password) {
  if (!authentication_) return SSH_AUTH_DENIED;
  // The method's fields: FALSE (no password change), the password.
  const long payload = TakePayload(SSH2_MSG_USERAUTH_REQUEST);
  if (authentication_->NeedsPassword() && payload >= 0 &&
      payload != RequestHead(user, "password") + 1 + Field(password)) {
    authentication_->NulInside();
    return SSH_AUTH_DENIED;
  }
  return authentication_->Password(user ? user : "", password ? password : "") ? SSH_AUTH_SUCCESS
                                                                               : SSH_AUTH_DENIED;
}

// Keyboard-interactive asks one question, the password, and checks the
// answer as the method "password" would. Everything else that reaches here
// gets libssh's refusal (returning 1).
int SshConnection::OnMessage(ssh_message message) {
  if (ssh_message_type(message) != SSH_REQUEST_AUTH ||
      ssh_message_subtype(message) != SSH_AUTH_METHOD_INTERACTIVE || !authentication_)
    return 1;
  if (!ssh_message_auth_kbdint_is_response(message)) {
    if (!authentication_->NeedsPassword()) {
      if (!authentication_->None()) return 1;
      ssh_message_auth_reply_success(message, 0);
      return 0;
    }
    const char* user = ssh_message_auth_user(message);
    kbdintUser_ = user ? user : "";
    // The method's fields: language and submethods, empty from the common
    // clients; longer ones are taken for a name cut short (a client that
    // sends submethods still has the method "password").
    const long payload = TakePayload(SSH2_MSG_USERAUTH_REQUEST);
    kbdintNameCut_ = payload >= 0 && payload != RequestHead(user, "keyboard-interactive") + 8;
    const char* prompts[] = {"Passwort: "};
    char echo[] = {0};
    ssh_message_auth_interactive_request(message, "", "", 1, prompts, echo);
    return 0;
  }
  std::string answer;
  // The answer packet: its type byte, the number of answers, the answers.
  const long payload = TakePayload(SSH2_MSG_USERAUTH_INFO_RESPONSE);
  bool cut = kbdintNameCut_;
  if (ssh_userauth_kbdint_getnanswers(session_) == 1) {
    const char* given = ssh_userauth_kbdint_getanswer(session_, 0);
    if (given) answer = given;
    cut = cut || (payload >= 0 && payload != 1 + 4 + Field(given));
  }
  const bool good =
      cut ? authentication_->NulInside() : authentication_->Password(kbdintUser_, answer);
  explicit_bzero(answer.data(), answer.size());
  if (!good) return 1;
  ssh_message_auth_reply_success(message, 0);
  return 0;
}

ssh_channel SshConnection::OnChannelOpen() {
  // One session channel per connection, and only for a caller let in.
  if (channelOffered_ || !authentication_ || !authentication_->LoggedIn()) return nullptr;
  channel_ = ssh_channel_new(session_);
  if (!channel_) return nullptr;
  channelOffered_ = true;
  ssh_set_channel_callbacks(channel_, &callbacks_->channel);
  return channel_;
}

int SshConnection::OnPtyRequest(ssh_channel channel, const char* term, int width, int height) {
  if (channel != channel_ || pty_ || shell_) return -1;
  pty_ = true;
  terminalType_ = term ? term : "";
  SetSize(width, height);
  return 0;
}

int SshConnection::OnShellRequest(ssh_channel channel) {
  // Without a pty there is no terminal to run a line on.
  if (channel != channel_ || !pty_ || shell_) return 1;
  shell_ = true;
  return 0;
}

int SshConnection::OnWindowChange(ssh_channel channel, int width, int height) {
  if (channel != channel_ || !pty_) return -1;
  SetSize(width, height);
  return 0;
}

void SshConnection::OnChannelEnd(ssh_channel channel) {
  if (channel == channel_) channelEnded_ = true;
}

// A size of 0 means the client does not know it: the last one stays.
void SshConnection::SetSize(int width, int height) {
  if (width > 0) columns_ = std::min(width, kMaxSize);
  if (height > 0) rows_ = std::min(height, kMaxSize);
}

} // namespace runtime
