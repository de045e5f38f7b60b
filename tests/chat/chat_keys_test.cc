// The chat's key tables and the multitasker decisions, proven without a
// line: hooked keys, remote escape decoding, what the input field takes as
// text, and the multitasker probes with scripted interrupt answers.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat/chat_keys.h"
#include "chat/key_reader.h"
#include "chat/multitasker.h"

namespace {

TEST(HookedKeys, TranslateToTheChatsCodes) {
  struct Case {
    uint16_t code;
    uint8_t key;
  } cases[] = {
      {0x5300, 0x7F}, {0x5200, 0x16}, {0x4F00, 0x06}, {0x4800, 0xFC}, {0x5000, 0xFD},
      {0x4B00, 0xFF}, {0x4D00, 0xFE}, {0x001B, 0x1B}, {0x0009, 0x09},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(chat::IsHookedKey(c.code)) << std::hex << c.code;
    EXPECT_EQ(chat::TranslateHookedKey(c.code), c.key) << std::hex << c.code;
  }
  // Home, Page Up, Page Down, Backspace, Enter and letters are not hooked.
  for (uint16_t code : {0x4700, 0x4900, 0x5100, 0x0008, 0x000D, 0x0041, 0x0000, 0x1B00}) {
    EXPECT_FALSE(chat::IsHookedKey(code)) << std::hex << code;
    EXPECT_EQ(chat::TranslateHookedKey(code), 0) << std::hex << code;
  }
}

TEST(RemoteEscape, DecodesTheSecondFollowingByte) {
  struct Case {
    int second;
    uint8_t key;
  } cases[] = {
      {'A', 0xFC}, {'B', 0xFD},  {'C', 0xFE},  {'D', 0xFF}, // the cursor keys
      {-1, 0x1B},  {0xFF, 0x1B},                            // nothing came: a lone Esc
      {'1', 0xEC}, {0x00, 0xBB}, {0x45, 0x00},              // anything else is shifted
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat::DecodeRemoteEscape(c.second), c.key) << "second " << c.second;
  }
}

TEST(InputCharacters, AreThePrintableBytesOnly) {
  for (int k = 0; k < 256; ++k) {
    bool text = (k >= 0x20 && k <= 0xFB && k != 0x7F);
    EXPECT_EQ(chat::IsInputCharacter(static_cast<uint8_t>(k)), text) << "key " << k;
  }
}

// A scripted PC: each probe's answer, and a record of every interrupt call.
struct ProbeAnswers {
  uint8_t desqviewAl = 0xFF;       // set-date: FFh on a plain DOS
  uint8_t dosMajor = 6;            // get-version: AL
  uint16_t windowsRealAx = 0x4680; // 4680h: unchanged on a plain DOS
  uint8_t windowsEnhancedAl = 0x00;
};
struct ScriptedPc {
  ProbeAnswers answers;
  std::vector<std::string> calls;
};
ScriptedPc* pc = nullptr;

void ScriptedInterrupt(int number, const host::Registers& in, host::Registers& out) {
  char call[32];
  snprintf(call, sizeof call, "%02X:%04X", number, in.ax);
  pc->calls.push_back(call);
  if (number == 0x21 && in.ax == 0x2B01 && in.cx == 0x4445 && in.dx == 0x5351) {
    out.SetAl(pc->answers.desqviewAl);
  } else if (number == 0x21 && in.ah() == 0x30) {
    out.SetAl(pc->answers.dosMajor);
  } else if (number == 0x2F && in.ax == 0x4680) {
    out.ax = pc->answers.windowsRealAx;
  } else if (number == 0x2F && in.ax == 0x1600) {
    out.SetAl(pc->answers.windowsEnhancedAl);
  }
}

