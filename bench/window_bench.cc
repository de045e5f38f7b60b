// Cost of the window's key path: HandleKey of one printable character plus
// its Refresh on a 20-row x 80-column window in ANSI mode, with 1 KB and with
// 60 KB of text before the cursor (the layout's cost must not grow with the
// text), and the bytes a received chat message sends compared with a full
// Redraw (the same line again and again, and lines that differ, whose rows
// cost their full length again whenever the view scrolls unless the terminal
// moves them), also on a terminal that neither moves lines nor erases in
// colour, where every cell is written. Runs on a scripted line in a
// temporary directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/session/scripted.h"
#include "window/chat_classes.h"

namespace {

// A scripted line in a temporary working directory (the window's temporary
// files go there).
struct Bench {
  Bench() {
    char pattern[] = "/tmp/kab-bench-XXXXXX";
    dir = mkdtemp(pattern);
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    line = std::make_unique<runtime::ScriptedLine>();
  }
  ~Bench() {
    line.reset();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::filesystem::path old;
  std::unique_ptr<runtime::ScriptedLine> line;
};

// Chat-like text: lines of about 60 characters, `bytes` long in all.
std::string ChatText(size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) {
    text += " (  " + std::to_string(n % 9 + 1) + ") Nick" + std::to_string(n % 7) +
            "   : the quick brown fox jumps over the lazy dog\n";
  }
  text.resize(bytes);
  return text;
}

// The chat's window, set up as the chat does, with text before the cursor.
std::unique_ptr<MessageWindow> ChatWindowWith(const std::string& text) {
  auto w = std::make_unique<MessageWindow>(1, 2, 80, 21, " ");
  w->SetTargets(TargetUser);
  w->SetMode(ModeAnsi);
  w->SetText(text.c_str());
  w->SetCursor(static_cast<uint16_t>(text.size()));
  w->Redraw();
  return w;
}

void BM_KeyAndRefresh(benchmark::State& state) {
  Bench bench;
  auto w = ChatWindowWith(ChatText(static_cast<size_t>(state.range(0))));
  int typed = 0;
  for (auto _ : state) {
    // A short line then Enter, so the text stays near its size and scrolls.
    w->HandleKey(++typed % 64 == 0 ? 13 : 'x');
    if (typed % 256 == 0) {
      state.PauseTiming();
      bench.line->TakeOutput();
      for (int i = 0; i < 256; ++i)
        w->HandleKey(8); // keep the text's length
      bench.line->TakeOutput();
      state.ResumeTiming();
    }
  }
  state.SetLabel(std::to_string(state.range(0) / 1024) + " KB before the cursor");
}
BENCHMARK(BM_KeyAndRefresh)->Arg(1024)->Arg(60 * 1024);

// A received public line of 60 characters: the same one every time, or
// (distinct) one that differs from the lines before it, as in a real chat,
// where rows that scroll never match the rows shown before.
std::string MessageLine(size_t n, bool distinct) {
  if (!distinct) return " (  3) Juergen : " + std::string(43, 'm');
  static const char* const nicks[] = {"Juergen ", "Anna    ", "Bob     ", "Eve     "};
  const std::string words = "wer kommt heute abend noch mit ins kino oder bleibt ihr alle daheim ";
  const std::string text = (words + words).substr(n % words.size(), 43);
  return " (  " + std::to_string(n % 9 + 1) + ") " + nicks[n % 4] + ": " + text;
}

// The keys of one received message: its characters, the line end, a blank.
std::vector<int16_t> MessageKeys(const std::string& message) {
  std::vector<int16_t> keys(message.begin(), message.end());
  keys.push_back(0x0D);
  keys.push_back(0x20);
  return keys;
}

void BM_MessageBytes(benchmark::State& state) {
  Bench bench;
  const bool plainTerminal = state.range(0) == 3;
  if (plainTerminal) host::ScreenFeatures = 0;
  auto w = ChatWindowWith(ChatText(4096));
  size_t sent = 0, messages = 0, redraw = 0;
  const std::string start = ChatText(4096);
  const bool batched = state.range(0) != 0;
  const bool distinct = state.range(0) >= 2;
  for (auto _ : state) {
    const std::vector<int16_t> keys = MessageKeys(MessageLine(messages, distinct));
    bench.line->TakeOutput();
    if (batched) {
      w->HandleKeys(keys.data(), static_cast<uint16_t>(keys.size()));
    } else {
      for (int16_t key : keys)
        w->HandleKey(key);
    }
    sent += bench.line->TakeOutput().size();
    ++messages;
    // Keep the text far below the buffer's cap, where characters would be
    // dropped and the figure would no longer be that of a shown message.
    if (messages % 128 == 0) {
      state.PauseTiming();
      w->SetText(start.c_str());
      w->SetCursor(static_cast<uint16_t>(start.size()));
      w->Redraw();
      bench.line->TakeOutput();
      state.ResumeTiming();
    }
  }
  w->Redraw();
  redraw = bench.line->TakeOutput().size();
  state.counters["bytes_per_message"] = static_cast<double>(sent) / messages;
  state.counters["bytes_full_redraw"] = static_cast<double>(redraw);
  state.SetLabel(!batched ? "a refresh per key"
                 : plainTerminal
                     ? "lines that differ, a terminal without line moves or colour erase"
                 : distinct ? "one refresh per message, lines that differ"
                            : "one refresh per message, as the chat hands it over");
}
BENCHMARK(BM_MessageBytes)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

} // namespace

BENCHMARK_MAIN();
