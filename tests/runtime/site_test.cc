// What the sysop is told about a site: every mistake and warning of
// kabhost.ini at once, the whole-site check of kabhost serve and kabhost
// check (plug-ins, screens, KAB.INI, folders, users file), the commands'
// answers on the command line, and where log lines go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/base/log.h"
#include "runtime/config/kab_ini.h"
#include "runtime/dos/line.h"
#include "runtime/server/site_check.h"
#include "runtime/session/session.h"
#include "temp_site.h"
#include "tests/support/no_links_fs.h"

namespace {

namespace fs = std::filesystem;
using runtime::SiteProblems;

// All problems as one text, for messages and searching.
std::string Told(const SiteProblems& p) {
  std::string all;
  for (const std::string& m : p.mistakes)
    all += "mistake: " + m + "\n";
  for (const std::string& w : p.warnings)
    all += "warning: " + w + "\n";
  return all;
}

// Each setting the sysop may get wrong is told as what it is, naming the
// key, the line and the allowed values; a sound one is taken without a word.
TEST(SiteSettings, EachMistakeIsToldAsWhatItIs) {
  struct Case {
    std::string line;
    const char* mistake; // "" when none
    const char* warning; // "" when none
  } cases[] = {
      {"SLICE_MS = 0", "kabhost.ini:1: SLICE_MS = 0 is out of range (1 to 60000)", ""},
      {"SLICE_MS = 250", "", ""},
      {"SLICE_MS = fast", "SLICE_MS = fast is not a number", ""},
      {"IDLE_SECONDS = 86401", "IDLE_SECONDS = 86401 is out of range (1 to 86400)", ""},
      {"IDLE_LOGOFF_SECONDS = -5", "is out of range (1 to 86400)", ""},
      {"IDLE_LOGOFF_SECONDS = 99999999999999999999", "is out of range", ""},
      {"LISTEN = 127.0.0.1:99999", "LISTEN = 127.0.0.1:99999 needs a port from 1 to 65535", ""},
      {"LISTEN = 127.0.0.1:0", "needs a port from 1 to 65535", ""},
      {"LISTEN = 127.0.0.1:telnet", "needs a port from 1 to 65535", ""},
      {"LISTEN = 127.0.0.1", "is not ADDRESS:PORT", ""},
      {"LISTEN = ", "", ""}, // telnet off
      {"SSH_LISTEN = 127.0.0.1", "is not ADDRESS:PORT", ""},
      {"WEB_LISTEN = 127.0.0.1:0", "needs a port from 1 to 65535", ""},
      {"LISTEN = [::1]:2323", "", ""},
      {"LISTEN = 0.0.0.0:65535", "", ""},
      {"LINES = 1-1000", "LINES = 1-1000 is not a line range", ""},
      {"LINES = 8-1", "is not a line range", ""},
      {"LINES = 0-999", "", ""},
      {"LOGIN = KABAVAIL, ../evil", "names a plug-in \"../evil\"", ""},
      {"SYSTEMPATH = K:\\CONF", "SYSTEMPATH = K:\\CONF must end with a backslash", ""},
      {"DRIVE_K = ", "DRIVE_K =  names no folder", ""},
      {"IDLE_LOGOF_SECONDS = 30", "",
       "kabhost.ini:1: unknown key IDLE_LOGOF_SECONDS is ignored (did you mean "
       "IDLE_LOGOFF_SECONDS?)"},
      {"slice_ms = 200", "", ""},
      {"LOGIN_SECONDS = 0", "LOGIN_SECONDS = 0 is out of range (1 to 86400)", ""},
      {"FIRST_BYTE_SECONDS = 0", "FIRST_BYTE_SECONDS = 0 is out of range (1 to 86400)", ""},
      {"NAME_SECONDS = 5", "", ""},
      {"NAME_SECOND = 5", "", "unknown key NAME_SECOND is ignored (did you mean NAME_SECONDS?)"},
      {"WEB_TRUSTED_PROXIES = 10.0.0.0/33", "names a proxy \"10.0.0.0/33\"", ""},
      {"LINES_PER_ADDRESS = 0", "", ""},
      {"LINES_PER_ADDRESS = -1", "is out of range (0 to 1000)", ""},
      {"CONNECT_BURST = 0", "is out of range (1 to 100000)", ""},
      {"CONNECTS_PER_MINUTE = many", "is not a number", ""},
      {"LIMIT_LOOPBACK = yes", "", ""},
      {"LIMIT_LOOPBACK = maybe", "LIMIT_LOOPBACK = maybe is not yes or no", ""},
      {"COLOUR = blue", "", "unknown key COLOUR is ignored"},
      {"DRIVEK = .", "", "unknown key DRIVEK is ignored (did you mean DRIVE_<letter>?)"},
      {"LISTEN 127.0.0.1:2323", "", "kabhost.ini:1: not KEY = VALUE, ignored"},
      {"LOG = log/local.log", "", ""},
      {"IRC_SERVER = ", "", ""}, // no bridge
      {"IRC_TLS = maybe", "IRC_TLS = maybe is not yes or no", ""},
      {"IRC_PIN = ab:cd", "is not a SHA-256 fingerprint", ""},
      {"IRC_PIN = " + std::string(64, 'a'), "", ""},
      {"IRC_PIN = " + std::string(63, 'a') + "g", "is not a SHA-256 fingerprint", ""},
      {"IRC_CHANNEL = kab", "IRC_CHANNEL = kab is not a channel name like #kab", ""},
      {"IRC_CHANNEL = #k ab", "is not a channel name", ""},
      {"IRC_CHANNEL = #kab", "", ""},
      {"IRC_NICK = 1kab", "IRC_NICK = 1kab is not an IRC nick", ""},
      {"IRC_NICK = KAB Wien", "is not an IRC nick", ""},
      {"IRC_NICK = [KAB]-Wien_2", "", ""},
      {"IRC_LINE = 1000", "IRC_LINE = 1000 is out of range (0 to 999)", ""},
      {"IRC_LINE = 900", "", ""},
      {"IRC_PACE_MS = 50", "IRC_PACE_MS = 50 is out of range (100 to 60000)", ""},
      {"IRC_PACE_MS = 500", "", ""},
      {"IRC_PEERS = KAB-*, *-bridge", "", ""},
      {"IRC_SASL_USER = kab", "", ""}, // no bridge: nothing to log in with
      {"IRC_SASL_INSECURE = maybe", "IRC_SASL_INSECURE = maybe is not yes or no", ""},
      {"IRC_SASL_INSECURE = yes", "", ""},
      // A peer named by a pattern: whoever takes a matching nick gets in.
      {"IRC_SERVER = irc.example.org:6697\nIRC_CHANNEL = #kab\nIRC_LINE = 9\n"
       "IRC_PEERS = KAB-Graz, KAB-*",
       "", "IRC_PEERS names the pattern KAB-*: anyone who takes a nick that matches it"},
      {"IRC_SERVER = irc.example.org:6697\nIRC_CHANNEL = #kab\nIRC_LINE = 9\n"
       "IRC_PEERS = KAB-Graz, KAB-Linz",
       "", ""},
  };
  for (const Case& c : cases) {
    runtime::SiteConfig site;
    site.siteDir = "/srv/site";
    SiteProblems problems;
    bool good = runtime::ParseSiteConfig(c.line + "\n", site, problems);
    EXPECT_EQ(good, *c.mistake == '\0') << c.line << "\n" << Told(problems);
    EXPECT_EQ(problems.mistakes.size(), *c.mistake ? 1u : 0u) << c.line << "\n" << Told(problems);
    EXPECT_EQ(problems.warnings.size(), *c.warning ? 1u : 0u) << c.line << "\n" << Told(problems);
    if (*c.mistake) {
      EXPECT_NE(Told(problems).find(c.mistake), std::string::npos) << Told(problems);
    }
    if (*c.warning) {
      EXPECT_NE(Told(problems).find(c.warning), std::string::npos) << Told(problems);
    }
  }
}

// A bridge has a channel and a line, and a SASL password that nobody else
// can read; each way to get that wrong is told.
TEST(SiteSettings, TheBridgesLineChannelAndPasswordAreChecked) {
  runtime_test::TempDir dir;
  runtime_test::WriteFile(dir / "secret", "hunter2\n");
  runtime_test::WriteFile(dir / "open", "hunter2\n");
  chmod((dir / "secret").c_str(), 0600);
  chmod((dir / "open").c_str(), 0640);
  const std::string bridge = "IRC_SERVER = irc.example.org:6697\nLINES = 1-8\nIRC_TLS = yes\n";
  const std::string plain = "IRC_SERVER = irc.example.org:6667\nLINES = 1-8\n";
  struct Case {
    std::string settings;
    const char* mistake; // "" when none
  } cases[] = {
      {bridge + "IRC_CHANNEL = #kab\nIRC_LINE = 9\n", ""},
      {bridge + "IRC_LINE = 9\n", "IRC_SERVER is set but IRC_CHANNEL is not"},
      {bridge + "IRC_CHANNEL = #kab\n", "IRC_SERVER is set but IRC_LINE is not"},
      {bridge + "IRC_CHANNEL = #kab\nIRC_LINE = 0\nIRC_SASL_USER = kab\n"
                "IRC_SASL_PASSWORD_FILE = secret\n",
       ""},
      {bridge + "IRC_CHANNEL = #kab\nIRC_LINE = 0\nIRC_SASL_USER = kab\n"
                "IRC_SASL_PASSWORD_FILE = open\n",
       "has mode 0640; others may read the password: chmod 600 it"},
      {bridge + "IRC_CHANNEL = #kab\nIRC_LINE = 0\nIRC_SASL_USER = kab\n"
                "IRC_SASL_PASSWORD_FILE = missing\n",
       "missing is not a file"},
      {bridge + "IRC_CHANNEL = #kab\nIRC_LINE = 0\nIRC_SASL_USER = kab\n",
       "IRC_SASL_USER is set but IRC_SASL_PASSWORD_FILE is not"},
      // Without TLS the password would go in the clear: only when allowed.
      {plain + "IRC_CHANNEL = #kab\nIRC_LINE = 0\nIRC_SASL_USER = kab\n"
               "IRC_SASL_PASSWORD_FILE = secret\n",
       "IRC_SASL_USER is set but IRC_TLS is not yes: the SASL password would go to the server "
       "in the clear"},
      {plain + "IRC_CHANNEL = #kab\nIRC_LINE = 0\nIRC_SASL_USER = kab\n"
               "IRC_SASL_PASSWORD_FILE = secret\nIRC_SASL_INSECURE = yes\n",
       ""},
  };
  for (const Case& c : cases) {
    runtime::SiteConfig site;
    site.siteDir = dir.path();
    SiteProblems problems;
    bool good = runtime::ParseSiteConfig(c.settings, site, problems);
    EXPECT_EQ(good, *c.mistake == '\0') << c.settings << Told(problems);
    EXPECT_EQ(problems.mistakes.size(), *c.mistake ? 1u : 0u) << c.settings << Told(problems);
    if (*c.mistake) {
      EXPECT_NE(Told(problems).find(c.mistake), std::string::npos) << Told(problems);
    }
    // The password itself is told nowhere.
    EXPECT_EQ(Told(problems).find("hunter2"), std::string::npos);
  }
}

// A file with several mistakes tells all of them, each with its line.
TEST(SiteSettings, EveryMistakeIsToldNotOnlyTheFirst) {
  runtime_test::TempDir dir;
  runtime_test::MakeSite(dir.path(), "SLICE_MS = 0\nCHARSET = latin1\nMISTYPED = 1\n"
                                     "MULTITASKER = dos\n");
  runtime::SiteConfig site;
  SiteProblems problems;
  EXPECT_FALSE(runtime::ReadSiteConfig(dir.path(), site, problems));
  EXPECT_EQ(Told(problems), "mistake: kabhost.ini:7: SLICE_MS = 0 is out of range (1 to 60000)\n"
                            "mistake: kabhost.ini:8: CHARSET = latin1 is not auto, cp437 or utf8\n"
                            "mistake: kabhost.ini:10: MULTITASKER = dos is not none, desqview, "
                            "os2 or windows\n"
                            "warning: kabhost.ini:9: unknown key MISTYPED is ignored\n");
}

// Each mistake in KAB.INI is told with its line, as in kabhost.ini: a
// number that is none, one outside what the chat takes or longer than it
// reads, a KABPATH that the plug-ins cut or the host's del refuses; an
// unknown key, one set twice, an unreadable colour and a line that is no
// setting are warned about. What the plug-ins take is read as they read it.
TEST(ChatSettings, EachMistakeIsToldWithItsLine) {
  struct Case {
    std::string lines;   // the case's own lines; the four main keys follow unless given
    const char* mistake; // "" when none
    const char* warning; // "" when none
    int maxLine;         // LINES as the chat takes it
    bool alone = false;  // the lines are the whole file
  } cases[] = {
      {"LINES=8", "", "", 8},
      {"lines = 12", "", "", 12}, // keys are read as the host reads them: in any case
      {"LINES=zw\xc3\xb6lf", "KAB.INI:1: LINES = zw\xc3\xb6lf is not a number", "", 0},
      {"LINES=8 ; Kommentar", "KAB.INI:1: LINES = 8 ; Kommentar is not a number", "", 8},
      {"LINES=1000", "KAB.INI:1: LINES = 1000 is out of range (0 to 999)", "", 1000},
      {"LINES=-1", "LINES = -1 is out of range (0 to 999)", "", -1},
      {"LINES=00012",
       "KAB.INI:1: LINES = 00012 has more than the 4 characters the chat reads (it reads \"0001\")",
       "", 1},
      {"LINES=", "KAB.INI:1: LINES =  is not a number", "", 0},
      {"HISTORY=500", "KAB.INI:1: HISTORY = 500 is out of range (0 to 100)", "", 8},
      {"HISTORY=100", "", "", 8},
      {"PUBLIC=300", "KAB.INI:1: PUBLIC = 300 is out of range (0 to 255)", "", 8},
      {"PRIVATE=255", "", "", 8},
      {"PUBLIC=17", "",
       "KAB.INI:1: PUBLIC = 17 draws the room's lines in the colour of their background", 8},
      {"PRIVATE=8", "", "", 8}, // dark grey on black shows
      {"KABPATH=K:\\CHAT\\\r\nLINES=8\r\nPUBLIC=7", "",
       "KAB.INI has no PRIVATE: the chat would draw whispered lines black on black", 8, true},
      {"INBOX_MAX=0", "KAB.INI:1: INBOX_MAX = 0 is out of range (1 to 9999)", "", 8},
      {"INBOX_MAX=20000", "INBOX_MAX = 20000 is out of range (1 to 9999)", "", 8},
      {"INBOX_MAX=9999", "", "", 8},
      {"SEND_BURST=-1", "KAB.INI:1: SEND_BURST = -1 is out of range (0 to 9999)", "", 8},
      {"SEND_RATE=0", "", "", 8},
      {"SEND_RAT=5", "", "KAB.INI:1: unknown key SEND_RAT is ignored (did you mean SEND_RATE?)", 8},
      {"FARBE=7", "", "KAB.INI:1: unknown key FARBE is ignored", 8},
      {"LINES=8\r\nLINES=12", "",
       "KAB.INI:2: LINES is set again and ignored: the plug-ins take LINES = 8 of line 1", 8},
      {"KABPATH=K:\\" + std::string(76, 'D') + "\\", "KABPATH = K:\\DDD", "",
       8}, // longer than 79: told below
      {"KABPATH=K:\\MEIN CHAT\\",
       "KAB.INI:1: KABPATH = K:\\MEIN CHAT\\ names a folder the host's del refuses", "", 8},
      {"KABPATH=K:\\CHAT;ALT\\", "names a folder the host's del refuses", "", 8},
      {"[KAB]\r\n; eine Bemerkung", "", "", 8},
      {"LINES 8", "", "KAB.INI:1: not KEY = VALUE, ignored", 8},
  };
  for (const Case& c : cases) {
    std::string text = c.lines + "\r\n";
    for (const char* key : {"KABPATH=K:\\CHAT\\", "LINES=8", "PUBLIC=7", "PRIVATE=14"}) {
      const std::string name = std::string(key).substr(0, std::string(key).find('='));
      bool given = false;
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
        given = given ||
                ((at == 0 || text[at - 1] == '\n') && text.compare(at + name.size(), 1, "=") == 0);
      if (!given && name == "LINES" && c.lines.rfind("lines", 0) == 0) given = true;
      if (!given && !c.alone) text += std::string(key) + "\r\n";
    }
    SiteProblems problems;
    runtime::ChatSettings read = runtime::ReadChatSettings(text, &problems);
    EXPECT_EQ(problems.mistakes.size(), *c.mistake ? 1u : 0u) << text << "\n" << Told(problems);
    EXPECT_EQ(problems.warnings.size(), *c.warning ? 1u : 0u) << text << "\n" << Told(problems);
    EXPECT_NE(Told(problems).find(c.mistake), std::string::npos) << Told(problems);
    EXPECT_NE(Told(problems).find(c.warning), std::string::npos) << Told(problems);
    EXPECT_EQ(read.maxLine, c.maxLine) << text;
  }
  // KABPATH as the plug-ins read it: at most 79 characters.
  SiteProblems problems;
  const std::string path = "K:\\" + std::string(76, 'D') + "\\";
  EXPECT_EQ(runtime::ReadChatSettings("KABPATH=" + path + "\r\n", &problems).kabPath,
            path.substr(0, 79));
  EXPECT_NE(Told(problems).find("KAB.INI:1: KABPATH = " + path +
                                " is longer than the 79 characters the plug-ins read"),
            std::string::npos)
      << Told(problems);
}

// A copy of the default site with the freshly built plug-ins.
struct CheckedSite {
  CheckedSite() {
    fs::copy(std::string(KAB_SOURCE_DIR) + "/site", dir.path(), fs::copy_options::recursive);
    Set("PLUGINS = " KAB_PLUGIN_DIR);
  }
  void Set(const std::string& line) {
    runtime_test::WriteFile(dir / "kabhost.ini",
                            runtime_test::ReadFile(dir / "kabhost.ini") + line + "\n");
  }
  // Sets KEY=value in KAB.INI, in place of the key's line (appended when
  // there is none).
  void SetKab(const std::string& key, const std::string& value) {
    std::string text = runtime_test::ReadFile(dir / "KAB.INI"), out;
    bool set = false;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string row = text.substr(start, end == std::string::npos ? end : end + 1 - start);
      start = end == std::string::npos ? text.size() : end + 1;
      if (row.rfind(key + "=", 0) == 0) {
        row = key + "=" + value + "\r\n";
        set = true;
      }
      out += row;
    }
    runtime_test::WriteFile(dir / "KAB.INI", set ? out : out + key + "=" + value + "\r\n");
  }
  // The whole check, as kabhost serve makes it at start.
  SiteProblems Check() {
    runtime::SiteConfig site;
    SiteProblems problems;
    if (runtime::ReadSiteConfig(dir.path(), site, problems)) runtime::CheckSite(site, problems);
    return problems;
  }
  runtime_test::TempDir dir;
};

