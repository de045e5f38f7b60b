// The shared table of the password brake: a fixed array of entries in an
// anonymous shared mapping, searched linearly (a server has few addresses
// guessing at once, and a try costs a password hash anyway). A full table
// gives the entry that has been quiet longest to the new address.
#include "runtime/session/guess_brake.h"

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

namespace runtime {

namespace {

// Long enough for any numeric IPv6 address with a zone.
constexpr size_t kAddressBytes = 64;

struct Entry {
  char address[kAddressBytes]; // NUL-terminated; empty: unused
  int32_t failures;
  int64_t lastMs; // the last failure or booking
  int64_t nextMs; // the latest moment handed out to a try
};

} // namespace

// The table's head; count entries follow it in the mapping.
struct GuessBrake::Table {
  pthread_mutex_t mutex;
  size_t count;
  Entry* Entries() { return reinterpret_cast<Entry*>(this + 1); }
};

namespace {

// Holds the table's mutex; a line that died holding it leaves the table
// consistent (each change is a few plain stores), so the next one goes on.
class Hold {
public:
  explicit Hold(pthread_mutex_t& mutex) : mutex_(mutex) {
    if (pthread_mutex_lock(&mutex_) == EOWNERDEAD) pthread_mutex_consistent(&mutex_);
  }
  ~Hold() { pthread_mutex_unlock(&mutex_); }

private:
  pthread_mutex_t& mutex_;
};

// The entry of address, made (or taken over) when there is none. An entry
// quiet for longer than forgetMs starts afresh.
Entry& Find(Entry* entries, size_t count, std::string_view address, int64_t nowMs,
            int64_t forgetMs) {
  assert(count > 0);
  std::string_view key = address.substr(0, kAddressBytes - 1);
  Entry* unused = nullptr;
  Entry* quietest = &entries[0];
  for (size_t i = 0; i < count; ++i) {
    Entry& entry = entries[i];
    if (entry.address[0] == '\0') {
      if (!unused) unused = &entry;
      continue;
    }
    if (key == entry.address) {
      if (nowMs - entry.lastMs > forgetMs) {
        entry.failures = 0;
        entry.nextMs = 0;
      }
      return entry;
    }
    if (entry.lastMs < quietest->lastMs || quietest->address[0] == '\0') quietest = &entry;
  }
  Entry& entry = unused ? *unused : *quietest;
  std::memset(&entry, 0, sizeof entry);
  std::memcpy(entry.address, key.data(), key.size());
  entry.lastMs = nowMs;
  return entry;
}

} // namespace

std::unique_ptr<GuessBrake> GuessBrake::Create(size_t addresses, GuessBrakeRules rules) {
  static_assert(sizeof(Table) % alignof(Entry) == 0, "entries follow the head aligned");
  addresses = std::max<size_t>(addresses, 1);
  const size_t bytes = sizeof(Table) + addresses * sizeof(Entry);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // The mapping arrives zeroed: every entry unused.
  Table* table = static_cast<Table*>(memory);
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  int failed = pthread_mutex_init(&table->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (failed != 0) {
    munmap(memory, bytes);
    return nullptr;
  }
  table->count = addresses;
  return std::unique_ptr<GuessBrake>(new GuessBrake(table, bytes, rules));
}

GuessBrake::GuessBrake(Table* table, size_t bytes, GuessBrakeRules rules)
    : table_(table), bytes_(bytes), rules_(rules) {}

// The mutex is left alone: other processes may still use the mapping.
GuessBrake::~GuessBrake() {
  munmap(table_, bytes_);
}

int64_t GuessBrake::BookTry(std::string_view address, int64_t nowMs) {
  Hold hold(table_->mutex);
  Entry& entry = Find(table_->Entries(), table_->count, address, nowMs, rules_.forgetMs);
  entry.lastMs = nowMs;
  if (entry.failures < rules_.freeFailures) return 0;
  // The spacing doubles with each failure past the free ones, up to the cap.
  int64_t spacing = rules_.firstDelayMs;
  for (int32_t extra = entry.failures - rules_.freeFailures;
       extra > 0 && spacing < rules_.maxDelayMs; --extra)
    spacing *= 2;
  spacing = std::min(spacing, rules_.maxDelayMs);
  const int64_t moment = std::max(nowMs, entry.nextMs) + spacing;
  entry.nextMs = moment;
  return moment - nowMs;
}

void GuessBrake::NoteFailure(std::string_view address, int64_t nowMs) {
  Hold hold(table_->mutex);
  Entry& entry = Find(table_->Entries(), table_->count, address, nowMs, rules_.forgetMs);
  if (entry.failures < INT32_MAX) ++entry.failures;
  entry.lastMs = nowMs;
}

} // namespace runtime
