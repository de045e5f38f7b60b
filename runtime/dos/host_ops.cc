// The host operations of host/host.h, except files and menu functions: output,
// keys and prompts, carrier, time, the DOS and BIOS interrupts the plug-ins
// use, memory, INI values and handlers. Every operation acts on the current
// line; every one that reads input or the carrier first pumps the terminal.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/escape_sequence.h"
#include "host/host.h"
#include "runtime/dos/dosfs.h"
#include "runtime/dos/line.h"

namespace host {

int16_t NodeNumber = 0;
char UserName[81] = "";
char SystemPath[256] = "";
int32_t RemoteCaller = 0;
uint8_t ScreenFeatures = 0;

} // namespace host

namespace runtime {
namespace {

// PC colour numbers in ANSI order: the PC counts blue as 1, ANSI red.
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Formats like vsnprintf into a string of whatever length it needs.
std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A character a prompt takes into its buffer: printable ASCII and the CP437
// letters and signs above 0x7F (0xFF is a non-breaking blank nobody types).
bool PromptPrintable(int c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE);
}

// Gives the time slice back: waits for input, a hang-up, a new file in a
// watched directory or the end of one slice.
void ReleaseTimeSlice(Line& line) {
  // Keys already queued end the slice at once; anything still unread in the
  // connection ends the blocking wait as soon as it starts.
  if (!line.local.empty() || !line.remote.empty() || line.pendingScan >= 0) return;
  if (line.detached) return;
  if (line.Gone()) line.End("the caller is gone");
  line.EndIfNoKeys();
  line.Pump(line.site.sliceMs > 0 ? line.site.sliceMs : 1000, true);
}

// Reads the next prompt character, treating a LF right after a prompt's CR as
// part of the same Enter. Returns -1 on a detached line.
int PromptChar(Line& line) {
  for (;;) {
    int c = line.WaitPromptChar();
    bool skip = line.skipLf && c == '\n';
    line.skipLf = false;
    if (!skip) return c;
  }
}

} // namespace
} // namespace runtime

