// The local console as a line's terminal, and the real clock.
//
// The console is the sysop's keyboard and screen (RemoteCaller 0): stdin and
// stdout, a UTF-8 terminal or pipes. Its keys reach the line as the PC
// keyboard delivers them: characters, and NUL + scan code for cursor and
// editing keys; its screen gets what a UTF-8 telnet caller gets: CP437 as
// UTF-8, LF as CR LF, SGR 2 (normal intensity to the plug-ins) as 22.
#pragma once

#include <string>
#include <termios.h>

#include "host/escape_sequence.h"
#include "runtime/terminal/output_encoder.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

class ConsoleTerminal : public Terminal {
public:
  // Puts a terminal on inFd into raw mode (restored by the destructor and by
  // RestoreConsole); pipes are taken as they are.
  ConsoleTerminal(int inFd, int outFd);
  ~ConsoleTerminal() override;

  bool IsRemote() const override { return false; }
  bool Connected() const override { return !eof_; }
  // Encodes the bytes for the screen and collects them; they are written at
  // the next Receive, at destruction or once enough have gathered.
  void Send(std::string_view bytes) override;
  // Writes the collected screen output (blocking, as the console does).
  void Flush();
  Wake Receive(std::string& into, int timeoutMs, int wakeFd) override;
  // From TERM, for a screen that is a terminal (runtime/terminal/screen_features.h).
  uint8_t ScreenFeatures() const override { return screenFeatures_; }

  // Translates console input bytes into keys as the line expects them (CR for
  // Enter, NUL + scan code for cursor keys, 0x08 for DEL, CP437 for UTF-8).
  // final: no more bytes will follow, so a pending ESC is a lone Esc.
  // Public for tests.
  std::string Translate(std::string_view bytes, bool final);

private:
  int in_, out_;
  bool eof_ = false;
  uint8_t screenFeatures_ = 0;
  bool afterCr_ = false;
  escape::Decoder sequence_; // the escape sequence being read
  std::string pending_;      // an unfinished UTF-8 character
  OutputEncoder encoder_;
  std::string screen_; // encoded screen output not yet written
};

// Puts the console's terminal back the way it was (safe from a signal handler).
void RestoreConsole();

// Real time: a monotonic millisecond clock and the wall clock's seconds.
class SystemClock : public Clock {
public:
  int64_t NowMs() override;
  uint32_t NowSeconds() override;
};

} // namespace runtime
