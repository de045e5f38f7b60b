// The IRC client's socket, plain or TLS with OpenSSL on memory buffers (see
// irc_connection.h).
#include "runtime/bridge/irc_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace runtime::bridge {

namespace {

// Plain bytes handed to OpenSSL at once, and socket bytes read at once.
constexpr size_t kChunk = 16384;

// The error comes in as a value because later calls, such as the close in Close(), may overwrite
// errno.
std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// The first queued OpenSSL error as text (and the queue emptied).
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  // Errors left in the queue would make a later SSL_get_error misjudge a call that did not fail.
  ERR_clear_error();
  if (!code) return "TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool IsAddress(const std::string& host) {
  // Sized for IPv6, the larger of the two forms; only inet_pton's verdict is used.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

std::optional<Sha256> ParseFingerprint(const std::string& text) {
  Sha256 digest{};
  size_t digits = 0;
  for (char c : text) {
    if (c == ':') continue;
    int value = HexValue(c);
    // A 65th digit is refused before it could be written past the digest's end.
    if (value < 0 || digits == 2 * digest.size()) return std::nullopt;
    // Two digits make a byte, the high one first: "AB" gives 10, then 10 * 16 + 11 = 171.
    digest[digits / 2] = static_cast<unsigned char>(digest[digits / 2] * 16 + value);
    ++digits;
  }
  // Too few digits, including an empty text, give nothing rather than a digest padded with zeros.
  if (digits != 2 * digest.size()) return std::nullopt;
  return digest;
}

std::string FormatFingerprint(const Sha256& digest) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char byte : digest) {
    if (!text.empty()) text += ':';
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

TlsContext::TlsContext(bool pinned) : pinned_(pinned) {
  context_ = SSL_CTX_new(TLS_client_method());
  // A constructor has no error to return, so context_ stays null and StartTls reports it.
  if (!context_) return;
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  if (pinned) {
    // The handshake now goes through with any certificate, so whoever holds the pin has to compare
    // it with PeerFingerprint afterwards.
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  } else {
    // The system's CA store (SSL_CERT_FILE / SSL_CERT_DIR name another).
    SSL_CTX_set_default_verify_paths(context_);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  }
}

TlsContext::~TlsContext() {
  SSL_CTX_free(context_);
}

IrcConnection::~IrcConnection() {
  Close();
}

// May be called at any time and more than once; it puts the object back to its initial state, so
// that Open can use it again.
void IrcConnection::Close() {
  // This frees the two memory buffers as well, which SSL_set_bio handed over to ssl_.
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  connecting_ = false;
  // Records left over belong to the old TLS session and would be garbage on the next connection.
  records_.clear();
}

bool IrcConnection::Open(const sockaddr* address, socklen_t length, std::string& error) {
  Close();
  fd_ = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = ErrnoText("socket", errno);
    return false;
  }
  int on = 1;
  // IRC lines are small; without this the kernel may hold one back until earlier data is
  // acknowledged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // A connect that succeeds at once leaves connecting_ false, and Connected then answers Done
  // without polling.
  if (connect(fd_, address, length) == 0) return true;
  if (errno == EINPROGRESS) {
    connecting_ = true;
    return true;
  }
  // The text is made before Close, which may change errno.
  error = ErrnoText("connect", errno);
  Close();
  return false;
}

IrcConnection::Progress IrcConnection::Connected(std::string& error) {
  if (!connecting_) return Progress::Done;
  pollfd ready{fd_, POLLOUT, 0};
  // The timeout of 0 makes this a mere look. The socket turns writable when the connect ends,
  // whether well or badly, so SO_ERROR below has to tell which.
  if (poll(&ready, 1, 0) <= 0) return Progress::Wait;
  int failure = 0;
  socklen_t size = sizeof failure;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  if (failure) {
    error = ErrnoText("connect", failure);
    return Progress::Failed;
  }
  connecting_ = false;
  return Progress::Done;
}

bool IrcConnection::StartTls(const TlsContext& context, const std::string& host,
                             std::string& error) {
  if (!context.get()) {
    error = "cannot set up TLS: " + OpenSslError();
    return false;
  }
  ssl_ = SSL_new(context.get());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl_ || !in || !out) {
    // Until SSL_set_bio the buffers are still ours to free, and BIO_free takes null. An ssl_ that
    // was made stays for Close.
    BIO_free(in);
    BIO_free(out);
    error = "cannot set up TLS: " + OpenSslError();
    return false;
  }
  SSL_set_bio(ssl_, in, out);
  SSL_set_connect_state(ssl_);
  bool address = IsAddress(host);
  // SNI carries host names only; a literal address is not allowed in it.
  if (!address) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (!context.pinned()) {
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl_);
    // SSL_VERIFY_PEER alone checks the chain, not whom the certificate was issued to. This ties it
    // to the host, as an address or as a name, so it must come before the handshake.
    int set = address ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str())
                      : X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0);
    if (set != 1) {
      error = "cannot check the certificate's name " + host;
      return false;
    }
  }
  return true;
}

