// The host operations on a scripted line: output sequences, prompts, keys from
// both sides, carrier and hang-up, the virtual clock, the interrupts the chat
// probes and releases with, memory refusal, and the detached default line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "host/host.h"
#include "runtime/dos/line.h"
#include "runtime/session/scripted.h"
#include "temp_site.h"

namespace {

using runtime::LineEnded;
using runtime::LineOptions;
using runtime::ScriptedLine;

TEST(Output, ColourCursorAndClearSequences) {
  ScriptedLine line;
  struct Case {
    uint8_t attribute;
    const char* sequence;
  } cases[] = {
      {0x07, "\x1b[0;37;40m"},     {0x0F, "\x1b[0;37;40;1m"}, {0x1A, "\x1b[0;32;44;1m"},
      {0x1D, "\x1b[0;35;44;1m"},   {0x1E, "\x1b[0;33;44;1m"}, {0x41, "\x1b[0;34;41m"},
      {0x8C, "\x1b[0;31;40;1;5m"}, {0x63, "\x1b[0;36;43m"},
  };
  for (const Case& c : cases) {
    host::SetColor(c.attribute);
    EXPECT_EQ(line.TakeOutput(), c.sequence) << int(c.attribute);
  }
  host::GotoXY(11, 24);
  host::ClearToEol();
  EXPECT_EQ(line.TakeOutput(), "\x1b[24;11H\x1b[K");
  struct Place {
    int column, row;
    const char* sequence;
  } places[] = {{1, 1, "\x1b[1;1H"},
                {80, 25, "\x1b[25;80H"},
                {0, -3, "\x1b[-3;0H"},
                {-2147483647 - 1, 2147483647, "\x1b[2147483647;-2147483648H"}};
  for (const Place& p : places) {
    host::GotoXY(p.column, p.row);
    EXPECT_EQ(line.TakeOutput(), p.sequence) << p.column << "," << p.row;
  }
}

TEST(Output, PrintUserIsNeverTruncated) {
  ScriptedLine line;
  std::string text(5000, 'x');
  host::PrintUser("<%s>%d", text.c_str(), 42);
  EXPECT_EQ(line.TakeOutput(), "<" + text + ">42");
}

// A text passed as the argument of "%s" or "%c" goes out byte for byte (a
// '%' in it is no format, a NUL character is a byte); other formats are
// formatted.
TEST(Output, PrintUserSendsTextsAsTheyAre) {
  ScriptedLine line;
  host::PrintUser("%s", "100% M\x81ller %d\x1b[K");
  EXPECT_EQ(line.TakeOutput(), "100% M\x81ller %d\x1b[K");
  host::PrintUser("%s", "");
  EXPECT_EQ(line.TakeOutput(), "");
  struct Case {
    int character;
    std::string sent;
  } characters[] = {{'x', "x"}, {0x84, "\x84"}, {0x1B, "\x1b"}, {0, std::string(1, '\0')}};
  for (const Case& c : characters) {
    host::PrintUser("%c", c.character);
    EXPECT_EQ(line.TakeOutput(), c.sent) << c.character;
  }
  host::PrintUser("%s%c", "a", 'b');
  host::PrintUser("%-4s|", "ab");
  host::PrintUser("%c ", 'q');
  EXPECT_EQ(line.TakeOutput(), "abab  |q ");
}

// One InputLine per case: the bytes typed, the maximum, the buffer and echo.
TEST(Prompt, InputLineTakesOnlyPrintableCharacters) {
  struct Case {
    const char* typed;
    int maximum;
    const char* buffer;
    const char* echo;
  } cases[] = {
      {"abc\r", 10, "abc", "abc"},
      {"\r", 10, "", ""},
      {"abcdef\r", 3, "abc", "abc\a\a\a"}, // each key past the field rings the bell
      {"abcd\x08x\r", 3, "abx", "abc\a\b \bx"},
      {"ab\x08"
       "c\r",
       10, "ac", "ab\b \bc"},
      {"ab\x7f\x7f\x7f"
       "d\r",
       10, "d", "ab\b \b\b \bd"},
      {"a\x01\x09\x10\x1a"
       "b\n",
       10, "ab", "ab"},
      {"\x1b[Aup\x1b[2~\x1bOBx\r", 10, "upx", "upx"},
      {"\x1bxy\r", 10, "xy", "xy"},
      {"ab\x1b[\rcd\r", 10, "ab", "ab"}, // Enter breaks a sequence off and ends the line
      {"M\x81ller \x84\xe1\r", 20, "M\x81ller \x84\xe1", "M\x81ller \x84\xe1"},
      {"ab\r", 3, "ab", "ab"},
      {"\xff"
       "a\r",
       3, "a", "a"},
  };
  for (const Case& c : cases) {
    ScriptedLine line;
    line.Remote(c.typed);
    char buffer[32];
    host::InputLine(buffer, c.maximum, 0);
    EXPECT_STREQ(buffer, c.buffer) << c.typed;
    EXPECT_EQ(line.TakeOutput(), c.echo) << c.typed;
  }
}

TEST(Prompt, LineNumberModeStillTakesLetters) {
  ScriptedLine line;
  line.Remote("ab\r");
  char buffer[4];
  host::InputLine(buffer, 3, 3);
  EXPECT_STREQ(buffer, "ab");
}

TEST(Prompt, CrLfIsOneEnterAcrossPrompts) {
  ScriptedLine line;
  line.Remote("one\r\ntwo\r\n\n");
  char buffer[8];
  host::InputLine(buffer, 7, 0);
  EXPECT_STREQ(buffer, "one");
  host::InputLine(buffer, 7, 0);
  EXPECT_STREQ(buffer, "two");
  host::InputLine(buffer, 7, 0); // a second LF is an Enter of its own
  EXPECT_STREQ(buffer, "");
}

TEST(Prompt, WaitForKeysMatchesLettersCaselessAndEchoesNothing) {
  ScriptedLine line;
  line.Remote("x4a2C");
  EXPECT_EQ(host::WaitForKeys("A12"), 'A');
  EXPECT_EQ(host::WaitForKeys("123"), '2');
  EXPECT_EQ(host::WaitForKeys("bc"), 'c');
  EXPECT_EQ(line.Output(), "");
}

TEST(Prompt, LocalKeysCountAndExtendedKeysAreSkipped) {
  LineOptions options;
  options.remote = false;
  ScriptedLine line(options);
  line.LocalKey(0x4800);
  line.Local("hi\r");
  char buffer[8];
  host::InputLine(buffer, 7, 0);
  EXPECT_STREQ(buffer, "hi");
}

TEST(Keys, LocalBeforeRemoteAndTheSideIsTold) {
  ScriptedLine line;
  line.Remote("r");
  line.Local("l");
  line.Advance(1);
  EXPECT_EQ(host::KeyWaiting(), 'l');
  EXPECT_EQ(host::LastKeyRemote(), 0);
  EXPECT_EQ(host::KeyWaiting(), 'r');
  EXPECT_NE(host::LastKeyRemote(), 0);
  EXPECT_EQ(host::KeyWaiting(), 0);
}

TEST(Keys, RemoteBytesStayInOrderAndNulIsDropped) {
  ScriptedLine line;
  line.Remote(std::string("\x1b[\0A", 4));
  EXPECT_EQ(host::KeyWaiting(), 0x1B);
  EXPECT_EQ(host::RemoteByte(), '[');
  EXPECT_EQ(host::RemoteByte(), 'A');
  EXPECT_EQ(host::RemoteByte(), -1);
}

TEST(Keys, ExtendedLocalKeysReachReadLocalKeyAsZeroThenScanCode) {
  ScriptedLine line;
  line.LocalKey(0x4B00);
  line.Local("a");
  host::Registers in, out;
  in.ax = 0x0B00;
  host::DosCall(in, out);
  EXPECT_EQ(out.al(), 0xFF);
  EXPECT_EQ(host::ReadLocalKey(), 0);
  host::DosCall(in, out);
  EXPECT_EQ(out.al(), 0xFF); // the scan code still waits
  EXPECT_EQ(host::ReadLocalKey(), 0x4B);
  EXPECT_EQ(host::ReadLocalKey(), 'a');
  host::DosCall(in, out);
  EXPECT_EQ(out.al(), 0x00);
}

TEST(Keys, KeyWaitingDropsAnExtendedKeyNoHandlerTook) {
  ScriptedLine line;
  line.LocalKey(0x5000);
  line.Local("z");
  EXPECT_EQ(host::KeyWaiting(), 'z');
}

int tookKeys = 0;
int TakeTab(uint16_t code) {
  if (code != 9) return 0;
  ++tookKeys;
  return 1;
}

TEST(Keys, KeyHandlerTakesLocalKeysButNotRemoteOnes) {
  ScriptedLine line;
  tookKeys = 0;
  host::InstallHandler(host::KeyHandlerType, TakeTab);
  host::InstallHandler(host::KeyHandlerType, TakeTab);
  line.Local("\t");
  line.Remote("\t");
  EXPECT_EQ(host::KeyWaiting(), '\t');
  EXPECT_NE(host::LastKeyRemote(), 0);
  EXPECT_EQ(tookKeys, 1);
}

TEST(Carrier, HangUpDropsCarrierAndUnwindsWaitingCalls) {
  ScriptedLine line;
  line.Remote("x");
  line.HangUp(500);
  EXPECT_EQ(host::CarrierStatus(), 0x80);
  char buffer[8];
  EXPECT_THROW(host::InputLine(buffer, 7, 0), LineEnded);
  EXPECT_EQ(host::CarrierStatus(), 0);
  // A remote line only reports nothing: the chat's carrier test ends it.
  EXPECT_EQ(host::KeyWaiting(), 0);
  EXPECT_EQ(host::RemoteByte(), -1);
  EXPECT_THROW(host::WaitForEnter(), LineEnded);
  EXPECT_THROW(host::WaitForKeys("12"), LineEnded);
  EXPECT_THROW(host::ReadLocalKey(), LineEnded);
  host::Registers in, out;
  EXPECT_THROW(host::Interrupt(0x28, in, out), LineEnded);
}

TEST(Carrier, LocalLineEndsInKeyWaitingOnceItsInputIsUsedUp) {
  LineOptions options;
  options.remote = false;
  ScriptedLine line(options);
  line.Local("k");
  line.HangUp();
  line.Advance(1);
  EXPECT_EQ(host::KeyWaiting(), 'k');
  EXPECT_THROW(host::KeyWaiting(), LineEnded);
}

TEST(Carrier, IdleCallerIsLoggedOffAtAPrompt) {
  ScriptedLine line;
  line.HangUp(1000000);
  char buffer[8];
  EXPECT_THROW(host::InputLine(buffer, 7, 0), LineEnded);
  EXPECT_EQ(line.NowMs(), 300000);
  EXPECT_NE(line.TakeOutput().find("zu lange unt\x84tig"), std::string::npos);
}

TEST(Clock, PauseAdvancesTheVirtualClockAndKeepsReading) {
  ScriptedLine line;
  line.Remote("a", 30);
  host::Pause(75);
  EXPECT_EQ(line.NowMs(), 75);
  EXPECT_EQ(host::RemoteByte(), 'a');
  uint32_t seconds = 0;
  line.Advance(2000);
  host::CurrentTime(&seconds);
  EXPECT_EQ(seconds, 1002u);
  line.SetSeconds(50);
  host::CurrentTime(&seconds);
  EXPECT_EQ(seconds, 50u);
}

TEST(Clock, TimeSliceReleaseWaitsForInputOrOneSlice) {
  runtime_test::TempDir dir;
  runtime_test::MakeSite(dir.path(), "SLICE_MS = 250\n");
  LineOptions options;
  options.siteDir = dir.path();
  ScriptedLine line(options);
  host::Registers in, out;
  struct Release {
    int number;
    uint16_t ax;
  } releases[] = {{0x28, 0}, {0x15, 0x1000}, {0x2F, 0x1680}};
  int64_t start = line.NowMs();
  for (const Release& r : releases) {
    in.ax = r.ax;
    host::Interrupt(r.number, in, out);
  }
  EXPECT_EQ(line.NowMs() - start, 3 * 250);
  EXPECT_EQ(out.al(), 0);
  line.Remote("k", line.NowMs() + 100);
  host::Interrupt(0x28, in, out);
  EXPECT_EQ(line.NowMs() - start, 3 * 250 + 100);
  host::Interrupt(0x28, in, out); // the key waits: no wait at all
  EXPECT_EQ(line.NowMs() - start, 3 * 250 + 100);
}

// One new file, and more than one read of the events takes: the release
// ends at once, and all of them are drained by it.
TEST(Clock, NewFileInASearchedDirectoryEndsTheRelease) {
  for (int files : {1, 300}) {
    SCOPED_TRACE(files);
    runtime_test::TempDir dir;
    runtime_test::MakeSite(dir.path());
    LineOptions options;
    options.siteDir = dir.path();
    ScriptedLine line(options);
    host::FindData found;
    EXPECT_EQ(host::FindFirst("K:\\CHAT\\LINE1\\*.*", 0, &found), 1);
    for (int i = 1; i <= files; ++i)
      runtime_test::WriteFile(dir / ("CHAT/LINE1/" + std::to_string(i) + ".2"), "hallo\r\n");
    host::Registers in, out;
    host::Interrupt(0x28, in, out);
    EXPECT_EQ(line.NowMs(), 0);
    host::Interrupt(0x28, in, out); // drained: the next release waits again
    EXPECT_EQ(line.NowMs(), 1000);
  }
}

// A listing watches nothing: a line that lists the chat directory to find
// who is in the chat is not woken by every file another line writes there.
TEST(Clock, NewFileInAListedDirectoryLeavesTheReleaseAlone) {
  runtime_test::TempDir dir;
  runtime_test::MakeSite(dir.path());
  LineOptions options;
  options.siteDir = dir.path();
  ScriptedLine line(options);
  auto ignore = [](const char*, void*) {};
  EXPECT_EQ(host::ListFiles("K:\\CHAT\\*.*", ignore, nullptr), 0);
  runtime_test::WriteFile(dir / "CHAT/NICKNAME.2", "Bob\r\n");
  host::Registers in, out;
  host::Interrupt(0x28, in, out);
  EXPECT_EQ(line.NowMs(), 1000);
}

// An inbox deleted and made again is a new directory: the next search of it
// watches the new one, so a file in it still ends the release at once.
TEST(Clock, ASearchedDirectoryMadeAgainIsWatchedAgain) {
  runtime_test::TempDir dir;
  runtime_test::MakeSite(dir.path());
  LineOptions options;
  options.siteDir = dir.path();
  ScriptedLine line(options);
  host::FindData found;
  EXPECT_EQ(host::FindFirst("K:\\CHAT\\LINE1\\*.*", 0, &found), 1);
  std::filesystem::remove_all(dir / "CHAT/LINE1");
  std::filesystem::create_directory(dir / "CHAT/LINE1");
  host::Registers in, out;
  host::Interrupt(0x28, in, out); // the old watch's end may wake this one
  const int64_t before = line.NowMs();
  EXPECT_EQ(host::FindFirst("K:\\CHAT\\LINE1\\*.*", 0, &found), 1);
  runtime_test::WriteFile(dir / "CHAT/LINE1/1.2", "hallo\r\n");
  host::Interrupt(0x28, in, out);
  EXPECT_EQ(line.NowMs(), before);
}

// A directory the system will not watch (here: one that is gone) is told
// once in the line's log, not at every search.
TEST(Clock, AWatchTheSystemRefusesIsLoggedOnce) {
  ScriptedLine line;
  runtime::CurrentLine().Watch("/kab-no-such-directory");
  runtime::CurrentLine().Watch("/kab-no-such-directory-either");
  const std::string log = line.HostLog();
  const size_t first = log.find("can't watch /kab-no-such-directory (");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("can't watch", first + 1), std::string::npos) << log;
}

