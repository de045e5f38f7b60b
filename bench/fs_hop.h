// The file-system floors that the chat's costs are measured against: the
// bare system calls that one message hop and one send cannot do without,
// with no host layer, no DOS path mapping and no plug-in in between.
//
// Conventions: paths are Linux paths; a "chat directory" here is a scratch
// directory laid out as the chat's (inboxes LINE<n>/, per-line files
// NICKNAME.<n>) plus a folder "tmp" outside every inbox, where a file is
// written before it is renamed into place (so a reader never sees it half
// written). Every function returns false when a call that must succeed fails.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace fsfloor {

// A scratch chat directory with inboxes 0..maxLine and NICKNAME files for the
// first inChat lines, removed again with everything in it when destroyed.
class ScratchChatDir {
public:
  // Builds the directory under base (e.g. "/tmp"); ok() tells whether it worked.
  ScratchChatDir(const std::string& base, int maxLine, int inChat) : maxLine_(maxLine) {
    std::string pattern = base + "/kab-floor-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    root_ = pattern;
    ok_ = mkdir((root_ + "/tmp").c_str(), 0700) == 0;
    for (int n = 0; ok_ && n <= maxLine; ++n) {
      ok_ = mkdir(Inbox(n).c_str(), 0700) == 0;
      if (ok_ && n < inChat) ok_ = WriteWhole(Nickname(n), "bench\r\n");
    }
  }
  ~ScratchChatDir() {
    if (root_.empty()) return;
    RemoveTree(root_);
  }
  ScratchChatDir(const ScratchChatDir&) = delete;
  ScratchChatDir& operator=(const ScratchChatDir&) = delete;

  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }
  int maxLine() const { return maxLine_; }
  std::string Inbox(int n) const { return root_ + "/LINE" + std::to_string(n); }
  std::string Nickname(int n) const { return root_ + "/NICKNAME." + std::to_string(n); }
  std::string TempName() const { return root_ + "/tmp/out.tmp"; }

  // Creates path with text (create, write, close) directly, no rename.
  static bool WriteWhole(const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t len = strlen(text);
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    return close(fd) == 0 && ok;
  }

  // Deletes every file in every inbox (between measurements, not inside them).
  void EmptyInboxes() const {
    for (int n = 0; n <= maxLine_; ++n)
      RemoveTree(Inbox(n), /*keepTop=*/true);
  }

private:
  // Removes dir's files and folders, dir itself too unless keepTop.
  static void RemoveTree(const std::string& dir, bool keepTop = false) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string p = dir + "/" + e->d_name;
        if (e->d_type == DT_DIR) {
          RemoveTree(p);
        } else {
          unlink(p.c_str());
        }
      }
      closedir(d);
    }
    if (!keepTop) rmdir(dir.c_str());
  }

  std::string root_;
  int maxLine_;
  bool ok_ = false;
};

// Writes text under tmpPath and renames it to finalPath: the least a writer
// must do so that a reader never sees the file half-written.
inline bool WriteAndRename(const char* tmpPath, const char* finalPath, const char* text,
                           size_t len) {
  int fd = open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
  ok = close(fd) == 0 && ok;
  return ok && rename(tmpPath, finalPath) == 0;
}

// Searches inbox for ordinary files; reads the first line of each (at most
// 79 bytes, as the receiver does) and deletes it. Returns the number of files
// taken, or -1 when the search could not start.
inline int TakeInbox(const std::string& inbox) {
  DIR* d = opendir(inbox.c_str());
  if (!d) return -1;
  int taken = 0;
  char path[512];
  char line[80];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    snprintf(path, sizeof path, "%s/%s", inbox.c_str(), e->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t got = read(fd, line, sizeof line - 1);
      (void)got;
      close(fd);
    }
    unlink(path);
    ++taken;
  }
  closedir(d);
  return taken;
}

// One message hop: the sender writes one message file into the receiver's
// inbox (create, write, close, rename), the receiver searches its inbox,
// reads the file and deletes it. Returns false when the file did not arrive.
inline bool MessageHop(const ScratchChatDir& dir, int toLine, int sequence) {
  static const char kLine[] = " (  1) bench   : the quick brown fox\r\n";
  char finalPath[512];
  snprintf(finalPath, sizeof finalPath, "%s/%d.1", dir.Inbox(toLine).c_str(), sequence);
  if (!WriteAndRename(dir.TempName().c_str(), finalPath, kLine, sizeof kLine - 1)) return false;
  return TakeInbox(dir.Inbox(toLine)) == 1;
}

// The floor of one send: an open attempt on NICKNAME.n for every line n from
// 0 to maxLine (a close where it opened), and one message file written and
// renamed into the inbox of every line that is in the chat. Returns the
// number of inboxes written, or -1 when a write failed.
inline int SendFloor(const ScratchChatDir& dir, int sequence) {
  static const char kLine[] = " (  1) bench   : the quick brown fox\r\n";
  const std::string root = dir.root();
  const std::string tmp = dir.TempName();
  char path[512];
  char finalPath[512];
  int written = 0;
  for (int n = 0; n <= dir.maxLine(); ++n) {
    snprintf(path, sizeof path, "%s/NICKNAME.%d", root.c_str(), n);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    close(fd);
    snprintf(finalPath, sizeof finalPath, "%s/LINE%d/%d.1", root.c_str(), n, sequence);
    if (!WriteAndRename(tmp.c_str(), finalPath, kLine, sizeof kLine - 1)) return -1;
    ++written;
  }
  return written;
}

// A fan-out with one file for all: the message is written once outside the
// inboxes and hard-linked into the inbox of every line in the chat (each
// receiver still finds and deletes a file of its own). Returns the number of
// inboxes linked, or -1 when a step failed.
inline int LinkFanOut(const ScratchChatDir& dir, int inChat, int sequence) {
  static const char kLine[] = " (  1) bench   : the quick brown fox\r\n";
  const std::string tmp = dir.TempName();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = write(fd, kLine, sizeof kLine - 1) == static_cast<ssize_t>(sizeof kLine - 1);
  if (close(fd) != 0 || !ok) return -1;
  char finalPath[512];
  int linked = 0;
  for (int n = 0; n < inChat; ++n) {
    snprintf(finalPath, sizeof finalPath, "%s/LINE%d/%d.1", dir.root().c_str(), n, sequence);
    if (link(tmp.c_str(), finalPath) != 0) return -1;
    ++linked;
  }
  unlink(tmp.c_str());
  return linked;
}

} // namespace fsfloor
