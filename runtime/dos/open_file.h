// The record of a file a plug-in has open (host::File), shared by the
// sources of the file operations: files.cc opens, reads, writes and closes
// it, delivery.cc gives a staged one further names and moves one aside.
#pragma once

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "host/host.h"
#include "runtime/config/site_config.h"

struct host::File {
  FILE* fp = nullptr;
  bool text = false;
  bool failed = false;    // a write failed: CloseFile reports it
  int lastOp = 0;         // 1 read, 2 write: C streams need a seek in between
  std::string stagedPath; // temporary file, renamed to finalPath on close
  std::string finalPath;
  int finalDirFd = -1;    // finalPath's folder below the chat directory, held open
  std::string finalName;  // finalPath's last part, for finalDirFd
  std::string linkDir;    // the folder LinkFile last named a file in, held open
  int linkDirFd = -1;     // (a taken name is tried again under the next one)
  bool linked = false;    // other names share the content: no more writes
  bool exclusive = false; // "wx": named by LinkFile only, none at the close
  dev_t stagedDevice = 0; // the file system of the staged temporary file
  std::string openedPath; // the Linux name an ordinary open used
  // The stream's buffer: given to it at the open, so that the stream asks
  // the system for no block size and allocates nothing of its own.
  char buffer[4096];
};

namespace runtime {

// Group-writable whatever the umask: every process of the site's group
// must be able to read and remove what another one wrote.
inline mode_t FileMode() {
  return static_cast<mode_t>(kPrivateFileMode);
}

} // namespace runtime
