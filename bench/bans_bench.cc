// What the server's look at the bans costs each connection it takes: the
// stat of the ban file and the match of the caller's address against every
// ban, with a file of 1 to 10000 bans that does not change (a flood of
// connections between two ban commands).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/session/bans.h"

namespace {

void BM_BannedAddressLookup(benchmark::State& state) {
  char folder[] = "/tmp/kab-bench-bans-XXXXXX";
  if (!mkdtemp(folder)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(folder) + "/kabhost.bans";
  const int64_t now = static_cast<int64_t>(time(nullptr));
  std::vector<runtime::Ban> bans(static_cast<size_t>(state.range(0)));
  std::string why;
  for (size_t i = 0; i < bans.size(); ++i) {
    const std::string address = "10." + std::to_string(i / 65536 % 256) + "." +
                                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    runtime::ParseBanTarget(address, bans[i], why);
    bans[i].made = now;
    bans[i].by = "bench";
  }
  std::string error;
  if (!runtime::WriteBans(path, bans, now, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  runtime::BanCache cache(path);
  const std::string caller = "192.0.2.7";
  for (auto _ : state)
    benchmark::DoNotOptimize(cache.Current().ForAddress(caller, now));
  unlink(path.c_str());
  rmdir(folder);
}
BENCHMARK(BM_BannedAddressLookup)->Arg(1)->Arg(100)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
