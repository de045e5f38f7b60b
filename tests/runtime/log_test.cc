// The sysop's log under a reader that never reads and under giant text: a
// log write never holds its process up, what the log could not take is
// counted and told, and no line is longer than the log's limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/base/log.h"

namespace {

constexpr size_t kStamp = 20;     // "2025-01-31 23:59:59 "
constexpr size_t kMaxLine = 1024; // bytes of a line, its newline included

// Everything in the pipe now (fd non-blocking), or up to its end.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start)); // a partial line
  return lines;
}

// A log pipe that nobody reads holds no writer up: the flood goes on at
// once, the descriptor it was given stays blocking for whoever shares it,
// the lines that went in are whole, and once the pipe is read again the next
// line tells exactly how many were dropped.
TEST(Log, APipeNobodyReadsHoldsNoWriterUp) {
  int log[2], ready[2], go[2];
  ASSERT_EQ(pipe(log), 0);
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_GE(fcntl(log[0], F_SETPIPE_SZ, 4096), 4096);
  constexpr int kFlood = 200;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60); // a writer that is held up dies instead of hanging the test
    close(log[0]);
    runtime::SetLogDescriptor(log[1]);
    for (int i = 0; i < kFlood; ++i)
      runtime::WriteLog("kabhost serve: flood " + std::to_string(i) + " " + std::string(100, '.'));
    char state = (fcntl(log[1], F_GETFL) & O_NONBLOCK) ? 'n' : 'b';
    if (write(ready[1], &state, 1) != 1 || read(go[0], &state, 1) != 1) _exit(2);
    runtime::WriteLog("kabhost serve: after");
    _exit(0);
  }
  close(log[1]);
  close(ready[1]);
  close(go[0]);
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1) << "the writer was held up by the full pipe";
  EXPECT_EQ(state, 'b') << "the shared descriptor was made non-blocking";
  fcntl(log[0], F_SETFL, O_NONBLOCK);
  const std::string before = ReadAll(log[0]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fcntl(log[0], F_SETFL, 0);
  const std::string after = ReadAll(log[0]);
  for (int fd : {log[0], ready[0], go[1]})
    close(fd);

  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), '\n') << "a line went in cut short";
  const std::vector<std::string> taken = Lines(before);
  for (size_t i = 0; i < taken.size(); ++i)
    EXPECT_EQ(taken[i].substr(kStamp),
              "kabhost serve: flood " + std::to_string(i) + " " + std::string(100, '.'));
  ASSERT_LT(taken.size(), static_cast<size_t>(kFlood));
  const std::vector<std::string> told = Lines(after);
  ASSERT_EQ(told.size(), 2u) << after;
  EXPECT_EQ(told[0].substr(kStamp), "kabhost: process " + std::to_string(pid) + " dropped " +
                                        std::to_string(kFlood - taken.size()) +
                                        " log lines while the log took no more");
  EXPECT_EQ(told[1].substr(kStamp), "kabhost serve: after");
}

// Every line, the time stamp and the newline included, fits kMaxLine
// bytes; longer text is cut at a whole character with a mark.
TEST(Log, LongTextIsCutToOneKilobyte) {
  const size_t room = kMaxLine - kStamp - 1;
  struct Case {
    const char* name;
    std::string text;
    bool cut;
    std::string unit; // what the kept text is made of
  } cases[] = {
      {"short", "kabhost: kurz", false, ""},
      {"exactly the room", std::string(room, 'x'), false, "x"},
      {"one byte over", std::string(room + 1, 'x'), true, "x"},
      {"a 200 KB TERM", std::string(200000, 'x'), true, "x"},
      {"two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i)
           s += "\xc3\xa4";
         return s;
       }(),
       true, "\xc3\xa4"},
      {"three-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 70000; ++i)
           s += "\xe2\x82\xac";
         return s;
       }(),
       true, "\xe2\x82\xac"},
  };
  int log[2];
  ASSERT_EQ(pipe(log), 0);
  fcntl(log[0], F_SETFL, O_NONBLOCK);
  runtime::SetLogDescriptor(log[1]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::WriteLog(c.text);
    const std::string line = ReadAll(log[0]);
    ASSERT_LE(line.size(), kMaxLine);
    ASSERT_EQ(line.back(), '\n');
    std::string kept = line.substr(kStamp, line.size() - kStamp - 1);
    if (!c.cut) {
      EXPECT_EQ(kept, c.text);
      continue;
    }
    const std::string mark = "...[cut]";
    ASSERT_GE(kept.size(), mark.size());
    EXPECT_EQ(kept.substr(kept.size() - mark.size()), mark);
    kept.resize(kept.size() - mark.size());
    EXPECT_GT(kept.size() + c.unit.size(), room - mark.size()) << "cut shorter than needed";
    ASSERT_EQ(kept.size() % c.unit.size(), 0u) << "half a character kept";
    EXPECT_EQ(kept, c.text.substr(0, kept.size()));
  }
  runtime::SetLogDescriptor(-1);
  close(log[0]);
  close(log[1]);
}

} // namespace
