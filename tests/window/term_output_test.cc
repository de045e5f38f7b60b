// The terminal output channel: ANSI formats, the two modes and the targets,
// the capture file's life, and the helpers FileSizeOf and CompareNoCase.
#include <fstream>
#include <functional>
#include <sstream>

#include "window/term_output.h"
#include "window_fixture.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Sends one of each put operation through the channel.
void PutAll(TermOutput& out) {
  out.PutAttr(0x1F);
  out.MoveTo(1, 3);
  out.PutText("a%db");
  out.PutChar('%');
}

TEST(AnsiFormat, ColourSequences) {
  const struct {
    uint8_t attr;
    const char* expected;
  } cases[] = {
      {0x07, "\x1b[0;37;40;2m"},   {0x0E, "\x1b[0;33;40;1m"},   {0x1F, "\x1b[0;37;44;1m"},
      {0x8C, "\x1b[0;31;40;1;5m"}, {0x87, "\x1b[0;37;40;2;5m"}, {0x00, "\x1b[0;30;40;2m"},
      {0x75, "\x1b[0;35;47;2m"},   {0x7C, "\x1b[0;31;47;1m"},   {0xFF, "\x1b[0;37;47;1;5m"},
  };
  for (const auto& c : cases) {
    char buf[40];
    EXPECT_STREQ(FormatAnsiColor(c.attr, buf), c.expected) << int(c.attr);
  }
}

TEST(AnsiFormat, GotoPutsRowFirst) {
  char buf[40];
  EXPECT_STREQ(FormatAnsiGoto(1, 3, buf), "\x1b[3;1H");
  EXPECT_STREQ(FormatAnsiGoto(80, 25, buf), "\x1b[25;80H");
}

TEST(CompareNoCaseTest, IgnoresAsciiLetterCaseOnly) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"mfg", "MFG", 0}, {"Hallo", "hALLO", 0}, {"", "", 0},      {"abc", "abd", -1},
      {"abd", "ABC", 1}, {"ab", "abc", -1},     {"abc", "ab", 1}, {"\x84", "\x8E", -1},
      {"[", "a", -1}, // as if both were lower case: '[' (0x5B) < 'a'
  };
  for (const auto& c : cases) {
    const int result = CompareNoCase(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " / " << c.b;
  }
}

using TermOutputTest = WindowTest;

TEST_F(TermOutputTest, AnsiModeSendsExactBytesAndPercentLiterally) {
  TermOutput out;
  out.SetMode(ModeAnsi);
  out.SetTargets(TargetUser);
  line.TakeOutput();
  PutAll(out);
  EXPECT_EQ(line.TakeOutput(), "\x1b[0;37;44;1m\x1b[3;1Ha%db%");
}

TEST_F(TermOutputTest, CaptureMirrorsAnsiOutputOnly) {
  const struct {
    int16_t mode;
    uint8_t targets;
    bool userGetsOutput;
    bool captured;
  } cases[] = {
      {ModeAnsi, 0x41, true, true},   {ModeAnsi, 0x40, false, true}, {ModeHost, 0x41, true, false},
      {ModeAnsi, 0x01, true, false},  {0, 0x41, false, false},       {3, 0x41, false, false},
      {ModeAnsi, 0xBE, false, false}, // only bits 0x01 and 0x40 count
  };
  for (const auto& c : cases) {
    TermOutput out;
    out.SetMode(c.mode);
    out.SetTargets(c.targets);
    line.TakeOutput();
    PutAll(out);
    const std::string sent = line.TakeOutput();
    EXPECT_EQ(!sent.empty(), c.userGetsOutput) << c.mode << " " << int(c.targets);
    // Flushed after each operation: readable while the channel is open.
    const std::string captured = ReadFile(out.CaptureName());
    EXPECT_EQ(captured, c.captured ? "\x1b[0;37;44;1m\x1b[3;1Ha%db%" : "")
        << c.mode << " " << int(c.targets);
  }
}

