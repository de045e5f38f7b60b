// Floors for the chat's file traffic (Google Benchmark, target kab_bench_fs_floor):
// what the bare system calls of one message hop and of one public send cost on
// this machine's file system, so that the chat's own figures can be read as a
// ratio to them. The scratch chat directory lies under $KAB_BENCH_DIR, else
// under /tmp, so a run can be pointed at the file system a site really uses.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/fs_hop.h"

namespace {

// The folder that scratch chat directories go into.
std::string BenchBase() {
  const char* base = std::getenv("KAB_BENCH_DIR");
  return base && *base ? base : "/tmp";
}

// One message from a sender's write to the receiver's delete.
void BM_MessageHopFloor(benchmark::State& state) {
  fsfloor::ScratchChatDir dir(BenchBase(), 1, 2);
  if (!dir.ok()) {
    state.SkipWithError("cannot build the scratch chat directory");
    return;
  }
  int sequence = 0;
  for (auto _ : state) {
    if (!fsfloor::MessageHop(dir, 1, ++sequence)) {
      state.SkipWithError("the message did not arrive");
      break;
    }
  }
}
BENCHMARK(BM_MessageHopFloor)->Unit(benchmark::kMicrosecond);

// The system calls one public send needs with maxLine range(0) and range(1)
// lines in the chat: an open attempt per line, a write and rename per line in
// the chat. As in the chat's own SendMessage benchmark, every round writes the
// same names again, so each rename replaces the file of the round before.
void BM_SendFloor(benchmark::State& state) {
  const int maxLine = static_cast<int>(state.range(0));
  const int inChat = static_cast<int>(state.range(1));
  fsfloor::ScratchChatDir dir(BenchBase(), maxLine, inChat);
  if (!dir.ok()) {
    state.SkipWithError("cannot build the scratch chat directory");
    return;
  }
  for (auto _ : state) {
    if (fsfloor::SendFloor(dir, 1) != inChat) {
      state.SkipWithError("a message file could not be written");
      break;
    }
  }
  state.counters["opens"] = maxLine + 1;
  state.counters["files"] = inChat;
}
BENCHMARK(BM_SendFloor)
    ->Args({999, 2})
    ->Args({999, 8})
    ->Args({999, 100})
    ->Args({2, 2})
    ->Args({8, 8})
    ->Args({100, 100})
    ->Unit(benchmark::kMicrosecond);

// The same with fresh names into inboxes that the receivers keep empty, as in
// a live chat; the receivers' deletes are done outside the timing.
void BM_SendFloorFreshNames(benchmark::State& state) {
  const int maxLine = static_cast<int>(state.range(0));
  const int inChat = static_cast<int>(state.range(1));
  fsfloor::ScratchChatDir dir(BenchBase(), maxLine, inChat);
  if (!dir.ok()) {
    state.SkipWithError("cannot build the scratch chat directory");
    return;
  }
  int sequence = 0;
  for (auto _ : state) {
    if (fsfloor::SendFloor(dir, ++sequence) != inChat) {
      state.SkipWithError("a message file could not be written");
      break;
    }
    state.PauseTiming();
    for (int n = 0; n < inChat; ++n)
      fsfloor::TakeInbox(dir.Inbox(n));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SendFloorFreshNames)
    ->Args({999, 2})
    ->Args({999, 8})
    ->Args({999, 100})
    ->Args({2, 2})
    ->Args({8, 8})
    ->Args({32, 32})
    ->Args({100, 100})
    ->Unit(benchmark::kMicrosecond);

// The writes of a fan-out to range(0) lines with one file hard-linked into
// every inbox instead of one file written per inbox (receivers' deletes
// outside the timing): what a sender could need at least.
void BM_LinkFanOutFloor(benchmark::State& state) {
  const int inChat = static_cast<int>(state.range(0));
  fsfloor::ScratchChatDir dir(BenchBase(), inChat - 1, inChat);
  if (!dir.ok()) {
    state.SkipWithError("cannot build the scratch chat directory");
    return;
  }
  int sequence = 0;
  for (auto _ : state) {
    if (fsfloor::LinkFanOut(dir, inChat, ++sequence) != inChat) {
      state.SkipWithError("a link could not be made");
      break;
    }
    state.PauseTiming();
    for (int n = 0; n < inChat; ++n)
      fsfloor::TakeInbox(dir.Inbox(n));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LinkFanOutFloor)->Arg(8)->Arg(32)->Arg(100)->Unit(benchmark::kMicrosecond);

// The part of a send that does not depend on who is in the chat: the 1000
// failed open attempts of maxLine 999 with nobody in the chat.
void BM_FailedOpens1000(benchmark::State& state) {
  fsfloor::ScratchChatDir dir(BenchBase(), 999, 0);
  if (!dir.ok()) {
    state.SkipWithError("cannot build the scratch chat directory");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(fsfloor::SendFloor(dir, 1));
}
BENCHMARK(BM_FailedOpens1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
