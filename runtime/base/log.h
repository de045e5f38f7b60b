// The host's log for the sysop: one line per event, English, each line with
// a time stamp in one format ("2025-01-31 23:59:59 kabhost: ..."). A line is
// written whole with one write(), so lines of the server and of its line
// processes never mix. The log goes to stderr unless the process names
// another place (kabhost local, whose stderr may be the caller's screen).
//
// Under systemd (stderr is the stream JOURNAL_STREAM names) the lines carry
// the journal's "<N>" priority instead of a time stamp: the journal stamps
// them itself and lets the sysop filter by priority.
//
// A log file (UseLogFile) is reopened by the name it was opened with when it
// was moved away (log rotation): at once on ReopenLogFile (the server calls
// it on SIGUSR1), and by any process of the server before its next line
// when the name no longer is the file it writes.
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

// The journal's priorities (those of syslog and sd-daemon.h).
enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// How the journal ranks text, a line as WriteLog is given it ("kabhost
// serve: line 3: ..."), by how what it says starts: a mistake or something
// that could not be done is an error; a warning, a clean-up that failed, a
// line that was killed, dropped lines a warning; the server's start, stop
// and signals a notice; the rest (calls, log-ins) info.
LogPriority LogPriorityOf(const std::string& text);

// True when stderr is the journal's stream (as JOURNAL_STREAM names it).
bool LogToJournal();

// text cut to at most room bytes (a whole UTF-8 character last, "...[cut]"
// at the end) when it is longer.
std::string CutLogText(const std::string& text, size_t room);

// Writes text as one log line: the time stamp, a blank, text, a newline;
// to the journal "<N>", text, a newline.
void WriteLog(const std::string& text);

// Sends later log lines to fd (kept open by the caller); -1: stderr again.
void SetLogDescriptor(int fd);

// Opens (appending, creating it and its folder when missing) the log file
// at linuxPath and sends the log there. Returns false with a message in
// error when it can't be opened; the log then stays where it was.
bool UseLogFile(const std::string& linuxPath, std::string& error);

// Opens the log file anew by its name (after a rotation moved it away). No
// log file: nothing to do, true. False with a message in error when it can't
// be opened; the log then goes on into the file it had.
bool ReopenLogFile(std::string& error);

// Makes SIGUSR1 ask for ReopenLogFile before the next log line, in a process
// that has no other use for it (a line's), so that a signal meant for the
// server does not kill it.
void ReopenLogOnSignal();

} // namespace runtime
