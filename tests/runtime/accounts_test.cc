// Who may call: the ban file's lines (read, written, matched against
// addresses and names), the sysop's commands on bans and users with every
// mistake they refuse, the users file's lock, and a banned user at the
// login prompt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "runtime/config/site.h"
#include "runtime/dos/line.h"
#include "runtime/server/account_commands.h"
#include "runtime/session/bans.h"
#include "runtime/session/login.h"
#include "runtime/session/scripted.h"
#include "runtime/session/users.h"
#include "temp_site.h"

namespace runtime {
namespace {

using runtime_test::MakeSite;
using runtime_test::ReadFile;
using runtime_test::TempDir;
using runtime_test::WriteFile;

// The clock handed to the code under test, so that results don't depend on the day the tests run.
// An end at 09:00 that day is kNow + 3600, one at 07:30 is kNow - 1800.
constexpr int64_t kNow = 1800000000; // 2027-01-15T08:00:00Z

// Builds one ban line without its line end: six fields parted by tabs, which are kind, target,
// end, making time, maker and reason. An end of "-" means for ever. The making time is fixed an
// hour before kNow.
std::string Line(const std::string& kind, const std::string& what, const std::string& until,
                 const std::string& reason = "Spam") {
  return kind + "\t" + what + "\t" + until + "\t2027-01-15T07:00:00Z\tsysop\t" + reason;
}

TEST(BanLine, DecodesGoodLinesAndSaysWhatIsWrongWithDamagedOnes) {
  struct Case {
    std::string line;
    bool ban;
    std::string what;  // canonical, for a ban
    std::string wrong; // part of why, for a damaged line
  } cases[] = {
      {Line("address", "192.0.2.7", "2027-01-15T09:00:00Z"), true, "192.0.2.7", ""},
      {Line("address", "10.1.2.3/8", "-"), true, "10.0.0.0/8", ""},
      {Line("address", "2001:DB8::1", "-"), true, "2001:db8::1", ""},
      {Line("address", "2001:db8:ff::/32", "-"), true, "2001:db8::/32", ""},
      {Line("ADDRESS", "::ffff:192.0.2.9", "-"), true, "192.0.2.9", ""},
      {Line("user", "Anna Maria", "-"), true, "Anna Maria", ""},
      {Line("User", "J\x94rg", "-", ""), true, "J\x94rg", ""},
      {Line("user", "Anna", "-") + "\r", true, "Anna", ""},
      {"", false, "", ""},
      {"# a comment", false, "", ""},
      {"user\tAnna", false, "", "2 of the 6"},
      {Line("host", "Anna", "-"), false, "", "neither an address nor a user"},
      {Line("address", "300.1.1.1", "-"), false, "", "no address"},
      {Line("address", "1.2.3.4/40", "-"), false, "", "no address"},
      {Line("address", " 1.2.3.4", "-"), false, "", "no address"},
      {Line("user", "Anna:x", "-"), false, "", "no user name"},
      {Line("user", "", "-"), false, "", "no user name"},
      {Line("user", std::string(36, 'a'), "-"), false, "", "no user name"},
      {Line("user", "Anna", "morgen"), false, "", "no time"},
      {Line("user", "Anna", "2027-02-30T00:00:00Z"), false, "", "no time"},
      {Line("user", "Anna", "2027-01-15T25:00:00Z"), false, "", "no time"},
      {Line("user", "Anna", "2027-01-15 09:00:00Z"), false, "", "no time"},
      {Line("user", "Anna", "0782-01-15T09:00:00Z"), false, "", "no time"},
      {"user\tAnna\t-\tgestern\tsysop\t", false, "", "its making"},
      {Line("user", "Anna", "-", std::string(201, 'x')), false, "", "longer than 200"},
      {Line("user", "Anna", "-", "bell\a"), false, "", "control characters"},
      {Line("user", "Anna", "-", "a\tseventh field"), false, "", "control characters"},
  };
  for (const Case& c : cases) {
    Ban ban;
    std::string why;
    // False has two meanings here: a line that holds no ban (empty or a comment) leaves why empty,
    // a damaged one fills it. Both strings are fresh for each case, so nothing is left over from
    // the one before.
    EXPECT_EQ(DecodeBanLine(c.line, ban, why), c.ban) << c.line << ": " << why;
    if (c.ban) {
      EXPECT_EQ(ban.what, c.what) << c.line;
      // What is written reads back as the same ban.
      Ban again;
      ASSERT_TRUE(DecodeBanLine(EncodeBanLine(ban), again, why)) << EncodeBanLine(ban);
      // Compared in encoded form, which covers all the fields at once. The first decoding has
      // already made the target canonical, so a second round must change nothing.
      EXPECT_EQ(EncodeBanLine(again), EncodeBanLine(ban));
    } else {
      // For an empty line and a comment wrong is "", which is found in any string; for them the
      // check that counts is the next one, that why is empty.
      EXPECT_NE(why.find(c.wrong), std::string::npos) << c.line << ": " << why;
      EXPECT_EQ(why.empty(), c.wrong.empty()) << c.line;
    }
  }
}

TEST(BanTarget, AnAddressParsesAsOneAndAnythingElseMustBeAUserName) {
  struct Case {
    const char* text;
    bool ok;
    Ban::Kind kind;
    const char* what;
  } cases[] = {
      {"192.0.2.7", true, Ban::Address, "192.0.2.7"},
      {"192.0.2.0/24", true, Ban::Address, "192.0.2.0/24"},
      {"::1", true, Ban::Address, "::1"},
      {"fe80::/10", true, Ban::Address, "fe80::/10"},
      {"Anna", true, Ban::User, "Anna"},
      {"1984", true, Ban::User, "1984"}, // digits without a dot are a name
      {"M.Mueller", true, Ban::User, "M.Mueller"},
      {"AC/DC", true, Ban::User, "AC/DC"},
      {"300.1.1.1", false, Ban::User, ""},
      {"1.2.3.4/40", false, Ban::User, ""},
      {"1.2.3", false, Ban::User, ""},
      {"1.2.3.4/", false, Ban::User, ""},
      {"::1/129", false, Ban::User, ""},
      {"gg::1", false, Ban::User, ""},
      {"", false, Ban::User, ""},
      {" Anna", false, Ban::User, ""},
      {"Anna\tx", false, Ban::User, ""},
  };
  for (const Case& c : cases) {
    Ban ban;
    std::string why;
    EXPECT_EQ(ParseBanTarget(c.text, ban, why), c.ok) << c.text << ": " << why;
    // Kind and what are compared for accepted targets alone; in the refused rows of the table they
    // are mere fillers.
    if (c.ok) {
      EXPECT_EQ(ban.kind, c.kind) << c.text;
      EXPECT_EQ(ban.what, c.what) << c.text;
    } else {
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
}

TEST(BanFile, MatchesAddressesNetworksAndNamesWhileTheBanHolds) {
  TempDir dir;
  const std::string path = dir / "kabhost.bans";
  // Seven lines: a comment, three address bans, a damaged line, a user ban and an address that
  // doesn't parse. Damaged lines must not keep the bans after them from being read: Anna's stands
  // behind the first of them.
  WriteFile(path, "# bans\n" + Line("address", "192.0.2.7", "2027-01-15T09:00:00Z") + "\n" +
                      Line("address", "198.51.100.0/24", "-", "Netz") + "\n" +
                      Line("address", "2001:db8::/32", "2027-01-15T07:30:00Z") + "\n" +
                      "damaged line\n" + Line("user", "Anna", "-", "laut") + "\n" +
                      Line("address", "300.1.1.1", "-") + "\n");
  BanList list;
  std::string error;
  ASSERT_TRUE(ReadBans(path, list, error)) << error;
  // The ban that ended at 07:30 counts among the four, since reading is given no time. Whether a
  // ban still holds is decided at the lookup.
  EXPECT_EQ(list.bans.size(), 4u);
  ASSERT_EQ(list.damaged.size(), 2u);
  // Lines are numbered from 1 and comments count too, so the number is the one an editor shows. An
  // rfind from position 0 that yields 0 tests for a prefix.
  EXPECT_EQ(list.damaged[0].rfind("line 5: ", 0), 0u) << list.damaged[0];
  EXPECT_EQ(list.damaged[1].rfind("line 7: ", 0), 0u) << list.damaged[1];

  struct Case {
    const char* address;
    int64_t now;
    bool banned;
  } addresses[] = {
      {"192.0.2.7", kNow, true},
      {"::ffff:192.0.2.7", kNow, true}, // the same caller on an IPv6 socket
      {"192.0.2.8", kNow, false},
      {"192.0.2.7", kNow + 3600, false}, // it ended at 09:00
      {"198.51.100.200", kNow + 99999999, true},
      {"198.51.101.1", kNow, false},
      {"2001:db8:1::5", kNow - 3600, true},
      {"2001:DB8:1::5", kNow, false}, // it ended at 07:30
      {"2001:db9::1", kNow - 3600, false},
      {"fe80::1%eth0", kNow, false},
      {"not an address", kNow, false},
  };
  // An address that can't be parsed, or one with a zone such as fe80::1%eth0, yields no ban here
  // rather than an error.
  for (const Case& c : addresses)
    EXPECT_EQ(list.ForAddress(std::string(c.address), c.now) != nullptr, c.banned) << c.address;
  // Names match in any case but as a whole, so a ban on Anna leaves Anna2 alone.
  ASSERT_NE(list.ForUser("anna", kNow), nullptr);
  EXPECT_EQ(list.ForUser("ANNA", kNow)->reason, "laut");
  EXPECT_EQ(list.ForUser("Anna2", kNow), nullptr);
  // An address ban is no user ban of the same text, and the other way round.
  EXPECT_EQ(list.ForUser("192.0.2.7", kNow), nullptr);

  // A missing file is no ban at all; a folder in its place can't be read.
  EXPECT_TRUE(ReadBans(dir / "missing", list, error));
  // The list still held four bans from the first read, so this also shows that a read replaces
  // what the list had and doesn't add to it.
  EXPECT_TRUE(list.bans.empty());
  // Failure is kept apart from an empty list: a caller can tell "nobody is banned" from "the bans
  // are unknown".
  EXPECT_FALSE(ReadBans(dir.path(), list, error));
}

TEST(BanFile, AWriteDropsEndedBansAndIsForTheSitesGroup) {
  TempDir dir;
  const std::string path = dir / "kabhost.bans";
  // One ban for each kind of end: a minute ahead, 0 for no end, and a second past. A test for
  // "until is before now" alone would take the 0 for long over and drop Anna's ban.
  std::vector<Ban> bans(3);
  std::string why;
  ASSERT_TRUE(ParseBanTarget("192.0.2.7", bans[0], why));
  ASSERT_TRUE(ParseBanTarget("Anna", bans[1], why));
  ASSERT_TRUE(ParseBanTarget("Bert", bans[2], why));
  bans[0].until = kNow + 60;
  bans[1].until = 0;
  bans[2].until = kNow - 1;
  for (Ban& ban : bans) {
    ban.made = kNow - 3600;
    ban.by = "sysop";
  }
  // Under this umask a file created with mode 0660 would end up as 0600, and the site's group
  // could not open it. The expected 0660 thus shows that the mode doesn't depend on the umask of
  // the process that writes.
  const mode_t umask0 = umask(077);
  std::string error;
  const bool written = WriteBans(path, bans, kNow, error);
  // Put back before the first ASSERT, which leaves the function when it fails; the process would
  // otherwise keep the strict umask for the tests that follow.
  umask(umask0);
  ASSERT_TRUE(written) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  BanList list;
  ASSERT_TRUE(ReadBans(path, list, error)) << error;
  // Bert's ban was over and is gone; the other two keep their order.
  ASSERT_EQ(list.bans.size(), 2u);
  EXPECT_TRUE(list.damaged.empty());
  EXPECT_EQ(list.bans[0].what, "192.0.2.7");
  EXPECT_EQ(list.bans[0].until, kNow + 60);
  EXPECT_EQ(list.bans[1].what, "Anna");
  EXPECT_EQ(list.bans[1].until, 0);
}

// The cache is made before the file exists and must then follow each change: created, emptied,
// written again, deleted. The changes come with no pause between them, so a comparison of
// modification times in whole seconds could miss one.
TEST(BanFile, TheServersCopyFollowsTheFile) {
  TempDir dir;
  const std::string path = dir / "kabhost.bans";
  BanCache cache(path);
  const int64_t now = static_cast<int64_t>(time(nullptr));
  EXPECT_EQ(cache.Current().ForAddress(std::string("192.0.2.7"), now), nullptr);
  WriteFile(path, Line("address", "192.0.2.7", "-") + "\n");
  EXPECT_NE(cache.Current().ForAddress(std::string("192.0.2.7"), now), nullptr);
  std::string error;
  ASSERT_TRUE(WriteBans(path, {}, now, error)) << error;
  EXPECT_EQ(cache.Current().ForAddress(std::string("192.0.2.7"), now), nullptr);
  WriteFile(path, Line("address", "192.0.2.0/24", "-") + "\n");
  EXPECT_NE(cache.Current().ForAddress(std::string("192.0.2.9"), now), nullptr);
  unlink(path.c_str());
  EXPECT_EQ(cache.Current().ForAddress(std::string("192.0.2.9"), now), nullptr);
}

TEST(BanNotice, TellsUntilWhenAndWhyInGerman) {
  Ban ban;
  std::string why;
  ASSERT_TRUE(ParseBanTarget("Anna", ban, why));
  ban.reason = "zu viel L\x84rm";
  ban.until = 0;
  // With false the reason keeps its CP437 bytes and lines end in a bare LF; with true the umlaut
  // \x84 is spelled "ae" and lines end in CR LF.
  EXPECT_EQ(BanNotice(ban, false), "\nDein Zugang ist gesperrt (auf Dauer): zu viel L\x84rm\n");
  // At the door the terminal's code page is not known: plain ASCII.
  EXPECT_EQ(BanNotice(ban, true), "\r\nDein Zugang ist gesperrt (auf Dauer): zu viel Laerm\r\n");
  ban.reason.clear();
  ban.until = kNow;
  const std::string notice = BanNotice(ban, true);
  EXPECT_NE(notice.find("Dein Zugang ist gesperrt (bis "), std::string::npos) << notice;
  // Only the year is checked: the day and hour of a moment can differ with the time zone, but
  // 08:00 UTC on 15 January falls in 2027 in all of them.
  EXPECT_NE(notice.find(".2027 "), std::string::npos) << notice;
}

// Runs the sysop's commands in this process on a site of its own with a users file. The commands
// work from site_ as it was loaded, so a test that changes the site's configuration must load it
// again.
class AccountCommands : public ::testing::Test {
protected:
  void SetUp() override {
    MakeSite(dir_.path(), "USERS = users\n");
    std::string error;
    ASSERT_TRUE(LoadSiteConfig(dir_.path(), site_, error)) << error;
  }
  // Takes the words of a command without the program's name. The maker and the time are passed in,
  // so the ends of bans can be compared exactly and a later moment needs no waiting.
  serve::ControlAnswer Run(const std::vector<std::string>& args, int64_t now = kNow) {
    return serve::RunAccountCommandAs(site_, args, "sysop", now);
  }
  std::string Bans() { return ReadFile(dir_ / "kabhost.bans"); }

  TempDir dir_;
  SiteConfig site_;
};

TEST_F(AccountCommands, BanListAndUnban) {
  EXPECT_EQ(Run({"ban", "--list"}).text, "no bans\n");
  // After the target comes the length in minutes, if the next word is a number; the remaining
  // words are joined with blanks into the reason.
  auto answer = Run({"ban", "192.0.2.7", "30", "zu", "viele", "Verbindungen"});
  EXPECT_EQ(answer.status, 0) << answer.text;
  // "Beleidigungen" is no number, so it starts the reason and the ban has no end.
  answer = Run({"ban", "Jörg", "Beleidigungen"});
  EXPECT_EQ(answer.status, 0) << answer.text;
  EXPECT_NE(answer.text.find("for ever"), std::string::npos) << answer.text;
  answer = Run({"ban", "2001:db8::/32"});
  EXPECT_EQ(answer.status, 0) << answer.text;

  BanList list;
  std::string error;
  ASSERT_TRUE(ReadBans(dir_ / "kabhost.bans", list, error)) << error;
  ASSERT_EQ(list.bans.size(), 3u);
  // 30 minutes are 1800 seconds, counted from the time the command was given.
  EXPECT_EQ(list.bans[0].until, kNow + 30 * 60);
  EXPECT_EQ(list.bans[0].reason, "zu viele Verbindungen");
  EXPECT_EQ(list.bans[0].by, "sysop");
  EXPECT_EQ(list.bans[0].made, kNow);
  EXPECT_EQ(list.bans[1].what, "J\x94rg"); // kept in CP437, as callers type it
  EXPECT_EQ(list.bans[1].until, 0);

  answer = Run({"ban", "--list"});
  EXPECT_EQ(answer.status, 0);
  EXPECT_NE(answer.text.find("WHAT"), std::string::npos) << answer.text;
  // The reverse of the storing: the file's CP437 byte \x94 is shown as UTF-8 again.
  EXPECT_NE(answer.text.find("Jörg"), std::string::npos) << answer.text;
  EXPECT_NE(answer.text.find("zu viele Verbindungen"), std::string::npos) << answer.text;
  EXPECT_NE(answer.text.find("by sysop"), std::string::npos) << answer.text;
  // A ban over: not listed, and gone at the next write.
  answer = Run({"ban", "--list"}, kNow + 31 * 60);
  EXPECT_EQ(answer.text.find("192.0.2.7"), std::string::npos) << answer.text;

  // Banning again replaces the ban.
  answer = Run({"ban", "jörg", "5"});
  EXPECT_EQ(answer.status, 0);
  EXPECT_NE(answer.text.find("changed"), std::string::npos) << answer.text;
  ASSERT_TRUE(ReadBans(dir_ / "kabhost.bans", list, error));
  ASSERT_EQ(list.bans.size(), 3u);
  EXPECT_EQ(list.bans[2].until, kNow + 5 * 60);

  // Another spelling of the banned network: the target is made canonical before it is looked up,
  // so it is found as 2001:db8::/32.
  EXPECT_EQ(Run({"unban", "2001:DB8:0::/32"}).status, 0);
  EXPECT_EQ(Run({"unban", "JÖRG"}).status, 1) << "only ASCII letters are the same in any case";
  EXPECT_EQ(Run({"unban", "JöRG"}).status, 0);
  answer = Run({"unban", "192.0.2.7"}, kNow + 31 * 60);
  EXPECT_EQ(answer.status, 1) << "the ban is over already: " << answer.text;
  ASSERT_TRUE(ReadBans(dir_ / "kabhost.bans", list, error));
  // What is left is the ban on 192.0.2.7. It is over at the time of the last command, but that
  // command failed and wrote nothing, so the entry is still in the file.
  EXPECT_EQ(list.bans.size(), 1u);
}

TEST_F(AccountCommands, EveryMistakeAnswersStatusOneAndChangesNothing) {
  ASSERT_EQ(Run({"ban", "192.0.2.7", "10", "alt"}).status, 0);
  ASSERT_EQ(Run({"users", "add", "Anna"}).status, 0);
  const std::string bans = Bans(), users = ReadFile(dir_ / "users");
  // Some of these must not slip through as something else: --lsit is no user name, and 0 and -5
  // are refused as lengths instead of starting a reason. 5300000 minutes, a little over ten years,
  // is too long. A line break in a reason would split the ban's line in the file.
  const std::vector<std::vector<std::string>> mistakes = {
      {"ban"},
      {"ban", "300.1.1.1"},
      {"ban", "1.2.3.4/40"},
      {"ban", "1.2.3"},
      {"ban", "Anna:x"},
      {"ban", std::string(36, 'a')},
      {"ban", ""},
      {"ban", "--lsit"},
      {"ban", "--list", "extra"},
      {"ban", "Anna", "0"},
      {"ban", "Anna", "-5"},
      {"ban", "Anna", "99999999999"},
      {"ban", "Anna", "5300000"},
      {"ban", "Anna", "10", "zwei\nZeilen"},
      {"ban", "Anna", "10", std::string(201, 'x')},
      {"unban"},
      {"unban", "Bert"},
      {"unban", "192.0.2.8"},
      {"unban", "300.1.1.1"},
      {"unban", "192.0.2.7", "extra"},
      {"users"},
      {"users", "list", "extra"},
      {"users", "show", "Anna"},
      {"users", "add"},
      {"users", "add", "Anna"},
      {"users", "add", "ANNA"},
      {"users", "add", "Anna:x"},
      {"users", "add", "Anna", "extra"},
      {"users", "del", "Bert"},
      {"users", "lock", "Bert"},
      {"users", "unlock", "Anna"}, // no password yet
      {"kick", "1"},
      {},
  };
  for (const auto& args : mistakes) {
    std::string shown;
    for (const std::string& arg : args)
      shown += "[" + arg + "]";
    const serve::ControlAnswer answer = Run(args);
    EXPECT_EQ(answer.status, 1) << shown << ": " << answer.text;
    EXPECT_EQ(answer.text.rfind("kabhost ", 0), 0u) << shown << ": " << answer.text;
    EXPECT_EQ(answer.text.back(), '\n') << shown;
    // Compared byte for byte after every command, so a mistake that does damage is reported with
    // its own words and not at the end of the table.
    EXPECT_EQ(Bans(), bans) << shown;
    EXPECT_EQ(ReadFile(dir_ / "users"), users) << shown;
  }
}

TEST_F(AccountCommands, HelpTextsNameTheirOptions) {
  // Compared with the help functions' own texts, so new wording needs no change here; the one
  // option pinned by name is --list.
  EXPECT_EQ(Run({"ban", "--help"}).text, serve::BanHelp());
  EXPECT_EQ(Run({"unban", "--help"}).text, serve::UnbanHelp());
  EXPECT_EQ(Run({"users", "--help"}).text, serve::UsersHelp());
  EXPECT_NE(std::string(serve::BanHelp()).find("--list"), std::string::npos);
}

TEST_F(AccountCommands, UsersWithoutAUsersFileAreAMistake) {
  // Makes the site anew without the USERS setting. The configuration loaded in SetUp still names a
  // users file, hence the second load.
  MakeSite(dir_.path());
  std::string error;
  ASSERT_TRUE(LoadSiteConfig(dir_.path(), site_, error)) << error;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"users", "list"}, {"users", "add", "Anna"}}) {
    const serve::ControlAnswer answer = Run(args);
    EXPECT_EQ(answer.status, 1);
    EXPECT_NE(answer.text.find("no users file"), std::string::npos) << answer.text;
  }
  // Adding a user must not create a file that the site doesn't name.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "users"));
}

TEST_F(AccountCommands, UsersListAddDelLockAndUnlock) {
  std::string error;
  ASSERT_TRUE(SetPassword(dir_ / "users", "Anna", "geheim", error)) << error;
  ASSERT_TRUE(SetPassword(dir_ / "users", "Bert", "passwort", error)) << error;
  // Comments and other users' lines stay as they are, byte for byte.
  const std::string before = ReadFile(dir_ / "users");
  // Anna was set first, so her line is the first, taken with its LF; the rest is Bert's. The
  // hashes can't be known beforehand, so the expected file is put together from these pieces.
  const std::string anna = before.substr(0, before.find('\n') + 1);
  const std::string bert = before.substr(anna.size());
  WriteFile(dir_ / "users", "# the callers\n" + anna + "\n" + bert);

  EXPECT_EQ(Run({"users", "list"}).text, "Anna\nBert\n");
  EXPECT_EQ(Run({"users", "add", "Cora"}).status, 0);
  EXPECT_EQ(Run({"users", "lock", "anna"}).status, 0);
  const serve::ControlAnswer again = Run({"users", "lock", "Anna"});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.text.find("locked already"), std::string::npos) << again.text;
  const std::string listed = Run({"users", "list"}).text;
  // Cora was added without a password and counts as locked, but is shown apart from Anna, whom the
  // sysop locked.
  EXPECT_EQ(listed, "Anna  locked\nBert\nCora  locked (no password yet)\n");
  EXPECT_EQ(listed.find('$'), std::string::npos) << "never a hash";
  // A lock is a "!" put before the hash, which stays whole so that unlocking can bring the same
  // password back. "Anna:" is five characters, so substr(5) is the hash with its line end. A user
  // without a password has the "!" alone.
  EXPECT_EQ(ReadFile(dir_ / "users"),
            "# the callers\nAnna:!" + anna.substr(5) + "\n" + bert + "Cora:!\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "users").c_str(), &st), 0);
  // For the owner alone, unlike the ban file's 0660, since this file holds password hashes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A locked user's right password lets nobody in; neither does a user
  // without one, whatever is typed.
  EXPECT_FALSE(CheckPassword(dir_ / "users", "Anna", "geheim"));
  EXPECT_FALSE(CheckPassword(dir_ / "users", "Cora", ""));
  // "!" is exactly what Cora's password field holds; typing it must not count as a match.
  EXPECT_FALSE(CheckPassword(dir_ / "users", "Cora", "!"));
  EXPECT_TRUE(CheckPassword(dir_ / "users", "Bert", "passwort"));

  // A new password keeps the sysop's lock; the first password opens a new user.
  bool keptLock = false;
  // The new hash is stored behind the "!" that is there, and keptLock tells the caller that the
  // user still can't log in.
  ASSERT_TRUE(SetPassword(dir_ / "users", "Anna", "neu", error, &keptLock)) << error;
  EXPECT_TRUE(keptLock);
  EXPECT_FALSE(CheckPassword(dir_ / "users", "Anna", "neu"));
  ASSERT_TRUE(SetPassword(dir_ / "users", "Cora", "erstes", error, &keptLock)) << error;
  // It was true from the call before, so SetPassword must set it in both cases and not just when a
  // lock is kept.
  EXPECT_FALSE(keptLock);
  EXPECT_TRUE(CheckPassword(dir_ / "users", "Cora", "erstes"));

  EXPECT_EQ(Run({"users", "unlock", "Anna"}).status, 0);
  // Unlocking opens the account with the password set while it was locked, not with the old one.
  EXPECT_TRUE(CheckPassword(dir_ / "users", "Anna", "neu"));
  EXPECT_EQ(Run({"users", "del", "BERT"}).status, 0);
  EXPECT_FALSE(CheckPassword(dir_ / "users", "Bert", "passwort"));
  EXPECT_EQ(Run({"users", "list"}).text, "Anna\nCora\n");
  EXPECT_EQ(ReadFile(dir_ / "users").rfind("# the callers\n", 0), 0u);
}

// Two writers of the users file (the server's users command and kabhost
// passwd) take turns on its folder: while another holds the turn, neither
// writes, so no change is lost and no half-written file is renamed into
// place; one that never lets go is waited for only briefly.
TEST_F(AccountCommands, WritersOfTheUsersFileTakeTurns) {
  std::string error;
  ASSERT_TRUE(SetPassword(dir_ / "users", "Anna", "geheim", error)) << error;
  const std::string before = ReadFile(dir_ / "users");
  // A flock belongs to the open file, not to the process, so this separate descriptor shuts out
  // the writers called below although they run in the same process.
  const int folder = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_EX), 0);
  EXPECT_FALSE(SetPassword(dir_ / "users", "Bert", "passwort", error));
  EXPECT_NE(error.find("another process is changing the users file"), std::string::npos) << error;
  const serve::ControlAnswer answer = Run({"users", "lock", "Anna"});
  EXPECT_EQ(answer.status, 1) << answer.text;
  EXPECT_EQ(ReadFile(dir_ / "users"), before);
  // Closing the only descriptor of this open file gives up its lock, and both changes that were
  // refused now go through.
  close(folder);
  EXPECT_TRUE(SetPassword(dir_ / "users", "Bert", "passwort", error)) << error;
  EXPECT_EQ(Run({"users", "lock", "Anna"}).status, 0);
}

