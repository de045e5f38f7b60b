// The board of the lines (see line_table.h).
#include "runtime/base/line_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace runtime {

namespace {

// Keeps one shared-memory record per line, through which a server and its forked line processes
// exchange state without locks. CreateLineBoard has to run before the fork, so that parent and
// child map the same pages; ClaimLineRecord then ties a process to its record, and until that call
// the line-side functions do nothing. Place, plugin and user travel under a version counter that
// ReadLineRecord checks, while requests go the other way through an atomic that PostLineRequest
// sets and TakeLineRequest empties.
LineRecord* board = nullptr;
// Ordinary memory, not part of the board: each process has its own copy after a fork, so a claim
// in one line does not affect another.
LineRecord* own = nullptr;

LineRecord* Record(int line) {
  if (board == nullptr || line < 0 || line >= kBoardLines) return nullptr;
  return &board[line];
}

// Copies text into a field of size bytes, cut to fit, always terminated.
void Put(char* field, size_t size, const std::string& text) {
  // size must be at least 1, or size - 1 wraps around. For the 16-byte plugin field, a text of 20
  // bytes keeps 15 and the terminator.
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// A write of place, plugin or user: odd version while it lasts.
template <typename Change> void Write(LineRecord& record, Change change) {
  // From version 4 this goes to 5 during the change and to 6 after it. Two overlapping writes
  // would make the number even half-way, so a record needs one writer at a time.
  record.version.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_thread_fence(std::memory_order_release);
  change(record);
  record.version.fetch_add(1, std::memory_order_release);
}

} // namespace

int64_t BoardNowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool CreateLineBoard() {
  if (board != nullptr) return true;
  void* memory = mmap(nullptr, sizeof(LineRecord) * kBoardLines, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  // Anonymous memory comes zeroed: every record empty, every atomic 0.
  board = static_cast<LineRecord*>(memory);
  return true;
}

bool HaveLineBoard() {
  return board != nullptr;
}

void ClearLineRecord(int line) {
  LineRecord* record = Record(line);
  if (record == nullptr) return;
  Write(*record, [](LineRecord& r) {
    r.place = 0;
    r.plugin[0] = '\0';
    r.user[0] = '\0';
    r.message[0] = '\0';
  });
  record->request.store(0, std::memory_order_release);
  record->lastKeyMs.store(0, std::memory_order_relaxed);
  record->pid.store(0, std::memory_order_release);
}

bool ReadLineRecord(int line, LineSnapshot& out) {
  const LineRecord* record = Record(line);
  if (record == nullptr) return false;
  char plugin[sizeof record->plugin], user[sizeof record->user];
  for (int tries = 0; tries < 100; ++tries) {
    // A copy counts as whole only when the version was even before it and is the same after it;
    // the acquire fence keeps the second look from moving ahead of the copying.
    const uint32_t before = record->version.load(std::memory_order_acquire);
    if (before & 1u) continue;
    out.pid = record->pid.load(std::memory_order_acquire);
    out.place = static_cast<LinePlace>(record->place);
    std::memcpy(plugin, record->plugin, sizeof plugin);
    std::memcpy(user, record->user, sizeof user);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (record->version.load(std::memory_order_relaxed) == before) break;
  }
  plugin[sizeof plugin - 1] = user[sizeof user - 1] = '\0';
  out.plugin = plugin;
  out.user = user;
  out.lastKeyMs = record->lastKeyMs.load(std::memory_order_relaxed);
  return true;
}

bool PostLineRequest(int line, LineRequest request, const std::string& text) {
  LineRecord* record = Record(line);
  if (record == nullptr) return false;
  const uint32_t pending = record->request.load(std::memory_order_acquire);
  // The notice is dropped here, yet the result is true. An end, by contrast, overwrites a waiting
  // notice, and so does a newer notice.
  if (request == LineRequest::Notice && pending == uint32_t(LineRequest::End)) return true;
  Put(record->message, sizeof record->message, text);
  record->request.store(uint32_t(request), std::memory_order_release);
  return true;
}

void ClaimLineRecord(int line) {
  own = Record(line);
  if (own == nullptr) return;
  Write(*own, [](LineRecord& r) {
    r.place = uint8_t(LinePlace::Login);
    r.plugin[0] = '\0';
  });
  own->lastKeyMs.store(BoardNowMs(), std::memory_order_relaxed);
  // Stored last with release, so a reader that sees this pid also sees the key time set above.
  own->pid.store(static_cast<int32_t>(getpid()), std::memory_order_release);
}

void NoteLinePlace(LinePlace place, const char* plugin) {
  if (own == nullptr) return;
  Write(*own, [&](LineRecord& r) {
    r.place = uint8_t(place);
    Put(r.plugin, sizeof r.plugin, plugin);
  });
}

void NoteLineUser(const std::string& user) {
  if (own == nullptr) return;
  Write(*own, [&](LineRecord& r) { Put(r.user, sizeof r.user, user); });
}

void NoteLineKey() {
  if (own != nullptr) own->lastKeyMs.store(BoardNowMs(), std::memory_order_relaxed);
}

LinePlace OwnLinePlace(std::string& plugin) {
  plugin.clear();
  if (own == nullptr) return LinePlace::Unknown;
  plugin = own->plugin; // written by this process alone
  return static_cast<LinePlace>(own->place);
}

LineRequest TakeLineRequest(std::string& text) {
  if (own == nullptr || own->request.load(std::memory_order_relaxed) == 0) return LineRequest::None;
  // Taking and emptying are one step, so a request is handed out once; acquire pairs with the
  // release in PostLineRequest and makes its text visible.
  const uint32_t request = own->request.exchange(0, std::memory_order_acq_rel);
  char message[sizeof own->message];
  std::memcpy(message, own->message, sizeof message);
  message[sizeof message - 1] = '\0';
  text = message;
  return static_cast<LineRequest>(request);
}

} // namespace runtime
