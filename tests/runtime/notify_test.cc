// The service manager's side of kabhost serve: the status line's callers in
// the chat, and the listening sockets a manager passes by name, bad ones
// among them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <vector>

#include "runtime/server/notify.h"
#include "temp_site.h"

namespace {

using runtime::SiteConfig;
using namespace runtime::serve;
using runtime_test::TempDir;
using runtime_test::WriteFile;

TEST(ServiceStatus, TellsLinesInUseAndCallersInTheChat) {
  EXPECT_EQ(StatusText(5, 8, 3), "5 von 8 Lines belegt, 3 im Chat");
  // A single line gets the same wording as eight, so the text has no singular form.
  EXPECT_EQ(StatusText(0, 1, 0), "0 von 1 Lines belegt, 0 im Chat");
}

// Only a line's NICKNAME file counts, whatever the case the chat directory's
// disk keeps; the bridge's line is no caller.
TEST(ServiceStatus, CountsTheNicknameFilesOfTheChatDirectory) {
  TempDir dir;
  SiteConfig site;
  // The K: drive maps to the temporary folder, so the DOS path in chatDir leads to the CHAT folder
  // the files below are written into.
  site.drives['K'] = dir.path();
  site.chatDir = "K:\\CHAT\\";
  EXPECT_EQ(CountInChat(site, -1), 0) << "a chat directory not made yet holds nobody";
  // Four names that count: either case, and line numbers from one to three digits.
  for (const char* name : {"NICKNAME.1", "nickname.2", "NICKNAME.999", "NICKNAME.7"})
    WriteFile(dir / (std::string("CHAT/") + name), "x\r\n");
  // Each name misses the pattern in its own way: no number, four digits, letters for the number, a
  // letter after the digit, another kind of file, text before the name, or a file one folder
  // deeper.
  for (const char* name : {"NICKNAME.", "NICKNAME.1000", "NICKNAME.TXT", "NICKNAME.1x", "AVAIL.3",
                           "CHATREQ.4", "XNICKNAME.5", "LINE1/NICKNAME.6"})
    WriteFile(dir / (std::string("CHAT/") + name), "x\r\n");
  EXPECT_EQ(CountInChat(site, -1), 4);
  EXPECT_EQ(CountInChat(site, 7), 3) << "the bridge's line counted";
  // The four files are still on disk here, so the 0 comes from the empty setting and not from an
  // empty folder.
  site.chatDir.clear();
  EXPECT_EQ(CountInChat(site, -1), 0);
}

// A datagram socket standing in for the service manager's.
class Manager {
public:
  Manager() {
    // Datagrams keep each notification a message of its own, and the non-blocking mode lets
    // Received() stop at an empty queue instead of waiting.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ / "notify";
    // copy() writes no terminator; the zeroed address and the byte held back provide it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~Manager() {
    // The variable is process-wide, so it must not outlive the socket it names, or later tests
    // would still seem to have a manager.
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // Every message received so far.
  std::vector<std::string> Received() {
    std::vector<std::string> got;
    char buffer[4096];
    // Reading takes the messages off the queue, so a second call returns only what came since.
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;)
      got.emplace_back(buffer, static_cast<size_t>(n));
    return got;
  }

private:
  // Declared first, so the folder exists before the constructor body binds a socket in it, and it
  // is destroyed only after the destructor body has closed that socket.
  TempDir dir_;
  int fd_ = -1;
};

TEST(ServiceNotifications, ReadyThenOnlyChangedStatusesThenStopping) {
  Manager manager;
  ASSERT_TRUE(ManagerListens());
  NotifyReady(StatusText(0, 8, 0));
  NotifyStatus(StatusText(0, 8, 0));
  NotifyStatus(StatusText(1, 8, 0));
  NotifyStatus(StatusText(1, 8, 0));
  NotifyStatus(StatusText(1, 8, 1));
  NotifyStopping();
  // Six calls give four messages: the first NotifyStatus repeats the text NotifyReady already
  // sent, and the third repeats the second. The change from 0 to 1 in the chat alone is enough for
  // a new message.
  EXPECT_EQ(manager.Received(),
            (std::vector<std::string>{"READY=1\nSTATUS=0 von 8 Lines belegt, 0 im Chat",
                                      "STATUS=1 von 8 Lines belegt, 0 im Chat",
                                      "STATUS=1 von 8 Lines belegt, 1 im Chat",
                                      "STOPPING=1\nSTATUS=Die Mailbox wird beendet"}));
}

// A reload tells its start on the monotonic clock, as a manager waiting for
// its end wants it.
TEST(ServiceNotifications, ReloadingTellsWhenItBegan) {
  Manager manager;
  timespec before{};
  // Read before the call, so the time reported can't be earlier than this one.
  clock_gettime(CLOCK_MONOTONIC, &before);
  NotifyReloading();
  const std::vector<std::string> got = manager.Received();
  ASSERT_EQ(got.size(), 1u);
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(got[0].rfind(prefix, 0), 0u) << got[0];
  const unsigned long long usec = std::stoull(got[0].substr(prefix.size()));
  // Cut to whole microseconds like the reported value: 5 s and 1999 ns give 5000001. Comparing at
  // nanosecond precision could fail within the same microsecond.
  const unsigned long long earliest =
      static_cast<unsigned long long>(before.tv_sec) * 1000000ULL + before.tv_nsec / 1000;
  EXPECT_GE(usec, earliest);
  // The minute of slack allows for a slow machine, yet still catches a wrong unit or a different
  // clock.
  EXPECT_LT(usec, earliest + 60ULL * 1000000ULL);
}

TEST(ServiceNotifications, NothingWithoutAManager) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(ManagerListens());
  NotifyReady("x"); // must not fail or block
  NotifyStopping();
}