TEST(Multitasker, DecisionTable) {
  struct Case {
    const char* what;
    ProbeAnswers answers;
    int16_t found;
    std::vector<std::string> calls;
  } cases[] = {
      {"plain DOS", {}, chat::None, {"21:2B01", "21:3000", "2F:4680", "2F:1600"}},
      {"DESQview is never asked about what runs below",
       {0x00, 20, 0, 0x03},
       chat::DESQview,
       {"21:2B01"}},
      {"OS/2 1.x", {0xFF, 10, 0, 0x03}, chat::OS2, {"21:2B01", "21:3000"}},
      {"OS/2 2.x", {0xFF, 20, 0x4680, 0}, chat::OS2, {"21:2B01", "21:3000"}},
      {"DOS 9 is DOS",
       {0xFF, 9, 0x4680, 0},
       chat::None,
       {"21:2B01", "21:3000", "2F:4680", "2F:1600"}},
      {"Windows real/standard",
       {0xFF, 6, 0x0000, 0},
       chat::Windows,
       {"21:2B01", "21:3000", "2F:4680"}},
      {"Windows enhanced 3.x",
       {0xFF, 6, 0x4680, 0x03},
       chat::Windows,
       {"21:2B01", "21:3000", "2F:4680", "2F:1600"}},
      {"enhanced check 01h",
       {0xFF, 6, 0x4680, 0x01},
       chat::Windows,
       {"21:2B01", "21:3000", "2F:4680", "2F:1600"}},
      {"enhanced check 80h",
       {0xFF, 6, 0x4680, 0x80},
       chat::None,
       {"21:2B01", "21:3000", "2F:4680", "2F:1600"}},
      {"enhanced check FFh",
       {0xFF, 6, 0x4680, 0xFF},
       chat::None,
       {"21:2B01", "21:3000", "2F:4680", "2F:1600"}},
  };
  for (const Case& c : cases) {
    ScriptedPc scripted{c.answers, {}};
    pc = &scripted;
    EXPECT_EQ(chat::ProbeMultitasker(ScriptedInterrupt), c.found) << c.what;
    EXPECT_EQ(scripted.calls, c.calls) << c.what;
  }
  pc = nullptr;
}

TEST(Multitasker, ReleasesTheSliceTheWayEachUnderstands) {
  struct Case {
    int16_t multitasker;
    const char* call;
  } cases[] = {
      {chat::None, "28:0000"}, {chat::DESQview, "15:1000"},
      {chat::OS2, "28:0000"},  {chat::Windows, "2F:1680"},
      {7, "28:0000"},          {-1, "28:0000"},
  };
  for (const Case& c : cases) {
    ScriptedPc scripted;
    pc = &scripted;
    chat::ReleaseSliceTo(c.multitasker, ScriptedInterrupt);
    EXPECT_EQ(scripted.calls, std::vector<std::string>{c.call}) << c.multitasker;
  }
  pc = nullptr;
}

// A scripted line for the key reader: a clock in seconds that each released
// time slice moves on by one (and scripted jumps), keys that arrive after a
// given number of slices, a carrier that may drop, and a record of what the
// reader did.
struct ReaderScript {
  struct Key {
    int at; // available once this many slices have been released
    int code;
    bool remote;
  };
  int32_t remoteCaller = 1;
  uint32_t now = 1000;
  uint32_t carrierLostAt = UINT32_MAX;
  std::deque<Key> keys;
  std::deque<int> remoteBytes;                     // bytes after a remote Esc
  std::vector<std::pair<int, int32_t>> clockJumps; // after slice n: now += delta
  bool lastRemote = false;
  int slices = 0;
  std::string record; // "s" slice, "R" inbox scan, "p75" pause
};
ReaderScript* script = nullptr;
struct PluginEnded {};

int32_t FakeRemoteCaller() {
  return script->remoteCaller;
}
uint8_t FakeCarrier() {
  return script->now >= script->carrierLostAt ? 0x00 : 0x80;
}
int FakeKeyWaiting() {
  if (script->keys.empty() || script->keys.front().at > script->slices) return 0;
  ReaderScript::Key k = script->keys.front();
  script->keys.pop_front();
  script->lastRemote = k.remote;
  return k.code;
}
int FakeLastKeyRemote() {
  return script->lastRemote ? 1 : 0;
}
int FakeRemoteByte() {
  if (script->remoteBytes.empty()) return -1;
  int b = script->remoteBytes.front();
  script->remoteBytes.pop_front();
  return b;
}
void FakePause(uint32_t ms) {
  script->record += "p" + std::to_string(ms);
}
void FakeTime(uint32_t* seconds) {
  *seconds = script->now;
}
void FakeSlice() {
  script->record += "s";
  ++script->slices;
  script->now += 1;
  for (auto& [slice, delta] : script->clockJumps) {
    if (slice == script->slices) script->now += static_cast<uint32_t>(delta);
  }
}
void FakeReceive() {
  script->record += "R";
}
void FakeExit() {
  throw PluginEnded{};
}

chat::HookKey fakeSlot;
const chat::KeyReaderOps kFakeOps = {
    FakeRemoteCaller, FakeCarrier, FakeKeyWaiting, FakeLastKeyRemote, FakeRemoteByte, FakePause,
    FakeTime,         FakeSlice,   FakeReceive,    FakeExit,          &fakeSlot,
};

struct KeyReader : ::testing::Test {
  ReaderScript s;
  void SetUp() override {
    script = &s;
    fakeSlot.pending = 0;
    fakeSlot.code = 0;
  }
  void TearDown() override { script = nullptr; }
};

