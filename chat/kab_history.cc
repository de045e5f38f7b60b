// The room's recent conversation, for callers who join: every public message
// a line sends (typed lines, join and farewell announcements; never a
// whisper) is also appended as one record to the history file HISTORY of the
// chat directory, and a joining line first shows the last HISTORY (KAB.INI)
// of them in its window, as it shows received public lines. HISTORY absent or
// 0 turns all of it off: nothing is written or read.
//
// Why no line is missed and none shows twice at the join: a sender appends
// its record before it delivers to the inboxes, and a joiner reads the
// history only after its NICKNAME file is written; a message sent meanwhile
// is therefore in the history, in the inbox or in both, and the joiner passes
// over an inbox copy of what it showed (JoinBoundary, history.h) - unless the
// history got a message of the same name and line since (HistorySince), as
// the own announcement is when an earlier run of the line began alike.
//
// The file stays small: the writer that finds it past kHistoryFileLimit
// after its own record moves it aside to HISTORY.OLD (replacing the older
// one), and a joiner reads only the last kHistoryTailBytes of each. Record
// form, and what a damaged line is: history.h.
#include <algorithm>
#include <cstdint>

#include "chat/history.h"
#include "chat/kab.h"
#include "host/host.h"

namespace chat {
namespace {

// Past this size the file moves aside, so the two files hold about twice it.
constexpr int32_t kHistoryFileLimit = 32 * 1024;
// Read from the end of each file: far more than 100 records of the longest
// kind, with room for damaged lines among them.
constexpr int32_t kHistoryTailBytes = 16 * 1024;

JoinBoundary joinBoundary;
// HISTORY's length when the joiner read it: what lies beyond came since.
int32_t lengthWhenRead = 0;
// What came since, read again at an inbox scan once a message in the inbox
// looked like one already shown; read afresh at the next scan that needs it.
HistorySince historySince;
bool historySinceRead = false;

uint32_t Now() {
  uint32_t seconds = 0;
  host::CurrentTime(&seconds);
  return seconds;
}

// Opens a history file to read and tells its length (0 when it is missing).
host::File* OpenHistory(bool older, int32_t& length) {
  length = 0;
  char path[kPathSize];
  if (!HistoryFileName(path, sizeof path, chatConfig.chatDir, older)) return nullptr;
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
int ReadHistoryRecords(bool older, HistoryRecord* records, int capacity, int32_t& length) {
  host::File* file = OpenHistory(older, length);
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
int ReadRecentHistory(HistoryRecord* records, int wanted, int& first) {
  int newer = ReadHistoryRecords(false, records + wanted, wanted, lengthWhenRead);
  int older = 0;
  if (newer < wanted) {
    int32_t olderLength = 0;
    older = ReadHistoryRecords(true, records + newer, wanted - newer, olderLength);
  }
  // records[newer, newer + older) then records[wanted, wanted + newer):
  // the older ones end where the newer begin.
  first = wanted - older;
  for (int i = older - 1; i >= 0; --i)
    records[first + i] = records[newer + i];
  return older + newer;
}

// Adds the records in bytes from..to of an open history file to
// historySince; false when they cannot be read whole.
bool AddSince(host::File* file, int32_t from, int32_t to, char* buffer) {
  if (to <= from) return true;
  if (file == nullptr || to - from > kHistoryTailBytes) return false;
  size_t got = ReadPart(file, from, to, buffer);
  ForEachHistoryRecord(
      buffer, got, false,
      [](const HistoryRecord& record, void* since) {
        static_cast<HistorySince*>(since)->Add(record);
      },
      &historySince);
  return got == static_cast<size_t>(to - from);
}

// Reads what the history got since the joiner read it into historySince:
// HISTORY past its length then, or, when it has been moved aside since (it
// is shorter now), the rest of HISTORY.OLD and the new HISTORY.
void ReadHistorySince() {
  historySince.Start();
  char* buffer = static_cast<char*>(host::Allocate(kHistoryTailBytes));
  int32_t length = 0;
  host::File* file = OpenHistory(false, length);
  bool whole = buffer != nullptr;
  if (whole && length >= lengthWhenRead) {
    whole = AddSince(file, lengthWhenRead, length, buffer);
  } else if (whole) {
    int32_t olderLength = 0;
    host::File* older = OpenHistory(true, olderLength);
    whole = olderLength >= lengthWhenRead && AddSince(older, lengthWhenRead, olderLength, buffer) &&
            AddSince(file, 0, length, buffer);
    if (older != nullptr) host::CloseFile(older);
  }
  if (!whole) historySince.CannotTell();
  if (file != nullptr) host::CloseFile(file);
  host::Release(buffer);
}

} // namespace

bool AppendToHistory(int16_t sequence, const char* messageLine) {
  if (chatConfig.historyLines <= 0) return true;
  char record[kHistoryRecordMax + 1];
  size_t length =
      FormatHistoryRecord(record, sizeof record, sequence, host::NodeNumber, messageLine);
  char path[kPathSize];
  if (length == 0 || !HistoryFileName(path, sizeof path, chatConfig.chatDir, false)) return false;
  host::File* file = host::OpenFile(path, "ab");
  if (file == nullptr) return false; // no history then; the message still goes out

  // One write of the whole record in append mode: the records of all lines
  // land one after another, never inside each other.
  bool written = host::WriteBytes(record, length, file) == length && host::FlushFile(file) == 0;
  // Whoever finds the file past its size moves it aside. A line that opened
  // it before the move still appends into it there, so the move loses no
  // record, and a name made afresh meanwhile is never moved.
  if (written && host::FileLength(file) >= kHistoryFileLimit) {
    char older[kPathSize];
    if (HistoryFileName(older, sizeof older, chatConfig.chatDir, true)) {
      host::RenameFile(file, older);
    }
  }
  return host::CloseFile(file) == 0 && written;
}

void ShowRecentHistory() {
  const int wanted = chatConfig.historyLines;
  if (wanted <= 0) return;
  joinBoundary.Start(Now());
  auto* records = static_cast<HistoryRecord*>(host::Allocate(sizeof(HistoryRecord) * 2 * wanted));
  if (records == nullptr) return; // the join goes on without the history
  int first = 0;
  int count = ReadRecentHistory(records, wanted, first);

  for (int i = first; i < first + count; ++i) {
    const HistoryRecord& record = records[i];
    ShowMessageLine(record.line);
    // Only a sender's last record can still be on its way to this inbox; a
    // record of this line's own earlier run never is (one of its copies may
    // wait here from before, and the first scan looks for those).
    bool lastOfSender = record.sender != host::NodeNumber;
    for (int later = i + 1; later < first + count && lastOfSender; ++later) {
      if (records[later].sender == record.sender) lastOfSender = false;
    }
    joinBoundary.Remember(MessageKey(record.name, record.line), lastOfSender);
  }
  host::Release(records);
}

bool ShownFromHistory(const char* name, const char* line) {
  if (!joinBoundary.Watching()) return false;
  uint64_t key = MessageKey(name, line);
  if (!joinBoundary.Expects(key, Now())) return false;
  // Sent anew since the join with the same name and line (the own
  // announcement after an earlier run of this line, a sender's new run
  // beginning alike): this copy may be the new message, so it shows.
  if (!historySinceRead) {
    ReadHistorySince();
    historySinceRead = true;
  }
  if (historySince.Has(key)) return false;
  joinBoundary.Forget(key);
  return true;
}

void EndOfInboxScan() {
  historySinceRead = false;
  if (joinBoundary.Watching()) joinBoundary.EndScan();
}

} // namespace chat
