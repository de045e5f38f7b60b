// A line without a network, for tests: a scripted caller and a virtual clock.
//
// A ScriptedLine makes itself the process's current line for its lifetime, so
// every host:: operation (output, keys, carrier, time, files, plug-in runs)
// acts on it. Input is scheduled at virtual times; anything that waits (Pause,
// time-slice release, InputLine, ...) advances the virtual clock to the next
// scheduled input or to the end of its wait, never sleeping for real.
// Output is recorded as the CP437 bytes the host and the plug-ins sent; host
// cursor and colour calls appear as ANSI sequences (GotoXY: ESC [ row ; col H,
// SetColor: ESC [ 0 ; 3f ; 4b [;1] [;5] m, ClearToEol: ESC [ K).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"

namespace runtime {

struct LineOptions {
  int16_t node = 1;
  std::string userName = "Test User";
  // Linux path of a site directory with its host configuration (kabhost.ini).
  // Empty: the line has no site; SystemPath is then systemPath below and DOS
  // paths map relative to the current directory.
  std::string siteDir;
  std::string systemPath = "";  // used when siteDir is empty
  bool remote = true;           // RemoteCaller nonzero, keys from the remote line
  int64_t startMs = 0;          // virtual clock start
  uint32_t startSeconds = 1000; // CurrentTime at startMs
  // What the caller's terminal draws beyond the common ANSI set
  // (host::ScreenFeatures): by default an xterm-like one, which has it all.
  uint8_t screenFeatures = host::ScreenLineMoves | host::ScreenColourErase;
};

class ScriptedLine {
public:
  explicit ScriptedLine(const LineOptions& options = {});
  ~ScriptedLine();
  ScriptedLine(const ScriptedLine&) = delete;
  ScriptedLine& operator=(const ScriptedLine&) = delete;

  // Caller's bytes arriving on the remote line at virtual time atMs
  // (-1: now, or right after the last scheduled input, whichever is later).
  void Remote(std::string_view bytes, int64_t atMs = -1);
  // Local keyboard keys: characters, or an extended key as scan code x 256.
  void LocalKey(uint16_t code, int64_t atMs = -1);
  void Local(std::string_view characters, int64_t atMs = -1);
  // The caller hangs up at atMs (-1: after the last scheduled input).
  void HangUp(int64_t atMs = -1);

  // Output sent since the last TakeOutput (and clears it) / without clearing.
  std::string TakeOutput();
  const std::string& Output() const;

  // Virtual clock.
  int64_t NowMs() const;
  void Advance(int64_t ms);
  // Sets the seconds that CurrentTime reports from now on (a clock set back).
  void SetSeconds(uint32_t seconds);

  // Runs the plug-in name (NAME.so from the plug-in directory): 0 when it
  // ended normally or by ExitPlugin, -1 when it stayed resident.
  int RunPlugin(const char* name);
  // Calls the installed logoff handlers, as at the end of a call.
  void Logoff();
  // Makes host::Allocate/Reallocate refuse after n more successes (-1: never).
  void FailAllocationsAfter(int n);
  // Text lines the host wrote for the sysop (its log), for assertions.
  std::string HostLog() const;

  class State;

private:
  std::unique_ptr<State> state_;
};

} // namespace runtime
