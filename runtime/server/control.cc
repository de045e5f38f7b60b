// The server's control socket (see control.h).
#include "runtime/server/control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/server/control_protocol.h"
#include "runtime/server/serve.h"

namespace runtime::serve {

namespace {

// Clients served at once; one more is turned away at the door.
constexpr size_t kClientsMax = 16;
// A client's time to send its request and take the answer.
constexpr int64_t kClientMs = 5000;

} // namespace

bool SocketAddressFor(const std::string& path, int dirFd, std::string& address) {
  constexpr size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
  if (path.size() <= room) {
    address = path;
    return true;
  }
  // A deep site: the folder's descriptor names it in a few bytes.
  const size_t slash = path.rfind('/');
  if (dirFd < 0 || slash == std::string::npos) return false;
  address = "/proc/self/fd/" + std::to_string(dirFd) + path.substr(slash);
  return address.size() <= room;
}

ControlSocket::~ControlSocket() {
  Close();
}

bool ControlSocket::Open(const std::string& siteDir, std::string& why) {
  path_ = siteDir + "/" + kControlSocket;
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0) {
    // The site's lock is ours: whatever socket is there, nobody serves it.
    if (!S_ISSOCK(st.st_mode)) {
      why = path_ + " is there but is no socket; move it away (the server makes its control "
                    "socket under that name)";
      return false;
    }
    if (unlink(path_.c_str()) != 0) {
      why = "can't remove the stale control socket " + path_ + ": " + std::strerror(errno);
      return false;
    }
    Log("removed the control socket " + path_ + " of a server that ended without removing it");
  } else if (errno != ENOENT) {
    why = "can't look at " + path_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat site;
  if (stat(siteDir.c_str(), &site) != 0) {
    why = "can't look at the site " + siteDir + ": " + std::strerror(errno);
    return false;
  }
  group_ = site.st_gid;
  const int dirFd = open(siteDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string address;
  if (!SocketAddressFor(path_, dirFd, address)) {
    if (dirFd >= 0) close(dirFd);
    why = "the control socket's path " + path_ + " is too long for a socket";
    return false;
  }
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  std::memcpy(name.sun_path, address.c_str(), address.size() + 1);
  // The socket's file comes out 0660, whatever the umask is otherwise:
  // read and write (= connect) for its owner and group, nothing for others.
  const mode_t umaskBefore = umask(0117);
  const bool bound =
      fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0;
  const int bindError = errno;
  umask(umaskBefore);
  if (dirFd >= 0) close(dirFd);
  if (!bound) {
    // A disk that holds no sockets (exFAT, FAT, some shares) keeps the
    // sysop's commands away, not the callers: they are served all the same.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // Such a disk may leave an empty file of the name behind (exFAT through
    // FUSE does); nothing was there before, so it is the failed bind's.
    if (lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
      unlink(path_.c_str());
    Log("warning: can't make the control socket " + path_ + " (" + std::strerror(bindError) +
        "): kabhost who, say, kick, stop, ban, unban and users don't reach this server; the "
        "callers are served all the same (a site on a disk that holds sockets has them)");
    return true;
  }
  // The site's group, also where the folder is not setgid (lchown: the name
  // is never followed should it be a link by now).
  if (lchown(path_.c_str(), static_cast<uid_t>(-1), group_) != 0)
    Log("warning: the control socket " + path_ +
        " can't be given the site's group: " + std::strerror(errno));
  if (lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0660) {
    why = "the control socket " + path_ + " did not come out as a socket of mode 0660";
    Close();
    return false;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (listen(fd_, 64) != 0) {
    why = "can't listen on the control socket " + path_ + ": " + std::strerror(errno);
    Close();
    return false;
  }
  return true;
}

void ControlSocket::Close() {
  for (Client& client : clients_)
    close(client.fd);
  clients_.clear();
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  // Only the socket this server made, never what took its name since.
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_)
    unlink(path_.c_str());
}

void ControlSocket::AddDescriptors(std::vector<int>& fds) const {
  if (fd_ >= 0) fds.push_back(fd_);
  for (const Client& client : clients_)
    fds.push_back(client.fd);
}

void ControlSocket::AddPoll(std::vector<pollfd>& fds) {
  pollFrom_ = fds.size();
  pollCount_ = 0;
  if (fd_ < 0) return;
  fds.push_back({fd_, POLLIN, 0});
  for (const Client& client : clients_)
    fds.push_back({client.fd, static_cast<short>(client.answered ? POLLOUT : POLLIN), 0});
  pollCount_ = fds.size() - pollFrom_;
}

void ControlSocket::Serve(const std::vector<pollfd>& fds) {
  if (pollCount_ == 0) return;
  const int64_t now = MonotonicMs();
  // The clients polled, by their descriptors (Accept adds more behind them).
  for (size_t i = 1; i < pollCount_; ++i) {
    const pollfd& p = fds[pollFrom_ + i];
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const Client& c) { return c.fd == p.fd; });
    if (it == clients_.end() || p.revents == 0) continue;
    if (it->answered)
      Write(*it);
    else
      Read(*it);
  }
  for (Client& client : clients_) {
    if (client.fd >= 0 && now >= client.deadlineMs) {
      close(client.fd);
      client.fd = -1;
    }
  }
  std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
  if (fds[pollFrom_].revents & POLLIN) Accept();
}

int ControlSocket::DueMs() const {
  if (clients_.empty()) return -1;
  int64_t first = clients_.front().deadlineMs;
  for (const Client& client : clients_)
    first = std::min(first, client.deadlineMs);
  return static_cast<int>(std::max<int64_t>(0, first - MonotonicMs()));
}

void ControlSocket::Accept() {
  for (;;) {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return; // none waits, or the process is short of descriptors for now
    if (clients_.size() >= kClientsMax) {
      const std::string busy = EncodeAnswer(1, "the server is busy with other requests; try "
                                               "again\n");
      ssize_t ignored = send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)ignored;
      close(fd);
      continue;
    }
    clients_.push_back(Client{fd, MonotonicMs() + kClientMs, "", "", false});
    std::string who;
    if (!PeerAllowed(fd, who)) {
      Log("control socket: refused " + who + ", who is not in the site's group");
      Answer(clients_.back(), 1, "refused: not in the site's group\n");
    }
  }
}

