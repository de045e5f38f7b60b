// The DOS file facilities: path mapping, text mode on disk, whole-file writes,
// directory search, INI values, "del" and text screens.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"
#include "runtime/config/site.h"
#include "runtime/dos/dosfs.h"
#include "runtime/dos/menu.h"
#include "runtime/session/scripted.h"
#include "temp_site.h"
#include "tests/support/no_links_fs.h"

namespace {

namespace fs = std::filesystem;
using runtime_test::ReadFile;
using runtime_test::WriteFile;

TEST(DosPath, MapsBackslashesAndDrives) {
  const std::map<char, std::string> drives = {{'K', "/srv/site"}, {'C', "/srv/c/"}};
  struct Case {
    const char* dos;
    std::optional<std::string> linux;
  } cases[] = {
      {"K:\\CHAT\\NICKNAME.5", "/srv/site/CHAT/NICKNAME.5"},
      {"k:\\chat\\LINE5\\12.3", "/srv/site/chat/LINE5/12.3"},
      {"C:\\KAB.INI", "/srv/c/KAB.INI"},
      {"K:KAB.INI", "/srv/site/KAB.INI"},
      {"K:", "/srv/site"},
      {"LINE5\\12.3", "LINE5/12.3"},
      {"_OUTPUT_.001", "_OUTPUT_.001"},
      {"..\\X.TXT", "../X.TXT"},
      {"D:\\X", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime::MapDosPath(c.dos, drives), c.linux) << c.dos;
  // Without a site a drive names nothing: the path stays below the current directory.
  EXPECT_EQ(runtime::MapDosPath("C:\\KAB\\X", {}), "KAB/X");
}

TEST(DosPath, WildcardsMatchCaselessly) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "12.3", true},
      {"*.*", "README", true},
      {"*.3", "12.3", true},
      {"*.3", "12.30", false},
      {"NICKNAME.?", "nickname.5", true},
      {"NICKNAME.?", "NICKNAME.12", false},
      {"?.1", "12.1", false},
      {"*", "x.y", true},
      {"A*B", "AxyB", true},
      {"A*B", "AxyC", false},
      {"AVAIL.*", "AVAIL", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime::DosWildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// A line on a fresh site; the current directory is its working directory.
class Files : public ::testing::Test {
protected:
  void SetUp() override {
    runtime_test::MakeSite(dir.path());
    runtime::LineOptions options;
    options.siteDir = dir.path();
    line = std::make_unique<runtime::ScriptedLine>(options);
  }
  void TearDown() override { line.reset(); }
  // Names in a directory of the site, dot-files included.
  std::set<std::string> Names(const std::string& sub) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / sub))
      names.insert(e.path().filename());
    return names;
  }
  runtime_test::TempDir dir;
  std::unique_ptr<runtime::ScriptedLine> line;
};

TEST_F(Files, LineRunsInItsWorkingDirectoryWithInboxesMade) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(fs::path(cwd), fs::canonical(dir / "work/LINE1"));
  for (const char* inbox : {"CHAT/LINE1", "CHAT/LINE2", "CHAT/LINE3"})
    EXPECT_TRUE(fs::is_directory(dir / inbox)) << inbox;
}

