// Logging a caller in, on a scripted line: the name prompt, passwords from
// the site's users file (hashed by crypt), wrong tries, and callers who hang
// up or stay idle at a prompt.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "runtime/dos/line.h"
#include "runtime/session/guess_brake.h"
#include "runtime/session/login.h"
#include "runtime/session/scripted.h"
#include "runtime/session/session.h"
#include "runtime/session/users.h"
#include "temp_site.h"

namespace runtime {
namespace {

using runtime_test::MakeSite;
using runtime_test::ReadFile;
using runtime_test::TempDir;
using runtime_test::WriteFile;

std::string observed;
void Observe(const std::string& name) {
  observed = name;
}

class LoginTest : public ::testing::Test {
protected:
  // A site; with users, a users file holding "Anna" with password "geheim".
  void MakeTheSite(bool users, const std::string& extra = "") {
    MakeSite(dir_.path(), (users ? "USERS = users\n" : "") + extra);
    if (users) {
      std::string error;
      ASSERT_TRUE(SetPassword(dir_ / "users", "Anna", "geheim", error)) << error;
    }
    std::string error;
    ASSERT_TRUE(LoadSiteConfig(dir_.path(), site_, error)) << error;
    options_.siteDir = dir_.path();
  }
  // Runs LoginCaller with the scheduled input; false also when the line ended.
  bool Login(ScriptedLine& line, std::string& name, bool& ended) {
    ended = false;
    observed.clear();
    SetLoginObserver(&Observe);
    bool ok = false;
    try {
      ok = LoginCaller(site_, name);
    } catch (const LineEnded&) {
      ended = true;
    }
    SetLoginObserver(nullptr);
    output_ = line.TakeOutput();
    return ok;
  }

  TempDir dir_;
  SiteConfig site_;
  LineOptions options_;
  std::string output_;
};

TEST_F(LoginTest, NameIsTrimmedAndEmptyAsksAgain) {
  MakeTheSite(false);
  ScriptedLine line(options_);
  line.Remote("\r   \r  Karl Otto  \r\n");
  std::string name;
  bool ended;
  EXPECT_TRUE(Login(line, name, ended));
  EXPECT_EQ(name, "Karl Otto");
  EXPECT_EQ(observed, "Karl Otto");
  EXPECT_NE(output_.find("Willkommen"), std::string::npos);
  EXPECT_NE(output_.find("Bitte gib deinen Namen ein."), std::string::npos);
  EXPECT_EQ(output_.find("Passwort"), std::string::npos);
}

TEST_F(LoginTest, LongNamesAreCutAt35) {
  MakeTheSite(false);
  ScriptedLine line(options_);
  line.Remote(std::string(500, 'n') + "\r");
  std::string name;
  bool ended;
  EXPECT_TRUE(Login(line, name, ended));
  EXPECT_EQ(name, std::string(35, 'n'));
}

TEST_F(LoginTest, Passwords) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string input;
    bool ok;
    std::string name;
    bool wrongShown;
  } cases[] = {
      {"right password", "Anna\rgeheim\r", true, "Anna", false},
      {"name in other case", "anna\r\ngeheim\r\n", true, "anna", false},
      {"Backspace edits the password", "Anna\rgeheix\x08m\r", true, "Anna", false},
      {"second try", "Anna\rfalsch\rAnna\rgeheim\r", true, "Anna", true},
      {"unknown name is just wrong", "Bert\rgeheim\rAnna\rgeheim\r", true, "Anna", true},
      {"three wrong tries end the call", "Anna\ra\rAnna\rb\rBert\rgeheim\rAnna\rgeheim\r", false,
       "", true},
      // A NUL typed at a prompt is no key: it neither ends the name nor the
      // password, so "Anna\0root" is another name and "geheim\0x" another
      // password.
      {"a NUL does not end the name", "Anna\0root\rgeheim\rAnna\rgeheim\r"s, true, "Anna", true},
      {"a NUL does not end the password", "Anna\rgeheim\0x\rAnna\rgeheim\r"s, true, "Anna", true},
      // Cursor keys are dropped whole; an Enter that breaks a sequence off is
      // still Enter.
      {"a cursor key in the password is dropped", "Anna\rgeh\x1b[Deim\r", true, "Anna", false},
      {"Enter after an unfinished sequence ends the password", "Anna\rgeheim\x1b[\rAnna\rfalsch\r",
       true, "Anna", false},
  };
  MakeTheSite(true);
  for (const Case& c : cases) {
    ScriptedLine line(options_);
    line.Remote(c.input);
    std::string name;
    bool ended;
    EXPECT_EQ(Login(line, name, ended), c.ok) << c.what;
    EXPECT_FALSE(ended) << c.what;
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.what;
    }
    EXPECT_EQ(observed, c.name) << c.what;
    // The password never shows; stars stand for it.
    EXPECT_EQ(output_.find("geheim"), std::string::npos) << c.what;
    EXPECT_NE(output_.find("Passwort: "), std::string::npos) << c.what;
    EXPECT_EQ(output_.find("Name oder Passwort falsch.") != std::string::npos, c.wrongShown)
        << c.what;
    EXPECT_EQ(line.HostLog().find("geheim"), std::string::npos) << c.what;
  }
}

