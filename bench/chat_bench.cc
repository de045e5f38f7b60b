// Costs of the chat's message exchange on a real (temporary) site: one
// public message sent with LINES=999 to 2, 8 and 100 lines in the chat, and
// one scan of an empty inbox, the chat's cost on every idle pass.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "chat/kab.h"
#include "runtime/scripted.h"

namespace fs = std::filesystem;

namespace {

// A site with `inChat` lines in the chat (NICKNAME files and inboxes), the
// own line 1 among them, and a scripted line on it.
struct BenchSite {
  std::string dir;
  std::unique_ptr<runtime::ScriptedLine> line;

  explicit BenchSite(int inChat) {
    std::string pattern = (fs::temp_directory_path() / "kab-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    fs::copy(fs::path(KAB_SOURCE_DIR) / "site", dir, fs::copy_options::recursive);
    std::ofstream(dir + "/KAB.INI")
        << "KABPATH=K:\\CHAT\\\r\nLINES=999\r\nPUBLIC=7\r\nPRIVATE=14\r\n";
    for (int k = 0; k < inChat; ++k) {
      int n = 1 + k * 9; // spread over the range
      fs::create_directories(dir + "/CHAT/LINE" + std::to_string(n));
      std::ofstream(dir + "/CHAT/NICKNAME." + std::to_string(n)) << "Nick\r\n";
    }
    runtime::LineOptions options;
    options.node = 1;
    options.siteDir = dir;
    line = std::make_unique<runtime::ScriptedLine>(options);
    chat::ReadChatConfig(chat::chatConfig);
    std::strcpy(chat::chatState.nickname, "Bench");
    std::strcpy(chat::chatState.inputText, "Ein ganz gew\x94hnlicher Satz im Chat.");
  }
  ~BenchSite() {
    line.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Every round writes the same names again, so each finds the file of the
// round before in its way: the first inbox's staged write replaces it, and
// every further inbox, where no link can be made, gets a copy written of its
// own. Read against BM_SendFloor, which replaces files the same way.
void SendMessage(benchmark::State& state) {
  BenchSite site(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    chat::chatState.sequence = 0;
    chat::SendMessage();
  }
  state.SetLabel("names in the way");
}
BENCHMARK(SendMessage)->Arg(2)->Arg(8)->Arg(100)->Unit(benchmark::kMicrosecond);

// As in a live chat: a fresh number every round, into inboxes the receivers
// keep empty (their deletes are done outside the timing). One file is
// written and linked into every further inbox. Read against
// BM_SendFloorFreshNames/999/n (a file written per inbox) and
// BM_FailedOpens1000 plus BM_LinkFanOutFloor/n.
void SendMessageFreshNames(benchmark::State& state) {
  BenchSite site(static_cast<int>(state.range(0)));
  chat::chatState.sequence = 0;
  for (auto _ : state) {
    chat::SendMessage();
    state.PauseTiming();
    std::error_code ignored;
    for (const auto& inbox : fs::directory_iterator(site.dir + "/CHAT", ignored)) {
      if (!inbox.is_directory()) continue;
      for (const auto& file : fs::directory_iterator(inbox.path(), ignored))
        fs::remove(file.path(), ignored);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(SendMessageFreshNames)->Arg(2)->Arg(8)->Arg(100)->Unit(benchmark::kMicrosecond);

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