void ControlSocket::Read(Client& client) {
  char buffer[kRequestMax + 1];
  const size_t room = kRequestMax + 1 - client.in.size();
  const ssize_t n = recv(client.fd, buffer, room, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    close(client.fd);
    client.fd = -1;
    return;
  }
  client.in.append(buffer, static_cast<size_t>(n));
  std::vector<std::string> args;
  std::string why;
  switch (DecodeRequest(client.in, args, why)) {
  case Decoded::Incomplete:
    return;
  case Decoded::Malformed:
    Answer(client, 1, "kabhost: the server refused a malformed request (" + why + ")\n");
    return;
  case Decoded::Complete:
    break;
  }
  ControlReply reply = handler_(args, client.fd);
  if (reply.handedOver) {
    // A child answers and closes its copy; the server has no more to do.
    close(client.fd);
    client.fd = -1;
    return;
  }
  Answer(client, reply.status, reply.text);
}

void ControlSocket::Answer(Client& client, int status, const std::string& text) {
  client.answered = true;
  client.in.clear();
  client.out = EncodeAnswer(status, text);
  Write(client);
}

void ControlSocket::Write(Client& client) {
  while (!client.out.empty()) {
    const ssize_t n =
        send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) break;
    client.out.erase(0, static_cast<size_t>(n));
  }
  close(client.fd);
  client.fd = -1;
}

// A second guard behind the file's mode: root, the server's own user, and
// members of the site's group (by their first group or another).
bool ControlSocket::PeerAllowed(int fd, std::string& who) const {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    who = "a client whose credentials can't be read";
    return false;
  }
  who = "uid " + std::to_string(peer.uid);
  if (peer.uid == 0 || peer.uid == geteuid() || peer.gid == group_) return true;
  gid_t groups[256];
  socklen_t size = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) != 0) return false;
  const size_t count = size / sizeof(gid_t);
  return std::find(groups, groups + count, group_) != groups + count;
}

} // namespace runtime::serve
