// The chat's key tables and the multitasker decisions, proven without a
// line: hooked keys, remote escape decoding, what the input field takes as
// text, and the multitasker probes with scripted interrupt answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/chat_keys.h"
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
struct ScriptedPc {
  uint8_t desqviewAl = 0xFF;       // set-date: FFh on a plain DOS
  uint8_t dosMajor = 6;            // get-version: AL
  uint16_t windowsRealAx = 0x4680; // 4680h: unchanged on a plain DOS
  uint8_t windowsEnhancedAl = 0x00;
  std::vector<std::string> calls;
};
ScriptedPc* pc = nullptr;

void ScriptedInterrupt(int number, const host::Registers& in, host::Registers& out) {
  char call[32];
  snprintf(call, sizeof call, "%02X:%04X", number, in.ax);
  pc->calls.push_back(call);
  if (number == 0x21 && in.ax == 0x2B01 && in.cx == 0x4445 && in.dx == 0x5351) {
    out.SetAl(pc->desqviewAl);
  } else if (number == 0x21 && in.ah() == 0x30) {
    out.SetAl(pc->dosMajor);
  } else if (number == 0x2F && in.ax == 0x4680) {
    out.ax = pc->windowsRealAx;
  } else if (number == 0x2F && in.ax == 0x1600) {
    out.SetAl(pc->windowsEnhancedAl);
  }
}

TEST(Multitasker, DecisionTable) {
  struct Case {
    const char* what;
    ScriptedPc answers;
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
  for (Case& c : cases) {
    pc = &c.answers;
    EXPECT_EQ(chat::ProbeMultitasker(ScriptedInterrupt), c.found) << c.what;
    EXPECT_EQ(c.answers.calls, c.calls) << c.what;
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
    ScriptedPc answers;
    pc = &answers;
    chat::ReleaseSliceTo(c.multitasker, ScriptedInterrupt);
    EXPECT_EQ(answers.calls, std::vector<std::string>{c.call}) << c.multitasker;
  }
  pc = nullptr;
}

} // namespace
