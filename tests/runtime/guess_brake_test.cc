// The brake on password guessing: free failures, then tries spaced one
// second apart and doubling up to the cap, whatever number of connections
// an address uses, shared across processes, forgotten after a quiet time.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "runtime/session/guess_brake.h"

namespace runtime {
namespace {

TEST(GuessBrake, ASingleConnectionWaitsLongerAfterEachFailure) {
  // One caller trying again as soon as it may: the wait before each try.
  auto brake = GuessBrake::Create(8);
  ASSERT_TRUE(brake);
  const int64_t expected[] = {0, 0, 0, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  int64_t now = 0;
  for (int64_t wait : expected) {
    EXPECT_EQ(brake->BookTry("192.0.2.7", now), wait) << "at " << now;
    now += wait;
    brake->NoteFailure("192.0.2.7", now);
  }
}

TEST(GuessBrake, ParallelConnectionsOfOneAddressTakeTurns) {
  auto brake = GuessBrake::Create(8);
  ASSERT_TRUE(brake);
  for (int i = 0; i < 4; ++i)
    brake->NoteFailure("2001:db8::1", 0);
  // Ten connections book at the same moment: one try every two seconds.
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(brake->BookTry("2001:db8::1", 100), i * 2000);
  // Another address is not slowed.
  EXPECT_EQ(brake->BookTry("2001:db8::2", 100), 0);
}

TEST(GuessBrake, AQuietAddressIsForgotten) {
  auto brake = GuessBrake::Create(8, GuessBrakeRules{3, 1000, 30000, 60000});
  ASSERT_TRUE(brake);
  for (int i = 0; i < 5; ++i)
    brake->NoteFailure("192.0.2.7", 0);
  EXPECT_GT(brake->BookTry("192.0.2.7", 30000), 0);
  EXPECT_GT(brake->BookTry("192.0.2.7", 60000 + 30000), 0); // a booking is not quiet
  EXPECT_EQ(brake->BookTry("192.0.2.7", 2 * 60000 + 30001), 0);
}

TEST(GuessBrake, AFullTableGivesTheQuietestEntryAway) {
  auto brake = GuessBrake::Create(2);
  ASSERT_TRUE(brake);
  for (int i = 0; i < 3; ++i) {
    brake->NoteFailure("a", 10);
    brake->NoteFailure("b", 20);
  }
  brake->NoteFailure("c", 30); // takes a's entry
  EXPECT_EQ(brake->BookTry("b", 40), 1000);
  EXPECT_EQ(brake->BookTry("a", 40), 0);
}

TEST(GuessBrake, FailuresInOneProcessSlowAnother) {
  auto brake = GuessBrake::Create(8);
  ASSERT_TRUE(brake);
  for (int child = 0; child < 3; ++child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      brake->NoteFailure("198.51.100.9", 0);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  EXPECT_EQ(brake->BookTry("198.51.100.9", 0), 1000);
}

} // namespace
} // namespace runtime