// The default site passes; each thing a caller would trip over later is a
// mistake at start, told with what is missing and where.
TEST(SiteCheck, WhatACallerWouldTripOverIsAMistake) {
  struct Case {
    const char* name;
    std::function<void(CheckedSite&)> spoil;
    const char* mistake; // "" for none
  } cases[] = {
      {"the default site", [](CheckedSite&) {}, ""},
      {"a missing login plug-in", [](CheckedSite& s) { s.Set("LOGIN = KABAVAIL, KABNIX"); },
       "plug-in KABNIX (LOGIN) is not installed: " KAB_PLUGIN_DIR "/KABNIX.so is missing"},
      {"a missing idle plug-in", [](CheckedSite& s) { s.Set("IDLE = KABREQX"); },
       "plug-in KABREQX (IDLE) is not installed"},
      {"no plug-ins at all", [](CheckedSite& s) { s.Set("PLUGINS = noplugins"); },
       "the plug-in folder "},
      {"a plug-in that does not load",
       [](CheckedSite& s) {
         s.Set("PLUGINS = plugins");
         fs::create_directories(s.dir / "plugins");
         for (const char* name : {"KAB", "KABREQ", "KABAVAIL"})
           fs::copy(std::string(KAB_PLUGIN_DIR) + "/" + name + ".so", s.dir / "plugins");
         runtime_test::WriteFile(s.dir / "plugins/KABAVAIL.so", "not a shared object");
       },
       "plug-in KABAVAIL (LOGIN) can't be loaded: "},
      {"the menu's chat missing",
       [](CheckedSite& s) {
         s.Set("PLUGINS = plugins");
         fs::create_directories(s.dir / "plugins");
         for (const char* name : {"KABREQ", "KABAVAIL"})
           fs::copy(std::string(KAB_PLUGIN_DIR) + "/" + name + ".so", s.dir / "plugins");
       },
       "plug-in KAB (the menu's C) is not installed"},
      {"a screen of the chat missing",
       [](CheckedSite& s) { fs::remove(s.dir / "screens/KAB-CIAO.ANS"); },
       "text screen KAB-CIAO.ANS, shown by KAB, is missing in K:\\screens\\"},
      {"the request screen missing",
       [](CheckedSite& s) { fs::remove(s.dir / "screens/KAB-REQ.ANS"); },
       "text screen KAB-REQ.ANS, shown by KABREQ, is missing"},
      {"no screens folder", [](CheckedSite& s) { fs::remove_all(s.dir / "screens"); },
       "SCREENS = K:\\screens\\: folder "},
      {"no KAB.INI", [](CheckedSite& s) { fs::remove(s.dir / "KAB.INI"); },
       "KAB.INI is missing at SYSTEMPATH K:\\"},
      {"KAB.INI naming another chat directory",
       [](CheckedSite& s) {
         runtime_test::WriteFile(s.dir / "KAB.INI", "KABPATH=K:\\ANDERS\\\r\nLINES=8\r\n");
       },
       "KABPATH = K:\\ANDERS\\ is not the chat directory CHATDIR = K:\\CHAT\\"},
      {"KAB.INI without KABPATH",
       [](CheckedSite& s) { runtime_test::WriteFile(s.dir / "KAB.INI", "LINES=8\r\n"); },
       "KAB.INI has no KABPATH"},
      {"a missing users file", [](CheckedSite& s) { s.Set("USERS = users"); }, "the users file "},
      {"a ban file that can't be read",
       [](CheckedSite& s) { fs::create_directories(s.dir / "kabhost.bans"); },
       "kabhost.bans: it is no ordinary file, so nobody could log in"},
      {"an inbox that is a file",
       [](CheckedSite& s) { runtime_test::WriteFile(s.dir / "CHAT/LINE4", "x"); },
       "inbox of line 4: "},
      {"a chat directory that can't be made",
       [](CheckedSite& s) { runtime_test::WriteFile(s.dir / "CHAT", "x"); },
       "chat directory K:\\CHAT\\: "},
      {"a chat directory on an unmapped drive",
       [](CheckedSite& s) { s.Set("CHATDIR = Q:\\CHAT\\"); },
       "CHATDIR = Q:\\CHAT\\: its drive is not mapped (DRIVE_Q in kabhost.ini)"},
      {"a chat directory named through ..",
       [](CheckedSite& s) { s.Set("CHATDIR = K:\\CHAT\\..\\CHAT\\"); }, "a \".\" or \"..\" part"},
      {"a bridge beyond the lines the chat sends to",
       [](CheckedSite& s) {
         s.Set("IRC_SERVER = 127.0.0.1:6667\nIRC_CHANNEL = #kab\nIRC_LINE = 9");
       },
       "KAB.INI: LINES = 8 is below IRC_LINE = 9: no line of the chat would send to the bridge"},
      {"a bridge on a line of the pool",
       [](CheckedSite& s) {
         s.Set("IRC_SERVER = 127.0.0.1:6667\nIRC_CHANNEL = #kab\nIRC_LINE = 8");
       },
       "IRC_LINE = 8 lies in the callers' pool 1-8: the bridge needs a line no caller gets"},
      {"a bridge within the lines the chat sends to",
       [](CheckedSite& s) {
         s.Set("LINES = 1-7\nIRC_SERVER = 127.0.0.1:6667\nIRC_CHANNEL = #kab\nIRC_LINE = 8");
       },
       ""},
      {"KAB.INI's LINES below the pool", [](CheckedSite& s) { s.SetKab("LINES", "4"); },
       "KAB.INI: LINES = 4 is below the callers' pool 1-8: lines 5 to 8 would get no messages "
       "from the chat; set LINES=8 at least"},
      {"KAB.INI without LINES",
       [](CheckedSite& s) {
         runtime_test::WriteFile(s.dir / "KAB.INI",
                                 "KABPATH=K:\\CHAT\\\r\nPUBLIC=7\r\nPRIVATE=14\r\n");
       },
       "KAB.INI: LINES = 0 (not set) is below the callers' pool 1-8: lines 1 to 8 would get no"},
      {"KAB.INI's LINES at the top of a smaller pool",
       [](CheckedSite& s) {
         s.Set("LINES = 1-4");
         s.SetKab("LINES", "4");
       },
       ""},
      {"a KAB.INI number out of range", [](CheckedSite& s) { s.SetKab("HISTORY", "500"); },
       "KAB.INI:9: HISTORY = 500 is out of range (0 to 100)"},
      {"a 60-character chat directory",
       [](CheckedSite& s) {
         const std::string dos = "K:\\" + std::string(56, 'D') + "\\";
         s.Set("CHATDIR = " + dos);
         s.SetKab("KABPATH", dos);
       },
       ""},
      {"a chat directory the host's del refuses",
       [](CheckedSite& s) {
         s.Set("CHATDIR = K:\\MEIN CHAT\\");
         s.SetKab("KABPATH", "K:\\MEIN CHAT\\");
       },
       "KAB.INI:5: KABPATH = K:\\MEIN CHAT\\ names a folder the host's del refuses (more than "
       "one path): requests and the log-off clean-up would stay"},
      {"a drive folder that is not there", [](CheckedSite& s) { s.Set("DRIVE_Q = nirgends"); },
       "DRIVE_Q: folder "},
      {"an unknown listen host",
       [](CheckedSite& s) { s.Set("LISTEN = no.such.host.invalid:2323"); },
       "listen address no.such.host.invalid:2323: "},
      {"every way in off", [](CheckedSite& s) { s.Set("LISTEN =\nSSH_LISTEN =\nWEB_LISTEN ="); },
       "every way in is off"},
      {"an unknown RUN_AS user", [](CheckedSite& s) { s.Set("RUN_AS = kab-no-such-user"); },
       "RUN_AS names the user kab-no-such-user, who does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedSite site;
    c.spoil(site);
    SiteProblems problems = site.Check();
    if (*c.mistake == '\0') {
      EXPECT_EQ(Told(problems), "");
    } else {
      EXPECT_EQ(problems.mistakes.size(), 1u) << Told(problems);
      EXPECT_NE(Told(problems).find(c.mistake), std::string::npos) << Told(problems);
    }
  }
}

// A damaged line of the ban file holds no ban, and the sysop hears of it.
TEST(SiteCheck, WarnsOfADamagedLineOfTheBanFile) {
  CheckedSite site;
  runtime_test::WriteFile(site.dir / "kabhost.bans",
                          "# bans\nuser\tAnna\t-\t2027-01-15T07:00:00Z\tsysop\t\nuser\tAnna\n");
  const SiteProblems problems = site.Check();
  EXPECT_TRUE(problems.mistakes.empty()) << Told(problems);
  ASSERT_EQ(problems.warnings.size(), 1u) << Told(problems);
  EXPECT_NE(problems.warnings[0].find("kabhost.bans, line 3: it has 2 of the 6 tab-separated "
                                      "fields; that line holds no ban"),
            std::string::npos)
      << problems.warnings[0];
}

// The check tells, as a note, which way messages will reach the inboxes: by
// hard links, or where the disk refuses them (a real FAT disk mounted over
// the chat directory, or every link refused by the preloaded shim when
// KAB_NO_LINKS_MARK is set) by a copy per inbox. The check's trial files
// go again.
TEST(SiteCheck, TellsWhichWayMessagesReachTheInboxes) {
  const std::string links =
      "chat directory K:\\CHAT\\: messages are delivered as hard links (one file per message)";
  const std::string copies = "chat directory K:\\CHAT\\: the disk refuses hard links";
  const bool shim = std::getenv("KAB_NO_LINKS_MARK") != nullptr;
  {
    CheckedSite site;
    SiteProblems problems = site.Check();
    EXPECT_EQ(Told(problems), "");
    ASSERT_EQ(problems.notes.size(), 1u);
    if (shim) {
      EXPECT_EQ(problems.notes[0].rfind(copies, 0), 0u) << problems.notes[0];
      EXPECT_NE(problems.notes[0].find("without replacing an unread one"), std::string::npos)
          << problems.notes[0];
    } else {
      EXPECT_EQ(problems.notes[0], links);
    }
    // Before the chat directory is made, the folder it will be made in.
    fs::remove_all(site.dir / "CHAT");
    problems = site.Check();
    ASSERT_EQ(problems.notes.size(), 1u);
    EXPECT_EQ(problems.notes[0].rfind(shim ? copies : links, 0), 0u) << problems.notes[0];
  }
  if (shim) return;
  CheckedSite site;
  fs::create_directories(site.dir / "CHAT");
  kabtest::NoLinksMount disk(site.dir / "CHAT");
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  for (int n = 1; n <= 8; ++n)
    fs::create_directories(site.dir / ("CHAT/LINE" + std::to_string(n)));
  SiteProblems problems = site.Check();
  EXPECT_EQ(Told(problems), "");
  ASSERT_EQ(problems.notes.size(), 1u);
  EXPECT_EQ(problems.notes[0].rfind(copies, 0), 0u) << problems.notes[0];
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(site.dir / "CHAT"))
    left.push_back(e.path().filename());
  EXPECT_EQ(left.size(), 8u);
}