int ListeningSocket() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  // The port stays 0, so the kernel picks a free one and several of these sockets can be open at
  // once.
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(fd, 1) != 0) return -1;
  return fd;
}

// In a child of its own, which may put what it likes at descriptors 3 and
// up: the sockets as a manager passes them, then what TakePassedSockets
// made of them, written to out.
std::string TakeInChild(const std::vector<int>& sockets, const std::string& names) {
  int answer[2];
  if (pipe(answer) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    // Moved to 100 or above, because the dup2 calls below overwrite the descriptors from 3 up,
    // where the pipe may well sit.
    const int out = fcntl(answer[1], F_DUPFD, 100);
    std::vector<int> moved;
    // All sockets go out of the way first; copying straight to 3 and up could overwrite one that
    // is still to be copied.
    for (int fd : sockets)
      moved.push_back(fcntl(fd, F_DUPFD, 200));
    for (size_t i = 0; i < moved.size(); ++i)
      dup2(moved[i], 3 + static_cast<int>(i));
    // Set after the fork, since the variable has to name the process that takes the sockets, which
    // is this child.
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", std::to_string(moved.size()).c_str(), 1);
    setenv("LISTEN_FDNAMES", names.c_str(), 1);
    std::string problems;
    auto taken = TakePassedSockets({"telnet", "ssh", "web"}, problems);
    std::string said;
    for (const auto& [name, fd] : taken) {
      said += name + "=" + std::to_string(fd);
      // Copies made by dup2 start without this flag, so finding it shows that it was set while the
      // sockets were taken.
      if (fcntl(fd, F_GETFD) & FD_CLOEXEC) said += " cloexec";
      said += "; ";
    }
    // F_GETFD fails only on a descriptor that isn't open, so this lists the passed sockets that
    // were closed.
    for (int fd = 3; fd < 3 + static_cast<int>(moved.size()); ++fd)
      if (fcntl(fd, F_GETFD) < 0) said += std::to_string(fd) + " closed; ";
    if (std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES") || std::getenv("LISTEN_PID"))
      said += "variables kept; ";
    said += "problems: " + problems;
    ssize_t ignored = write(out, said.data(), said.size());
    (void)ignored;
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the test
    // process.
    _exit(0);
  }
  // While the parent held this end open, the read loop below would never see the end of the pipe.
  close(answer[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<size_t>(n));
  close(answer[0]);
  waitpid(pid, nullptr, 0);
  return said;
}

TEST(PassedSockets, TakesTheWaysInByNameAndClosesTheRest) {
  const int telnet = ListeningSocket(), web = ListeningSocket(), other = ListeningSocket(),
            twice = ListeningSocket();
  const int datagram = socket(AF_INET, SOCK_DGRAM, 0);
  const int unlistened = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(telnet, 0);
  ASSERT_GE(twice, 0);
  // Position decides the number: the first socket becomes 3, so gopher is 5, the datagram socket
  // 6, the one that never called listen 7 and the second telnet 8.
  const std::string said = TakeInChild({telnet, web, other, datagram, unlistened, twice},
                                       "telnet:web:gopher:ssh:ssh:telnet");
  EXPECT_NE(said.find("telnet=3 cloexec; web=4 cloexec; 5 closed; 6 closed; 7 closed; 8 closed; "
                      "problems: "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("socket 5 passed as \"gopher\" is for no way in"), std::string::npos) << said;
  EXPECT_NE(said.find("socket 6 passed as \"ssh\" is no listening stream socket"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("socket 7 passed as \"ssh\" is no listening stream socket"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("a second socket passed as \"telnet\""), std::string::npos) << said;
  EXPECT_EQ(said.find("variables kept"), std::string::npos) << said;
  // The child closed only its own copies, so the originals are still open here.
  for (int fd : {telnet, web, other, datagram, unlistened, twice})
    close(fd);
}

TEST(PassedSockets, NoneWithoutAManager) {
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_PID");
  std::string problems;
  EXPECT_TRUE(TakePassedSockets({"telnet"}, problems).empty());
  EXPECT_EQ(problems, "");
}

} // namespace
