// The sysop's log: time-stamped lines on stderr or in a log file.
#include "runtime/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace runtime {

namespace {

int logFd = -1; // -1: stderr

} // namespace

void WriteLog(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  std::string line = stamp + text + "\n";
  const int fd = logFd >= 0 ? logFd : STDERR_FILENO;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return; // nobody reads the log any more: the line goes on without it
    done += static_cast<size_t>(n);
  }
}

void SetLogDescriptor(int fd) {
  logFd = fd;
}

bool UseLogFile(const std::string& linuxPath, std::string& error) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(linuxPath).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  int fd = open(linuxPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    error = "can't open the log file " + linuxPath + ": " + std::strerror(errno);
    return false;
  }
  SetLogDescriptor(fd);
  return true;
}

} // namespace runtime