TEST(Probes, MultitaskerAnswersPerSite) {
  struct Case {
    const char* multitasker;
    uint8_t setDateAl, dosMajor, windowsAl;
  } cases[] = {
      {"none", 0xFF, 5, 0},
      {"desqview", 0x00, 5, 0},
      {"os2", 0xFF, 20, 0},
      {"windows", 0xFF, 5, 3},
  };
  for (const Case& c : cases) {
    runtime_test::TempDir dir;
    runtime_test::MakeSite(dir.path(), std::string("MULTITASKER = ") + c.multitasker + "\n");
    LineOptions options;
    options.siteDir = dir.path();
    ScriptedLine line(options);
    host::Registers in, out;
    in.ax = 0x2B01;
    in.cx = 0x4445;
    in.dx = 0x5351;
    host::Interrupt(0x21, in, out);
    EXPECT_EQ(out.al(), c.setDateAl) << c.multitasker;
    in = {};
    in.ax = 0x3000;
    host::DosCall(in, out);
    EXPECT_EQ(out.al(), c.dosMajor) << c.multitasker;
    EXPECT_EQ(out.ah(), 0) << c.multitasker;
    in.ax = 0x4680;
    host::Interrupt(0x2F, in, out);
    EXPECT_EQ(out.ax, 0x4680) << c.multitasker;
    in.ax = 0x1600;
    host::Interrupt(0x2F, in, out);
    EXPECT_EQ(out.al(), c.windowsAl) << c.multitasker;
  }
}

