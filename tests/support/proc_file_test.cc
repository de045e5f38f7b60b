// Reading /proc files of processes that end while they are read: a scan of
// every process must pass over one that went away, never throw.
#include "tests/support/proc_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// A child that waits to be killed, and the descriptor of its stat file,
// opened while it ran; the child is then killed and reaped.
int StatOfAProcessThatEnded() {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_GT(child, 0);
  int fd = open(("/proc/" + std::to_string(child) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return fd;
}

TEST(ProcFile, AProcessThatEndsBetweenOpenAndReadGivesNothing) {
  int fd = StatOfAProcessThatEnded();
  ASSERT_GE(fd, 0);
  std::string text;
  EXPECT_NO_THROW(text = kabtest::ReadProcFd(fd));
  EXPECT_EQ(text, "");
}

// The stream the scans used before throws in the same case, which is why
// they read with the descriptor now.
TEST(ProcFile, AFileStreamThrowsThere) {
  int fd = StatOfAProcessThatEnded();
  ASSERT_GE(fd, 0);
  std::ifstream in("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (!in) GTEST_SKIP() << "the ended process's stat file can't be opened again";
  EXPECT_ANY_THROW(std::string((std::istreambuf_iterator<char>(in)), {}));
}

TEST(ProcFile, ALiveOrMissingProcess) {
  const std::string own = kabtest::ReadProcFile("/proc/self/stat");
  EXPECT_NE(own.find(std::to_string(getpid()) + " ("), std::string::npos) << own;
  EXPECT_EQ(kabtest::ReadProcFile("/proc/999999999/stat"), "");
}

} // namespace
