// The board of the lines: one small record per line number (0..999) in
// memory the server shares with every line process it forks. A line's own
// process writes where its caller is (login, menu, a plug-in), the user
// and the time of the last key; the server reads it for the sysop's "who"
// and leaves it a request (a notice to show, or the end of the call) that
// the line takes at its next look, woken by SIGUSR2.
//
// The board is made by the server before its first fork (mmap, MAP_SHARED
// and anonymous), so it is the same memory in every line and dies with the
// last of them; nothing of it is in the site.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace runtime {

// The highest line number the board holds.
constexpr int kBoardLines = 1000;

// Where a line's caller is.
enum class LinePlace : uint8_t { Unknown = 0, Login, Menu, Plugin };

// What the server asks of a line's process.
enum class LineRequest : uint32_t { None = 0, Notice, End };

struct LineRecord {
  // Odd while the line writes place, plugin and user (a reader tries again).
  std::atomic<uint32_t> version;
  std::atomic<int32_t> pid; // the process that writes the record (0: none)
  uint8_t place;
  char plugin[16];
  char user[48];
  std::atomic<int64_t> lastKeyMs; // CLOCK_MONOTONIC, which every process shares
  // The server's request and its text (CP437), written before the request.
  std::atomic<uint32_t> request;
  char message[192];
};

// A copy of a record, read whole.
struct LineSnapshot {
  int32_t pid = 0;
  LinePlace place = LinePlace::Unknown;
  std::string plugin, user;
  int64_t lastKeyMs = 0;
};

// The monotonic clock the records keep time in, in milliseconds.
int64_t BoardNowMs();

// Makes the board (in the server, before the first fork); false when the
// memory can't be had (who then knows less, and kick ends a call by SIGTERM).
bool CreateLineBoard();
bool HaveLineBoard();

// --- the server's side ---
// Empties line's record (a line freed, or handed to a new process).
void ClearLineRecord(int line);
// Reads line's record; false when there is no board or line is out of range.
bool ReadLineRecord(int line, LineSnapshot& out);
// Leaves line's process a request with text (cut to fit); false without a
// board. A notice never replaces a pending end.
bool PostLineRequest(int line, LineRequest request, const std::string& text);

// --- the line process's side ---
// Names the line this process serves; from then on the calls below write
// its record (before: nothing).
void ClaimLineRecord(int line);
void NoteLinePlace(LinePlace place, const char* plugin = "");
void NoteLineUser(const std::string& user);
// The caller pressed a key (or sent bytes).
void NoteLineKey();
// Where the line's caller was, to put back when a plug-in returns.
LinePlace OwnLinePlace(std::string& plugin);
// Takes the server's request for this line, if any, with its text.
LineRequest TakeLineRequest(std::string& text);

} // namespace runtime
