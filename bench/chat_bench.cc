// Costs of the chat's message exchange on a real (temporary) site: one
// public message sent with LINES=999 to 2, 8 and 100 lines in the chat, and
// one scan of an empty inbox, the chat's cost on every idle pass. Each is
// read against kab_bench_fs_floor's send to LINES = the lines in the chat
// (BM_SendFloor.../n/n): the chat finds its recipients by one listing of the
// chat directory, so LINES should cost next to nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "chat/kab.h"
#include "runtime/session/scripted.h"

namespace fs = std::filesystem;

namespace {

// A site with `inChat` lines in the chat (NICKNAME files and inboxes), the
// own line 1 among them, and a scripted line on it. With wholePool every
// line 0..999 has its inbox, as on a host that serves that many lines, so
// the chat directory holds a thousand folders beside the chat's files.
struct BenchSite {
  std::string dir;
  std::vector<std::string> inboxes; // of the lines in the chat
  std::unique_ptr<runtime::ScriptedLine> line;

  explicit BenchSite(int inChat, bool wholePool = false) {
    std::string pattern = (fs::temp_directory_path() / "kab-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    fs::copy(fs::path(KAB_SOURCE_DIR) / "site", dir, fs::copy_options::recursive);
    std::ofstream(dir + "/KAB.INI")
        << "KABPATH=K:\\CHAT\\\r\nLINES=999\r\nPUBLIC=7\r\nPRIVATE=14\r\n";
    for (int n = 0; wholePool && n <= 999; ++n)
      fs::create_directories(dir + "/CHAT/LINE" + std::to_string(n));
    for (int k = 0; k < inChat; ++k) {
      int n = 1 + k * 9; // spread over the range
      inboxes.push_back(dir + "/CHAT/LINE" + std::to_string(n));
      fs::create_directories(inboxes.back());
      std::ofstream(dir + "/CHAT/NICKNAME." + std::to_string(n)) << "Nick\r\n";
    }
    runtime::LineOptions options;
    options.node = 1;
    options.siteDir = dir;
    line = std::make_unique<runtime::ScriptedLine>(options);
    chat::ReadChatConfig(chat::chatConfig);
    chat::ReceiveMessages(); // the own inbox searched, as by a line that joined
    std::strcpy(chat::chatState.nickname, "Bench");
    std::strcpy(chat::chatState.inputText, "Ein ganz gew\x94hnlicher Satz im Chat.");
  }
  ~BenchSite() {
    line.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Empties the inboxes of the lines in the chat (outside the timing), as
// their receivers would.
void TakeAllInboxes(const BenchSite& site) {
  std::error_code ignored;
  for (const std::string& inbox : site.inboxes) {
    for (const auto& file : fs::directory_iterator(inbox, ignored))
      fs::remove(file.path(), ignored);
  }
}

// Every round sends under the same number again, so each inbox holds an
// unread file of that name in its way (planted by a first send outside the
// timing) and the message takes the next number; that file is taken away
// again outside the timing. Read against BM_SendFloor, which writes the same
// names every round (it replaces them, which the chat never does).
void SendMessage(benchmark::State& state) {
  BenchSite site(static_cast<int>(state.range(0)));
  chat::chatState.sequence = 0;
  chat::SendMessage(); // 1.1 in every inbox, unread
  for (auto _ : state) {
    chat::chatState.sequence = 0;
    chat::SendMessage();
    state.PauseTiming();
    std::error_code ignored;
    for (const std::string& inbox : site.inboxes)
      fs::remove(inbox + "/2.1", ignored);
    state.ResumeTiming();
  }
  state.SetLabel("a name in the way");
}
BENCHMARK(SendMessage)->Arg(2)->Arg(8)->Arg(100)->Unit(benchmark::kMicrosecond);

// Sends with a fresh number every round into inboxes the receivers keep
// empty (their deletes are done outside the timing), the clock moved on by
// advanceMs between rounds.
void SendFreshRounds(benchmark::State& state, bool wholePool, int advanceMs) {
  BenchSite site(static_cast<int>(state.range(0)), wholePool);
  chat::chatState.sequence = 0;
  for (auto _ : state) {
    chat::SendMessage();
    state.PauseTiming();
    TakeAllInboxes(site);
    if (advanceMs > 0) site.line->Advance(advanceMs);
    state.ResumeTiming();
  }
}

// As in a live chat: one file is written and linked into every further
// inbox. Read against BM_SendFloorFreshNames/999/n (a file written per inbox)
// and BM_FailedOpens1000 plus BM_LinkFanOutFloor/n.
void SendMessageFreshNames(benchmark::State& state) {
  SendFreshRounds(state, false, 0);
}
BENCHMARK(SendMessageFreshNames)->Arg(2)->Arg(8)->Arg(100)->Unit(benchmark::kMicrosecond);

// As SendMessageFreshNames, on a site whose every line 0..999 has its inbox:
// the listing of the chat directory passes a thousand folders.
void SendMessageWholePool(benchmark::State& state) {
  SendFreshRounds(state, true, 0);
}
BENCHMARK(SendMessageWholePool)->Arg(2)->Arg(8)->Arg(100)->Unit(benchmark::kMicrosecond);

// As SendMessageFreshNames, with the sends seconds apart as callers type
// them (the line's virtual clock is moved on between rounds): every send
// finds every inbox's count too old and looks at the inbox again, which is
// what the inbox bound costs a send in a live chat.
void SendMessageSecondsApart(benchmark::State& state) {
  SendFreshRounds(state, false, 3000);
}
BENCHMARK(SendMessageSecondsApart)->Arg(2)->Arg(8)->Arg(100)->Unit(benchmark::kMicrosecond);

void ReceiveEmptyInbox(benchmark::State& state) {
  BenchSite site(1);
  fs::remove_all(site.dir + "/CHAT/LINE1");
  fs::create_directories(site.dir + "/CHAT/LINE1");
  for (auto _ : state)
    chat::ReceiveMessages();
}
BENCHMARK(ReceiveEmptyInbox)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
