// The chat directory's file code on a real (temporary) site through the host:
// configuration parsing, exact names, exact bytes on disk, buffer cuts and
// the scans over lines.
#include "chat/chat_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "chat_site.h"
#include "runtime/config/kab_ini.h"
#include "runtime/session/scripted.h"

namespace {

using chat::LineFile;
using kabtest::ChatSite;

// A site and a line on it, so that every host operation acts on the site.
struct FilesTest : ::testing::Test {
  ChatSite site;
  runtime::ScriptedLine line{LineOptions()};

  runtime::LineOptions LineOptions() {
    runtime::LineOptions options;
    options.node = 3;
    options.siteDir = site.Dir();
    return options;
  }
};

TEST(ParseInt16, ConvertsLikeDecimalConversionIntoSixteenBits) {
  struct Case {
    const char* text;
    int16_t value;
  } cases[] = {
      {"8", 8},          {"  12", 12}, {"-5", -5},  {"+7", 7},        {"", 0},
      {"abc", 0},        {"12ab", 12}, {"0x1F", 0}, {"32767", 32767}, {"65535", -1},
      {"40000", -25536}, {"\t 3", 3},  {"- 3", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat::ParseInt16(c.text), c.value) << "text \"" << c.text << "\"";
  }
}

TEST(NextSequence, CountsOnAndWrapsToMinus32768) {
  struct Case {
    int16_t from, next;
  } cases[] = {{0, 1}, {1, 2}, {32766, 32767}, {32767, -32768}, {-32768, -32767}, {-1, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(chat::NextSequence(c.from), c.next) << c.from;
}

TEST_F(FilesTest, ReadsTheConfigurationWithItsBufferLimits) {
  struct Case {
    std::string ini;
    std::string chatDir;
    int16_t maxLine;
    uint8_t publicAttr, privateAttr;
    int16_t historyLines = 0;
    int16_t sendBurst = chat::kSendBurstDefault, sendRate = chat::kSendRateDefault;
  } cases[] = {
      {"KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7\r\nPRIVATE=14\r\n", "K:\\CHAT\\", 8, 7, 14},
      // Missing keys: an empty directory and zeros.
      {"; nothing\r\n", "", 0, 0, 0},
      {"LINES=0\r\n", "", 0, 0, 0},
      // Four characters are kept of each number: "99999" reads as 9999.
      {"LINES=99999\r\nPUBLIC=300\r\nPRIVATE=-1\r\n", "", 9999, 44, 0xFF},
      {"LINES=-3\r\nPUBLIC=abc\r\nPRIVATE=0x1E\r\n", "", -3, 0, 0},
      // 79 characters of the directory are kept.
      {"KABPATH=" + std::string(100, 'D') + "\r\n", std::string(79, 'D'), 0, 0, 0},
      // The room's history: 0 to 100 lines; negative is none.
      {"HISTORY=15\r\n", "", 0, 0, 0, 15},
      {"HISTORY=0\r\n", "", 0, 0, 0, 0},
      {"HISTORY=100\r\n", "", 0, 0, 0, 100},
      {"HISTORY=101\r\n", "", 0, 0, 0, 100},
      {"HISTORY=99999\r\n", "", 0, 0, 0, 100},
      {"HISTORY=-3\r\n", "", 0, 0, 0, 0},
      {"HISTORY=abc\r\n", "", 0, 0, 0, 0},
      // The send limit: absent, no number or negative is the default, 0 turns
      // it off.
      {"SEND_BURST=25\r\nSEND_RATE=7\r\n", "", 0, 0, 0, 0, 25, 7},
      {"SEND_BURST=0\r\n", "", 0, 0, 0, 0, 0, chat::kSendRateDefault},
      {"SEND_RATE=0\r\n", "", 0, 0, 0, 0, chat::kSendBurstDefault, 0},
      {"SEND_BURST=-4\r\nSEND_RATE=-1\r\n", "", 0, 0, 0, 0, 10, 2},
      {"SEND_BURST=\r\nSEND_RATE=abc\r\n", "", 0, 0, 0, 0, 10, 2},
      {"SEND_BURST=99999\r\nSEND_RATE= 3\r\n", "", 0, 0, 0, 0, 9999, 3},
  };
  for (const Case& c : cases) {
    site.WriteKabIni(c.ini);
    chat::ChatConfig config;
    config.maxLine = 77; // must be overwritten
    chat::ReadChatConfig(config);
    EXPECT_EQ(config.chatDir, c.chatDir) << c.ini;
    EXPECT_EQ(config.maxLine, c.maxLine) << c.ini;
    EXPECT_EQ(config.publicAttr, c.publicAttr) << c.ini;
    EXPECT_EQ(config.privateAttr, c.privateAttr) << c.ini;
    EXPECT_EQ(config.historyLines, c.historyLines) << c.ini;
    EXPECT_EQ(config.sendBurst, c.sendBurst) << c.ini;
    EXPECT_EQ(config.sendRate, c.sendRate) << c.ini;

    char dir[chat::kChatDirSize];
    chat::ReadChatDir(dir);
    EXPECT_EQ(dir, c.chatDir) << c.ini;
  }
}

TEST_F(FilesTest, MissingIniFileGivesEmptyConfiguration) {
  site.Remove("KAB.INI");
  chat::ChatConfig config;
  chat::ReadChatConfig(config);
  EXPECT_STREQ(config.chatDir, "");
  EXPECT_EQ(config.maxLine, 0);
  EXPECT_EQ(config.sendBurst, chat::kSendBurstDefault);
  EXPECT_EQ(config.sendRate, chat::kSendRateDefault);
}

// The field of the chat's configuration a KAB.INI key sets, as a number
// (KABPATH: its length).
int Field(const chat::ChatConfig& config, const std::string& key) {
  if (key == "KABPATH") return static_cast<int>(std::strlen(config.chatDir));
  if (key == "LINES") return config.maxLine;
  if (key == "PUBLIC") return config.publicAttr;
  if (key == "PRIVATE") return config.privateAttr;
  if (key == "HISTORY") return config.historyLines;
  if (key == "INBOX_MAX") return config.inboxMax;
  if (key == "SEND_BURST") return config.sendBurst;
  if (key == "SEND_RATE") return config.sendRate;
  ADD_FAILURE() << "the chat reads no key " << key;
  return -1;
}

// The table the site check and the documents go by is what the chat does:
// without a key it goes by the table's default, and each end of a key's
// values is taken as written, while one past either end is a mistake for
// the check.
TEST_F(FilesTest, TheTableOfKabIniIsWhatTheChatReads) {
  site.WriteKabIni("; nothing\r\n");
  chat::ChatConfig fresh;
  chat::ReadChatConfig(fresh);
  for (const runtime::ChatSetting& setting : runtime::ChatSettingsTable()) {
    const std::string key = setting.key;
    const int shown = *setting.defaultValue ? std::atoi(setting.defaultValue) : 0;
    EXPECT_EQ(Field(fresh, key), shown) << key << "'s default";
    if (setting.high < setting.low) continue;
    for (long value : {setting.low, setting.high}) {
      const std::string line = key + "=" + std::to_string(value);
      site.WriteKabIni(line + "\r\n");
      chat::ChatConfig config;
      chat::ReadChatConfig(config);
      EXPECT_EQ(Field(config, key), value) << line;
      runtime::SiteProblems problems;
      runtime::ReadChatSettings(line + "\r\n", &problems);
      for (const std::string& mistake : problems.mistakes)
        ADD_FAILURE() << line << ": " << mistake;
    }
    for (long value : {setting.low - 1, setting.high + 1}) {
      const std::string line = key + "=" + std::to_string(value);
      runtime::SiteProblems problems;
      runtime::ReadChatSettings(line + "\r\n", &problems);
      EXPECT_EQ(problems.mistakes.size(), 1u) << line;
    }
  }
}

TEST(FileNames, AreFormattedByteForByte) {
  char out[120];
  struct Case {
    LineFile kind;
    int line;
    const char* name;
  } cases[] = {
      {LineFile::Nickname, 5, "K:\\CHAT\\NICKNAME.5"},
      {LineFile::Avail, 0, "K:\\CHAT\\AVAIL.0"},
      {LineFile::ChatRequest, 999, "K:\\CHAT\\CHATREQ.999"},
      {LineFile::Nickname, -2, "K:\\CHAT\\NICKNAME.-2"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(chat::LineFileName(out, sizeof out, "K:\\CHAT\\", c.kind, c.line));
    EXPECT_STREQ(out, c.name);
  }
  ASSERT_TRUE(chat::MessageFileName(out, sizeof out, "K:\\CHAT\\", 5, 12, 3));
  EXPECT_STREQ(out, "K:\\CHAT\\LINE5\\12.3");
  ASSERT_TRUE(chat::MessageFileName(out, sizeof out, "D\\", 0, -32768, 1));
  EXPECT_STREQ(out, "D\\LINE0\\-32768.1");
  ASSERT_TRUE(chat::InboxPattern(out, sizeof out, "K:\\CHAT\\", 7));
  EXPECT_STREQ(out, "K:\\CHAT\\LINE7\\*.*");
  ASSERT_TRUE(chat::InboxFileName(out, sizeof out, "K:\\CHAT\\", 7, "3.2"));
  EXPECT_STREQ(out, "K:\\CHAT\\LINE7\\3.2");
  ASSERT_TRUE(chat::HistoryFileName(out, sizeof out, "K:\\CHAT\\", false));
  EXPECT_STREQ(out, "K:\\CHAT\\HISTORY");
  ASSERT_TRUE(chat::HistoryFileName(out, sizeof out, "K:\\CHAT\\", true));
  EXPECT_STREQ(out, "K:\\CHAT\\HISTORY.OLD");
  // An empty directory gives names relative to the current directory.
  ASSERT_TRUE(chat::LineFileName(out, sizeof out, "", LineFile::Avail, 1));
  EXPECT_STREQ(out, "AVAIL.1");
}

TEST(FileNames, ThatDoNotFitAreRefusedAndEmptied) {
  char out[16];
  EXPECT_FALSE(chat::LineFileName(out, sizeof out, "K:\\CHAT\\", LineFile::Nickname, 5));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(chat::InboxFileName(out, sizeof out, "K:\\", 1, "a-very-long-name"));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(chat::HistoryFileName(out, sizeof out, "K:\\CHAT\\", true));
  EXPECT_STREQ(out, "");
  char exact[sizeof "K:\\AVAIL.5"];
  EXPECT_TRUE(chat::LineFileName(exact, sizeof exact, "K:\\", LineFile::Avail, 5));
}

TEST_F(FilesTest, WritesDosTextFilesWithCrLf) {
  ASSERT_TRUE(chat::WriteFormattedFile("K:\\CHAT\\NICKNAME.3", "%s\n", "Anna"));
  EXPECT_EQ(site.Get("CHAT/NICKNAME.3"), "Anna\r\n");
  ASSERT_TRUE(chat::WriteFormattedFile("K:\\CHAT\\CHATREQ.4", "%s\n%d\n%s\n", "Bo", 12, ""));
  EXPECT_EQ(site.Get("CHAT/CHATREQ.4"), "Bo\r\n12\r\n\r\n");
  // Rewriting truncates; "%" in a text is text.
  ASSERT_TRUE(chat::WriteTextFile("K:\\CHAT\\CHATREQ.4", "100%s %d\n"));
  EXPECT_EQ(site.Get("CHAT/CHATREQ.4"), "100%s %d\r\n");
  // Longer than any local buffer: still written whole.
  std::string longText(2000, 'x');
  ASSERT_TRUE(chat::WriteFormattedFile("K:\\CHAT\\LONG", "%s\n", longText.c_str()));
  EXPECT_EQ(site.Get("CHAT/LONG"), longText + "\r\n");
}

TEST_F(FilesTest, WriteIntoMissingDirectoryFailsAndCreatesNothing) {
  EXPECT_FALSE(chat::WriteTextFile("K:\\CHAT\\LINE42\\1.3", "x\n"));
  EXPECT_FALSE(site.Exists("CHAT/LINE42"));
  EXPECT_FALSE(chat::WriteTextFile("K:\\NOCHAT\\NICKNAME.3", "x\n"));
  EXPECT_FALSE(site.Exists("NOCHAT"));
}

TEST_F(FilesTest, ReadsOneLineCutToTheBuffer) {
  site.Put("CHAT/AVAIL.1", "ABCDEFGHIJ\r\nsecond\r\n");
  struct Case {
    int size;
    const char* read;
  } cases[] = {
      {2, "A"}, {5, "ABCD"}, {11, "ABCDEFGHIJ"}, {12, "ABCDEFGHIJ\n"}, {50, "ABCDEFGHIJ\n"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    memset(buffer, '#', sizeof buffer);
    ASSERT_TRUE(chat::ReadLineFile("K:\\CHAT\\", LineFile::Avail, 1, buffer, c.size));
    EXPECT_STREQ(buffer, c.read) << "size " << c.size;
  }
}

TEST_F(FilesTest, EmptyOrMissingFilesRead) {
  char buffer[10] = "junk";
  site.Put("CHAT/NICKNAME.2", "");
  EXPECT_TRUE(chat::ReadLineFile("K:\\CHAT\\", LineFile::Nickname, 2, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(chat::LineFileExists("K:\\CHAT\\", LineFile::Nickname, 2));

  strcpy(buffer, "junk");
  EXPECT_FALSE(chat::ReadLineFile("K:\\CHAT\\", LineFile::Nickname, 4, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(chat::LineFileExists("K:\\CHAT\\", LineFile::Nickname, 4));

  // Binary bytes are read as they are, up to the first newline.
  site.Put("CHAT/AVAIL.2", std::string("\x01\xff\x84z\n\x02", 6));
  ASSERT_TRUE(chat::ReadLineFile("K:\\CHAT\\", LineFile::Avail, 2, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "\x01\xff\x84z\n");
}

TEST_F(FilesTest, ScansLinesZeroToMaxLineInOrder) {
  for (int n : {0, 3, 8, 9})
    site.Put("CHAT/NICKNAME." + std::to_string(n), "x\r\n");
  site.Put("CHAT/AVAIL.5", "u\r\n");
  struct Case {
    LineFile kind;
    int16_t maxLine;
    std::vector<int> visited;
  } cases[] = {
      {LineFile::Nickname, 8, {0, 3, 8}}, {LineFile::Nickname, 9, {0, 3, 8, 9}},
      {LineFile::Nickname, 0, {0}},       {LineFile::Nickname, -1, {}},
      {LineFile::Avail, 8, {5}},          {LineFile::ChatRequest, 8, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> visited;
    chat::ScanLines("K:\\CHAT\\", c.kind, c.maxLine, [&](int n) { visited.push_back(n); });
    EXPECT_EQ(visited, c.visited) << "maxLine " << c.maxLine;
  }
}

// The lines of a set, in order.
std::vector<int> Members(const chat::LineSet& set) {
  std::vector<int> lines;
  for (int n = 0; n < chat::LineSet::kLines; ++n)
    if (set.Has(n)) lines.push_back(n);
  return lines;
}

// One listing of the chat directory finds exactly the lines that one open
// per line finds: only the names the probes open count, whatever else lies
// there (other spellings of a number, numbers past maxLine, directories,
// links, which neither takes, other files and a prefix of the chat
// directory's own).
TEST_F(FilesTest, ListingFindsTheLinesTheProbesFind) {
  namespace fs = std::filesystem;
  for (const char* name :
       {"NICKNAME.0",     "NICKNAME.3",  "NICKNAME.12", "NICKNAME.999",   "NICKNAME.1000",
        "NICKNAME.32767", "NICKNAME.05", "NICKNAME.00", "NICKNAME.X",     "NICKNAME.-1",
        "NICKNAME.+4",    "NICKNAME.",   "NICKNAME",    "NICKNAME.6 ",    "NICKNAME.6.OLD",
        "nickname.4",     "NickName.13", "XNICKNAME.5", "AVAIL.5",        "AVAIL.3",
        "CHATREQ.0",      "avail.9",     "NICKNAME.20", "PRE.NICKNAME.2", "PRENICKNAME.2",
        "PRENICKNAME.02"})
    site.Put(std::string("CHAT/") + name, "x\r\n");
  fs::create_directories(site.Path("CHAT/NICKNAME.7"));
  fs::create_symlink(site.Path("CHAT/NICKNAME.0"), site.Path("CHAT/NICKNAME.8"));
  fs::create_symlink(site.Path("CHAT/GONE"), site.Path("CHAT/NICKNAME.9"));
  fs::create_symlink(site.Path("CHAT/NICKNAME.7"), site.Path("CHAT/NICKNAME.10"));
  fs::permissions(site.Path("CHAT/NICKNAME.20"), fs::perms::none);
  struct Case {
    const char* dir;
    LineFile kind;
    int16_t maxLine;
    std::vector<int> found;
  } cases[] = {
      {"K:\\CHAT\\", LineFile::Nickname, 999, {0, 3, 12, 20, 999}},
      {"K:\\CHAT\\", LineFile::Nickname, 12, {0, 3, 12}},
      {"K:\\CHAT\\", LineFile::Nickname, 11, {0, 3}},
      {"K:\\CHAT\\", LineFile::Nickname, 0, {0}},
      {"K:\\CHAT\\", LineFile::Nickname, -1, {}},
      {"K:\\CHAT\\", LineFile::Nickname, 32767, {0, 3, 12, 20, 999, 1000, 32767}},
      {"K:\\CHAT\\", LineFile::Avail, 999, {3, 5}},
      {"K:\\CHAT\\", LineFile::ChatRequest, 999, {0}},
      {"K:\\CHAT\\PRE", LineFile::Nickname, 999, {2}},
      {"K:\\CHAT/PRE.", LineFile::Nickname, 999, {2}},
      {"K:\\CHAT\\X", LineFile::Nickname, 999, {5}},
      {"K:\\CHAT/", LineFile::Avail, 999, {3, 5}},
      {"K:\\NOCHAT\\", LineFile::Nickname, 999, {}},
      {"K:\\CHAT\\NICKNAME.3\\", LineFile::Nickname, 999, {}},
  };
  for (const Case& c : cases) {
    chat::LineSet listed, probed;
    chat::FindLines(c.dir, c.kind, c.maxLine, listed);
    chat::ProbeLines(c.dir, c.kind, c.maxLine, probed);
    EXPECT_EQ(Members(listed), Members(probed)) << c.dir << " maxLine " << c.maxLine;
    EXPECT_EQ(Members(listed), c.found) << c.dir << " maxLine " << c.maxLine;
  }
}

// A listed name that differs from the probe's name in case only is the
// probe's own file on a case-blind disk and another file elsewhere; every
// other difference makes it no line's file.
TEST(LineOfFileName, TakesOnlyThePrefixAndTheDecimalNumber) {
  struct Case {
    const char* name;
    const char* stem;
    LineFile kind;
    int line;
    bool exact;
  } cases[] = {
      {"NICKNAME.3", "", LineFile::Nickname, 3, true},
      {"nickname.3", "", LineFile::Nickname, 3, false},
      {"NICKNAME.0", "", LineFile::Nickname, 0, true},
      {"NICKNAME.999", "", LineFile::Nickname, 999, true},
      {"NICKNAME.1000", "", LineFile::Nickname, -1, true},
      {"NICKNAME.05", "", LineFile::Nickname, -1, true},
      {"NICKNAME.-1", "", LineFile::Nickname, -1, true},
      {"NICKNAME.", "", LineFile::Nickname, -1, true},
      {"NICKNAME.3x", "", LineFile::Nickname, -1, true},
      {"AVAIL.3", "", LineFile::Nickname, -1, true},
      {"AVAIL.3", "", LineFile::Avail, 3, true},
      {"Chatreq.7", "", LineFile::ChatRequest, 7, false},
      {"PRENICKNAME.2", "PRE", LineFile::Nickname, 2, true},
      {"preNICKNAME.2", "PRE", LineFile::Nickname, 2, false},
      {"NICKNAME.2", "PRE", LineFile::Nickname, -1, true},
      {"\x84NICKNAME.2", "\x8E", LineFile::Nickname, -1, true},
  };
  for (const Case& c : cases) {
    bool exact = !c.exact;
    EXPECT_EQ(chat::LineOfFileName(c.name, c.stem, c.kind, 999, exact), c.line) << c.name;
    if (c.line >= 0) {
      EXPECT_EQ(exact, c.exact) << c.name;
    }
  }
}

} // namespace