TEST_F(TermOutputTest, HostModeUsesTheHostsColourAndCursorCalls) {
  TermOutput out;
  out.SetMode(ModeHost);
  out.SetTargets(TargetUser);
  line.TakeOutput();
  out.PutAttr(0x07);
  out.MoveTo(1, 3);
  out.PutText("x");
  // The scripted line records the host's SetColor without the ";2" of a
  // normal intensity that the ANSI mode sends: the host call was used.
  EXPECT_EQ(line.TakeOutput(), "\x1b[0;37;40m\x1b[3;1Hx");
}

// During an update the channel sends nothing the terminal already has and
// the shortest move; outside one, and where the cursor is not known, every
// operation sends its own sequence. Each case starts at column 10, row 5.
TEST_F(TermOutputTest, UpdatesSendOnlyWhatTheTerminalLacks) {
  const struct {
    const char* name;
    std::function<void(TermOutput&)> act;
    std::string expected;
  } cases[] = {
      {"the same colour twice", [](TermOutput& o) { o.PutAttr(0x1F), o.PutAttr(0x1F); },
       "\x1b[0;37;44;1m"},
      {"a move to where the cursor is", [](TermOutput& o) { o.MoveTo(10, 5); }, ""},
      {"behind written text", [](TermOutput& o) { o.PutText("abc"), o.MoveTo(13, 5); }, "abc"},
      {"along the row", [](TermOutput& o) { o.MoveTo(12, 5), o.MoveTo(3, 5); }, "\x1b[2C\x1b[9D"},
      {"to the next rows", [](TermOutput& o) { o.MoveTo(1, 6), o.MoveTo(1, 8); }, "\r\n\x1b[2B"},
      {"down and along", [](TermOutput& o) { o.MoveTo(11, 6); }, "\x1b[B\x1b[C"},
      {"absolute when no shorter", [](TermOutput& o) { o.MoveTo(3, 8); }, "\x1b[8;3H"},
      {"far down", [](TermOutput& o) { o.MoveTo(10, 15); }, "\x1b[10B"},
      {"up", [](TermOutput& o) { o.MoveTo(10, 4); }, "\x1b[A"},
      {"far away: absolute", [](TermOutput& o) { o.MoveTo(70, 20); }, "\x1b[20;70H"},
      {"after the last column",
       [](TermOutput& o) { o.MoveTo(79, 5), o.PutText("ab"), o.MoveTo(1, 6); },
       "\x1b[69Cab\x1b[6;1H"},
      {"after a control byte", [](TermOutput& o) { o.PutText("a\tb"), o.MoveTo(14, 5); },
       "a\tb\x1b[5;14H"},
      {"after DEL", [](TermOutput& o) { o.PutChar('\x7f'), o.MoveTo(11, 5); }, "\x7f\x1b[5;11H"},
      {"erase keeps the cursor", [](TermOutput& o) { o.EraseToLineEnd(), o.MoveTo(11, 5); },
       "\x1b[K\x1b[C"},
      {"rows up: delete, then insert at the bottom",
       [](TermOutput& o) { o.ShiftRows(2, 21, 5, 0x07), o.MoveTo(1, 18); },
       "\x1b[0;37;40;2m\x1b[2;1H\x1b[5M\x1b[15B\x1b[5L\r\n"},
      {"rows down: delete at the bottom, then insert",
       [](TermOutput& o) { o.ShiftRows(2, 21, -3, 0x07); },
       "\x1b[0;37;40;2m\x1b[19;1H\x1b[3M\x1b[17A\x1b[3L"},
  };
  for (const auto& c : cases) {
    TermOutput out;
    out.SetMode(ModeAnsi);
    out.SetTargets(TargetUser);
    out.BeginUpdate();
    out.MoveTo(10, 5);
    line.TakeOutput();
    c.act(out);
    out.EndUpdate();
    EXPECT_EQ(line.TakeOutput(), c.expected) << c.name;
  }
  // Outside an update nothing is known; no rows are shifted in host mode.
  TermOutput out;
  out.SetMode(ModeAnsi);
  out.SetTargets(TargetUser);
  out.PutAttr(0x1F);
  out.PutAttr(0x1F);
  out.MoveTo(2, 2);
  out.MoveTo(2, 2);
  EXPECT_EQ(line.TakeOutput(), "\x1b[0;37;44;1m\x1b[0;37;44;1m\x1b[2;2H\x1b[2;2H");
  out.SetMode(ModeHost);
  EXPECT_FALSE(out.ShiftRows(2, 21, 1, 0x07));
  EXPECT_EQ(line.TakeOutput(), "");
  // As many rows as there are cannot be shifted.
  out.SetMode(ModeAnsi);
  EXPECT_FALSE(out.ShiftRows(2, 4, 3, 0x07));
  EXPECT_EQ(line.TakeOutput(), "");
  // Nor on a terminal that lacks line moves, or whose inserted lines would
  // not take the colour.
  for (uint8_t features : {0, int{host::ScreenLineMoves}, int{host::ScreenColourErase}}) {
    host::ScreenFeatures = features;
    EXPECT_FALSE(out.ShiftRows(2, 21, 1, 0x07)) << int{features};
    EXPECT_EQ(line.TakeOutput(), "") << int{features};
  }
}

