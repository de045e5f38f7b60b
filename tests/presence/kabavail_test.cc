// KABAVAIL on scripted lines of a temporary site: the AVAIL file it writes
// (exact bytes on disk), staying resident, and the logoff handler that
// removes the line's NICKNAME and AVAIL files however the chat ended.
// File names are Linux paths below the site (CHAT/AVAIL.3).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/host.h"
#include "runtime/session/scripted.h"
#include "tests/support/temp_site.h"

namespace {

using kabtest::TempSite;

// Options for a line of site; the site is pointed at the freshly built plug-ins.
runtime::LineOptions Options(TempSite& site, int16_t node, const std::string& user) {
  site.Append("kabhost.ini", "\r\nPLUGINS = " KAB_PLUGIN_DIR "\r\n");
  runtime::LineOptions o;
  o.siteDir = site.Dir();
  o.node = node;
  o.userName = user;
  return o;
}

// The run writes the user's name, blanks and CP437 letters as the host holds
// them, with CR LF, shows nothing and stays resident.
TEST(Kabavail, WritesTheUserNameAndStaysResident) {
  const std::string names[] = {"Karl Heinz", " J\x81rgen  M\x94ller ", "X"};
  for (const std::string& name : names) {
    TempSite site;
    runtime::ScriptedLine line(Options(site, 3, name));
    EXPECT_EQ(line.RunPlugin("KABAVAIL"), -1);
    EXPECT_EQ(site.Get("CHAT/AVAIL.3"), name + "\r\n");
    EXPECT_EQ(line.Output(), "");
    EXPECT_EQ(line.HostLog(), "");
  }
}

struct Ending {
  const char* name;
  bool nicknameLeft; // the chat lost its carrier: NICKNAME is still there
  bool availLeft;    // false: the user declined requests in the viewer
  int runs;          // KABAVAIL runs in the call
};

// Whatever state the call ends in, the handler leaves neither file of its
// own line behind and touches no other line's files.
TEST(Kabavail, LogoffRemovesTheLinesFiles) {
  const Ending endings[] = {
      {"normal chat exit", false, true, 1},
      {"lost carrier", true, true, 1},
      {"requests declined, then carrier lost", true, false, 1},
      {"never chatted, declined", false, false, 1},
      {"second run in the call", true, true, 2},
  };
  for (const Ending& e : endings) {
    TempSite site;
    site.Put("CHAT/NICKNAME.4", "Other\r\n");
    site.Put("CHAT/AVAIL.4", "Other User\r\n");
    site.Put("CHAT/AVAIL.33", "Line 33\r\n");
    runtime::ScriptedLine line(Options(site, 3, "Karl"));
    for (int i = 0; i < e.runs; ++i)
      ASSERT_EQ(line.RunPlugin("KABAVAIL"), -1) << e.name;
    EXPECT_EQ(site.Get("CHAT/AVAIL.3"), "Karl\r\n") << e.name;
    if (e.nicknameLeft) site.Put("CHAT/NICKNAME.3", "Kalle\r\n");
    if (!e.availLeft) std::filesystem::remove(site.Path("CHAT/AVAIL.3"));

    line.Logoff();
    EXPECT_FALSE(site.Exists("CHAT/NICKNAME.3")) << e.name;
    EXPECT_FALSE(site.Exists("CHAT/AVAIL.3")) << e.name;
    EXPECT_EQ(site.Get("CHAT/NICKNAME.4"), "Other\r\n") << e.name;
    EXPECT_EQ(site.Get("CHAT/AVAIL.4"), "Other User\r\n") << e.name;
    EXPECT_TRUE(site.Exists("CHAT/AVAIL.33")) << e.name;
    EXPECT_EQ(line.HostLog(), "") << e.name; // no refused or failed command
    EXPECT_EQ(line.Output(), "") << e.name;
  }
}

// The handler works from the directory and line saved by the run, even when
// the host's variables and KAB.INI say otherwise by the end of the call.
TEST(Kabavail, LogoffUsesTheValuesSavedByTheRun) {
  TempSite site;
  site.MakeDir("OTHER");
  runtime::ScriptedLine line(Options(site, 3, "Karl"));
  ASSERT_EQ(line.RunPlugin("KABAVAIL"), -1);
  site.Put("CHAT/NICKNAME.3", "Kalle\r\n");
  site.Put("CHAT/AVAIL.7", "Seven\r\n");
  site.Put("OTHER/AVAIL.3", "Elsewhere\r\n");
  site.Put("KAB.INI", "KABPATH=K:\\OTHER\\\r\n");
  host::NodeNumber = 7;
  line.Logoff();
  EXPECT_FALSE(site.Exists("CHAT/NICKNAME.3"));
  EXPECT_FALSE(site.Exists("CHAT/AVAIL.3"));
  EXPECT_TRUE(site.Exists("CHAT/AVAIL.7"));
  EXPECT_TRUE(site.Exists("OTHER/AVAIL.3"));
}

// The longest chat directory KAB.INI can hold (79 characters) still fits the
// delete commands; a chat directory that does not exist costs nothing but the
// AVAIL file.
TEST(Kabavail, ChatDirectoryAtTheLimitAndMissing) {
  {
    TempSite site;
    std::string folder(75, 'D'); // "K:\" + 75 + "\" = 79 characters
    site.MakeDir(folder);
    site.Put("KAB.INI", "KABPATH=K:\\" + folder + "\\\r\n");
    runtime::ScriptedLine line(Options(site, 999, "Karl"));
    ASSERT_EQ(line.RunPlugin("KABAVAIL"), -1);
    EXPECT_EQ(site.Get(folder + "/AVAIL.999"), "Karl\r\n");
    site.Put(folder + "/NICKNAME.999", "Kalle\r\n");
    line.Logoff();
    EXPECT_FALSE(site.Exists(folder + "/AVAIL.999"));
    EXPECT_FALSE(site.Exists(folder + "/NICKNAME.999"));
  }
  {
    TempSite site;
    site.Put("KAB.INI", "KABPATH=K:\\NOWHERE\\\r\n");
    runtime::ScriptedLine line(Options(site, 3, "Karl"));
    EXPECT_EQ(line.RunPlugin("KABAVAIL"), -1);
    EXPECT_FALSE(site.Exists("NOWHERE"));
    EXPECT_EQ(line.Output(), "");
    line.Logoff();
    EXPECT_EQ(line.Output(), "");
  }
}

} // namespace
