// The service manager's notifications and its passed sockets (see notify.h).
#include "runtime/server/notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/dos/dosfs.h"

namespace runtime::serve {

namespace {

// The last status line sent, so that an unchanged one is not sent again.
std::string& LastStatus() {
  static std::string last;
  return last;
}

void Send(const std::string& state) {
  if (!ManagerListens()) return;
  // The manager's answer does not matter to the server: a lost
  // notification only leaves its status line older.
  sd_notify(0, state.c_str());
}

} // namespace

bool ManagerListens() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void NotifyReady(const std::string& status) {
  LastStatus() = status;
  Send("READY=1\nSTATUS=" + status);
}

void NotifyStatus(const std::string& status) {
  if (status == LastStatus()) return;
  LastStatus() = status;
  Send("STATUS=" + status);
}

void NotifyStopping() {
  LastStatus().clear();
  Send("STOPPING=1\nSTATUS=Die Mailbox wird beendet");
}

void NotifyReloading() {
  // A manager that waits for the reload's end takes its start from the
  // monotonic clock's time of it.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned long long usec =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + now.tv_nsec / 1000;
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

std::string StatusText(int busy, int lines, int inChat) {
  return std::to_string(busy) + " von " + std::to_string(lines) + " Lines belegt, " +
         std::to_string(inChat) + " im Chat";
}

int CountInChat(const SiteConfig& site, int skipLine) {
  if (site.chatDir.empty()) return 0;
  auto chat = MapDosPath(site.chatDir, site.drives);
  if (!chat) return 0;
  DIR* dir = opendir(chat->c_str());
  if (dir == nullptr) return 0;
  static constexpr char kPrefix[] = "NICKNAME.";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strncasecmp(name, kPrefix, kPrefixLength) != 0) continue;
    // The extension is the line: one to three digits.
    const char* digits = name + kPrefixLength;
    const size_t length = std::strlen(digits);
    if (length == 0 || length > 3 || std::strspn(digits, "0123456789") != length) continue;
    if (std::atoi(digits) == skipLine) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

std::map<std::string, int> TakePassedSockets(const std::set<std::string>& knownNames,
                                             std::string& problems) {
  std::map<std::string, int> taken;
  char** names = nullptr;
  // The variables go, so that no line process (nor what it starts) takes
  // the sockets for its own.
  const int count = sd_listen_fds_with_names(1, &names);
  if (count < 0) {
    problems += std::string("the passed sockets can't be read: ") + std::strerror(-count) + "; ";
    return taken;
  }
  for (int i = 0; i < count; ++i) {
    const int fd = SD_LISTEN_FDS_START + i;
    const std::string name = names && names[i] ? names[i] : "unknown";
    if (names) std::free(names[i]);
    if (!knownNames.count(name)) {
      problems += "socket " + std::to_string(fd) + " passed as \"" + name +
                  "\" is for no way in (FileDescriptorName=), closed; ";
      close(fd);
    } else if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
      problems += "socket " + std::to_string(fd) + " passed as \"" + name +
                  "\" is no listening stream socket, closed; ";
      close(fd);
    } else if (taken.count(name)) {
      problems += "a second socket passed as \"" + name + "\", closed; ";
      close(fd);
    } else {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      taken[name] = fd;
    }
  }
  std::free(names);
  return taken;
}

} // namespace runtime::serve
