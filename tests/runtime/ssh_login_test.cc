// The SSH way in without a network: who is let in (with and without a users
// file, the same password rules as the host's prompt), which code page a
// pty's TERM picks, and the site's host key, made once and kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/session/guess_brake.h"
#include "runtime/session/session.h"
#include "runtime/session/users.h"
#include "runtime/ssh/auth.h"
#include "runtime/ssh/host_key.h"
#include "runtime/ssh/terminal.h"
#include "temp_site.h"

namespace runtime {
namespace {

using runtime_test::ReadFile;
using runtime_test::TempDir;
using runtime_test::WriteFile;

// A site folder, with a users file holding "Anna" (geheim) and "Jörg"
// (grün, both CP437 as kabhost passwd keeps them) when users is true, and
// hooks that only count: the time moves by what is slept.
class SshLoginTest : public ::testing::Test {
protected:
  void MakeSite(bool users) {
    site_.siteDir = dir_.path();
    if (!users) return;
    site_.usersFile = "users";
    std::string error;
    ASSERT_TRUE(SetPassword(dir_ / "users", "Anna", "geheim", error)) << error;
    ASSERT_TRUE(SetPassword(dir_ / "users", "J\x94rg", "gr\x81n", error)) << error;
  }
  SshAuthentication Make(GuessBrake* brake = nullptr) {
    SshAuthentication::Hooks hooks;
    hooks.nowMs = [this] { return nowMs_; };
    hooks.sleep = [this](int64_t ms) {
      slept_.push_back(ms);
      nowMs_ = stopAtMs_ >= 0 ? std::min(nowMs_ + ms, stopAtMs_) : nowMs_ + ms;
    };
    hooks.log = [this](const std::string& text) { log_ += text + "\n"; };
    hooks.deadlineMs = deadlineMs_;
    return SshAuthentication(site_, brake, "192.0.2.9", hooks);
  }

