// Plug-in loading: fresh globals on every run, ExitPlugin from depth,
// ExitResident keeping handlers, nesting through menu function 60, and a
// hang-up unwinding nested runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "host/host.h"
#include "runtime/dos/line.h"
#include "runtime/session/scripted.h"

namespace {

runtime::LineOptions Options() {
  runtime::LineOptions options;
  options.node = 2;
  return options;
}

TEST(Loader, EveryRunStartsWithFreshGlobalsAndUnloads) {
  runtime::ScriptedLine line(Options());
  line.Remote("return\r");
  EXPECT_EQ(line.RunPlugin("RTPROBE"), 0);
  EXPECT_EQ(line.TakeOutput(), "[ctor][run 1]return[dtor]");
  line.Remote("return\r");
  EXPECT_EQ(line.RunPlugin("RTPROBE"), 0);
  EXPECT_EQ(line.TakeOutput(), "[ctor][run 1]return[dtor]");
  EXPECT_EQ(line.HostLog().find("still loaded"), std::string::npos) << line.HostLog();
}

TEST(Loader, ExitPluginUnwindsFromDepthAndUnloads) {
  runtime::ScriptedLine line(Options());
  line.Remote("exit\r");
  EXPECT_EQ(line.RunPlugin("RTPROBE"), 0);
  EXPECT_EQ(line.TakeOutput(), "[ctor][run 1]exit[dtor]");
}

TEST(Loader, ResidentPluginKeepsItsHandlersAndInstance) {
  runtime::ScriptedLine line(Options());
  line.Remote("resident\r");
  EXPECT_EQ(line.RunPlugin("RTPROBE"), -1);
  EXPECT_EQ(line.TakeOutput(), "[ctor][run 1]resident");

  // Its key handler takes Up and 'q'; other keys reach the plug-in side.
  line.LocalKey(0x4800);
  line.Local("qx");
  EXPECT_EQ(host::KeyWaiting(), 'x');
  EXPECT_EQ(line.TakeOutput(), "[took 4800 runs 1][took 0071 runs 1]");

  // Running it again reuses the loaded instance: its globals go on counting.
  line.Remote("return\r");
  EXPECT_EQ(line.RunPlugin("RTPROBE"), 0);
  EXPECT_EQ(line.TakeOutput(), "[run 2]return");

  // The logoff handler was installed twice but runs once.
  line.Logoff();
  EXPECT_EQ(line.TakeOutput(), "[logoff runs 2]");
}

TEST(Loader, ResidentPluginIsUnloadedWhenTheLineEnds) {
  {
    runtime::ScriptedLine line(Options());
    line.Remote("resident\r");
    EXPECT_EQ(line.RunPlugin("RTPROBE"), -1);
  }
  runtime::ScriptedLine next(Options()); // the next line in the same process
  next.Remote("return\r");
  EXPECT_EQ(next.RunPlugin("RTPROBE"), 0);
  EXPECT_EQ(next.TakeOutput(), "[ctor][run 1]return[dtor]");
}

TEST(Loader, MenuFunction60NestsAndReturns) {
  runtime::ScriptedLine line(Options());
  line.Remote("nest RTINNER\rexit\r");
  EXPECT_EQ(line.RunPlugin("RTPROBE"), 0);
  EXPECT_EQ(line.TakeOutput(), "[ctor][run 1]nest RTINNER[ctor][run 1]exit[dtor][back 0][dtor]");
}

TEST(Loader, MissingPluginIsReportedToTheCaller) {
  runtime::ScriptedLine line(Options());
  line.Remote("nest NOSUCH\r");
  EXPECT_EQ(line.RunPlugin("RTPROBE"), 0);
  EXPECT_NE(line.TakeOutput().find("Das Programm NOSUCH ist auf diesem System nicht installiert."),
            std::string::npos);
  EXPECT_EQ(line.RunPlugin("NOSUCH"), 1);
  EXPECT_NE(line.HostLog().find("NOSUCH is not installed"), std::string::npos);
}

TEST(Loader, PluginNamesArePlainNames) {
  runtime::ScriptedLine line(Options());
  for (const char* name : {"../RTPROBE", "RT/PROBE", "", "RT PROBE", "RTPROBE.so"}) {
    EXPECT_EQ(host::RunMenuFunction(host::RunNamedPlugin, name), 1) << name;
  }
  EXPECT_EQ(line.TakeOutput().find("[ctor]"), std::string::npos);
}

TEST(Loader, HangUpUnwindsNestedRunsAndUnloadsBoth) {
  runtime::ScriptedLine line(Options());
  line.Remote("resident\r");
  EXPECT_EQ(line.RunPlugin("RTINNER"), -1); // stays: its logoff handler must survive
  line.TakeOutput();
  line.Remote("nest RTPROBE\rwait\r");
  line.HangUp();
  EXPECT_EQ(line.RunPlugin("RTPROBE"), 0);
  // Outer RTPROBE runs "nest RTPROBE": the same instance runs nested, waits,
  // and the hang-up unwinds both runs; the plug-in is then unloaded once.
  EXPECT_EQ(line.TakeOutput(), "[ctor][run 1]nest RTPROBE[run 2]wait[dtor]");
  line.Logoff();
  EXPECT_EQ(line.TakeOutput(), "[logoff runs 1]");
}

// A sysop may name the plug-in folder relative to where kabhost starts; the
// line later moves into its own working directory, so the folder must not be
// looked up relative to that.
TEST(Loader, RelativePluginFolderIsFixedWhereTheHostStarts) {
  const std::string plugins = KAB_PLUGIN_DIR;
  const size_t slash = plugins.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(plugins.substr(0, slash).c_str()), 0);
  setenv("KAB_PLUGIN_DIR", plugins.substr(slash + 1).c_str(), 1);
  const std::string found = runtime::PluginDirectory(nullptr);
  setenv("KAB_PLUGIN_DIR", plugins.c_str(), 1);
  ASSERT_EQ(chdir(before), 0);
  EXPECT_EQ(found, plugins);
}

} // namespace
