// The host's log for the sysop: one line per event, English, each line with
// a time stamp in one format ("2025-01-31 23:59:59 kabhost: ..."). A line is
// written whole with one write(), so lines of the server and of its line
// processes never mix. The log goes to stderr unless the process names
// another place (kabhost local, whose stderr may be the caller's screen).
//
// The log never holds up a call: a line that a full pipe or a stalled
// reader can't take at once is dropped and counted, and the next line that
// goes through is preceded by one telling how many this process dropped. A
// line is at most kMaxLogLine bytes; longer text is cut with "...[cut]".
#pragma once

#include <cstddef>
#include <string>

namespace runtime {

// The longest log line in bytes, the time stamp and the newline included.
constexpr size_t kMaxLogLine = 1024;

// Looks once at stderr and opens, where it is a pipe or a terminal, a non-
// blocking way to it of this process's own. Called first thing, before the
// process gives up root (the pipe may be root's); WriteLog calls it if not.
void PrepareLog();

// text cut to at most room bytes (a whole UTF-8 character last, "...[cut]"
// at the end) when it is longer.
std::string CutLogText(const std::string& text, size_t room);

// Writes text as one log line: the time stamp, a blank, text, a newline.
void WriteLog(const std::string& text);

// Sends later log lines to fd (kept open by the caller); -1: stderr again.
void SetLogDescriptor(int fd);

// Opens (appending, creating it and its folder when missing) the log file
// at linuxPath and sends the log there. Returns false with a message in
// error when it can't be opened; the log then stays where it was.
bool UseLogFile(const std::string& linuxPath, std::string& error);

} // namespace runtime