// Logs callers in on a scripted line. MakeTheSite comes first, as it fills the configuration and
// the line options that Login uses; the ban file is written after it.
class BannedLogin : public ::testing::Test {
protected:
  void MakeTheSite(bool users) {
    MakeSite(dir_.path(), users ? "USERS = users\n" : "");
    std::string error;
    if (users) {
      ASSERT_TRUE(SetPassword(dir_ / "users", "Anna", "geheim", error)) << error;
    }
    ASSERT_TRUE(LoadSiteConfig(dir_.path(), site_, error)) << error;
    options_.siteDir = dir_.path();
  }
  void BanAnna(const std::string& until) {
    // The name is in capitals while the callers type Anna or anna, so each test also relies on the
    // match in any case.
    WriteFile(dir_ / "kabhost.bans", Line("user", "ANNA", until, "Spam") + "\n");
  }
  // The login with input; ended tells whether the line ended.
  bool Login(const std::string& input, bool& ended) {
    // A fresh line for each login, so output_ and log_ hold what this one call produced.
    ScriptedLine line(options_);
    line.Remote(input);
    std::string name;
    ended = false;
    bool ok = false;
    try {
      ok = LoginCaller(site_, name);
    } catch (const LineEnded&) {
      ended = true;
    }
    // Taken while the line still exists, and after the catch, so that the text shown to a caller
    // who was turned away is there to check.
    output_ = line.TakeOutput();
    log_ = line.HostLog();
    return ok;
  }

