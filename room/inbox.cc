// The inbox scan and the order it shows messages in; see inbox.h.
#include "room/inbox.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/host.h"
#include "room/history.h"
#include "room/history_file.h"
#include "room/message.h"
#include "room/sink.h"

namespace room {
namespace {

// Room for the chat directory, the inbox name and any name the search finds.
constexpr int kFoundPathSize = chat::kChatDirSize + 16 + 256;

// One message file found in the own inbox.
struct FoundMessage {
  int64_t modified;  // when it was made (its last change)
  int32_t nameAt;    // its name in the scan's name pool
  int32_t sender;    // the sender's line, or kNoSender for a name of no message
  uint16_t sequence; // the sender's number, as a 16-bit counter
};
constexpr int32_t kNoSender = -1;

// The scan's messages and the pool of their names, grown as needed.
struct FoundList {
  FoundMessage* items = nullptr;
  int count = 0, capacity = 0;
  char* names = nullptr;
  int32_t namesUsed = 0, namesCapacity = 0;

  ~FoundList() {
    host::Release(items);
    host::Release(names);
  }
  const char* Name(const FoundMessage& m) const { return names + m.nameAt; }
  // Adds one; false when memory is refused (the rest waits for a later scan).
  bool Add(const host::FindData& found) {
    int32_t length = static_cast<int32_t>(strlen(found.name)) + 1;
    if (count == capacity && !Grow(items, capacity, count + 1)) return false;
    if (namesUsed + length > namesCapacity && !Grow(names, namesCapacity, namesUsed + length)) {
      return false;
    }
    memcpy(names + namesUsed, found.name, static_cast<size_t>(length));
    FoundMessage& m = items[count++];
    m.modified = found.modified;
    m.nameAt = namesUsed;
    namesUsed += length;
    if (!ParseMessageName(found.name, m.sender, m.sequence)) {
      m.sender = kNoSender;
      m.sequence = 0;
    }
    return true;
  }
  template <typename T> static bool Grow(T*& block, auto& capacity, int32_t needed) {
    int32_t wanted = std::max<int32_t>(needed, std::max<int32_t>(64, capacity * 2));
    void* grown = host::Reallocate(block, sizeof(T) * static_cast<size_t>(wanted));
    if (grown == nullptr) return false;
    block = static_cast<T*>(grown);
    capacity = wanted;
    return true;
  }
};

// Puts the messages in the order they were sent: by when each file was made
// (its last change, which every inbox's copy of a message shares), and only
// among files of one sender made within one tick of the clock by the
// sender's sequence. The time comes first because the sequence starts
// afresh at every join: a caller who leaves and comes back while a line has
// not read its inbox has files of both visits there, and their numbers say
// nothing of which visit came first. Within one tick a sender's numbers
// follow each other, wrapping from 32767 to -32768, so such a group starts
// after the widest gap between its numbers. Files made within one tick by
// different senders go by the sender's line; names of no message by time.
void SortAsSent(FoundMessage* items, int count) {
  std::sort(items, items + count, [](const FoundMessage& a, const FoundMessage& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    if (a.sender != b.sender) return a.sender < b.sender;
    return a.sequence < b.sequence;
  });
  for (int first = 0; first < count;) {
    int end = first + 1;
    while (end < count && items[end].modified == items[first].modified &&
           items[end].sender == items[first].sender)
      ++end;
    if (end - first > 1 && items[first].sender != kNoSender) {
      int start = first;
      uint32_t widest = 0;
      for (int i = first; i < end; ++i) {
        int previous = i == first ? end - 1 : i - 1;
        uint32_t gap = static_cast<uint16_t>(items[i].sequence - items[previous].sequence);
        if (gap > widest) {
          widest = gap;
          start = i;
        }
      }
      std::rotate(items + first, items + start, items + end);
    }
    first = end;
  }
}

} // namespace

// Tells whether the message (key) was shown before and is to be passed over
// now; keeps the table in step with whether its file could be deleted.
bool Inbox::ShownBefore(uint64_t key, bool deleted) {
  for (int i = 0; i < stuckCount_; ++i) {
    if (stuck_[i] != key) continue;
    if (deleted) stuck_[i] = stuck_[--stuckCount_];
    return true;
  }
  if (!deleted) {
    if (stuckCount_ < kStuckMax) {
      stuck_[stuckCount_++] = key;
    } else {
      stuck_[stuckNext_] = key;
      stuckNext_ = (stuckNext_ + 1) % kStuckMax;
    }
  }
  return false;
}

int Inbox::Scan(int16_t own, Sink& sink, History& history) {
  char pattern[kPathSize];
  if (!chat::InboxPattern(pattern, sizeof pattern, config_.chatDir, own)) return 0;

  // The names first, then the order, then each message.
  FoundList list;
  host::FindData found;
  memset(&found, 0, sizeof found);
  if (host::FindFirst(pattern, 0, &found) != 0) return 0;
  do {
    found.name[sizeof found.name - 1] = '\0';
    if (!list.Add(found)) {
      host::FindClose(&found);
      break;
    }
  } while (host::FindNext(&found) == 0);
  SortAsSent(list.items, list.count);

  int shownCount = 0;
  for (int i = 0; i < list.count; ++i) {
    const char* name = list.Name(list.items[i]);
    char path[kFoundPathSize];
    if (!chat::InboxFileName(path, sizeof path, config_.chatDir, own, name)) continue;
    char line[kMessageLineSize];
    bool opened = chat::ReadFirstLine(path, line, sizeof line);
    // Deleted before it is shown, also when it could not be read.
    bool deleted = host::DeleteFile(path) == 0;
    if (!opened) continue; // vanished since the search found it
    // Both are asked, so that a copy already shown from the history whose
    // file stays is not shown on a later scan either.
    bool fromHistory = history.ShownAlready(name, line);
    if (ShownBefore(MessageKey(name, line), deleted) || fromHistory) continue;
    sink.ShowLine(line);
    ++shownCount;
  }
  return shownCount;
}

} // namespace room
