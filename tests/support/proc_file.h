// Reading a small file under /proc of a process that may end at any moment:
// the tests and benchmarks scan every process, and one that exits between
// the open and the read makes read() fail (ESRCH). A C++ file stream throws
// then; this reads with open and read and gives "" on any error, so a scan
// just passes over a process that went away.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kabtest {

// The rest of the open file fd, or "" when a read fails; closes fd.
inline std::string ReadProcFd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The whole content of path, or "" when it cannot be opened or read to its
// end.
inline std::string ReadProcFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? std::string() : ReadProcFd(fd);
}

} // namespace kabtest
