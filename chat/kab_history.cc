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
// over an inbox copy of what it showed (JoinBoundary, history.h).
//
// The file stays small: the writer that finds it past kHistoryFileLimit
// after its own record moves it aside to HISTORY.OLD (replacing the older
// one), and a joiner reads only the last kHistoryTailBytes of each. Record
// form, and what a damaged line is: history.h.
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

uint32_t Now() {
  uint32_t seconds = 0;
  host::CurrentTime(&seconds);
  return seconds;
}

// Reads the last records of one history file into records (at most
// capacity, oldest first) and returns how many; a missing, empty or
// unreadable file gives none.
int ReadHistoryTail(const char* path, HistoryRecord* records, int capacity) {
  host::File* file = host::OpenFile(path, "rb");
  if (file == nullptr) return 0;
  int count = 0;
  char* tail = static_cast<char*>(host::Allocate(kHistoryTailBytes));
  int32_t length = host::FileLength(file);
  // A longer file is read from a place inside a record; that piece is
  // skipped by the parse.
  bool cut = length > kHistoryTailBytes;
  if (tail != nullptr && length > 0 && (!cut || host::SeekFile(file, -kHistoryTailBytes, 2) == 0)) {
    size_t got = host::ReadBytes(tail, kHistoryTailBytes, file);
    count = CollectHistoryRecords(tail, got, cut, records, capacity);
  }
  host::Release(tail);
  host::CloseFile(file);
  return count;
}

// Reads the last `wanted` records of the room, oldest first: those of
// HISTORY, preceded by the end of HISTORY.OLD when HISTORY has too few.
// records holds 2 x wanted; the result lies in records[first, first + count).
int ReadRecentHistory(HistoryRecord* records, int wanted, int& first) {
  char path[kPathSize];
  int newer = 0;
  if (HistoryFileName(path, sizeof path, chatConfig.chatDir, false)) {
    newer = ReadHistoryTail(path, records + wanted, wanted);
  }
  int older = 0;
  if (newer < wanted && HistoryFileName(path, sizeof path, chatConfig.chatDir, true)) {
    older = ReadHistoryTail(path, records + newer, wanted - newer);
  }
  // records[newer, newer + older) then records[wanted, wanted + newer):
  // the older ones end where the newer begin.
  first = wanted - older;
  for (int i = older - 1; i >= 0; --i)
    records[first + i] = records[newer + i];
  return older + newer;
}

} // namespace

void AppendToHistory(int16_t sequence, const char* messageLine) {
  if (chatConfig.historyLines <= 0) return;
  char record[kHistoryRecordMax + 1];
  size_t length =
      FormatHistoryRecord(record, sizeof record, sequence, host::NodeNumber, messageLine);
  char path[kPathSize];
  if (length == 0 || !HistoryFileName(path, sizeof path, chatConfig.chatDir, false)) return;
  host::File* file = host::OpenFile(path, "ab");
  if (file == nullptr) return; // no history then; the message still goes out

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
  host::CloseFile(file);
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
    // record of this line's own earlier run never is.
    bool lastOfSender = record.sender != host::NodeNumber;
    for (int later = i + 1; later < first + count && lastOfSender; ++later) {
      if (records[later].sender == record.sender) lastOfSender = false;
    }
    joinBoundary.Remember(MessageKey(record.name, record.line), lastOfSender);
  }
  host::Release(records);
}

bool ShownFromHistory(const char* name, const char* line) {
  return joinBoundary.Watching() && joinBoundary.Take(MessageKey(name, line), Now());
}

void EndOfInboxScan() {
  if (joinBoundary.Watching()) joinBoundary.EndScan();
}

} // namespace chat
