// The terminal core that every way in builds on, on a small in-memory
// connection: the caller's side is two strings and a count of how much
// output it takes, so the bounds, the stall and the keys held back show
// without a socket in the way.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/terminal/core.h"

namespace runtime {
namespace {

class MemoryTerminal : public TerminalCore {
public:
  explicit MemoryTerminal(const TerminalBounds& bounds) : TerminalCore(bounds) {}

  bool IsRemote() const override { return true; }
  bool Connected() const override { return up_; }

  // The caller's side.
  std::string typed;          // what the caller typed and the terminal has not read
  std::string shown;          // what reached the caller
  size_t takes = SIZE_MAX;    // how many more output bytes the caller takes
  bool holdWrites = false;    // writes stay under way until Complete
  std::vector<bool> readings; // per wait: whether input was read
  size_t QueuedForTest() const { return keys_.size(); }
  // A write under way completes: the caller took it.
  void Complete() {
    shown += flight_;
    flight_.clear();
    NoteOutputTaken();
    WriteOut();
  }

protected:
  void Encode(std::string_view cp437, std::string& out) override { out.append(cp437); }
  size_t Write(std::string_view bytes) override {
    if (holdWrites) {
      if (!flight_.empty()) return 0;
      flight_.assign(bytes);
      return bytes.size();
    }
    const size_t n = std::min(bytes.size(), takes);
    takes -= n;
    shown.append(bytes.substr(0, n));
    return n;
  }
  Polled Wait(int waitMs, int wakeFd, bool reading) override {
    readings.push_back(reading);
    if (reading && !typed.empty()) {
      const size_t n = std::min(typed.size(), kTerminalReadSlice);
      keys_.append(typed, 0, n);
      typed.erase(0, n);
      return Polled::Nothing;
    }
    // A quiet connection: only the time passes (or wakeFd wakes it).
    pollfd fd = {wakeFd, POLLIN, 0};
    const int ready = poll(&fd, wakeFd >= 0 ? 1 : 0, waitMs);
    return ready > 0 ? Polled::Woke : Polled::Nothing;
  }
  void CloseConnection() override { up_ = false; }
  std::string& Keys() override { return keys_; }
  size_t QueuedKeys() const override { return keys_.size(); }
  void Tick(int64_t) override {}
  int64_t KeyDeadline() const override { return -1; }
  bool OutputInFlight() const override { return !flight_.empty(); }

private:
  bool up_ = true;
  std::string keys_;
  std::string flight_;
};

TerminalBounds Bounds(size_t maxPending, int stallMs, int floodMs) {
  TerminalBounds bounds;
  bounds.maxPending = maxPending;
  bounds.stallMs = stallMs;
  bounds.floodMs = floodMs;
  return bounds;
}

// The line gets no more keys than it has room for; the rest wait in the
// terminal, which reads nothing more once its bound is reached, and once
// the line takes keys again every key arrives, in order.
TEST(TerminalCore, KeysWaitForTheLinesRoomAndReadingStopsAtTheBound) {
  MemoryTerminal terminal(Bounds(64 * 1024, 60 * 1000, 60 * 1000));
  for (size_t i = 0; i < 3 * kTerminalMaxKeys; ++i)
    terminal.typed += static_cast<char>('a' + i % 26);
  const std::string all = terminal.typed;
  std::string got;
  terminal.SetInputRoom(5);
  EXPECT_EQ(terminal.Receive(got, 1000, -1), Wake::Input);
  EXPECT_EQ(got, all.substr(0, 5));
  terminal.SetInputRoom(0);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(terminal.Receive(got, 0, -1), Wake::Timeout);
  EXPECT_EQ(got.size(), 5u);
  EXPECT_LE(terminal.QueuedForTest(), kTerminalMaxKeys + kTerminalReadSlice);
  EXPECT_FALSE(terminal.typed.empty()); // pushed back to the caller
  EXPECT_FALSE(terminal.readings.back());
  terminal.SetInputRoom(SIZE_MAX);
  for (int i = 0; i < 100 && got.size() < all.size(); ++i)
    ASSERT_EQ(terminal.Receive(got, 1000, -1), Wake::Input);
  EXPECT_EQ(got, all);
  EXPECT_TRUE(terminal.Connected());
}

// Keys that stay backed up end the call at floodMs, also in the middle of
// a long wait; keys below the bound never do, however long they wait.
TEST(TerminalCore, KeysBackedUpEndTheCallAtTheirMoment) {
  struct Case {
    const char* what;
    size_t typed;
    bool dropped;
  } cases[] = {
      {"below the bound", kTerminalMaxKeys - 1, false},
      {"at the bound", kTerminalMaxKeys + kTerminalReadSlice, true},
  };
  for (const Case& c : cases) {
    MemoryTerminal terminal(Bounds(64 * 1024, 60 * 1000, 100));
    terminal.typed.assign(c.typed, 'k');
    terminal.SetInputRoom(0);
    std::string got;
    const int64_t start = TerminalCore::NowMs();
    const int timeoutMs = c.dropped ? 60 * 1000 : 400;
    const Wake wake = terminal.Receive(got, timeoutMs, -1);
    EXPECT_EQ(wake, c.dropped ? Wake::HangUp : Wake::Timeout) << c.what;
    EXPECT_EQ(terminal.Connected(), !c.dropped) << c.what;
    EXPECT_EQ(terminal.DropReason(), c.dropped ? TerminalCore::kFlooded : "") << c.what;
    EXPECT_LT(TerminalCore::NowMs() - start, 30 * 1000) << c.what;
    EXPECT_EQ(got, "") << c.what;
  }
}

// Small output waits for the next Receive; it goes out at once when it
// reaches the flush size, or the output bound where that is smaller.
TEST(TerminalCore, OutputGoesOutAtTheFlushSizeOrTheNextReceive) {
  struct Case {
    size_t maxPending;
    size_t flushAt;
  } cases[] = {{64 * 1024, kTerminalFlushAt}, {4096, 4096}};
  for (const Case& c : cases) {
    MemoryTerminal terminal(Bounds(c.maxPending, 60 * 1000, 60 * 1000));
    terminal.Send(std::string(c.flushAt - 1, 'x'));
    EXPECT_EQ(terminal.shown.size(), 0u) << c.maxPending;
    terminal.Send("y");
    EXPECT_EQ(terminal.shown.size(), c.flushAt) << c.maxPending;
    terminal.Send("z");
    std::string got;
    EXPECT_EQ(terminal.Receive(got, 0, -1), Wake::Timeout);
    EXPECT_EQ(terminal.shown, std::string(c.flushAt - 1, 'x') + "yz") << c.maxPending;
  }
}

// A caller who takes no output is gone stallMs after the output started
// waiting, not after the last write of long ago; Send is never stuck, and
// what waits stays within the bound.
TEST(TerminalCore, StallCountsFromWhenOutputStartedWaiting) {
  MemoryTerminal terminal(Bounds(4096, 200, 60 * 1000));
  terminal.Send("hello");
  std::string got;
  EXPECT_EQ(terminal.Receive(got, 0, -1), Wake::Timeout);
  EXPECT_EQ(terminal.shown, "hello");
  // Quiet for longer than the stall limit, with nothing waiting.
  EXPECT_EQ(terminal.Receive(got, 400, -1), Wake::Timeout);
  terminal.takes = 0;
  terminal.Send("x");
  EXPECT_EQ(terminal.Receive(got, 0, -1), Wake::Timeout);
  EXPECT_TRUE(terminal.Connected());
  // Now it is stuck: Send returns once the caller counts as gone.
  const std::string piece(1000, 'p');
  for (int i = 0; i < 1000 && terminal.Connected(); ++i)
    terminal.Send(piece);
  EXPECT_FALSE(terminal.Connected());
  EXPECT_EQ(terminal.DropReason(), TerminalCore::kStalled);
  EXPECT_EQ(terminal.Receive(got, 0, -1), Wake::HangUp);
  EXPECT_EQ(terminal.shown, "hello");
}

// Output handed to a write that has not completed still waits for the
// caller: a write that never completes is a stall, one that completes in
// time keeps the call.
TEST(TerminalCore, AWriteUnderWayCountsAsWaiting) {
  for (bool completes : {false, true}) {
    MemoryTerminal terminal(Bounds(64 * 1024, 300, 60 * 1000));
    terminal.holdWrites = true;
    terminal.Send("screen");
    std::string got;
    EXPECT_EQ(terminal.Receive(got, 0, -1), Wake::Timeout);
    if (completes) terminal.Complete();
    const Wake wake = terminal.Receive(got, completes ? 600 : 60 * 1000, -1);
    EXPECT_EQ(wake, completes ? Wake::Timeout : Wake::HangUp) << completes;
    EXPECT_EQ(terminal.DropReason(), completes ? "" : TerminalCore::kStalled) << completes;
    EXPECT_EQ(terminal.shown, completes ? "screen" : "") << completes;
  }
}

} // namespace
} // namespace runtime