TEST_F(LoginTest, MissingUsersFileLetsNobodyIn) {
  MakeTheSite(false, "USERS = nosuchfile\n");
  ScriptedLine line(options_);
  line.Remote("Anna\rgeheim\rAnna\rgeheim\rAnna\rgeheim\r");
  std::string name;
  bool ended;
  EXPECT_FALSE(Login(line, name, ended));
  EXPECT_NE(output_.find("Zu viele Fehlversuche"), std::string::npos);
}

// A users file the server can't read is the site's fault, not the
// caller's: the log says what is wrong with the file, never "wrong name or
// password", and the address is not braked for it.
TEST_F(LoginTest, UnreadableUsersFileIsLoggedAsThat) {
  struct Case {
    const char* what;
    const char* users;
    const char* reason;
  } cases[] = {
      {"missing", "USERS = nosuchfile\n", "can't be read (No such file or directory)"},
      {"a folder", "USERS = work\n", "can't be read (Is a directory)"},
  };
  for (const Case& c : cases) {
    MakeTheSite(false, c.users);
    std::filesystem::create_directories(dir_ / "work");
    ScriptedLine line(options_);
    line.Remote("Anna\rgeheim\rAnna\rgeheim\rAnna\rgeheim\r");
    std::string name;
    bool ended;
    EXPECT_FALSE(Login(line, name, ended)) << c.what;
    const std::string log = line.HostLog();
    EXPECT_NE(log.find("login: the users file " + UsersPath(site_) + " " + c.reason),
              std::string::npos)
        << c.what << ": " << log;
    EXPECT_EQ(log.find("wrong name or password"), std::string::npos) << c.what << ": " << log;
  }
}

TEST_F(LoginTest, HangUpOrIdleAtAPromptEndsTheLine) {
  MakeTheSite(true, "IDLE_LOGOFF_SECONDS = 300\nLOGIN_SECONDS = 600\nNAME_SECONDS = 600\n");
  for (const std::string& typed :
       {std::string(""), std::string("Anna\r"), std::string("Anna\rge")}) {
    {
      ScriptedLine line(options_);
      line.Remote(typed);
      line.HangUp();
      std::string name;
      bool ended;
      EXPECT_FALSE(Login(line, name, ended));
      EXPECT_TRUE(ended) << "hang-up after \"" << typed << "\"";
    }
    {
      ScriptedLine line(options_);
      line.Remote(typed);
      line.HangUp(line.NowMs() + 301 * 1000); // the idle limit comes first
      std::string name;
      bool ended;
      EXPECT_FALSE(Login(line, name, ended));
      EXPECT_TRUE(ended);
      EXPECT_NE(output_.find("zu lange unt\x84tig"), std::string::npos) << "idle after " << typed;
      EXPECT_EQ(observed, "");
    }
  }
}