  TempDir dir_;
  SiteConfig site_;
  LineOptions options_;
  std::string output_, log_;
};

TEST_F(BannedLogin, IsTurnedAwayOnlyAfterTheRightPassword) {
  MakeTheSite(true);
  BanAnna("-");
  bool ended = false;
  // A wrong password reads the same as for any name: the ban shows nowhere.
  EXPECT_FALSE(Login("Anna\rfalsch\rAnna\rfalsch\rAnna\rfalsch\r", ended));
  // Three wrong tries make the login fail, but LoginCaller returns as usual and doesn't end the
  // line itself.
  EXPECT_FALSE(ended);
  EXPECT_EQ(output_.find("gesperrt"), std::string::npos) << output_;
  EXPECT_NE(output_.find("Name oder Passwort falsch."), std::string::npos);
  EXPECT_EQ(log_.find("banned"), std::string::npos) << log_;

  EXPECT_FALSE(Login("Anna\rgeheim\r", ended));
  EXPECT_TRUE(ended);
  EXPECT_NE(output_.find("Dein Zugang ist gesperrt (auf Dauer): Spam"), std::string::npos)
      << output_;
  EXPECT_NE(log_.find("login: Anna is banned for ever (reason: Spam), turned away"),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find("call ends: banned user"), std::string::npos) << log_;
}

TEST_F(BannedLogin, AnEndedBanLetsTheUserIn) {
  MakeTheSite(true);
  // LoginCaller takes no time, so the ban's end is set from the real clock and not from kNow.
  BanAnna(BanTimeText(static_cast<int64_t>(time(nullptr)) - 60));
  bool ended = false;
  EXPECT_TRUE(Login("Anna\rgeheim\r", ended));
  EXPECT_FALSE(ended);
  EXPECT_EQ(output_.find("gesperrt"), std::string::npos) << output_;
}

TEST_F(BannedLogin, WithoutPasswordsTheNameIsTurnedAway) {
  // Without a users file the name alone lets a caller in, so the ban is applied as soon as the
  // name is given.
  MakeTheSite(false);
  BanAnna(BanTimeText(static_cast<int64_t>(time(nullptr)) + 600));
  bool ended = false;
  EXPECT_FALSE(Login("anna\r", ended));
  EXPECT_TRUE(ended);
  EXPECT_NE(output_.find("Dein Zugang ist gesperrt (bis "), std::string::npos) << output_;
  // The same ban file leaves other names alone: Bert gets in by his name.
  EXPECT_TRUE(Login("Bert\r", ended));
}

} // namespace
} // namespace runtime