TEST_F(TermOutputTest, CaptureFilesAreNumberedCreatedAndDeleted) {
  std::string firstName, secondName;
  {
    TermOutput first;
    TermOutput second;
    firstName = first.CaptureName();
    secondName = second.CaptureName();
    ASSERT_EQ(firstName.rfind("_OUTPUT_.", 0), 0u);
    EXPECT_EQ(firstName.size(), 12u);
    EXPECT_EQ(std::stoi(secondName.substr(9)), std::stoi(firstName.substr(9)) + 1);
    EXPECT_TRUE(work.Exists(firstName));
    EXPECT_TRUE(work.Exists(secondName));
    EXPECT_EQ(ReadFile(firstName), "");

    EXPECT_EQ(first.RestartCapture("NEWCAP.TXT"), 0);
    EXPECT_STREQ(first.CaptureName(), "NEWCAP.TXT");
    EXPECT_FALSE(work.Exists(firstName));
    EXPECT_TRUE(work.Exists("NEWCAP.TXT"));
  }
  EXPECT_FALSE(work.Exists("NEWCAP.TXT"));
  EXPECT_FALSE(work.Exists(secondName));
}

TEST_F(TermOutputTest, MissingCaptureFileIsSkipped) {
  std::string next;
  {
    TermOutput probe;
    next = "_OUTPUT_." + std::to_string(std::stoi(std::string(probe.CaptureName()).substr(9)) + 1);
  }
  while (next.size() < 12)
    next.insert(9, "0");
  std::filesystem::create_directory(work.Dir() + "/" + next);
  {
    TermOutput out; // its capture file cannot be created: a directory is in the way
    EXPECT_STREQ(out.CaptureName(), next.c_str());
    EXPECT_FALSE(out.HasCaptureFile());
    out.SetMode(ModeAnsi);
    out.SetTargets(0x41);
    line.TakeOutput();
    PutAll(out);
    EXPECT_EQ(line.TakeOutput(), "\x1b[0;37;44;1m\x1b[3;1Ha%db%");
    EXPECT_EQ(out.RestartCapture(next.c_str()), 1);
    PutAll(out);
  }
  EXPECT_TRUE(std::filesystem::is_directory(work.Dir() + "/" + next)); // not deleted
}

TEST_F(TermOutputTest, FileSizeOf) {
  std::ofstream(work.Dir() + "/EMPTY.TXT");
  std::ofstream(work.Dir() + "/FIVE.TXT") << "12345";
  EXPECT_EQ(FileSizeOf("MISSING.TXT"), 0u);
  EXPECT_EQ(FileSizeOf("EMPTY.TXT"), 0u);
  EXPECT_EQ(FileSizeOf("FIVE.TXT"), 5u);
}

} // namespace
