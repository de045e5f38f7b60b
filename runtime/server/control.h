// The server's control socket: a Unix stream socket in the site
// (kControlSocket, mode 0660 in the site's group, nothing for the world and
// no network) that kabhost's sysop commands talk to, one small request and
// its answer per connection (control_protocol.h).
//
// The server's loop serves it without ever waiting on a client: every
// descriptor is non-blocking, a request is bounded, and a client that has
// not sent its request, or not taken its answer, in time is dropped.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace runtime::serve {

// The socket's name in the site.
inline constexpr const char* kControlSocket = "kabhost.sock";

// How to reach path with connect() or bind(): path itself, or when it is too
// long for a socket address a name through dirFd (an open descriptor of its
// folder, which the caller keeps open meanwhile). False when neither fits.
bool SocketAddressFor(const std::string& path, int dirFd, std::string& address);

// What the commands answer: the exit status and the text, or, when a child
// answers in the server's stead, nothing here (handedOver).
struct ControlReply {
  int status = 0;
  std::string text;
  bool handedOver = false;
};

class ControlSocket {
public:
  // Runs one request (its arguments) on the connection fd; fd is the
  // client's, for a command that hands the answer to a child.
  using Handler = std::function<ControlReply(const std::vector<std::string>& args, int fd)>;

  explicit ControlSocket(Handler handler) : handler_(std::move(handler)) {}
  ~ControlSocket();

  // Makes the socket in siteDir: a stale one a killed server left (no other
  // server runs: the caller holds the site's lock) is replaced; anything
  // else of that name is left alone and the start refused. False with why.
  // A disk that holds no sockets is logged, and the server runs without one.
  bool Open(const std::string& siteDir, std::string& why);
  // Closes every connection and the socket, and removes its file.
  void Close();

  // The server's descriptors of it, for no child to hold.
  void AddDescriptors(std::vector<int>& fds) const;
  // Adds its descriptors to the poll list; Serve reads the results from the
  // same place.
  void AddPoll(std::vector<pollfd>& fds);
  void Serve(const std::vector<pollfd>& fds);
  // Milliseconds until the next client's deadline (-1: no client).
  int DueMs() const;

private:
  struct Client {
    int fd = -1;
    int64_t deadlineMs = 0;
    std::string in, out;
    bool answered = false;
  };
  void Accept();
  // Reads what came; runs the request once it is whole.
  void Read(Client& client);
  void Write(Client& client);
  void Answer(Client& client, int status, const std::string& text);
  bool PeerAllowed(int fd, std::string& who) const;

  Handler handler_;
  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  gid_t group_ = 0;
  std::vector<Client> clients_;
  size_t pollFrom_ = 0, pollCount_ = 0;
};

} // namespace runtime::serve
