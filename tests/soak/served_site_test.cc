// Two served sites side by side share nothing: the whole-system tests run
// at the same time, each on a site of its own, and each must see only its
// own server, lines, chat and files.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tests/soak/served_site.h"

namespace kabtest {
namespace {

bool Disjoint(std::vector<pid_t> a, std::vector<pid_t> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<pid_t> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return both.empty();
}

TEST(ServedSite, TwoSitesSideBySideShareNothing) {
  ServedSite one(2), two(2);
  std::string why;
  ASSERT_TRUE(one.Start(why)) << why;
  ASSERT_TRUE(two.Start(why)) << why;
  EXPECT_NE(one.site().Dir(), two.site().Dir());
  EXPECT_NE(one.port(), two.port());

  // The same name and nickname on both: each is on line 1 of its own pool.
  auto a = one.Connect();
  auto b = two.Connect();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Login(*a, "Gleich"), 1) << a->Dump();
  ASSERT_EQ(Login(*b, "Gleich"), 1) << b->Dump();
  ASSERT_TRUE(EnterChat(*a, "Gleich")) << a->Dump();
  ASSERT_TRUE(EnterChat(*b, "Gleich")) << b->Dump();
  EXPECT_EQ(one.SiteProcesses().size(), 1u);
  EXPECT_EQ(two.SiteProcesses().size(), 1u);
  EXPECT_TRUE(Disjoint(one.SiteProcesses(), two.SiteProcesses()));
  EXPECT_EQ(one.ServerChildren(), 1);
  EXPECT_EQ(two.ServerChildren(), 1);

  // A line said on one site reaches its own room only.
  a->Type("nur hier\r");
  EXPECT_TRUE(WaitFor(
      *a, [&] { return a->RowsContain("nur hier"); }, 10000))
      << a->Dump();
  WaitQuiet(*b, 500, 3000);
  EXPECT_FALSE(b->RowsContain("nur hier")) << b->Dump();

  // One site's end leaves the other serving as before.
  a.reset();
  EXPECT_TRUE(one.Stop(why)) << why;
  EXPECT_TRUE(one.SiteProcesses().empty());
  EXPECT_EQ(two.SiteProcesses().size(), 1u);
  b->Type("noch da\r");
  EXPECT_TRUE(WaitFor(
      *b, [&] { return b->RowsContain("noch da"); }, 10000))
      << b->Dump();
  auto c = two.Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(Login(*c, "Zweiter"), 2) << c->Dump();
  EXPECT_TRUE(LogOff(*c));
  EXPECT_TRUE(LeaveChat(*b)) << b->Dump();
  EXPECT_TRUE(LogOff(*b));
  EXPECT_TRUE(two.Stop(why)) << why;
  EXPECT_TRUE(two.LeftoverChatFiles().empty()) << ::testing::PrintToString(two.LeftoverChatFiles());
}

// A caller types much more than its connection takes at once (a line that is
// behind with its keys): every key still arrives, in order, once the other
// side reads again.
TEST(ServedSite, TypedKeysAreNeverLostWhileTheConnectionIsFull) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int fd = e2e::ConnectLoopback(ntohs(address.sin_port));
  ASSERT_GE(fd, 0);
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  close(listener);
  Caller caller(fd);

  std::string typed;
  for (int i = 0; typed.size() < (4u << 20); ++i)
    typed += "Taste " + std::to_string(i) + "\r";
  caller.Type(typed); // far more than both sockets hold: the rest waits
  EXPECT_TRUE(caller.HasUnsent());
  std::string got;
  const int64_t deadline = e2e::NowNs() + 60LL * TimeScale() * 1000000000;
  while (got.size() < typed.size() && e2e::NowNs() < deadline) {
    pollfd p = PollOf(caller);
    poll(&p, 1, 10);
    caller.Pump();
    char buffer[65536];
    ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  close(peer);
  EXPECT_EQ(got.size(), typed.size());
  EXPECT_TRUE(got == typed) << "the keys arrived out of order";
  EXPECT_FALSE(caller.HasUnsent());
}

} // namespace
} // namespace kabtest