  TempDir dir_;
  SiteConfig site_;
  int64_t nowMs_ = 1000000;
  int64_t deadlineMs_ = -1; // the connection's login deadline (-1: none)
  int64_t stopAtMs_ = -1;   // a sleep is cut short here, as when the host stops
  std::vector<int64_t> slept_;
  std::string log_;
};

TEST_F(SshLoginTest, WithoutUsersFileAnyoneIsLetInAndAskedForTheName) {
  MakeSite(false);
  SshAuthentication auth = Make();
  EXPECT_FALSE(auth.NeedsPassword());
  EXPECT_TRUE(auth.None());
  EXPECT_TRUE(auth.LoggedIn());
  // The session asks the name: none is taken from the client.
  EXPECT_EQ(auth.UserName(), "");
  // A client that skips "none" gets in with whatever password it sends.
  SshAuthentication other = Make();
  EXPECT_TRUE(other.Password("egal", "irgendwas"));
  EXPECT_EQ(other.UserName(), "");
  EXPECT_TRUE(slept_.empty());
}

TEST_F(SshLoginTest, PasswordsFollowTheHostsRules) {
  MakeSite(true);
  struct Try {
    const char* user;     // UTF-8, as the client sends it
    const char* password; // UTF-8
    bool in;
  };
  struct Case {
    const char* what;
    std::vector<Try> tries;
    bool in, exhausted;
    std::string name; // CP437
    int wrong;        // log lines of wrong tries
  } cases[] = {
      {"right at once", {{"Anna", "geheim", true}}, true, false, "Anna", 0},
      {"name in another case", {{"anna", "geheim", true}}, true, false, "anna", 0},
      {"umlauts in name and password",
       {{"J\xC3\xB6rg", "gr\xC3\xBCn", true}},
       true,
       false,
       "J\x94rg",
       0},
      {"second try", {{"Anna", "falsch", false}, {"Anna", "geheim", true}}, true, false, "Anna", 1},
      {"unknown name is just wrong",
       {{"Bert", "geheim", false}, {"Anna", "geheim", true}},
       true,
       false,
       "Anna",
       1},
      {"three wrong end it, the fourth is not tried",
       {{"Anna", "a", false},
        {"Anna", "b", false},
        {"Bert", "c", false},
        {"Anna", "geheim", false}},
       false,
       true,
       "",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slept_.clear();
    log_.clear();
    SshAuthentication auth = Make();
    EXPECT_TRUE(auth.NeedsPassword());
    EXPECT_FALSE(auth.None());
    for (const Try& t : c.tries)
      EXPECT_EQ(auth.Password(t.user, t.password), t.in) << t.user;
    EXPECT_EQ(auth.LoggedIn(), c.in);
    EXPECT_EQ(auth.Exhausted(), c.exhausted);
    EXPECT_EQ(auth.UserName(), c.name);
    // Each wrong password: a log line and the pause before the answer.
    size_t lines = 0;
    for (size_t at = 0; (at = log_.find("login: wrong name or password", at)) != std::string::npos;
         ++at)
      ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(c.wrong)) << log_;
    EXPECT_EQ(slept_, std::vector<int64_t>(c.wrong, 1000));
    if (c.wrong > 0) {
      EXPECT_NE(log_.find("(try " + std::to_string(c.wrong) + " of 3)"), std::string::npos);
    }
    for (const char* secret : {"Anna", "anna", "Bert", "geheim", "falsch"})
      EXPECT_EQ(log_.find(secret), std::string::npos) << secret;
  }
}

// The brake counts an address's failures on every connection: once it has
// failed three times, a new connection's try waits its turn first.
TEST_F(SshLoginTest, TheBrakeDelaysTheAnswerOfAnAddressThatFailed) {
  MakeSite(true);
  auto brake = GuessBrake::Create(16);
  ASSERT_TRUE(brake);
  SshAuthentication first = Make(brake.get());
  for (const char* password : {"a", "b", "c"})
    EXPECT_FALSE(first.Password("Anna", password));
  EXPECT_EQ(slept_, (std::vector<int64_t>{1000, 1000, 1000}));
  slept_.clear();
  log_.clear();
  SshAuthentication second = Make(brake.get());
  EXPECT_TRUE(second.Password("Anna", "geheim"));
  ASSERT_EQ(slept_.size(), 1u);
  EXPECT_GT(slept_[0], 0);
  EXPECT_NE(log_.find("password tries from 192.0.2.9 are slowed"), std::string::npos) << log_;
}

// A try whose turn at the brake comes after the connection's deadline, or
// whose wait is cut short, is never checked, however right its password:
// each connection would otherwise get one check at its deadline, and an
// address with many connections would guess as fast as it opens them.
TEST_F(SshLoginTest, ATryIsCheckedOnlyOnceItsTurnHasCome) {
  MakeSite(true);
  struct Case {
    const char* what;
    int64_t deadlineIn; // from the try (-1: no deadline)
    int64_t stopIn;     // a sleep is cut short this long after the try (-1: never)
    bool checked;
  } cases[] = {
      {"the turn comes in time", 5000, -1, true},
      {"the turn comes just at the deadline", 1000, -1, true},
      {"the turn comes after the deadline", 999, -1, false},
      {"the host stops during the wait", -1, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh brake with three failures of the address: its next try waits 1 s.
    auto brake = GuessBrake::Create(16);
    ASSERT_TRUE(brake);
    for (int i = 0; i < 3; ++i)
      brake->NoteFailure("192.0.2.9", nowMs_);
    deadlineMs_ = c.deadlineIn < 0 ? -1 : nowMs_ + c.deadlineIn;
    stopAtMs_ = c.stopIn < 0 ? -1 : nowMs_ + c.stopIn;
    slept_.clear();
    log_.clear();
    SshAuthentication auth = Make(brake.get());
    EXPECT_EQ(auth.Password("Anna", "geheim"), c.checked);
    EXPECT_EQ(auth.LoggedIn(), c.checked);
    EXPECT_EQ(auth.TurnMissed(), !c.checked);
    EXPECT_NE(log_.find("password tries from 192.0.2.9 are slowed, this one waits 1 s"),
              std::string::npos)
        << log_;
    if (!c.checked) {
      // No wrong try is counted or logged for it, and it ends the way in:
      // a further try is not checked either, nor waited for.
      EXPECT_EQ(log_.find("wrong name or password"), std::string::npos) << log_;
      EXPECT_FALSE(auth.Exhausted());
      const size_t sleeps = slept_.size();
      EXPECT_FALSE(auth.Password("Anna", "geheim"));
      EXPECT_EQ(slept_.size(), sleeps);
      // A turn past the deadline is not even waited for.
      if (c.deadlineIn >= 0) {
        EXPECT_TRUE(slept_.empty());
      }
    }
    nowMs_ += 60000;
  }
  stopAtMs_ = deadlineMs_ = -1;
}

// What follows a NUL is not what a C string shows: a name or password with
// one is refused unchecked, as a wrong try of the connection.
TEST_F(SshLoginTest, ANulInNameOrPasswordIsRefused) {
  using namespace std::string_literals;
  MakeSite(true);
  SshAuthentication auth = Make();
  EXPECT_FALSE(auth.Password("Anna\0root"s, "geheim"));
  EXPECT_FALSE(auth.Password("Anna", "geheim\0x"s));
  EXPECT_FALSE(auth.NulInside());
  EXPECT_FALSE(auth.LoggedIn());
  EXPECT_TRUE(auth.Exhausted());
  EXPECT_FALSE(auth.Password("Anna", "geheim"));
  EXPECT_EQ(slept_, (std::vector<int64_t>{1000, 1000, 1000}));
  EXPECT_NE(log_.find("with a NUL character in it, refused (try 3 of 3)"), std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("wrong name or password"), std::string::npos) << log_;
}

TEST(SshCodePage, TermAndCharsetPickIt) {
  struct Case {
    const char* term;
    const char* charset;
    bool utf8, bbs;
    std::string source;
  } cases[] = {
      {"xterm-256color", "auto", true, false, "TERM"}, {"ansi", "auto", false, true, "TERM"},
      {"SyncTERM", "auto", false, true, "TERM"},       {"", "auto", true, false, "TERM"},
      {"ansi", "utf8", true, true, "CHARSET"},         {"xterm", "cp437", false, false, "CHARSET"},
  };
  for (const Case& c : cases) {
    SshCodePage page = ChooseSshCodePage(c.term, c.charset);
    EXPECT_EQ(page.utf8, c.utf8) << c.term << " " << c.charset;
    EXPECT_EQ(page.bbs, c.bbs) << c.term << " " << c.charset;
    EXPECT_EQ(page.source, c.source) << c.term << " " << c.charset;
  }
}

// What OpenSSH's ssh-keygen says the key's fingerprint is (what a caller's
// client shows), or "" when it can't tell.
std::string KeygenFingerprint(const std::string& path) {
  std::string command = "ssh-keygen -lf '" + path + "' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (!out) return "";
  char line[512] = {};
  std::string said = fgets(line, sizeof line, out) ? line : "";
  pclose(out);
  size_t start = said.find("SHA256:");
  return start == std::string::npos ? "" : said.substr(start, said.find(' ', start) - start);
}

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(SshHostKey, MadeOnceKeptPrivateAndReused) {
  TempDir dir;
  const std::string path = dir / kSshHostKeyFile;
  HostKeyFacts made, again;
  std::string why;
  ssh_key key = LoadOrMakeHostKey(path, made, why);
  ASSERT_NE(key, nullptr) << why;
  ssh_key_free(key);
  EXPECT_TRUE(made.made);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadFile(path).rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(made.fingerprint, KeygenFingerprint(path));
  // The next start reads the same key, and makes a key others could read
  // private again.
  chmod(path.c_str(), 0644);
  key = LoadOrMakeHostKey(path, again, why);
  ASSERT_NE(key, nullptr) << why;
  ssh_key_free(key);
  EXPECT_FALSE(again.made);
  EXPECT_EQ(again.fingerprint, made.fingerprint);
  EXPECT_EQ(ModeOf(path), 0600u);
}

// A key file that is there but no usable key stops the start and stays as
// it is: a new key would look like an attack to every caller's client.
TEST(SshHostKey, AnUnreadableKeyIsNeverReplaced) {
  TempDir dir;
  const std::string path = dir / kSshHostKeyFile;
  for (const std::string& bytes : {std::string("kein Schl\x81ssel\n"), std::string()}) {
    WriteFile(path, bytes);
    chmod(path.c_str(), 0600);
    HostKeyFacts facts;
    std::string why;
    EXPECT_EQ(LoadOrMakeHostKey(path, facts, why), nullptr);
    EXPECT_NE(why.find(path), std::string::npos) << why;
    EXPECT_EQ(ReadFile(path), bytes);
  }
}

// A link or a FIFO planted as the key file (the site is its group's to
// write) stops the start and is left as it is: the file a link leads to
// keeps its mode and bytes, and a FIFO holds nothing up (the alarm ends a
// test that hangs).
TEST(SshHostKey, ALinkOrFifoInItsPlaceIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string path = dir / kSshHostKeyFile;
  const std::string secret = dir / "secret";
  WriteFile(secret, "geheim\n");
  chmod(secret.c_str(), 0644);
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    unlink(path.c_str());
    c.plant();
    HostKeyFacts facts;
    std::string why;
    alarm(60);
    ssh_key key = LoadOrMakeHostKey(path, facts, why);
    alarm(0);
    EXPECT_EQ(key, nullptr) << c.what;
    ssh_key_free(key);
    EXPECT_NE(why.find(path), std::string::npos) << c.what << ": " << why;
    EXPECT_FALSE(facts.made) << c.what;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.what;
    EXPECT_FALSE(S_ISREG(st.st_mode)) << c.what;
  }
  EXPECT_EQ(ModeOf(secret), 0644u);
  EXPECT_EQ(ReadFile(secret), "geheim\n");
}

} // namespace
} // namespace runtime
