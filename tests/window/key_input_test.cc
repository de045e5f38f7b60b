// The key input channel: remote byte streams to key codes, the order of the
// sources, the local keyboard, the spool file and its life.
#include <fstream>

#include "window/key_input.h"
#include "window_fixture.h"

namespace {

using KeyInputTest = WindowTest;

// All keys the channel hands out until it reports none.
std::vector<uint16_t> DrainKeys(KeyInput& in) {
  std::vector<uint16_t> keys;
  for (int guard = 0; guard < 100; ++guard) {
    const uint16_t key = in.GetKey();
    if (key == 0) break;
    keys.push_back(key);
  }
  return keys;
}

TEST_F(KeyInputTest, RemoteBytesToKeyCodes) {
  const struct {
    const char* bytes;
    std::vector<uint16_t> keys;
  } cases[] = {
      {"\x1b[A", {KeyUp}},
      {"\x1b[B\x1b[C\x1b[D\x1b[H\x1b[K", {KeyDown, KeyRight, KeyLeft, KeyHome, KeyEnd}},
      {"\x1b[Z", {'Z'}},           // unknown final: ESC and '[' dropped
      {"\x1b[2~", {'2', '~'}},     // parameters are not decoded
      {"\x1bx", {KeyEscape, 'x'}}, // a lone ESC keeps what followed
      {"\x1b", {KeyEscape}},       // nothing follows
      {"\x1b[", {KeyEscape}},      // cut short: the '[' is lost
      {"\x1b\x1b[A", {KeyEscape, KeyUp}},
      {"\x03\x12\x16\x7f", {KeyPageDown, KeyPageUp, KeyInsert, KeyDelete}},
      {"a\r\x08\xe1", {'a', '\r', KeyBackspace, 0xE1}},
  };
  for (const auto& c : cases) {
    KeyInput in;
    in.SetSources(SourceRemote);
    line.Remote(c.bytes);
    EXPECT_EQ(DrainKeys(in), c.keys) << c.bytes + 1;
  }
}

TEST_F(KeyInputTest, EscapeWaitIsCountedNotTimed) {
  KeyInput in;
  in.SetSources(SourceRemote);
  line.Remote("\x1b");
  line.Remote("x", line.NowMs() + 50); // arrives later than any counted wait
  EXPECT_EQ(in.GetKey(), KeyEscape);
  EXPECT_EQ(in.GetKey(), 0);
  line.Advance(60);
  EXPECT_EQ(in.GetKey(), 'x');
}

TEST_F(KeyInputTest, LocalKeyComesBeforeRemote) {
  KeyInput in;
  in.SetSources(SourceLocal | SourceRemote);
  line.Remote("R");
  line.LocalKey('L');
  EXPECT_EQ(in.GetKey(), 'L');
  EXPECT_EQ(in.GetKey(), 'R');
  EXPECT_EQ(in.GetKey(), 0);
  // A remote character read ahead by a poll waits behind a later local key.
  line.Remote("S");
  EXPECT_EQ(in.PollKey(), SourceRemote);
  line.LocalKey(KeyUp);
  EXPECT_EQ(in.GetKey(), KeyUp); // the local extended key: 0, then its scan code
  EXPECT_EQ(in.GetKey(), 'S');
}

TEST_F(KeyInputTest, LocalKeyWaitingAsksDos) {
  KeyInput in;
  EXPECT_EQ(in.LocalKeyWaiting(), 0);
  line.LocalKey('k');
  EXPECT_EQ(in.LocalKeyWaiting(), 0xFF);
}

TEST_F(KeyInputTest, OnlyTheThreeSourceBitsCount) {
  for (uint16_t sources : {0x00, 0x9E, 0x02, 0x10}) {
    KeyInput in;
    in.SetSources(sources);
    line.Remote("r");
    line.LocalKey('l');
    EXPECT_EQ(in.PollKey(), 0) << sources;
    EXPECT_EQ(in.GetKey(), 0) << sources;
    KeyInput drain; // take the keys away for the next round
    drain.SetSources(SourceLocal | SourceRemote);
    DrainKeys(drain);
  }
}

TEST_F(KeyInputTest, HeldKeySurvivesHangUp) {
  KeyInput in;
  in.SetSources(SourceRemote);
  line.Remote("ab");
  EXPECT_EQ(in.PollKey(), SourceRemote); // 'a' is read ahead
  line.HangUp();
  line.Advance(1);
  EXPECT_EQ(in.GetKey(), 'a');
  EXPECT_EQ(in.PollKey(), 0); // the carrier is gone: the line is not read
  EXPECT_EQ(in.GetKey(), 0);
}

TEST_F(KeyInputTest, SpoolFileKeys) {
  KeyInput in;
  in.SetSources(SourceSpool);
  const std::string name = in.SpoolName();
  ASSERT_EQ(name.rfind("_INPUT_.", 0), 0u);
  EXPECT_EQ(name.size(), 11u);
  ASSERT_TRUE(work.Exists(name));
  EXPECT_EQ(std::filesystem::file_size(work.Dir() + "/" + name), 0u);
  EXPECT_EQ(in.GetKey(), 0);

  std::ofstream(work.Dir() + "/" + name, std::ios::binary | std::ios::app)
      << std::string("\x00\x50\x61", 3);
  EXPECT_EQ(in.PollKey(), SourceSpool);
  EXPECT_EQ(in.GetKey(), KeyDown);
  EXPECT_EQ(in.GetKey(), 'a');
  EXPECT_EQ(in.Consumed(), 3u);
  EXPECT_EQ(in.PollKey(), 0);
  EXPECT_EQ(in.GetKey(), 0);
}

TEST_F(KeyInputTest, SpoolFileIsDeletedAndRestarted) {
  std::string first;
  {
    KeyInput in;
    first = in.SpoolName();
    EXPECT_EQ(in.RestartSpool("NEWSPOOL.IN"), 0);
    EXPECT_FALSE(work.Exists(first));
    EXPECT_TRUE(work.Exists("NEWSPOOL.IN"));
    std::filesystem::create_directory(work.Dir() + "/BLOCKED");
    EXPECT_EQ(in.RestartSpool("BLOCKED"), 1);
    EXPECT_FALSE(work.Exists("NEWSPOOL.IN"));
    EXPECT_EQ(in.GetKey(), 0); // no spool: nothing, no crash
  }
  EXPECT_TRUE(work.Files().size() == 1); // only the directory that blocked
}

TEST_F(KeyInputTest, SpoolThatCannotBeOpenedEndsThePlugin) {
  int next;
  {
    KeyInput probe;
    next = std::stoi(std::string(probe.SpoolName()).substr(8)) + 1;
  }
  char name[32];
  std::snprintf(name, sizeof name, "_INPUT_.%03d", next);
  std::filesystem::create_directory(work.Dir() + "/" + name);
  line.TakeOutput();
  EXPECT_ANY_THROW({ KeyInput in; });
  EXPECT_EQ(line.TakeOutput(), "cannot open temp-file\n");
}

} // namespace