// Once the address's turn would come after the login's deadline, the call
// ends at once: the password is never asked for nor checked, and the line is
// not held until the deadline.
TEST_F(LoginTest, ATurnAfterTheLoginDeadlineEndsTheCallAtOnce) {
  MakeTheSite(true, "LOGIN_SECONDS = 5\n");
  auto brake = GuessBrake::Create(16);
  ASSERT_TRUE(brake);
  SetGuessBrake(brake.get(), "192.0.2.7");
  ScriptedLine line(options_);
  const int64_t start = line.NowMs();
  // Three failures, then turns booked by other connections fill the time.
  for (int i = 0; i < 3; ++i)
    brake->NoteFailure("192.0.2.7", start);
  for (int i = 0; i < 5; ++i)
    brake->BookTry("192.0.2.7", start);
  line.Remote("Anna\rgeheim\r");
  line.HangUp(start + 60000);
  std::string name;
  bool ended;
  EXPECT_FALSE(Login(line, name, ended));
  EXPECT_TRUE(ended);
  EXPECT_LT(line.NowMs() - start, 5000);
  EXPECT_NE(output_.find("bitte versuche es sp\x84ter noch einmal."), std::string::npos) << output_;
  EXPECT_EQ(output_.find("Passwort: "), std::string::npos) << output_;
  EXPECT_EQ(observed, "");
  EXPECT_NE(line.HostLog().find("would come after LOGIN_SECONDS"), std::string::npos)
      << line.HostLog();
  SetGuessBrake(nullptr, "");
}