IrcConnection::Progress IrcConnection::Handshake(std::string& error) {
  for (;;) {
    int result = SSL_do_handshake(ssl_);
    // Flushed before the result is looked at: our last handshake message has to go out on success
    // too, and an alert on failure.
    if (!FlushRecords(error)) return Progress::Failed;
    if (result == 1) return Progress::Done;
    // The memory buffer takes whatever OpenSSL writes, so missing input is the one thing to wait
    // for here.
    if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
      error = TlsError(result);
      return Progress::Failed;
    }
    switch (FillRecords(error)) {
    case Io::Data:
      continue;
    case Io::WouldBlock:
      return Progress::Wait;
    case Io::Closed:
      error = "the server closed the connection during the TLS handshake";
      [[fallthrough]];
    case Io::Failed:
      return Progress::Failed;
    }
  }
}

std::optional<Sha256> IrcConnection::PeerFingerprint() const {
  if (!ssl_) return std::nullopt;
  // The get1 form gives us a reference of our own, which X509_free below returns.
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (!certificate) return std::nullopt;
  Sha256 digest{};
  unsigned int size = 0;
  bool made =
      X509_digest(certificate, EVP_sha256(), digest.data(), &size) == 1 && size == digest.size();
  X509_free(certificate);
  if (!made) return std::nullopt;
  return digest;
}

IrcConnection::Io IrcConnection::Read(char* buffer, size_t capacity, size_t& got,
                                      std::string& error) {
  got = 0;
  if (!ssl_) {
    // The capacity must be above 0: recv also returns 0 for an empty buffer, which would read as
    // Closed.
    ssize_t n = recv(fd_, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) {
      got = size_t(n);
      return Io::Data;
    }
    if (n == 0) return Io::Closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::WouldBlock;
    error = ErrnoText("recv", errno);
    return Io::Failed;
  }
  for (;;) {
    // OpenSSL is asked before the socket, since plain bytes of a record already taken in may wait
    // inside it while the socket has nothing. A caller should therefore read on until WouldBlock
    // and not rely on poll alone.
    int n = SSL_read(ssl_, buffer, int(std::min(capacity, kChunk)));
    // Reading can also produce records, such as the answer to a key update, and these must reach
    // the server.
    if (!FlushRecords(error)) return Io::Failed;
    if (n > 0) {
      got = size_t(n);
      return Io::Data;
    }
    int kind = SSL_get_error(ssl_, n);
    // The server ended TLS in the proper way, with a close_notify.
    if (kind == SSL_ERROR_ZERO_RETURN) return Io::Closed;
    if (kind != SSL_ERROR_WANT_READ) {
      error = TlsError(n);
      return Io::Failed;
    }
    Io filled = FillRecords(error);
    // New bytes may complete a record, so SSL_read gets another try; otherwise the socket's answer
    // is the caller's.
    if (filled != Io::Data) return filled;
  }
}

bool IrcConnection::Write(std::string& out, std::string& error) {
  if (!ssl_) {
    while (!out.empty()) {
      ssize_t n = send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out.erase(0, size_t(n));
        continue;
      }
      // A full socket is no failure: the rest stays in out for the next call.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
      error = ErrnoText("send", errno);
      return false;
    }
    return true;
  }
  // TLS: new plain bytes go in only once the socket has taken the records
  // before them, so what waits inside stays one chunk at most.
  if (!FlushRecords(error)) return false;
  if (!records_.empty() || out.empty()) return true;
  // One chunk goes in per call. Of 40000 bytes in out, 16384 are encrypted now and 23616 stay,
  // even if the socket would take more.
  int n = SSL_write(ssl_, out.data(), int(std::min(out.size(), kChunk)));
  if (n <= 0) {
    error = TlsError(n);
    return false;
  }
  // These bytes now live on as TLS records, so they leave out although the socket may not have
  // taken them yet.
  out.erase(0, size_t(n));
  return FlushRecords(error);
}

bool IrcConnection::wantsWrite() const {
  // Plain bytes still in the caller's out are not counted; the caller has to look at those itself.
  return connecting_ || !records_.empty();
}

bool IrcConnection::FlushRecords(std::string& error) {
  char chunk[kChunk];
  for (;;) {
    // OpenSSL's output is first appended behind what already waits, because TLS records must
    // arrive in the order they were made.
    int n = BIO_read(SSL_get_wbio(ssl_), chunk, sizeof chunk);
    if (n <= 0) break;
    records_.append(chunk, size_t(n));
  }
  while (!records_.empty()) {
    ssize_t n = send(fd_, records_.data(), records_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      records_.erase(0, size_t(n));
      continue;
    }
    // True here means only that the socket is alive; records_ may still hold bytes, which Write
    // and wantsWrite check.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    error = ErrnoText("send", errno);
    return false;
  }
  return true;
}

IrcConnection::Io IrcConnection::FillRecords(std::string& error) {
  char chunk[kChunk];
  ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n > 0) {
    // The memory buffer grows as needed and takes all n bytes, so nothing read from the socket is
    // lost.
    BIO_write(SSL_get_rbio(ssl_), chunk, int(n));
    return Io::Data;
  }
  if (n == 0) return Io::Closed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::WouldBlock;
  error = ErrnoText("recv", errno);
  return Io::Failed;
}

std::string IrcConnection::TlsError(int result) const {
  int kind = SSL_get_error(ssl_, result);
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("certificate refused: ") + X509_verify_cert_error_string(verify);
  }
  // In this case OpenSSL has queued no error to describe. Peeking leaves a queued one in place for
  // OpenSslError to take.
  if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return "TLS connection lost";
  return OpenSslError();
}

} // namespace runtime::bridge