// The bridge's line is checked against the pool the server really serves:
// the command line's --lines, not the file's LINES.
TEST(SiteCheck, TheBridgesLineIsCheckedAgainstThePoolServed) {
  CheckedSite checked;
  checked.Set("IRC_SERVER = 127.0.0.1:6667\nIRC_CHANNEL = #kab\nIRC_LINE = 8");
  for (int last : {8, 7}) {
    runtime::SiteConfig site;
    SiteProblems problems;
    ASSERT_TRUE(runtime::ReadSiteConfig(checked.dir.path(), site, problems)) << Told(problems);
    site.lastLine = static_cast<int16_t>(last); // as --lines 1-7 sets it
    runtime::CheckSite(site, problems);
    EXPECT_EQ(Told(problems).find("lies in the callers' pool") != std::string::npos, last == 8)
        << Told(problems);
  }
}

// The check changes nothing in the site: no chat directory, no working
// folders, no temporary files of the chat's window where it ran.
TEST(SiteCheck, TouchesNothing) {
  CheckedSite site;
  fs::remove_all(site.dir / "CHAT");
  fs::remove_all(site.dir / "work");
  std::vector<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(site.dir.path()))
    before.push_back(e.path().string());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::vector<std::string> here;
  for (const auto& e : fs::directory_iterator(cwd))
    here.push_back(e.path().string());
  EXPECT_EQ(Told(site.Check()), "");
  std::vector<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(site.dir.path()))
    after.push_back(e.path().string());
  EXPECT_EQ(after, before);
  std::vector<std::string> hereAfter;
  for (const auto& e : fs::directory_iterator(cwd))
    hereAfter.push_back(e.path().string());
  EXPECT_EQ(hereAfter, here);
}