// A caller who keeps sending a key now and then, never finishing the login,
// is logged off when the login's time is up: the keys reset the idle time
// at the prompt, but not the login's deadline.
TEST_F(LoginTest, TricklingKeysDoNotExtendTheLoginTime) {
  MakeTheSite(true, "IDLE_LOGOFF_SECONDS = 300\nLOGIN_SECONDS = 60\nNAME_SECONDS = 600\n");
  struct Case {
    const char* prompt;
    std::string first; // typed at 0 s
  } cases[] = {{"Name", ""}, {"Passwort", "Anna\r"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    ScriptedLine line(options_);
    const int64_t start = line.NowMs();
    line.Remote(c.first, start);
    for (int i = 1; i <= 30; ++i)
      line.Remote("x", start + i * 10000);
    line.HangUp(start + 400000);
    std::string name;
    bool ended;
    EXPECT_FALSE(Login(line, name, ended));
    EXPECT_TRUE(ended);
    EXPECT_NE(output_.find("Die Anmeldung hat zu lange gedauert"), std::string::npos) << output_;
    EXPECT_EQ(line.NowMs() - start, 60000);
    EXPECT_EQ(observed, "");
  }
}

// Until a name is typed the caller may be nobody at all: the name is due
// NAME_SECONDS after the start, however many keys trickle in; once it is
// there, the rest of the login has LOGIN_SECONDS from the start. A local
// caller is held to LOGIN_SECONDS alone.
TEST_F(LoginTest, TheNameIsDueLongBeforeTheLogin) {
  MakeTheSite(true, "IDLE_LOGOFF_SECONDS = 300\nLOGIN_SECONDS = 60\nNAME_SECONDS = 20\n");
  struct Case {
    const char* what;
    bool remote;
    std::string name; // typed at 15 s
    int64_t endsAtMs;
    const char* logged;
  } cases[] = {
      {"no name", true, "", 20000, "call ends: no name within NAME_SECONDS"},
      {"a name, no password", true, "Anna\r", 60000, "call ends: the login took too long"},
      {"local, no name", false, "", 60000, "call ends: the login took too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineOptions options = options_;
    options.remote = c.remote;
    ScriptedLine line(options);
    const int64_t start = line.NowMs();
    for (int i = 1; i <= 30; ++i) {
      if (c.remote)
        line.Remote(i == 15 && !c.name.empty() ? c.name : "x", start + i * 1000);
      else
        line.Local("x", start + i * 1000);
    }
    line.HangUp(start + 400000);
    std::string name;
    bool ended;
    EXPECT_FALSE(Login(line, name, ended));
    EXPECT_TRUE(ended);
    EXPECT_NE(output_.find("Die Anmeldung hat zu lange gedauert"), std::string::npos) << output_;
    EXPECT_EQ(line.NowMs() - start, c.endsAtMs);
    EXPECT_NE(line.HostLog().find(c.logged), std::string::npos) << line.HostLog();
    EXPECT_EQ(observed, "");
  }
}

// Wrong passwords from one address, on calls of their own, slow that
// address's next calls: it waits its turn before the password prompt, the
// same for a known and an unknown name, and what it typed meanwhile is not
// taken for the password.
TEST_F(LoginTest, FailuresOfOneAddressSlowItsNextCalls) {
  MakeTheSite(true);
  auto brake = GuessBrake::Create(16);
  ASSERT_TRUE(brake);
  SetGuessBrake(brake.get(), "192.0.2.7");
  struct Case {
    const char* what;
    std::string name, password;
    int64_t waitMs;  // before the password prompt
    bool typedAhead; // the password comes before the wait is over
  } cases[] = {
      {"first failure", "Anna", "falsch", 0, false},
      {"second", "Bert", "falsch", 0, false},
      {"third", "Anna", "falsch", 0, false},
      {"fourth waits a second", "Anna", "falsch", 1000, false},
      {"unknown name waits alike", "Bert", "geheim", 2000, false},
      {"typed ahead is dropped", "Anna", "geheim", 4000, true},
  };
  int64_t start = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    options_.startMs = start;
    ScriptedLine line(options_);
    line.Remote(c.name + "\r");
    line.Remote(c.password + "\r", c.typedAhead ? start + 1 : start + c.waitMs + 1);
    line.HangUp(start + c.waitMs + 5000);
    std::string name;
    bool ended;
    EXPECT_FALSE(Login(line, name, ended));
    // A password typed during the wait is never tried; the caller hangs up.
    EXPECT_EQ(output_.find("Name oder Passwort falsch.") != std::string::npos, !c.typedAhead);
    if (c.waitMs == 0) {
      EXPECT_EQ(output_.find("bitte warte"), std::string::npos) << output_;
    } else {
      const std::string notice = "Zu viele Fehlversuche von deiner Adresse - bitte warte " +
                                 std::to_string(c.waitMs / 1000) + " Sekunde" +
                                 (c.waitMs == 1000 ? "." : "n.");
      EXPECT_NE(output_.find(notice), std::string::npos) << output_;
      EXPECT_NE(line.HostLog().find("password tries from 192.0.2.7 are slowed"), std::string::npos);
    }
    start = line.NowMs() + 1;
  }
  // Another address is not held up.
  SetGuessBrake(brake.get(), "192.0.2.8");
  options_.startMs = start;
  ScriptedLine line(options_);
  line.Remote("Anna\rgeheim\r");
  std::string name;
  bool ended;
  EXPECT_TRUE(Login(line, name, ended));
  EXPECT_EQ(line.NowMs(), start);
  SetGuessBrake(nullptr, "");
}

TEST(Users, FileKeepsOtherLinesAndHashesWithCrypt) {
  TempDir dir;
  const std::string path = dir / "users";
  WriteFile(path, "# the sysop's note\nBert:$6$x$y\n");
  std::string error;
  ASSERT_TRUE(SetPassword(path, "Anna", "eins", error)) << error;
  ASSERT_TRUE(SetPassword(path, "ANNA", "zwei", error)) << error;
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find("eins"), std::string::npos);
  EXPECT_EQ(text.find("zwei"), std::string::npos);
  EXPECT_EQ(text.rfind("# the sysop's note\nBert:$6$x$y\n", 0), 0u);
  EXPECT_NE(text.find("ANNA:$y$"), std::string::npos); // yescrypt on Debian 12
  EXPECT_EQ(text.find("Anna:"), std::string::npos);    // replaced, not added
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(CheckPassword(path, "anna", "zwei"));
  EXPECT_FALSE(CheckPassword(path, "anna", "eins"));
  EXPECT_FALSE(CheckPassword(path, "Bert", "y"));
  EXPECT_FALSE(CheckPassword(path, "Nobody", ""));
  EXPECT_FALSE(CheckPassword(dir / "missing", "anna", "zwei"));

  for (const char* bad : {"", " Anna", "An:na", "Anna\x07"}) {
    EXPECT_FALSE(SetPassword(path, bad, "x", error)) << bad;
  }
  EXPECT_FALSE(SetPassword(path, std::string(36, 'a'), "x", error));
  EXPECT_FALSE(SetPassword(path, "Anna", "", error));

  // crypt(3) reads up to a NUL: what follows one must not be ignored.
  using namespace std::string_literals;
  EXPECT_FALSE(CheckPassword(path, "anna", "zwei\0egal"s));
  EXPECT_FALSE(CheckPassword(path, "anna\0root"s, "zwei"));
  EXPECT_FALSE(SetPassword(path, "Anna", "drei\0vier"s, error));
  EXPECT_TRUE(CheckPassword(path, "anna", "zwei"));
}

} // namespace
} // namespace runtime