// Whispers and nicknames are nobody else's: what a line creates has no bits
// for the world, whatever the umask it was started with.
TEST_F(Files, CreatedFilesAndFoldersAreForTheSiteOnly) {
  const mode_t saved = umask(002);
  ASSERT_EQ(host::MakeDirectory("K:\\CHAT\\LINE7"), 0);
  for (const char* mode : {"w", "a", "w+"}) {
    const std::string name = std::string("K:\\CHAT\\OUT") + (mode[1] ? "P" : mode);
    host::File* f = host::OpenFile(name.c_str(), mode);
    ASSERT_NE(f, nullptr) << mode;
    EXPECT_EQ(host::CloseFile(f), 0);
  }
  umask(saved);
  for (const char* made :
       {"CHAT/OUTw", "CHAT/OUTa", "CHAT/OUTP", "CHAT/LINE7", "CHAT/LINE1", "work/LINE1"}) {
    struct stat st;
    ASSERT_EQ(stat((dir / made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & S_IRWXO, 0u) << made << " " << std::oct << (st.st_mode & 07777);
  }
}

// Every process that writes the chat directory shares the site's group: a
// door started by another BBS's user with umask 022 or 077 still makes files
// the group can read and replace, and folders setgid, whose contents then
// belong to the folder's group.
TEST_F(Files, CreatedFilesAndFoldersAreForTheSitesGroup) {
  for (mode_t mask : {mode_t(022), mode_t(077)}) {
    const mode_t saved = umask(mask);
    const std::string n = std::to_string(mask);
    ASSERT_EQ(host::MakeDirectory(("K:\\CHAT\\LINE" + n).c_str()), 0);
    for (const char* mode : {"w", "a", "w+"}) {
      const std::string name = "K:\\CHAT\\LINE" + n + "\\OUT" + (mode[1] ? "P" : mode);
      host::File* f = host::OpenFile(name.c_str(), mode);
      ASSERT_NE(f, nullptr) << mode;
      EXPECT_EQ(host::CloseFile(f), 0);
    }
    runtime::SiteConfig site;
    std::string workDir, error;
    ASSERT_TRUE(runtime::LoadSiteConfig(dir.path(), site, error)) << error;
    ASSERT_TRUE(runtime::PrepareSiteFolders(site, static_cast<int16_t>(40 + mask), workDir, error))
        << error;
    umask(saved);
    struct Made {
      std::string path;
      mode_t mode;
    } made[] = {
        {"CHAT/LINE" + n, 02770},
        {"CHAT/LINE" + n + "/OUTw", 0660},
        {"CHAT/LINE" + n + "/OUTa", 0660},
        {"CHAT/LINE" + n + "/OUTP", 0660},
        {"CHAT/LINE" + std::to_string(40 + mask), 02770},
        {"work/LINE" + std::to_string(40 + mask), 02770},
    };
    for (const Made& m : made) {
      struct stat st;
      ASSERT_EQ(stat((dir / m.path).c_str(), &st), 0) << m.path;
      EXPECT_EQ(st.st_mode & 07777, m.mode)
          << "umask " << std::oct << mask << ": " << m.path << " " << (st.st_mode & 07777);
    }
  }
}

TEST_F(Files, TextModeWritesCrLfAndBinaryWritesAsIs) {
  struct Case {
    const char* mode;
    const char* disk;
  } cases[] = {{"w", "a\r\nb\r\n"}, {"wb", "a\nb\n"}, {"w+b", "a\nb\n"}};
  for (const Case& c : cases) {
    host::File* f = host::OpenFile("K:\\OUT.TXT", c.mode);
    ASSERT_NE(f, nullptr) << c.mode;
    EXPECT_EQ(host::WriteText(f, "%s\n", "a"), 2);
    EXPECT_EQ(host::WriteBytes("b\n", 2, f), 2u);
    EXPECT_EQ(host::CloseFile(f), 0);
    EXPECT_EQ(ReadFile(dir / "OUT.TXT"), c.disk) << c.mode;
  }
  host::File* f = host::OpenFile("K:\\OUT.TXT", "a");
  ASSERT_NE(f, nullptr);
  host::WriteText(f, "c\n");
  EXPECT_EQ(host::FileLength(f), 7);
  EXPECT_EQ(host::CloseFile(f), 0);
  EXPECT_EQ(ReadFile(dir / "OUT.TXT"), "a\nb\nc\r\n");
}

TEST_F(Files, ReadLineCutsLikeFgetsAndFoldsCrLf) {
  WriteFile(dir / "IN.TXT", "abcdef\r\nx\ry\r\n\r\nlast");
  struct Case {
    int size;
    std::vector<std::string> lines;
  } cases[] = {
      {80, {"abcdef\n", "x\ry\n", "\n", "last"}},
      {4, {"abc", "def", "\n", "x\ry", "\n", "\n", "las", "t"}},
      {2, {"a", "b", "c", "d", "e", "f", "\n", "x", "\r", "y", "\n", "\n", "l", "a", "s", "t"}},
  };
  for (const Case& c : cases) {
    host::File* f = host::OpenFile("K:\\IN.TXT", "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> lines;
    char buffer[80];
    while (host::ReadLine(buffer, c.size, f))
      lines.push_back(buffer);
    EXPECT_EQ(lines, c.lines) << c.size;
    EXPECT_EQ(host::FileLength(f), 19); // as on disk: CR LF counts two
    host::CloseFile(f);
  }
  host::File* f = host::OpenFile("K:\\IN.TXT", "rb");
  char raw[9] = {};
  EXPECT_EQ(host::ReadBytes(raw, 8, f), 8u);
  EXPECT_STREQ(raw, "abcdef\r\n");
  host::CloseFile(f);
}

TEST_F(Files, WholeFileAppearsOnlyAtClose) {
  WriteFile(dir / "CHAT/LINE2/1.1", "old\r\n");
  host::File* f = host::OpenFile("K:\\CHAT\\LINE2\\1.1", "w");
  ASSERT_NE(f, nullptr);
  host::WriteText(f, "%s\n", "new message");
  host::FlushFile(f);
  // Meanwhile the inbox holds only the old file; the new one is a dot-file in
  // the chat directory, where no inbox scan looks.
  EXPECT_EQ(Names("CHAT/LINE2"), std::set<std::string>{"1.1"});
  EXPECT_EQ(ReadFile(dir / "CHAT/LINE2/1.1"), "old\r\n");
  int dotFiles = 0;
  for (const std::string& name : Names("CHAT"))
    dotFiles += name[0] == '.';
  EXPECT_EQ(dotFiles, 1);
  EXPECT_EQ(host::CloseFile(f), 0);
  EXPECT_EQ(ReadFile(dir / "CHAT/LINE2/1.1"), "new message\r\n");
  EXPECT_EQ(Names("CHAT"), (std::set<std::string>{"LINE1", "LINE2", "LINE3"}));

  // Outside the chat directory the temporary file lies beside the target.
  f = host::OpenFile("K:\\SCREENS\\NOTE.TXT", "wb");
  fs::create_directories(dir / "SCREENS");
  host::CloseFile(f);
  f = host::OpenFile("K:\\SCREENS\\NOTE.TXT", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Names("SCREENS").size(), 1u);
  EXPECT_EQ(host::CloseFile(f), 0);
  EXPECT_EQ(Names("SCREENS"), std::set<std::string>{"NOTE.TXT"});
}

// A staged write linked to further names: each appears at once and whole,
// the file's own name comes at the close, all share one file. No name is
// made where one exists, where the directory is missing, or from an open
// that is no staged write; nothing more is written once names share it.
TEST_F(Files, LinkedNamesShareTheWholeFile) {
  WriteFile(dir / "CHAT/LINE3/1.1", "stale\r\n");
  host::File* f = host::OpenFile("K:\\CHAT\\LINE1\\1.1", "w");
  ASSERT_NE(f, nullptr);
  host::WriteText(f, "%s\n", "one message");
  EXPECT_EQ(host::LinkFile(f, "K:\\CHAT\\LINE2\\1.1"), 0);
  EXPECT_EQ(ReadFile(dir / "CHAT/LINE2/1.1"), "one message\r\n");
  EXPECT_TRUE(Names("CHAT/LINE1").empty());
  struct Refused {
    const char* path;
  } refused[] = {{"K:\\CHAT\\LINE3\\1.1"}, {"K:\\CHAT\\LINE9\\1.1"}, {"Q:\\X.1"}};
  for (const Refused& r : refused)
    EXPECT_EQ(host::LinkFile(f, r.path), -1) << r.path;
  EXPECT_EQ(ReadFile(dir / "CHAT/LINE3/1.1"), "stale\r\n");
  EXPECT_FALSE(fs::exists(dir / "CHAT/LINE9"));
  EXPECT_EQ(host::WriteText(f, "more\n"), -1);
  EXPECT_EQ(host::CloseFile(f), 0);
  EXPECT_EQ(ReadFile(dir / "CHAT/LINE1/1.1"), "one message\r\n");
  EXPECT_EQ(ReadFile(dir / "CHAT/LINE2/1.1"), "one message\r\n");
  EXPECT_EQ(fs::hard_link_count(dir / "CHAT/LINE1/1.1"), 2u);
  EXPECT_EQ(Names("CHAT"), (std::set<std::string>{"LINE1", "LINE2", "LINE3"}));

  for (const char* mode : {"r", "a", "r+b"}) {
    host::File* other = host::OpenFile("K:\\CHAT\\LINE1\\1.1", mode);
    ASSERT_NE(other, nullptr) << mode;
    EXPECT_EQ(host::LinkFile(other, "K:\\CHAT\\LINE2\\2.1"), -1) << mode;
    host::CloseFile(other);
  }
  EXPECT_EQ(Names("CHAT/LINE2"), std::set<std::string>{"1.1"});
}

// The chat directory on a file system that refuses hard links: under the
// preloaded shim (KAB_NO_LINKS_MARK set, see tests/support/no_links_shim.c)
// any folder refuses them; otherwise a real vfat or exFAT is mounted over
// CHAT, or the test is skipped.
class FilesWithoutLinks : public Files {
protected:
  void SetUp() override {
    Files::SetUp();
    if (const char* mark = std::getenv("KAB_NO_LINKS_MARK")) {
      fs::remove(mark); // the refusals of this test only
    } else {
      mount = std::make_unique<kabtest::NoLinksMount>(dir / "CHAT");
      if (!mount->Mounted()) GTEST_SKIP() << mount->Why();
    }
    for (const char* inbox : {"CHAT/LINE1", "CHAT/LINE2", "CHAT/LINE3"})
      fs::create_directories(dir / inbox);
  }
  void TearDown() override {
    Files::TearDown();
    mount.reset();
  }
  std::unique_ptr<kabtest::NoLinksMount> mount;
};

// Each further name of a staged write gets a whole copy of its own, made at
// the time the file was (its time of change), and a taken name is never
// replaced; nothing more is written once names are given, and no temporary
// file stays. The same holds for the "wx" write, which has no name of its
// own.
TEST_F(FilesWithoutLinks, EachNameGetsAWholeCopyThatReplacesNothing) {
  for (const char* mode : {"w", "wx"}) {
    SCOPED_TRACE(mode);
    for (const char* inbox : {"LINE1", "LINE2", "LINE3"})
      for (const std::string& name : Names(std::string("CHAT/") + inbox))
        fs::remove(dir / ("CHAT/" + std::string(inbox) + "/" + name));
    WriteFile(dir / "CHAT/LINE3/1.1", "unread\r\n");
    host::File* f = host::OpenFile("K:\\CHAT\\LINE1\\1.1", mode);
    ASSERT_NE(f, nullptr);
    host::WriteText(f, "%s\n", "one message");
    EXPECT_EQ(host::LinkFile(f, "K:\\CHAT\\LINE2\\1.1"), 0);
    EXPECT_EQ(ReadFile(dir / "CHAT/LINE2/1.1"), "one message\r\n");
    // Past the coarsest clock of such disks (vfat's two seconds), so a copy
    // made with a time of its own would show it.
    if (*mode == 'w' && mode[1] == '\0') usleep(2100 * 1000);
    EXPECT_EQ(host::LinkFile(f, "K:\\CHAT\\LINE3\\1.1"), -1);
    EXPECT_EQ(host::LinkFile(f, "K:\\CHAT\\LINE3\\2.1"), 0);
    EXPECT_EQ(ReadFile(dir / "CHAT/LINE3/1.1"), "unread\r\n");
    EXPECT_EQ(host::WriteText(f, "more\n"), -1);
    EXPECT_EQ(host::CloseFile(f), 0);
    EXPECT_EQ(ReadFile(dir / "CHAT/LINE3/2.1"), "one message\r\n");
    EXPECT_EQ(Names("CHAT/LINE1"),
              mode[1] == 'x' ? std::set<std::string>{} : std::set<std::string>{"1.1"});
    EXPECT_EQ(Names("CHAT/LINE2"), std::set<std::string>{"1.1"});
    EXPECT_EQ(Names("CHAT/LINE3"), (std::set<std::string>{"1.1", "2.1"}));
    EXPECT_EQ(Names("CHAT"), (std::set<std::string>{"LINE1", "LINE2", "LINE3"}));
    struct stat first, second;
    ASSERT_EQ(stat((dir / "CHAT/LINE2/1.1").c_str(), &first), 0);
    ASSERT_EQ(stat((dir / "CHAT/LINE3/2.1").c_str(), &second), 0);
    EXPECT_EQ(first.st_mtim.tv_sec, second.st_mtim.tv_sec);
    EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
  }
  if (const char* mark = std::getenv("KAB_NO_LINKS_MARK")) {
    // One refusal: the file system is known after it, and asked no more.
    EXPECT_EQ(ReadFile(mark), "x");
  }
}

// "wx" writes a file that gets only the names its links give it: a taken
// name is never replaced, and the close makes no name of its own (a name a
// reader has deleted meanwhile stays deleted). CountFiles stops at its limit.
TEST_F(Files, ExclusiveWriteIsNamedOnlyByItsLinks) {
  WriteFile(dir / "CHAT/LINE1/1.1", "unread\r\n");
  host::File* f = host::OpenFile("K:\\CHAT\\LINE1\\1.1", "wx");
  ASSERT_NE(f, nullptr);
  host::WriteText(f, "%s\n", "new");
  EXPECT_EQ(host::LinkFile(f, "K:\\CHAT\\LINE1\\1.1"), -1);
  EXPECT_EQ(host::LinkFile(f, "K:\\CHAT\\LINE2\\1.1"), 0);
  EXPECT_EQ(host::LinkFile(f, "K:\\CHAT\\LINE3\\1.1"), 0);
  fs::remove(dir / "CHAT/LINE3/1.1"); // read and deleted before the close
  EXPECT_EQ(host::CloseFile(f), 0);
  EXPECT_EQ(ReadFile(dir / "CHAT/LINE1/1.1"), "unread\r\n");
  EXPECT_EQ(ReadFile(dir / "CHAT/LINE2/1.1"), "new\r\n");
  EXPECT_EQ(Names("CHAT/LINE1"), std::set<std::string>{"1.1"});
  EXPECT_TRUE(Names("CHAT/LINE3").empty());

  for (const char* mode : {"ax", "rx", "w+x"})
    EXPECT_EQ(host::OpenFile("K:\\CHAT\\LINE3\\2.1", mode), nullptr) << mode;

  for (int k = 2; k <= 5; ++k)
    WriteFile(dir / ("CHAT/LINE1/" + std::to_string(k) + ".1"), "x");
  WriteFile(dir / "CHAT/LINE1/.hidden", "x");
  struct Count {
    const char* pattern;
    int limit, expected;
  } counts[] = {
      {"K:\\CHAT\\LINE1\\*.*", 100, 5}, {"K:\\CHAT\\LINE1\\*.*", 3, 3},
      {"K:\\CHAT\\LINE1\\*.*", 0, 0},   {"K:\\CHAT\\LINE1\\1.*", 100, 1},
      {"K:\\CHAT\\*.*", 100, 0},        {"K:\\CHAT\\LINE9\\*.*", 100, 0},
  };
  for (const Count& c : counts)
    EXPECT_EQ(host::CountFiles(c.pattern, c.limit), c.expected) << c.pattern << " " << c.limit;
}

// Two lines move HISTORY aside at once: the other line's move and a third
// line's next record (a new, small HISTORY) come between this line's test
// of the name and its move (the preloaded shim plays them, when
// KAB_RACE_NAME is set). This line then moves nothing: the file it checked
// stays HISTORY.OLD, the new one stays HISTORY, and no temporary name is
// left.
TEST_F(Files, AMoveAsideTakesOnlyTheFileItChecked) {
  if (std::getenv("KAB_RACE_NAME") == nullptr) GTEST_SKIP() << "runs under the rename shim";
  const std::string old(200, 'x');
  WriteFile(dir / "CHAT/HISTORY", old);
  host::File* f = host::OpenFile("K:\\CHAT\\HISTORY", "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(host::WriteBytes("y", 1, f), 1u);
  ASSERT_EQ(host::FlushFile(f), 0);
  EXPECT_EQ(host::RenameFile(f, "K:\\CHAT\\HISTORY.OLD"), -1);
  EXPECT_EQ(host::CloseFile(f), 0);
  EXPECT_EQ(ReadFile(dir / "CHAT/HISTORY.OLD"), old + "y");
  EXPECT_EQ(ReadFile(dir / "CHAT/HISTORY"), std::getenv("KAB_RACE_TEXT"));
  EXPECT_EQ(Names("CHAT"),
            (std::set<std::string>{"HISTORY", "HISTORY.OLD", "LINE1", "LINE2", "LINE3"}));
}

// MakeDirectory makes one directory, takes one that is there, and refuses
// a file in the way or a missing parent.
TEST_F(Files, MakeDirectoryMakesOneLevel) {
  WriteFile(dir / "CHAT/AFILE", "x");
  struct Case {
    const char* path;
    int result;
    const char* made; // the directory there afterwards, "" none
  } cases[] = {
      {"K:\\CHAT\\LINE7", 0, "CHAT/LINE7"}, {"K:\\CHAT\\LINE7", 0, "CHAT/LINE7"},
      {"K:\\CHAT\\LINE1", 0, "CHAT/LINE1"}, {"K:\\CHAT\\AFILE", -1, ""},
      {"K:\\CHAT\\NONE\\LINE1", -1, ""},    {"Q:\\LINE1", -1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::MakeDirectory(c.path), c.result) << c.path;
    if (*c.made != '\0') {
      EXPECT_TRUE(fs::is_directory(dir / c.made)) << c.path;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "CHAT/NONE"));
}

// A seek sets the next read or write as fseek does, counted in bytes as on
// disk (a text-mode read then folds the CR LF it lands on); a position that
// cannot be set leaves the old one.
TEST_F(Files, SeekMovesTheNextReadOrWrite) {
  WriteFile(dir / "SEEK.TXT", "0123\r\n6789");
  struct Case {
    const char* mode;
    int readFirst; // bytes read before the seek
    int32_t offset;
    int origin;
    int result;
    int next; // the byte read after the seek, -1 at the end
  } cases[] = {
      {"rb", 0, -3, 2, 0, '7'}, {"rb", 0, 2, 0, 0, '2'},   {"rb", 3, 1, 1, 0, '\r'},
      {"rb", 3, 0, 3, -1, '3'}, {"rb", 3, -1, 0, -1, '3'}, {"rb", 3, -20, 2, -1, '3'},
      {"rb", 0, 0, 2, 0, -1},   {"r", 0, 4, 0, 0, '\n'},   {"r", 0, -4, 2, 0, '6'},
  };
  for (const Case& c : cases) {
    host::File* f = host::OpenFile("K:\\SEEK.TXT", c.mode);
    ASSERT_NE(f, nullptr);
    for (int k = 0; k < c.readFirst; ++k)
      host::ReadByte(f);
    EXPECT_EQ(host::SeekFile(f, c.offset, c.origin), c.result) << c.offset << "," << c.origin;
    EXPECT_EQ(host::ReadByte(f), c.next) << c.mode << " " << c.offset << "," << c.origin;
    host::CloseFile(f);
  }
  // Writing after a seek in an update open lands there.
  host::File* f = host::OpenFile("K:\\SEEK.TXT", "r+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(host::ReadByte(f), '0');
  EXPECT_EQ(host::SeekFile(f, 2, 1), 0);
  EXPECT_EQ(host::WriteBytes("x", 1, f), 1u);
  EXPECT_EQ(host::CloseFile(f), 0);
  EXPECT_EQ(ReadFile(dir / "SEEK.TXT"), "012x\r\n6789");
}

// An open file takes a new name while its old one still names it; writes
// go on into it under the new name. A name that another line moved away and
// made afresh, a vanished name, a staged write or an unusable target move
// nothing.
TEST_F(Files, RenameMovesTheOpenFileWhileItsNameStillNamesIt) {
  struct Case {
    const char* what;
    const char* mode;
    std::function<void()> meanwhile; // done between the open and the rename
    const char* target;
    int result;
    std::string oldName, newName; // contents afterwards, "" when missing
  };
  const fs::path hist = dir / "CHAT/HIST", old = dir / "CHAT/HIST.OLD";
  const Case cases[] = {
      {"append", "ab", [] {}, "K:\\CHAT\\HIST.OLD", 0, "", "ab"},
      {"replaces the target", "ab", [&] { WriteFile(old, "older"); }, "K:\\CHAT\\HIST.OLD", 0, "",
       "ab"},
      {"read", "rb", [] {}, "K:\\CHAT\\HIST.OLD", 0, "", "a"},
      {"moved away and made afresh", "ab",
       [&] {
         fs::rename(hist, dir / "CHAT/ELSEWHERE");
         WriteFile(hist, "new");
       },
       "K:\\CHAT\\HIST.OLD", -1, "new", ""},
      {"deleted", "ab", [&] { fs::remove(hist); }, "K:\\CHAT\\HIST.OLD", -1, "", ""},
      {"staged write", "wb", [] {}, "K:\\CHAT\\HIST.OLD", -1, "ab", ""},
      {"missing directory", "ab", [] {}, "K:\\CHAT\\NONE\\HIST.OLD", -1, "ab", ""},
      {"unmapped drive", "ab", [] {}, "Q:\\HIST.OLD", -1, "ab", ""},
  };
  for (const Case& c : cases) {
    fs::remove(old);
    fs::remove(dir / "CHAT/ELSEWHERE");
    WriteFile(hist, "a");
    host::File* f = host::OpenFile("K:\\CHAT\\HIST", c.mode);
    ASSERT_NE(f, nullptr) << c.what;
    if (c.mode[0] == 'w') host::WriteBytes("a", 1, f);
    c.meanwhile();
    EXPECT_EQ(host::RenameFile(f, c.target), c.result) << c.what;
    if (c.mode[0] != 'r') host::WriteBytes("b", 1, f);
    EXPECT_EQ(host::CloseFile(f), 0) << c.what;
    if (c.mode[0] == 'w') {
      EXPECT_EQ(ReadFile(hist), "ab") << c.what; // took its own name at the close
    } else {
      EXPECT_EQ(fs::exists(hist) ? ReadFile(hist) : "", c.oldName) << c.what;
    }
    EXPECT_EQ(fs::exists(old) ? ReadFile(old) : "", c.newName) << c.what;
  }
}

// A directory is no file: no mode opens it, DeleteFile leaves it, and a
// write onto its name creates nothing.
TEST_F(Files, DirectoriesAreNeitherOpenedNorDeleted) {
  for (const char* mode : {"r", "rb", "r+", "r+b", "a", "ab", "a+", "w", "wb", "w+"}) {
    EXPECT_EQ(host::OpenFile("K:\\CHAT\\LINE1", mode), nullptr) << mode;
  }
  EXPECT_EQ(host::DeleteFile("K:\\CHAT\\LINE1"), -1);
  EXPECT_TRUE(fs::is_directory(dir / "CHAT/LINE1"));
  EXPECT_EQ(Names("CHAT"), (std::set<std::string>{"LINE1", "LINE2", "LINE3"}));
  EXPECT_TRUE(Names("CHAT/LINE1").empty());
  EXPECT_EQ(host::DeleteFile("K:\\CHAT\\LINE1\\NONE.1"), -1);
}

// Times of how often text occurs in log.
int Occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
    ++n;
  return n;
}

// Names planted in the chat directory by anyone of the site's group: links
// to a secret, to a file the server may write or to nothing, and FIFOs.
// None is opened in any mode (the FIFOs without waiting: the alarm ends a
// test that hangs), nothing reaches the files they lead to, and each is
// logged once however often it is tried.
TEST_F(Files, PlantedLinksAndFifosCountAsAbsent) {
  WriteFile(dir / "SECRET", "geheim\r\n");
  WriteFile(dir / "VICTIM", "v\r\n");
  fs::create_symlink(dir / "SECRET", dir / "CHAT/AVAIL.5");
  fs::create_symlink(dir / "SECRET", dir / "CHAT/NICKNAME.5");
  fs::create_symlink(dir / "VICTIM", dir / "CHAT/HISTORY");
  fs::create_symlink(dir / "NEW", dir / "CHAT/HISTORY.OLD");
  fs::create_symlink(dir / "SECRET", dir / "CHAT/LINE1/1.2");
  ASSERT_EQ(mkfifo((dir / "CHAT/NICKNAME.6").c_str(), 0660), 0);
  ASSERT_EQ(mkfifo((dir / "CHAT/LINE2/1.3").c_str(), 0660), 0);
  const char* planted[] = {"AVAIL.5",    "NICKNAME.5", "HISTORY",   "HISTORY.OLD",
                           "LINE1\\1.2", "NICKNAME.6", "LINE2\\1.3"};
  alarm(120);
  for (int round = 0; round < 2; ++round)
    for (const char* name : planted)
      for (const char* mode : {"r", "rb", "r+", "a", "ab", "a+", "w+"}) {
        host::File* f = host::OpenFile(("K:\\CHAT\\" + std::string(name)).c_str(), mode);
        EXPECT_EQ(f, nullptr) << name << " " << mode;
        if (f) {
          host::WriteText(f, "%s\n", "public line");
          host::CloseFile(f);
        }
      }
  alarm(0);
  EXPECT_EQ(ReadFile(dir / "SECRET"), "geheim\r\n");
  EXPECT_EQ(ReadFile(dir / "VICTIM"), "v\r\n");
  EXPECT_FALSE(fs::exists(dir / "NEW"));
  const std::string log = line->HostLog();
  for (const char* name : planted) {
    std::string path = dir.path() + "/CHAT/" + name;
    std::replace(path.begin(), path.end(), '\\', '/');
    EXPECT_EQ(Occurrences(log, path + "\n"), 1) << name << "\n" << log;
  }
  // A listing takes none of them either.
  std::set<std::string> names;
  auto collect = [](const char* name, void* context) {
    static_cast<std::set<std::string>*>(context)->insert(name);
  };
  EXPECT_EQ(host::ListFiles("K:\\CHAT\\*.*", collect, &names), 0);
  EXPECT_TRUE(names.empty()) << *names.begin();
}

// An inbox that is a link leads nowhere: no read, append, delete, search,
// count, message or copy of one goes through it to the folder it names,
// also where the disk has no hard links (the copies are placed as the links
// are, by the folder held open).
void ExpectLinkedInboxRefused(const fs::path& site) {
  WriteFile(site / "ELSEWHERE/1.1", "geheim\r\n");
  fs::remove_all(site / "CHAT/LINE3");
  std::error_code error;
  fs::create_directory_symlink(site / "ELSEWHERE", site / "CHAT/LINE3", error);
  if (error) GTEST_SKIP() << "no links on this disk: " << error.message();
  EXPECT_EQ(host::OpenFile("K:\\CHAT\\LINE3\\1.1", "r"), nullptr);
  EXPECT_EQ(host::OpenFile("K:\\CHAT\\LINE3\\1.1", "a"), nullptr);
  EXPECT_EQ(host::OpenFile("K:\\CHAT\\LINE3\\2.1", "w+"), nullptr);
  EXPECT_EQ(host::DeleteFile("K:\\CHAT\\LINE3\\1.1"), -1);
  host::FindData found;
  EXPECT_EQ(host::FindFirst("K:\\CHAT\\LINE3\\*.*", 0, &found), 1);
  EXPECT_EQ(host::CountFiles("K:\\CHAT\\LINE3\\*.*", 10), 0);
  std::set<std::string> names;
  auto collect = [](const char* name, void* context) {
    static_cast<std::set<std::string>*>(context)->insert(name);
  };
  EXPECT_EQ(host::ListFiles("K:\\CHAT\\LINE3\\*.*", collect, &names), -1);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(host::MakeDirectory("K:\\CHAT\\LINE3"), -1);
  EXPECT_EQ(host::MakeDirectory("K:\\CHAT\\LINE3\\SUB"), -1);
  for (const char* mode : {"w", "wx"}) {
    host::File* f = host::OpenFile("K:\\CHAT\\LINE1\\4.1", mode);
    ASSERT_NE(f, nullptr) << mode;
    host::WriteText(f, "%s\n", "message");
    EXPECT_EQ(host::LinkFile(f, "K:\\CHAT\\LINE3\\4.1"), -1) << mode;
    EXPECT_EQ(host::LinkFile(f, "K:\\CHAT\\LINE2\\4.1"), 0) << mode;
    EXPECT_EQ(host::CloseFile(f), 0);
    fs::remove(site / "CHAT/LINE2/4.1");
  }
  std::set<std::string> elsewhere;
  for (const auto& e : fs::directory_iterator(site / "ELSEWHERE"))
    elsewhere.insert(e.path().filename());
  EXPECT_EQ(elsewhere, std::set<std::string>{"1.1"});
  EXPECT_EQ(ReadFile(site / "ELSEWHERE/1.1"), "geheim\r\n");
}

TEST_F(Files, AnInboxThatIsALinkIsNeverEntered) {
  ExpectLinkedInboxRefused(dir.path());
  EXPECT_EQ(Occurrences(line->HostLog(), dir.path() + "/CHAT/LINE3\n"), 1) << line->HostLog();
}

// A site the sysop reaches through a link (a link above the chat
// directory) works as any other, and an inbox that is a link is still none.
TEST_F(Files, ASiteReachedThroughALinkWorksAndItsLinkedInboxIsNone) {
  const std::string via = dir.path() + "-via";
  fs::create_directory_symlink(dir.path(), via);
  struct RemoveLink {
    std::string path;
    ~RemoveLink() { unlink(path.c_str()); }
  } removeLink{via};
  line.reset(); // one line at a time is the process's current line
  runtime::LineOptions options;
  options.siteDir = via;
  line = std::make_unique<runtime::ScriptedLine>(options);
  host::File* f = host::OpenFile("K:\\CHAT\\LINE1\\5.1", "w");
  ASSERT_NE(f, nullptr);
  host::WriteText(f, "%s\n", "message");
  EXPECT_EQ(host::LinkFile(f, "K:\\CHAT\\LINE2\\5.1"), 0);
  EXPECT_EQ(host::CloseFile(f), 0);
  EXPECT_EQ(ReadFile(dir / "CHAT/LINE1/5.1"), "message\r\n");
  EXPECT_EQ(ReadFile(dir / "CHAT/LINE2/5.1"), "message\r\n");
  f = host::OpenFile("K:\\CHAT\\LINE2\\5.1", "r");
  ASSERT_NE(f, nullptr);
  host::CloseFile(f);
  host::FindData found;
  EXPECT_EQ(host::FindFirst("K:\\CHAT\\LINE2\\*.*", 0, &found), 0);
  host::FindClose(&found);
  EXPECT_EQ(host::DeleteFile("K:\\CHAT\\LINE2\\5.1"), 0);
  EXPECT_EQ(host::MakeDirectory("K:\\CHAT\\LINE2"), 0);
  ExpectLinkedInboxRefused(dir.path());
}

TEST_F(FilesWithoutLinks, AnInboxThatIsALinkGetsNoCopy) {
  ExpectLinkedInboxRefused(dir.path());
}

// An inbox that is a link to a folder elsewhere is no inbox: nothing is
// staged or written where the link leads. A folder below an inbox stages in
// the chat directory as the inbox does.
TEST_F(Files, StagingFollowsTheRealDirectories) {
  fs::create_directories(dir / "ELSEWHERE");
  fs::remove(dir / "CHAT/LINE3");
  fs::create_directory_symlink(dir / "ELSEWHERE", dir / "CHAT/LINE3");
  host::File* f = host::OpenFile("K:\\CHAT\\LINE3\\1.1", "w");
  EXPECT_EQ(f, nullptr);
  if (f) host::CloseFile(f);
  EXPECT_TRUE(Names("ELSEWHERE").empty());
  EXPECT_EQ(Names("CHAT"), (std::set<std::string>{"LINE1", "LINE2", "LINE3"}));

  fs::create_directories(dir / "CHAT/LINE2/SUB");
  f = host::OpenFile("K:\\CHAT\\LINE2\\SUB\\2.1", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(Names("CHAT/LINE2/SUB").empty());
  EXPECT_EQ(Names("CHAT").size(), 4u); // the three inboxes and the dot-file
  EXPECT_EQ(host::CloseFile(f), 0);
  EXPECT_EQ(Names("CHAT/LINE2/SUB"), std::set<std::string>{"2.1"});
}

// A staged write's temporary says which line and process write it, so the
// clean-up after a dead line can tell its leftovers from writes under way.
TEST_F(Files, StagedWritesAreNamedForTheirLineAndProcess) {
  const int16_t before = host::NodeNumber;
  host::NodeNumber = 2;
  host::File* f = host::OpenFile("K:\\CHAT\\LINE3\\4.2", "w");
  host::NodeNumber = before;
  ASSERT_NE(f, nullptr);
  const std::string prefix = runtime::StagingPrefix(2, getpid());
  std::set<std::string> staged;
  for (const std::string& name : Names("CHAT"))
    if (name.rfind("LINE", 0) != 0) staged.insert(name);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged.begin()->compare(0, prefix.size(), prefix), 0) << *staged.begin();
  EXPECT_EQ(staged.begin()->size(), prefix.size() + 6);
  EXPECT_EQ(host::CloseFile(f), 0);
}

TEST_F(Files, MissingDirectoryOrFailedRenameLeavesNothing) {
  EXPECT_EQ(host::OpenFile("K:\\CHAT\\LINE9\\1.1", "w"), nullptr);
  EXPECT_FALSE(fs::exists(dir / "CHAT/LINE9"));
  EXPECT_EQ(host::OpenFile("K:\\CHAT\\LINE9\\1.1", "r+b"), nullptr);
  EXPECT_EQ(host::OpenFile("Q:\\X.TXT", "w"), nullptr); // unmapped drive

  host::File* f = host::OpenFile("K:\\CHAT\\LINE3\\5.1", "w");
  ASSERT_NE(f, nullptr);
  host::WriteText(f, "lost\n");
  fs::remove(dir / "CHAT/LINE3"); // the inbox vanishes before the close
  EXPECT_EQ(host::CloseFile(f), -1);
  EXPECT_EQ(Names("CHAT"), (std::set<std::string>{"LINE1", "LINE2"}));
}

// A disk that takes no more bytes (here: a file-size limit, which fails the
// write as a full disk does): the close reports the failure and neither the
// message nor its temporary file is left anywhere. Run in a child process,
// since the limit is process-wide.
TEST_F(Files, FullDiskLeavesNothingHalfWritten) {
  auto writeOnAFullDisk = [this] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 16;
    setrlimit(RLIMIT_FSIZE, &limit);
    host::File* f = host::OpenFile("K:\\CHAT\\LINE2\\7.1", "w");
    if (!f) std::_Exit(2);
    const std::string text(8192, 'x');
    host::WriteText(f, "%s\n", text.c_str());
    const bool failed = host::CloseFile(f) == -1;
    const std::set<std::string> chat = {"LINE1", "LINE2", "LINE3"};
    const bool empty = Names("CHAT/LINE2").empty() && Names("CHAT") == chat;
    std::_Exit(failed && empty ? 0 : 1);
  };
  EXPECT_EXIT(writeOnAFullDisk(), testing::ExitedWithCode(0), "");
  EXPECT_TRUE(Names("CHAT/LINE2").empty());
}

TEST_F(Files, SearchYieldsOrdinaryFilesOnly) {
  WriteFile(dir / "D/A.1", "1");
  WriteFile(dir / "D/b.TXT", "22");
  WriteFile(dir / "D/.hidden", "");
  fs::create_directories(dir / "D/SUB.1");
  fs::create_symlink(dir / "D/A.1", dir / "D/L.1");
  struct Case {
    const char* pattern;
    std::set<std::string> names;
  } cases[] = {
      {"K:\\D\\*.*", {"A.1", "b.TXT"}},
      {"K:\\D\\*.1", {"A.1"}},
      {"K:\\D\\B.txt", {"b.TXT"}},
      {"K:\\D\\*.2", {}},
      {"K:\\NONE\\*.*", {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> names;
    host::FindData found;
    for (int r = host::FindFirst(c.pattern, 0, &found); r == 0; r = host::FindNext(&found)) {
      names.insert(found.name);
      if (std::string(found.name) == "b.TXT") {
        EXPECT_EQ(found.size, 2u);
      }
    }
    EXPECT_EQ(names, c.names) << c.pattern;
    EXPECT_EQ(found.search, nullptr);
    host::FindClose(&found); // harmless after the end
  }
}

// A listing takes what an open for reading would take: ordinary files, not
// directories or links of any kind;
// dot-files only for a pattern that asks for them. A directory that cannot
// be read is no listing (-1), an empty match is one (0).
TEST_F(Files, ListingTakesWhatAReadWouldOpen) {
  WriteFile(dir / "D/A.1", "1");
  WriteFile(dir / "D/b.TXT", "22");
  WriteFile(dir / "D/.hidden", "");
  fs::create_directories(dir / "D/SUB.1");
  fs::create_symlink(dir / "D/A.1", dir / "D/L.1");
  fs::create_symlink(dir / "D/GONE", dir / "D/DANGLING.1");
  fs::create_symlink(dir / "D/SUB.1", dir / "D/TOSUB.1");
  struct Case {
    const char* pattern;
    int result;
    std::set<std::string> names;
  } cases[] = {
      {"K:\\D\\*.*", 0, {"A.1", "b.TXT"}},
      {"K:\\D\\*.1", 0, {"A.1"}},
      {"K:\\D\\B.txt", 0, {"b.TXT"}},
      {"K:\\D\\.*", 0, {".hidden"}},
      {"K:\\D\\*.2", 0, {}},
      {"K:\\NONE\\*.*", -1, {}},
      {"K:\\D\\A.1\\*.*", -1, {}},
      {"X:\\D\\*.*", -1, {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> names;
    auto collect = [](const char* name, void* context) {
      static_cast<std::set<std::string>*>(context)->insert(name);
    };
    EXPECT_EQ(host::ListFiles(c.pattern, collect, &names), c.result) << c.pattern;
    EXPECT_EQ(names, c.names) << c.pattern;
  }
}

// A listing made again after the directory changed shows the change,
// whichever way it was made: by a write, a delete, a rename, or another
// directory under the same name; a link planted there is never listed.
TEST_F(Files, ListingAgainShowsEveryChange) {
  WriteFile(dir / "CHAT/NICKNAME.1", "a");
  WriteFile(dir / "CHAT/NICKNAME.2", "b");
  WriteFile(dir / "ELSEWHERE/TARGET", "t");
  host::FindData found; // the line watches its inbox, as a line in the chat does
  EXPECT_EQ(host::FindFirst("K:\\CHAT\\LINE1\\*.*", 0, &found), 1);
  auto rename = [this](const char* from, const char* to) { fs::rename(dir / from, dir / to); };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::set<std::string> names;
  } steps[] = {
      {"as planted", [] {}, {"NICKNAME.1", "NICKNAME.2"}},
      {"a file written",
       [&] { WriteFile(dir / "CHAT/NICKNAME.3", "c"); },
       {"NICKNAME.1", "NICKNAME.2", "NICKNAME.3"}},
      {"a file deleted",
       [&] { fs::remove(dir / "CHAT/NICKNAME.1"); },
       {"NICKNAME.2", "NICKNAME.3"}},
      {"a host write",
       [] { host::CloseFile(host::OpenFile("K:\\CHAT\\NICKNAME.4", "w")); },
       {"NICKNAME.2", "NICKNAME.3", "NICKNAME.4"}},
      {"renamed away",
       [&] { rename("CHAT/NICKNAME.2", "CHAT/OTHER.2"); },
       {"NICKNAME.3", "NICKNAME.4"}},
      {"another name", [&] { WriteFile(dir / "CHAT/AVAIL.9", "x"); }, {"NICKNAME.3", "NICKNAME.4"}},
      {"a link out",
       [&] { fs::create_symlink(dir / "ELSEWHERE/TARGET", dir / "CHAT/NICKNAME.5"); },
       {"NICKNAME.3", "NICKNAME.4"}},
      {"its target gone",
       [&] { fs::remove(dir / "ELSEWHERE/TARGET"); },
       {"NICKNAME.3", "NICKNAME.4"}},
      {"another directory",
       [&] {
         rename("CHAT", "OLDCHAT");
         WriteFile(dir / "CHAT/NICKNAME.7", "g");
       },
       {"NICKNAME.7"}},
  };
  for (const Step& step : steps) {
    step.change();
    std::set<std::string> names;
    auto collect = [](const char* name, void* context) {
      static_cast<std::set<std::string>*>(context)->insert(name);
    };
    EXPECT_EQ(host::ListFiles("K:\\CHAT\\NICKNAME.*", collect, &names), 0) << step.what;
    EXPECT_EQ(names, step.names) << step.what;
  }
}

// The names are taken before the first visit, so a visitor may delete.
TEST_F(Files, DeletingDuringAListingWorks) {
  for (int i = 1; i <= 5; ++i)
    WriteFile(dir / ("CHAT/LINE1/" + std::to_string(i) + ".2"), "m");
  int seen = 0;
  auto remove = [](const char* name, void* context) {
    ++*static_cast<int*>(context);
    EXPECT_EQ(host::DeleteFile((std::string("K:\\CHAT\\LINE1\\") + name).c_str()), 0) << name;
  };
  EXPECT_EQ(host::ListFiles("K:\\CHAT\\LINE1\\*.*", remove, &seen), 0);
  EXPECT_EQ(seen, 5);
  EXPECT_TRUE(Names("CHAT/LINE1").empty());
}

TEST_F(Files, DeletingDuringASearchWorks) {
  for (int i = 1; i <= 5; ++i)
    WriteFile(dir / ("CHAT/LINE1/" + std::to_string(i) + ".2"), "m");
  std::set<std::string> seen;
  host::FindData found;
  for (int r = host::FindFirst("K:\\CHAT\\LINE1\\*.*", 0, &found); r == 0;
       r = host::FindNext(&found)) {
    seen.insert(found.name);
    EXPECT_EQ(host::DeleteFile((std::string("K:\\CHAT\\LINE1\\") + found.name).c_str()), 0);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_TRUE(Names("CHAT/LINE1").empty());
  EXPECT_EQ(host::DeleteFile("K:\\CHAT\\LINE1\\1.2"), -1);
}

TEST_F(Files, ReadIniValueCases) {
  WriteFile(dir / "T.INI", "; comment\r\n# other\r\n[Section]\r\nKABPATH = K:\\CHAT\\ \r\n"
                           "lines=8\r\nEMPTY=\r\nLONG=123456789\r\nNOEQUALS\r\nPUBLIC=7\n");
  struct Case {
    const char* key;
    int size;
    int found;
    const char* value;
  } cases[] = {
      {"KABPATH", 80, 1, "K:\\CHAT\\"},
      {"kabpath", 80, 1, "K:\\CHAT\\"},
      {"LINES", 5, 1, "8"},
      {"LONG", 5, 1, "1234"},
      {"EMPTY", 5, 1, ""},
      {"PRIVATE", 5, 0, "unchanged"},
      {"NOEQUALS", 5, 0, "unchanged"},
      {"comment", 5, 0, "unchanged"},
      {"PUBLIC", 5, 1, "7"},
  };
  for (const Case& c : cases) {
    char buffer[80] = "unchanged";
    EXPECT_EQ(host::ReadIniValue("K:\\T.INI", c.key, buffer, c.size) != 0, c.found != 0) << c.key;
    EXPECT_STREQ(buffer, c.value) << c.key;
  }
  char buffer[8] = "";
  EXPECT_EQ(host::ReadIniValue("K:\\MISSING.INI", "KABPATH", buffer, 8), 0);
}

TEST(DelCommand, ParsesOnlyDelOfOnePath) {
  struct Case {
    const char* command;
    std::optional<std::string> path;
  } cases[] = {
      {"del K:\\CHAT\\CHATREQ.5 *= *! *N *Q *Z", "K:\\CHAT\\CHATREQ.5"},
      {"DEL K:\\CHAT\\AVAIL.5 *= *N *! *Q *Z", "K:\\CHAT\\AVAIL.5"},
      {"  Del   NICKNAME.12", "NICKNAME.12"},
      {"del", std::nullopt},
      {"del *= *N", std::nullopt},
      {"del K:\\CHAT\\*.*", std::nullopt},
      {"del K:\\CHAT\\AVAIL.? *Q", std::nullopt},
      {"del A B", std::nullopt},
      {"del A; rm -rf /", std::nullopt},
      {"del A|B", std::nullopt},
      {"del A\nB", std::nullopt},
      {"copy A B", std::nullopt},
      {"deltree A", std::nullopt},
      {"", std::nullopt},
      // Every sign a DOS name may hold: no shell is involved.
      {"del K:\\CH$T\\NICKNAME.5 *= *N *! *Q *Z", "K:\\CH$T\\NICKNAME.5"},
      {"del K:\\A&B'C(D)\\AVAIL.5", "K:\\A&B'C(D)\\AVAIL.5"},
      {"del K:\\!#$%&'()-@^_`{}~\\X.1", "K:\\!#$%&'()-@^_`{}~\\X.1"},
      {"del K:\\M\x81LL\xE1\xFF\\X", "K:\\M\x81LL\xE1\xFF\\X"},
      {"del $(X)", "$(X)"},
      {"del \\CHAT\\AVAIL.5", "\\CHAT\\AVAIL.5"},
      {"del\tK:\\CHAT\\AVAIL.5\t*Q", "K:\\CHAT\\AVAIL.5"},
      // What DOS names cannot hold.
      {"del A\"B", std::nullopt},
      {"del A<B", std::nullopt},
      {"del A>B", std::nullopt},
      {"del A+B", std::nullopt},
      {"del A,B", std::nullopt},
      {"del A=B", std::nullopt},
      {"del A[1]", std::nullopt},
      {"del K:/CHAT/AVAIL.5", std::nullopt},
      {"del K:\\CH:T\\AVAIL.5", std::nullopt},
      {"del A\x7f", std::nullopt},
      {"del A\x1b[2J", std::nullopt},
      // No path out of the drive's folder, and a file's name at the end.
      {"del K:\\CHAT\\..\\..\\etc\\passwd", std::nullopt},
      {"del ..\\AVAIL.5", std::nullopt},
      {"del K:\\.\\AVAIL.5", std::nullopt},
      {"del K:\\CHAT\\...", std::nullopt},
      {"del K:\\CHAT\\", std::nullopt},
      {"del K:\\CHAT\\\\AVAIL.5", std::nullopt},
      {"del K:", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(runtime::ParseDelCommand(c.command, why), c.path) << c.command;
    if (!c.path) {
      EXPECT_FALSE(why.empty()) << c.command;
    }
  }
}

TEST_F(Files, DelDeletesOneFileAndRefusesTheRest) {
  WriteFile(dir / "CHAT/AVAIL.1", "Anna\r\n");
  WriteFile(dir / "CHAT/AVAIL.2", "Bert\r\n");
  EXPECT_EQ(host::RunMenuFunction(host::RunDosCommand, "del K:\\CHAT\\AVAIL.1 *= *N *! *Q *Z"), 0);
  EXPECT_FALSE(fs::exists(dir / "CHAT/AVAIL.1"));
  EXPECT_EQ(host::RunMenuFunction(host::RunDosCommand, "del K:\\CHAT\\AVAIL.1 *= *N *! *Q *Z"), 1);
  EXPECT_EQ(host::RunMenuFunction(host::RunDosCommand, "del K:\\CHAT\\AVAIL.*"), 1);
  EXPECT_EQ(host::RunMenuFunction(host::RunDosCommand, "del K:\\CHAT\\LINE1"), 1);
  EXPECT_EQ(host::RunMenuFunction(host::RunDosCommand, "echo hi > K:\\CHAT\\X"), 1);
  EXPECT_TRUE(fs::exists(dir / "CHAT/AVAIL.2"));
  EXPECT_TRUE(fs::is_directory(dir / "CHAT/LINE1"));
  EXPECT_FALSE(fs::exists(dir / "CHAT/X"));
  EXPECT_NE(line->HostLog().find("refused DOS command \"echo hi > K:\\CHAT\\X\""),
            std::string::npos);
}

TEST_F(Files, TextScreensGoOutUpToCtrlZ) {
  WriteFile(dir / "SCREENS/KAB-CHAT.ANS", std::string("\x1b[2Jscreen\x1a"
                                                      "SAUCE00\x1a",
                                                      18));
  WriteFile(dir / "SCREENS/kab-req.ans", "req");
  struct Case {
    const char* name;
    int result;
    const char* output;
  } cases[] = {
      {"KAB-CHAT", 0, "\x1b[2Jscreen"},
      {"KAB-REQ", 0, "req"},
      {"KAB-NICK", 1, "\x1b[0m\x1b[2J\x1b[H"},
      {"../KAB-CHAT", 1, ""},
      {"KAB CHAT", 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::RunMenuFunction(host::ShowTextScreen, c.name), c.result) << c.name;
    EXPECT_EQ(line->TakeOutput(), c.output) << c.name;
  }
  EXPECT_NE(line->HostLog().find("KAB-NICK.ANS is missing"), std::string::npos);
}

} // namespace