// The report of the plug-in check's child: mistakes, and which plug-in it
// was loading last (to blame when the child dies).
TEST(SiteCheck, PluginReportIsRead) {
  SiteProblems problems;
  std::string loading;
  runtime::ReadPluginReport("#KABAVAIL\n#KAB\ntext screen X.ANS is missing\n\n#KABREQ", problems,
                            loading);
  EXPECT_EQ(Told(problems), "mistake: text screen X.ANS is missing\n");
  EXPECT_EQ(loading, "KABREQ");
}

// Runs kabhost with args (a shell word list); returns its exit status and
// what it wrote to stdout and stderr.
struct Ran {
  int status;
  std::string out, err;
};
Ran Kabhost(const std::string& args, const std::string& scratch) {
  std::string command = "KAB_PLUGIN_DIR=" KAB_PLUGIN_DIR " timeout 60 " KAB_BINARY_DIR "/kabhost " +
                        args + " </dev/null >" + scratch + "/out 2>" + scratch + "/err";
  int status = system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, runtime_test::ReadFile(scratch + "/out"),
          runtime_test::ReadFile(scratch + "/err")};
}

// Every command answers --help with its usage on stdout; kabhost check
// reports a site, and kabhost serve refuses a site with a mistake before
// it listens or touches the site's chat files.
TEST(Commands, AnswerAsTheSysopExpects) {
  CheckedSite good, bad;
  bad.Set("SLICE_MS = 0");
  bad.Set("IDLE_LOGOF_SECONDS = 30");
  fs::remove(bad.dir / "screens/KAB-NICK.ANS");
  CheckedSite narrow; // KAB.INI's chat reaches only half the pool
  narrow.SetKab("LINES", "4");
  narrow.SetKab("SEND_RAT", "1");
  const std::string g = good.dir.path(), b = bad.dir.path(), n = narrow.dir.path();
  struct Case {
    std::string args;
    int status;
    const char* out; // found in stdout
    const char* err; // found in stderr
  } cases[] = {
      {"--help", 0, "usage: kabhost local", ""},
      {"local --help", 0, "usage: kabhost local --line N", ""},
      {"serve --help", 0, "usage: kabhost serve --site DIR", ""},
      {"check --help", 0, "usage: kabhost check --site DIR", ""},
      {"passwd --help", 0, "usage: kabhost passwd NAME --site DIR", ""},
      {"check --site " + g, 0, "no mistakes, 0 warnings; kabhost serve can start", ""},
      {"check --site " + b, 1, "SLICE_MS = 0 is out of range (1 to 60000)", ""},
      {"check --site " + b, 1, "unknown key IDLE_LOGOF_SECONDS is ignored", ""},
      {"check --site " + b, 1, "mistake: text screen KAB-NICK.ANS, shown by KAB, is missing", ""},
      {"check --site " + b, 1, "2 mistakes; kabhost serve would not start", ""},
      {"check --site " + g + " --lines 1-1000", 2, "", "--lines wants a range"},
      {"check --site " + n, 1, "mistake: KAB.INI: LINES = 4 is below the callers' pool 1-8", ""},
      {"check --site " + n, 1, "unknown key SEND_RAT is ignored (did you mean SEND_RATE?)", ""},
      {"check --site " + n, 1, "1 mistake; kabhost serve would not start", ""},
      {"check --site " + n + " --lines 1-4", 0, "no mistakes, 1 warning", ""},
      // --lines reads a range as LINES does, blanks around the dash too.
      {"check --site " + n + " --lines '1 - 4'", 0, "no mistakes, 1 warning", ""},
      {"check --site " + n + " --lines ' 1- 4 '", 0, "no mistakes, 1 warning", ""},
      {"check --site " + n + " --lines '1 - 5'", 1, "LINES = 4 is below the callers' pool 1-5", ""},
      {"serve --site " + b + " --lines '1 - 4' --listen 127.0.0.1:0", 1, "",
       "kabhost serve: not started: 2 mistakes in the site"},
      {"serve --site " + b + " --lines '1 - 1000' --listen 127.0.0.1:0", 2, "",
       "--lines wants a range like 1-8 (lines 0 to 999)"},
      {"serve --site " + n + " --listen 127.0.0.1:0", 1, "",
       "kabhost serve: mistake: KAB.INI: LINES = 4 is below the callers' pool 1-8"},
      {"serve --site " + b + " --listen 127.0.0.1:0", 1, "",
       " kabhost serve: mistake: kabhost.ini:"},
      {"serve --site " + b + " --listen 127.0.0.1:0", 1, "", "SLICE_MS = 0 is out of range"},
      {"serve --site " + b + " --listen 127.0.0.1:0", 1, "",
       " kabhost serve: warning: kabhost.ini:"},
      {"serve --site " + b + " --listen 127.0.0.1:0", 1, "",
       "kabhost serve: not started: 2 mistakes in the site"},
      {"serve --site " + g + " --listen 127.0.0.1:99999", 2, "",
       "--listen 127.0.0.1:99999 needs a port from 0 to 65535"},
      {"serve --site " + g + " --listen 127.0.0.1:-1", 2, "", "needs a port"},
  };
  runtime_test::TempDir scratch;
  for (const Case& c : cases) {
    Ran ran = Kabhost(c.args, scratch.path());
    EXPECT_EQ(ran.status, c.status) << c.args << "\n" << ran.out << ran.err;
    EXPECT_NE(ran.out.find(c.out), std::string::npos) << c.args << "\n" << ran.out;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << c.args << "\n" << ran.err;
  }
  // The refused start made no chat directory and no working folders.
  EXPECT_FALSE(fs::exists(bad.dir / "CHAT"));
  EXPECT_FALSE(fs::exists(bad.dir / "work"));
}

