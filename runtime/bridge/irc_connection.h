// One non-blocking TCP connection of the IRC client, plain or TLS.
//
// Conventions:
// - Nothing here blocks: every call does what the socket allows now and says
//   whether to wait (Progress::Wait) or what failed (an English text).
// - TLS runs OpenSSL on memory buffers, and the socket's bytes go through
//   send(MSG_NOSIGNAL)/recv here, so a closed peer never raises SIGPIPE and
//   "wants to write" means only "TLS bytes wait for the socket".
// - With a pin the leaf certificate's SHA-256 is compared instead of a
//   verification against the system's CA store and the host name.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace runtime::bridge {

using Sha256 = std::array<unsigned char, 32>;

// "AB:CD:..." or "abcd...": 32 bytes in hex, colons and case free; nothing
// for any other text.
std::optional<Sha256> ParseFingerprint(const std::string& text);
std::string FormatFingerprint(const Sha256& digest);

// A TLS client context: verifying against the system's CA store, or, with
// a pin, accepting any chain and leaving the check to the pin.
class TlsContext {
public:
  explicit TlsContext(bool pinned);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return context_; }
  bool pinned() const { return pinned_; }

private:
  SSL_CTX* context_ = nullptr;
  bool pinned_;
};

class IrcConnection {
public:
  enum class Progress { Done, Wait, Failed };
  enum class Io { Data, WouldBlock, Closed, Failed };

  IrcConnection() = default;
  ~IrcConnection();
  IrcConnection(const IrcConnection&) = delete;
  IrcConnection& operator=(const IrcConnection&) = delete;

  // Starts connecting to one address; false (and error) when the attempt
  // could not even start.
  bool Open(const sockaddr* address, socklen_t length, std::string& error);
  // Whether the connect has finished.
  Progress Connected(std::string& error);
  // Starts TLS on the connected socket; host is the name checked (and sent
  // as SNI when it is not an address).
  bool StartTls(const TlsContext& context, const std::string& host, std::string& error);
  Progress Handshake(std::string& error);
  // The leaf certificate's SHA-256 after the handshake.
  std::optional<Sha256> PeerFingerprint() const;

  // Reads up to capacity plain bytes into buffer.
  Io Read(char* buffer, size_t capacity, size_t& got, std::string& error);
  // Writes as much of out as the socket takes and erases it from out; false
  // (and error) when the connection failed.
  bool Write(std::string& out, std::string& error);
  // True while bytes written wait inside the connection (TLS records, or
  // the connect itself).
  bool wantsWrite() const;
  bool tls() const { return ssl_ != nullptr; }
  int fd() const { return fd_; }
  void Close();

private:
  // Moves TLS records out to the socket; false when the socket failed.
  bool FlushRecords(std::string& error);
  // Moves what the socket has into OpenSSL.
  Io FillRecords(std::string& error);
  std::string TlsError(int result) const;

  int fd_ = -1;
  bool connecting_ = false;
  SSL* ssl_ = nullptr;
  std::string records_; // TLS bytes waiting for the socket
};

} // namespace runtime::bridge
