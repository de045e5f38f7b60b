// The sysop's log: time-stamped lines on stderr or in a log file, lines with
// priorities to the journal. Writing it never blocks a call: a line the log
// can't take at once is dropped and counted, and the count is told as soon
// as the log takes lines again.
#include "runtime/base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

namespace runtime {

namespace {

// Where log lines go, and how to write there without waiting.
struct Target {
  int fd = -1;
  int own = -1;           // a descriptor opened here for fd, closed when the log moves
  bool socket = false;    // sent with MSG_DONTWAIT
  bool pollFirst = false; // a pipe or terminal that could not be opened anew
};

Target stderrLog;
bool stderrReady = false;
Target fileLog;
bool toFile = false;
// Lines this process dropped since the log last took one.
uint64_t dropped = 0;
// A line was written only in part: the next starts on a line of its own.
bool unfinished = false;
// stderr is the journal's stream: "<N>" instead of a time stamp.
bool journal = false;
// The log file UseLogFile opened: its name, its descriptor (owned here) and
// the file that is, to see that a rotation moved it away.
std::string filePath;
int fileFd = -1;
dev_t fileDev = 0;
ino_t fileIno = 0;
// SIGUSR1 came (ReopenLogOnSignal): the file is opened anew before the next line.
volatile std::sig_atomic_t reopenAsked = 0;

extern "C" void OnReopenSignal(int) {
  reopenAsked = 1;
}

// True when stderr is the stream JOURNAL_STREAM ("device:inode") names, as
// systemd sets it for a service whose stderr goes to the journal. Only the
// variable is not enough: a process started from such a service with its
// stderr elsewhere inherits it.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// A forked line tells only what it drops itself.
void ForgetDroppedInChild() {
  dropped = 0;
}

// The way to write to fd without ever waiting for a reader.
Target Prepare(int fd) {
  Target target;
  target.fd = fd;
  struct stat st;
  if (fstat(fd, &st) != 0) return target;
  if (S_ISSOCK(st.st_mode)) {
    target.socket = true;
    return target;
  }
  // A file takes what it is given; only pipes and terminals wait for a reader.
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return target;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) return target;
  // The open file description behind stderr is shared with whoever started
  // this process (a shell, a supervisor, a BBS): O_NONBLOCK set on it would
  // change their writes too. A description of its own on the same pipe or
  // terminal is non-blocking for this process (and the lines it forks) only.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own >= 0) {
    struct stat again;
    if (fstat(own, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
      target.fd = own;
      target.own = own;
      return target;
    }
    close(own);
  }
  // No new description (no /proc, another user's pipe): ask before each
  // write whether the pipe has room, which leaves only a race with the
  // other processes of the server open.
  target.pollFirst = true;
  return target;
}

// True when the log file's name no longer is the file written (moved away
// or gone).
bool LogFileMoved() {
  struct stat st;
  return stat(filePath.c_str(), &st) != 0 || st.st_dev != fileDev || st.st_ino != fileIno;
}

// Opens the log file by its name and writes there from now on. False with
// why when it can't; the old file then stays.
bool OpenLogFile(const std::string linuxPath, std::string& error) {
  // Non-blocking: a FIFO in its place is not waited on for a reader.
  int fd = open(linuxPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0660);
  if (fd < 0) {
    error = "can't open the log file " + linuxPath + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) st = {};
  SetLogDescriptor(fd); // closes the file this process had open before
  filePath = linuxPath;
  fileFd = fd;
  fileDev = st.st_dev;
  fileIno = st.st_ino;
  return true;
}

const Target& Current() {
  if (toFile) return fileLog;
  if (!stderrReady) PrepareLog();
  return stderrLog;
}

ssize_t WriteOnce(const Target& target, const char* data, size_t size) {
  if (target.socket) return send(target.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (target.pollFirst) {
    pollfd ready = {target.fd, POLLOUT, 0};
    if (poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLOUT)) {
      errno = EAGAIN;
      return -1;
    }
  }
  return write(target.fd, data, size);
}

// Writes bytes as far as the log takes them now; returns how many it took.
// A line (at most kMaxLogLine bytes, within PIPE_BUF) goes into a pipe
// whole or not at all.
size_t Put(const Target& target, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = WriteOnce(target, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Puts one whole line; false (and a partial line remembered) when the log
// could not take all of it.
bool PutLine(const Target& target, std::string line) {
  if (unfinished) line.insert(0, 1, '\n');
  const size_t n = Put(target, line);
  if (n == line.size()) {
    unfinished = false;
    return true;
  }
  if (n > 0) unfinished = true;
  return false;
}

// Before a line: follows a rotation of the log file. A file that can't be
// opened anew is tried again at the next line, and the log goes on into the
// old one; the first failure in a row is returned in told, to be logged.
bool failing = false;

void FollowLogFile(std::string& told) {
  if (!toFile || filePath.empty()) return;
  if (!reopenAsked && !LogFileMoved()) return;
  reopenAsked = 0;
  std::string error;
  const bool opened = OpenLogFile(filePath, error);
  if (!opened && !failing) told = "kabhost: process " + std::to_string(getpid()) + ": " + error;
  failing = !opened;
}

} // namespace

std::string CutLogText(const std::string& text, size_t room) {
  if (text.size() <= room) return text;
  constexpr std::string_view kMark = "...[cut]";
  size_t keep = room > kMark.size() ? room - kMark.size() : 0;
  // Never half a UTF-8 character.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
    --keep;
  return text.substr(0, keep) + std::string(kMark);
}

LogPriority LogPriorityOf(const std::string& text) {
  std::string_view said = text;
  // What the line is about, after whose line it is ("kabhost serve: line 3: ").
  if (StartsWith(said, "kabhost")) {
    const size_t colon = said.find(": ");
    if (colon != std::string_view::npos) said.remove_prefix(colon + 2);
  }
  if (StartsWith(said, "line ")) {
    const size_t colon = said.find(": ");
    if (colon != std::string_view::npos) said.remove_prefix(colon + 2);
  }
  for (std::string_view error :
       {"mistake:", "not started:", "cannot ", "can't ", "signalfd:", "poll:", "crashed"}) {
    if (StartsWith(said, error)) return LogPriority::Error;
  }
  if (said.find(" crashed") != std::string_view::npos) return LogPriority::Error;
  if (StartsWith(said, "warning:") || said.find(" failed") != std::string_view::npos ||
      said.find("killed") != std::string_view::npos ||
      (StartsWith(said, "process ") && said.find(" dropped ") != std::string_view::npos))
    return LogPriority::Warning;
  for (std::string_view notice : {"listening on ", "serving as ", "stopping", "stopped", "got ",
                                  "note:", "log file reopened", "SSH host key"}) {
    if (StartsWith(said, notice)) return LogPriority::Notice;
  }
  return LogPriority::Info;
}

bool LogToJournal() {
  if (!stderrReady) PrepareLog();
  return journal;
}

void PrepareLog() {
  if (stderrReady) return;
  stderrReady = true;
  stderrLog = Prepare(STDERR_FILENO);
  journal = StderrIsJournal();
  pthread_atfork(nullptr, nullptr, ForgetDroppedInChild);
}

namespace {

// The start of a line: the time stamp, or the journal's priority of text.
std::string LinePrefix(const std::string& text) {
  if (!toFile && journal) return "<" + std::to_string(static_cast<int>(LogPriorityOf(text))) + ">";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  return stamp;
}

} // namespace

void WriteLog(const std::string& text) {
  if (!stderrReady) PrepareLog();
  std::string notFollowed;
  FollowLogFile(notFollowed);
  const Target& target = Current();
  if (!notFollowed.empty()) PutLine(target, LinePrefix(notFollowed) + notFollowed + "\n");
  // What was dropped is told first, once the log takes lines again.
  if (dropped > 0) {
    const std::string what = "kabhost: process " + std::to_string(getpid()) + " dropped " +
                             std::to_string(dropped) + " log line" + (dropped == 1 ? "" : "s") +
                             " while the log took no more";
    const std::string told = LinePrefix(what) + what + "\n";
    if (!PutLine(target, told)) {
      ++dropped;
      return;
    }
    dropped = 0;
  }
  const std::string prefix = LinePrefix(text);
  const std::string line = prefix + CutLogText(text, kMaxLogLine - prefix.size() - 1) + "\n";
  if (!PutLine(target, line)) ++dropped;
}

void SetLogDescriptor(int fd) {
  if (toFile && fileLog.own >= 0) close(fileLog.own);
  if (fileFd >= 0 && fileFd != fd) close(fileFd);
  fileFd = -1;
  filePath.clear();
  fileLog = Target();
  toFile = fd >= 0;
  if (toFile) {
    if (!stderrReady) PrepareLog();
    fileLog = Prepare(fd);
  }
}

bool UseLogFile(const std::string& linuxPath, std::string& error) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(linuxPath).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  return OpenLogFile(linuxPath, error);
}

bool ReopenLogFile(std::string& error) {
  reopenAsked = 0;
  if (!toFile || filePath.empty()) return true;
  return OpenLogFile(filePath, error);
}

void ReopenLogOnSignal() {
  struct sigaction action = {};
  action.sa_handler = OnReopenSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART; // a line's reads and waits go on as before
  sigaction(SIGUSR1, &action, nullptr);
}

} // namespace runtime