// A plug-in folder named relative to where kabhost starts is found there,
// also by the check's child, which loads the plug-ins elsewhere.
TEST(Commands, CheckFindsPluginsRelativeToTheStart) {
  runtime_test::TempDir site, scratch;
  fs::copy(std::string(KAB_SOURCE_DIR) + "/site", site.path(), fs::copy_options::recursive);
  const std::string command = "cd " KAB_BINARY_DIR " && KAB_PLUGIN_DIR=plugins ./kabhost check "
                              "--site " +
                              site.path() + " >" + scratch.path() + "/out 2>&1";
  int status = system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << runtime_test::ReadFile(scratch / "out");
}

// "YYYY-MM-DD HH:MM:SS " at the start of every line.
const std::regex kStamped("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d kabhost[ :].*");

// A line's notes carry the same time stamp as the server's log lines.
TEST(Log, NotesAreTimeStamped) {
  runtime_test::TempDir dir;
  std::string error;
  ASSERT_TRUE(runtime::UseLogFile(dir / "log/test.log", error)) << error;
  {
    runtime::Line line;
    runtime::Line* previous = runtime::SetCurrentLine(&line);
    line.toSysopLog = true;
    line.Note("eine Notiz");
    runtime::SetCurrentLine(previous);
  }
  runtime::WriteLog("kabhost serve: ein Ereignis");
  runtime::SetLogDescriptor(-1);
  std::string log = runtime_test::ReadFile(dir / "log/test.log");
  size_t cut = log.find('\n');
  ASSERT_NE(cut, std::string::npos) << log;
  EXPECT_TRUE(std::regex_match(log.substr(0, cut), kStamped)) << log;
  EXPECT_NE(log.find(": eine Notiz\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_match(log.substr(cut + 1, log.size() - cut - 2), kStamped)) << log;
}

// kabhost local on a terminal: its log lines stay off the caller's screen
// and go to the site's log file; with stderr redirected they go there.
TEST(Log, LocalKeepsLogLinesOffTheCallersScreen) {
  struct Case {
    const char* name;
    bool stderrRedirected;
  } cases[] = {{"stderr is the screen", false}, {"stderr redirected", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedSite site;
    const std::string errFile = site.dir / "stderr.txt";
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.stderrRedirected) {
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
      }
      execl(KAB_BINARY_DIR "/kabhost", "kabhost", "local", "--line", "1", "--user", "Anna",
            "--site", site.dir.path().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Read the screen until the menu is there, log off, read to the end.
    std::string screen;
    char buffer[4096];
    bool loggedOff = false;
    for (;;) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break; // EIO: the child closed the terminal
      screen.append(buffer, static_cast<size_t>(n));
      if (!loggedOff && screen.find("Deine Wahl: ") != std::string::npos) {
        loggedOff = write(master, "a", 1) == 1;
      }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(screen.find("Auf Wiedersehen!"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("kabhost: line 1"), std::string::npos) << screen;
    const std::string logged =
        runtime_test::ReadFile(c.stderrRedirected ? errFile : site.dir / "log/kabhost.log");
    EXPECT_NE(logged.find(" kabhost: line 1: session of Anna\n"), std::string::npos) << logged;
    EXPECT_TRUE(std::regex_match(logged.substr(0, logged.find('\n')), kStamped)) << logged;
    if (c.stderrRedirected) {
      EXPECT_FALSE(fs::exists(site.dir / "log/kabhost.log"));
    }
  }
}

} // namespace
