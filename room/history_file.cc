// The room's history files HISTORY and HISTORY.OLD: the append with its
// move aside, the joiner's read of their ends, and the look at what came
// since; see history_file.h.
#include "room/history_file.h"

#include <algorithm>
#include <cstdint>

#include "host/host.h"
#include "room/sink.h"

namespace room {
namespace {

// Past this size the file moves aside, so the two files hold about twice it.
constexpr int32_t kHistoryFileLimit = 32 * 1024;
// Read from the end of each file: far more than 100 records of the longest
// kind, with room for damaged lines among them.
constexpr int32_t kHistoryTailBytes = 16 * 1024;

uint32_t Now() {
  uint32_t seconds = 0;
  host::CurrentTime(&seconds);
  return seconds;
}

// Opens a history file of dir to read and tells its length (0 when it is
// missing).
host::File* OpenHistory(const char* dir, bool older, int32_t& length) {
  length = 0;
  char path[chat::kChatDirSize + 16];
  if (!chat::HistoryFileName(path, sizeof path, dir, older)) return nullptr;
  host::File* file = host::OpenFile(path, "rb");
  if (file != nullptr) length = std::max<int32_t>(host::FileLength(file), 0);
  return file;
}

// Reads the bytes from..to of an open file into buffer (room for to - from);
// returns how many it got.
size_t ReadPart(host::File* file, int32_t from, int32_t to, char* buffer) {
  if (to <= from || host::SeekFile(file, from, 0) != 0) return 0;
  return host::ReadBytes(buffer, static_cast<size_t>(to - from), file);
}

// Reads the last records of one history file, as far as it reaches now, into
// records (at most capacity, oldest first) and returns how many; length gets
// the file's length (0 for a missing one).
int ReadHistoryRecords(const char* dir, bool older, HistoryRecord* records, int capacity,
                       int32_t& length) {
  host::File* file = OpenHistory(dir, older, length);
  if (file == nullptr) return 0;
  int count = 0;
  char* tail = static_cast<char*>(host::Allocate(kHistoryTailBytes));
  if (tail != nullptr) {
    // Of a longer file the tail begins inside a record, which the parse
    // skips; what is appended while it is read waits for the inbox scans.
    int32_t from = length > kHistoryTailBytes ? length - kHistoryTailBytes : 0;
    size_t got = ReadPart(file, from, length, tail);
    count = CollectHistoryRecords(tail, got, from > 0, records, capacity);
  }
  host::Release(tail);
  host::CloseFile(file);
  return count;
}

// Reads the last `wanted` records of the room, oldest first: those of
// HISTORY, preceded by the end of HISTORY.OLD when HISTORY has too few.
// records holds 2 x wanted; the result lies in records[first, first + count).
// lengthWhenRead gets HISTORY's length.
int ReadRecentHistory(const char* dir, HistoryRecord* records, int wanted, int& first,
                      int32_t& lengthWhenRead) {
  int newer = ReadHistoryRecords(dir, false, records + wanted, wanted, lengthWhenRead);
  int older = 0;
  if (newer < wanted) {
    int32_t olderLength = 0;
    older = ReadHistoryRecords(dir, true, records + newer, wanted - newer, olderLength);
  }
  // records[newer, newer + older) then records[wanted, wanted + newer):
  // the older ones end where the newer begin.
  first = wanted - older;
  for (int i = older - 1; i >= 0; --i)
    records[first + i] = records[newer + i];
  return older + newer;
}

// Adds the records in bytes from..to of an open history file to since;
// false when they cannot be read whole.
bool AddSince(host::File* file, int32_t from, int32_t to, char* buffer, HistorySince& since) {
  if (to <= from) return true;
  if (file == nullptr || to - from > kHistoryTailBytes) return false;
  size_t got = ReadPart(file, from, to, buffer);
  ForEachHistoryRecord(
      buffer, got, false,
      [](const HistoryRecord& record, void* since) {
        static_cast<HistorySince*>(since)->Add(record);
      },
      &since);
  return got == static_cast<size_t>(to - from);
}

} // namespace

bool History::Append(int16_t sequence, int16_t sender, const char* messageLine) {
  if (config_.historyLines <= 0) return true;
  char record[kHistoryRecordMax + 1];
  size_t length = FormatHistoryRecord(record, sizeof record, sequence, sender, messageLine);
  char path[chat::kChatDirSize + 16];
  if (length == 0 || !chat::HistoryFileName(path, sizeof path, config_.chatDir, false)) {
    return false;
  }
  host::File* file = host::OpenFile(path, "ab");
  if (file == nullptr) return false; // no history then; the message still goes out

  // One write of the whole record in append mode: the records of all lines
  // land one after another, never inside each other.
  bool written = host::WriteBytes(record, length, file) == length && host::FlushFile(file) == 0;
  // Whoever finds the file past its size moves it aside. A line that opened
  // it before the move still appends into it there, so the move loses no
  // record, and a name made afresh meanwhile is never moved.
  if (written && host::FileLength(file) >= kHistoryFileLimit) {
    char older[chat::kChatDirSize + 16];
    if (chat::HistoryFileName(older, sizeof older, config_.chatDir, true)) {
      host::RenameFile(file, older);
    }
  }
  return host::CloseFile(file) == 0 && written;
}

void History::ShowRecent(int16_t own, Sink& sink) {
  const int wanted = config_.historyLines;
  if (wanted <= 0) return;
  joinBoundary_.Start(Now());
  auto* records = static_cast<HistoryRecord*>(host::Allocate(sizeof(HistoryRecord) * 2 * wanted));
  if (records == nullptr) return; // the join goes on without the history
  int first = 0;
  int count = ReadRecentHistory(config_.chatDir, records, wanted, first, lengthWhenRead_);

  for (int i = first; i < first + count; ++i) {
    const HistoryRecord& record = records[i];
    sink.ShowLine(record.line);
    // Only a sender's last record can still be on its way to this inbox; a
    // record of this line's own earlier run never is (one of its copies may
    // wait here from before, and the first scan looks for those).
    bool lastOfSender = record.sender != own;
    for (int later = i + 1; later < first + count && lastOfSender; ++later) {
      if (records[later].sender == record.sender) lastOfSender = false;
    }
    joinBoundary_.Remember(MessageKey(record.name, record.line), lastOfSender);
  }
  host::Release(records);
}

// Reads what the history got since the joiner read it into since_: HISTORY
// past its length then, or, when it has been moved aside since (it is
// shorter now), the rest of HISTORY.OLD and the new HISTORY.
void History::ReadSince() {
  since_.Start();
  char* buffer = static_cast<char*>(host::Allocate(kHistoryTailBytes));
  int32_t length = 0;
  host::File* file = OpenHistory(config_.chatDir, false, length);
  bool whole = buffer != nullptr;
  if (whole && length >= lengthWhenRead_) {
    whole = AddSince(file, lengthWhenRead_, length, buffer, since_);
  } else if (whole) {
    int32_t olderLength = 0;
    host::File* older = OpenHistory(config_.chatDir, true, olderLength);
    whole = olderLength >= lengthWhenRead_ &&
            AddSince(older, lengthWhenRead_, olderLength, buffer, since_) &&
            AddSince(file, 0, length, buffer, since_);
    if (older != nullptr) host::CloseFile(older);
  }
  if (!whole) since_.CannotTell();
  if (file != nullptr) host::CloseFile(file);
  host::Release(buffer);
}

bool History::ShownAlready(const char* name, const char* line) {
  if (!joinBoundary_.Watching()) return false;
  uint64_t key = MessageKey(name, line);
  if (!joinBoundary_.Expects(key, Now())) return false;
  // Sent anew since the join with the same name and line (the own
  // announcement after an earlier run of this line, a sender's new run
  // beginning alike): this copy may be the new message, so it shows.
  if (!sinceRead_) {
    ReadSince();
    sinceRead_ = true;
  }
  if (since_.Has(key)) return false;
  joinBoundary_.Forget(key);
  return true;
}

void History::EndOfInboxScan() {
  sinceRead_ = false;
  if (joinBoundary_.Watching()) joinBoundary_.EndScan();
}

} // namespace room