TEST_F(KeyReader, ScansTheInboxOnEveryIdlePassAfterTwoSeconds) {
  struct Case {
    int keyAfter; // seconds (slices) after the call
    const char* record;
  } cases[] = {
      {0, ""}, {1, "s"}, {2, "ssR"}, {3, "ssRsR"}, {5, "ssRsRsRsR"},
  };
  for (const Case& c : cases) {
    s.now = 1000;
    s.slices = 0;
    s.record.clear();
    s.keys = {{c.keyAfter, 'x', true}};
    EXPECT_EQ(chat::ReadKey(kFakeOps), 'x') << c.keyAfter;
    EXPECT_EQ(s.record, c.record) << c.keyAfter;
  }
}

TEST_F(KeyReader, ClockSetBackStopsTheIdleScansUntilTheNextKey) {
  s.clockJumps = {{3, -100}}; // after the third slice the clock goes back
  s.keys = {{7, 'k', false}};
  EXPECT_EQ(chat::ReadKey(kFakeOps), 'k');
  EXPECT_EQ(s.record, "ssRsssss");
  // The next call takes its own start: scans come again after two seconds.
  s.record.clear();
  s.keys = {{s.slices + 3, 'l', false}};
  EXPECT_EQ(chat::ReadKey(kFakeOps), 'l');
  EXPECT_EQ(s.record, "ssRsR");
}

TEST_F(KeyReader, ClockJumpForwardScansAtOnce) {
  s.clockJumps = {{1, 1000000}};
  s.keys = {{1 << 30, 'k', false}};
  s.carrierLostAt = 1000 + 1000001 + 2;
  EXPECT_THROW(chat::ReadKey(kFakeOps), PluginEnded);
  EXPECT_EQ(s.record, "sRsRsR");
}

TEST_F(KeyReader, TakesLocalAndRemoteKeysAndDecodesRemoteEscapes) {
  struct Case {
    const char* what;
    int32_t remoteCaller;
    std::deque<ReaderScript::Key> keys;
    std::deque<int> remoteBytes;
    uint8_t result;
    const char* record;
  } cases[] = {
      {"local key", 1, {{0, 'a', false}}, {}, 'a', ""},
      {"local Esc is not decoded", 1, {{0, 0x1B, false}}, {'[', 'A'}, 0x1B, ""},
      {"remote key", 1, {{0, 0x84, true}}, {}, 0x84, ""},
      {"low byte only", 1, {{0, 0x4841, false}}, {}, 0x41, ""},
      {"cursor up", 1, {{0, 0x1B, true}}, {'[', 'A'}, 0xFC, "p75"},
      {"cursor left", 1, {{0, 0x1B, true}}, {'O', 'D'}, 0xFF, "p75"},
      {"cut after one byte", 1, {{0, 0x1B, true}}, {'['}, 0x1B, "p75"},
      {"lone Esc", 1, {{0, 0x1B, true}}, {}, 0x1B, "p75"},
      {"other sequence", 1, {{0, 0x1B, true}}, {'[', '1', '~'}, 0xEC, "p75"},
      {"remote key without a remote caller is dropped",
       0,
       {{0, 'r', true}, {1, 'l', false}},
       {},
       'l',
       "s"},
  };
  for (const Case& c : cases) {
    s.now = 1000;
    s.slices = 0;
    s.record.clear();
    s.remoteCaller = c.remoteCaller;
    s.keys = c.keys;
    s.remoteBytes = c.remoteBytes;
    EXPECT_EQ(chat::ReadKey(kFakeOps), c.result) << c.what;
    EXPECT_EQ(s.record, c.record) << c.what;
  }
}

TEST_F(KeyReader, HookedKeyWaitsForAPassWithoutOrdinaryKeys) {
  fakeSlot.code = 0x4800;
  fakeSlot.pending = 1;
  s.keys = {{0, 'a', true}, {0, 'b', false}};
  EXPECT_EQ(chat::ReadKey(kFakeOps), 'a');
  EXPECT_EQ(chat::ReadKey(kFakeOps), 'b');
  EXPECT_EQ(chat::ReadKey(kFakeOps), 0xFC);
  EXPECT_EQ(fakeSlot.pending, 0);
  EXPECT_EQ(s.record, "");
}

TEST_F(KeyReader, LostCarrierEndsThePluginOnlyForARemoteCaller) {
  s.carrierLostAt = 1001;
  s.keys = {{5, 'x', false}};
  EXPECT_THROW(chat::ReadKey(kFakeOps), PluginEnded);
  EXPECT_EQ(s.record, "s");

  // A local session has no carrier to lose.
  s.now = 1000;
  s.record.clear();
  s.remoteCaller = 0;
  s.keys = {{s.slices + 2, 'x', false}};
  EXPECT_EQ(chat::ReadKey(kFakeOps), 'x');
}

} // namespace
