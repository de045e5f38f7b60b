// The host's log for the sysop: one line per event, English, each line with
// a time stamp in one format ("2025-01-31 23:59:59 kabhost: ..."). A line is
// written whole with one write(), so lines of the server and of its line
// processes never mix. The log goes to stderr unless the process names
// another place (kabhost local, whose stderr may be the caller's screen).
#pragma once

#include <string>

namespace runtime {

// Writes text as one log line: the time stamp, a blank, text, a newline.
void WriteLog(const std::string& text);

// Sends later log lines to fd (kept open by the caller); -1: stderr again.
void SetLogDescriptor(int fd);

// Opens (appending, creating it and its folder when missing) the log file
// at linuxPath and sends the log there. Returns false with a message in
// error when it can't be opened; the log then stays where it was.
bool UseLogFile(const std::string& linuxPath, std::string& error);

} // namespace runtime