TEST(Memory, AllocationsFailOnRequest) {
  ScriptedLine line;
  line.FailAllocationsAfter(1);
  void* a = host::Allocate(10);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(host::Allocate(10), nullptr);
  EXPECT_EQ(host::Reallocate(a, 20), nullptr); // refused: a is kept
  line.FailAllocationsAfter(-1);
  a = host::Reallocate(a, 20);
  ASSERT_NE(a, nullptr);
  host::Release(a);
}

TEST(Detached, OperationsWithoutALineAreHarmless) {
  host::PrintUser("%s", "nobody sees this");
  char buffer[8] = "junk";
  host::InputLine(buffer, 7, 0);
  EXPECT_STREQ(buffer, "");
  host::WaitForEnter();
  EXPECT_EQ(host::KeyWaiting(), 0);
  EXPECT_EQ(host::RemoteByte(), -1);
  EXPECT_EQ(host::CarrierStatus(), 0);
  host::Pause(1000);
  host::Registers in, out;
  host::Interrupt(0x28, in, out);
  void* block = host::Allocate(4);
  EXPECT_NE(block, nullptr);
  host::Release(block);
}

} // namespace

namespace {

// The sysop reads the host's notes in a UTF-8 terminal: names and texts the
// plug-ins pass are CP437, and none may carry a control code into that
// terminal.
TEST(Log, NotesReachStderrAsPrintableUtf8) {
  runtime_test::TempDir dir;
  const std::string path = dir / "stderr";
  std::fflush(stderr);
  int saved = dup(2);
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  dup2(fileno(file), 2);
  {
    ScriptedLine line;
    runtime::CurrentLine().toSysopLog = true;
    runtime::CurrentLine().Note("J\x94rg \x1b[2J\x07\x7f.");
    std::fflush(stderr);
  }
  dup2(saved, 2);
  close(saved);
  std::fclose(file);
  std::string written = runtime_test::ReadFile(path);
  EXPECT_NE(written.find("J\xc3\xb6rg ?[2J??.\n"), std::string::npos) << written;
}

} // namespace

namespace {

// When the sysop stops the host, a caller at a prompt is told why the call
// ends before the line logs off. Run in a child process: the stop request is
// process-wide.
TEST(Carrier, HostStopTellsTheCallerAndEndsThePrompt) {
  auto stopAtAPrompt = [] {
    ScriptedLine line;
    runtime::RequestLineEnd();
    char buffer[8];
    bool ended = false;
    try {
      host::InputLine(buffer, 7, 0);
    } catch (const LineEnded&) {
      ended = true;
    }
    const std::string shown = line.TakeOutput();
    const bool told = shown.find("Die Mailbox wird jetzt beendet - bis bald!") != std::string::npos;
    const bool once = shown.find("Die Mailbox") == shown.rfind("Die Mailbox");
    std::_Exit(ended && told && once && host::CarrierStatus() == 0 ? 0 : 1);
  };
  EXPECT_EXIT(stopAtAPrompt(), testing::ExitedWithCode(0), "");
}

} // namespace