namespace host {

using runtime::CurrentLine;
using runtime::Line;

void PrintUser(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The plug-ins hand every text over as the argument of "%s" or "%c": those
  // go out as they are, without a formatting pass and a copy.
  if (format[0] == '%' && (format[1] == 's' || format[1] == 'c') && format[2] == '\0') {
    if (format[1] == 's') {
      const char* text = va_arg(args, const char*);
      CurrentLine().terminal->Send(text != nullptr ? text : "(null)");
    } else {
      const char character = static_cast<char>(va_arg(args, int));
      CurrentLine().terminal->Send(std::string_view(&character, 1));
    }
    va_end(args);
    return;
  }
  std::string text = runtime::FormatV(format, args);
  va_end(args);
  CurrentLine().terminal->Send(text);
}

void GotoXY(int column, int row) {
  // ESC [ row ; column H, the numbers written without a formatting pass: the
  // chat places its cursor after every message it shows.
  constexpr int kNumberMax = 11; // "-2147483648"
  char buffer[2 + kNumberMax + 1 + kNumberMax + 1];
  char* at = buffer;
  *at++ = '\x1b';
  *at++ = '[';
  at = std::to_chars(at, at + kNumberMax, row).ptr;
  *at++ = ';';
  at = std::to_chars(at, at + kNumberMax, column).ptr;
  *at++ = 'H';
  CurrentLine().terminal->Send(std::string_view(buffer, static_cast<size_t>(at - buffer)));
}

void SetColor(uint8_t attribute) {
  char buffer[32];
  int fg = runtime::kAnsiColour[attribute & 7];
  int bg = runtime::kAnsiColour[(attribute >> 4) & 7];
  std::snprintf(buffer, sizeof buffer, "\x1b[0;3%d;4%d%s%sm", fg, bg, (attribute & 8) ? ";1" : "",
                (attribute & 0x80) ? ";5" : "");
  CurrentLine().terminal->Send(buffer);
}

void ClearToEol() {
  CurrentLine().terminal->Send("\x1b[K");
}

void InputLine(char* buffer, int maximum, int /*mode*/) {
  Line& line = CurrentLine();
  if (maximum < 0) maximum = 0;
  int length = 0;
  buffer[0] = '\0';
  // Escape sequences are read whole and dropped, so that no cursor key can
  // leave a control code in the text.
  escape::Decoder sequence;
  for (;;) {
    int c = runtime::PromptChar(line);
    if (c < 0) break; // detached: nobody types
    escape::Step step = sequence.Feed(static_cast<uint8_t>(c));
    // ESC followed by an ordinary key: the ESC is dropped, the key taken.
    if (step == escape::Step::BrokenOff) step = sequence.Feed(static_cast<uint8_t>(c));
    if (step != escape::Step::Outside) continue;
    if (c == '\r' || c == '\n') {
      line.skipLf = (c == '\r');
      break;
    } else if (c == 0x08 || c == 0x7F) {
      if (length > 0) {
        --length;
        line.terminal->Send("\b \b");
      }
    } else if (runtime::PromptPrintable(c) && length < maximum) {
      buffer[length++] = static_cast<char>(c);
      line.terminal->Send(std::string(1, static_cast<char>(c)));
    } else if (runtime::PromptPrintable(c)) {
      line.terminal->Send("\a"); // the field is full: the bell says the key was not taken
    }
  }
  buffer[length] = '\0';
}

void WaitForEnter() {
  Line& line = CurrentLine();
  for (;;) {
    int c = runtime::PromptChar(line);
    if (c < 0) return;
    if (c == '\r' || c == '\n') {
      line.skipLf = (c == '\r');
      return;
    }
  }
}

char WaitForKeys(const char* keys) {
  Line& line = CurrentLine();
  if (!keys || !*keys) return 0;
  for (;;) {
    int c = runtime::PromptChar(line);
    if (c < 0) return 0;
    for (const char* k = keys; *k; ++k) {
      char typed = static_cast<char>(c);
      if (*k == typed || (runtime::IsLetter(*k) && runtime::Lower(*k) == runtime::Lower(typed)))
        return *k;
    }
  }
}

int KeyWaiting() {
  Line& line = CurrentLine();
  line.Pump(0);
  while (!line.local.empty()) {
    uint16_t code = line.local.front();
    line.local.pop_front();
    if (code < 256) {
      line.lastRemote = false;
      return code;
    }
  }
  if (!line.remote.empty()) {
    uint8_t b = line.remote.front();
    line.remote.pop_front();
    line.lastRemote = true;
    return b;
  }
  // A local line has no carrier for the chat to test: the gone caller has to
  // end it here.
  if (!line.terminal->IsRemote() && line.Gone()) line.End("the local caller is gone");
  line.EndIfNoKeys();
  return 0;
}

int LastKeyRemote() {
  return CurrentLine().lastRemote ? 1 : 0;
}

int ReadLocalKey() {
  Line& line = CurrentLine();
  for (;;) {
    if (line.pendingScan >= 0) {
      int scan = line.pendingScan;
      line.pendingScan = -1;
      return scan;
    }
    line.Pump(0);
    if (!line.local.empty()) {
      uint16_t code = line.local.front();
      line.local.pop_front();
      line.lastRemote = false;
      if (code >= 256) {
        line.pendingScan = code >> 8;
        return 0;
      }
      return code;
    }
    if (line.detached) return 0;
    if (line.Gone()) line.End("the caller is gone");
    line.Pump(-1);
  }
}

int RemoteByte() {
  Line& line = CurrentLine();
  line.Pump(0);
  if (line.remote.empty()) return -1;
  uint8_t b = line.remote.front();
  line.remote.pop_front();
  return b;
}

uint8_t CarrierStatus() {
  Line& line = CurrentLine();
  line.Pump(0);
  if (line.detached || line.Gone() || !line.terminal->Connected()) return 0;
  return 0x80;
}

void Pause(uint32_t milliseconds) {
  Line& line = CurrentLine();
  if (line.detached) return;
  const int64_t deadline = line.clock->NowMs() + milliseconds;
  for (;;) {
    int64_t now = line.clock->NowMs();
    if (now >= deadline) return;
    int64_t left = deadline - now;
    runtime::Wake wake = line.Pump(static_cast<int>(left > INT_MAX ? INT_MAX : left));
    // Without a caller the terminal returns at once; don't spin on it.
    if (wake == runtime::Wake::HangUp && line.clock->NowMs() == now) return;
  }
}

void CurrentTime(uint32_t* seconds) {
  if (seconds) *seconds = CurrentLine().clock->NowSeconds();
}

void LogNote(const char* text) {
  if (text != nullptr) CurrentLine().Note(text);
}

int ReadIniValue(const char* file, const char* key, char* buffer, int size) {
  Line& line = CurrentLine();
  if (!file || !key) return 0;
  auto path = runtime::MapDosPath(file, line.site.drives);
  if (!path) return 0;
  auto entries = runtime::ReadIniFile(*path);
  if (!entries) return 0;
  for (const auto& [k, value] : *entries) {
    if (!runtime::EqualsNoCase(k, key)) continue;
    if (buffer && size > 0) {
      size_t n = std::min(value.size(), static_cast<size_t>(size - 1));
      std::memcpy(buffer, value.data(), n);
      buffer[n] = '\0';
    }
    return 1;
  }
  return 0;
}

// Installs a handler for the running plug-in; the same one twice stays one.
static void Install(int type, KeyHandler key, LogoffHandler logoff) {
  Line& line = CurrentLine();
  if (type != KeyHandlerType && type != LogoffHandlerType) {
    line.Note("handler type " + std::to_string(type) + " is not supported");
    return;
  }
  if (!key && !logoff) return;
  for (const runtime::HandlerEntry& h : line.handlers)
    if (h.type == type && h.key == key && h.logoff == logoff) return;
  runtime::HandlerEntry entry;
  entry.type = type;
  entry.key = key;
  entry.logoff = logoff;
  entry.owner = line.running.empty() ? nullptr : line.running.back();
  line.handlers.push_back(entry);
}

void InstallHandler(int type, KeyHandler handler) {
  if (type != KeyHandlerType) {
    CurrentLine().Note("a key handler was offered as handler type " + std::to_string(type));
    return;
  }
  Install(type, handler, nullptr);
}

void InstallHandler(int type, LogoffHandler handler) {
  if (type != LogoffHandlerType) {
    CurrentLine().Note("a logoff handler was offered as handler type " + std::to_string(type));
    return;
  }
  Install(type, nullptr, handler);
}

void ExitPlugin() {
  throw runtime::PluginExit{false};
}
void ExitResident() {
  throw runtime::PluginExit{true};
}

void DosCall(const Registers& in, Registers& out) {
  Line& line = CurrentLine();
  out = in;
  const std::string& mt = line.site.multitasker;
  if (in.ah() == 0x0B) {
    line.Pump(0);
    bool waiting = !line.local.empty() || line.pendingScan >= 0;
    out.SetAl(waiting ? 0xFF : 0x00);
  } else if (in.ax == 0x2B01) {
    // Setting an impossible date fails on DOS (AL = FFh); DESQview answers 0.
    out.SetAl(runtime::EqualsNoCase(mt, "desqview") ? 0x00 : 0xFF);
  } else if (in.ah() == 0x30) {
    out.SetAl(runtime::EqualsNoCase(mt, "os2") ? 20 : 5);
    out.SetAh(0);
  }
}

void Interrupt(int number, const Registers& in, Registers& out) {
  Line& line = CurrentLine();
  out = in;
  switch (number) {
  case 0x21:
    DosCall(in, out);
    break;
  case 0x28:
    runtime::ReleaseTimeSlice(line);
    break;
  case 0x15:
    if (in.ax == 0x1000) runtime::ReleaseTimeSlice(line);
    break;
  case 0x2F:
    if (in.ax == 0x1600) {
      out.SetAl(runtime::EqualsNoCase(line.site.multitasker, "windows") ? 3 : 0);
    } else if (in.ax == 0x1680) {
      runtime::ReleaseTimeSlice(line);
      out.SetAl(0);
    }
    break;
  default:
    break;
  }
}

void* Allocate(size_t bytes) {
  Line& line = CurrentLine();
  if (line.allocationsLeft == 0) return nullptr;
  if (line.allocationsLeft > 0) --line.allocationsLeft;
  return std::malloc(bytes ? bytes : 1);
}

void* Reallocate(void* block, size_t bytes) {
  Line& line = CurrentLine();
  if (line.allocationsLeft == 0) return nullptr;
  if (line.allocationsLeft > 0) --line.allocationsLeft;
  return std::realloc(block, bytes ? bytes : 1);
}

void Release(void* block) {
  std::free(block);
}

} // namespace host
