// Cleaning up after lines that died half-way (see recovery.h).
#include "runtime/server/recovery.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "runtime/config/site.h"
#include "runtime/terminal/codepage.h"

namespace runtime::serve {

std::string ReadStateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string name;
  if (!in || !std::getline(in, name)) return "";
  return name;
}

Recovery::Recovery(const SiteConfig& site, Pool& pool, const ServerDescriptors& server)
    : site_(site), pool_(pool), server_(server) {}

bool Recovery::Prepare(std::string& error) {
  for (auto& [n, slot] : pool_.Lines()) {
    if (!PrepareSiteFolders(site_, static_cast<int16_t>(n), slot.workDir, error)) return false;
  }
  // A server that died with callers on its lines left their state behind,
  // and a line killed half-way its temporaries and spool files.
  for (auto& [n, slot] : pool_.Lines()) {
    RemoveLeftovers(n);
    if (access(pool_.StatePath(n).c_str(), F_OK) == 0) Now(n);
  }
  return true;
}

// Removes what line's dead process left in the chat directory and its
// working folder; a file that stays is logged, the line is served all the same.
void Recovery::RemoveLeftovers(int line) {
  std::string error;
  if (!RemoveLineLeftovers(site_, static_cast<int16_t>(line), pool_.Slot(line).workDir, error))
    Log("line " + std::to_string(line) + ": " + error);
}

// Runs a recovery for line and waits for it (start-up only).
void Recovery::Now(int line) {
  Start(line, ReadStateFile(pool_.StatePath(line)));
  LineSlot& slot = pool_.Slot(line);
  if (slot.state != LineSlot::Recovering) return;
  int status = 0;
  while (waitpid(slot.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    unlink(pool_.StatePath(line).c_str());
    Log("line " + std::to_string(line) + ": recovered");
  } else {
    Log("line " + std::to_string(line) + ": clean-up failed, tried again at the next start");
  }
  slot.state = LineSlot::Free;
  slot.pid = -1;
  slot.address.clear();
}

// Forks the recovery session of line; the line stays taken until it ends.
void Recovery::Start(int line, const std::string& userName) {
  LineSlot& slot = pool_.Slot(line);
  if (userName.empty()) {
    unlink(pool_.StatePath(line).c_str());
    slot.state = LineSlot::Free;
    slot.pid = -1;
    return;
  }
  Log("line " + std::to_string(line) + ": cleaning up after " + PrintableForLog(userName));
  pid_t pid = ForkLine(server_);
  if (pid == 0) {
    // Done here as well as in the server, which may have died meanwhile.
    int status = RunRecoverySession(site_, static_cast<int16_t>(line), userName);
    if (status == 0) unlink(pool_.StatePath(line).c_str());
    std::exit(status);
  }
  if (pid < 0) {
    Log("line " + std::to_string(line) + ": cannot start the clean-up: " + std::strerror(errno));
    slot.state = LineSlot::Free;
    slot.pid = -1;
    return;
  }
  slot.state = LineSlot::Recovering;
  slot.pid = pid;
}

void Recovery::LineEnded(int line) {
  RemoveLeftovers(line);
  // The state file outlives only a session that did not log off.
  Start(line, ReadStateFile(pool_.StatePath(line)));
  if (pool_.Slot(line).state == LineSlot::Free) Log("line " + std::to_string(line) + ": free");
}

void Recovery::Added(int line) {
  RemoveLeftovers(line);
  Start(line, ReadStateFile(pool_.StatePath(line)));
}

void Recovery::Ended(int line, int status, const std::string& how) {
  // A clean-up that did not finish leaves the state file for the next
  // start of the server to try again.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) unlink(pool_.StatePath(line).c_str());
  Log("line " + std::to_string(line) + ": clean-up done (" + how + "), line free");
  LineSlot& slot = pool_.Slot(line);
  slot.state = LineSlot::Free;
  slot.pid = -1;
}

} // namespace runtime::serve
