// The room's recent history: the records of the history files of the chat
// directory (HISTORY, and HISTORY.OLD once it has been moved aside), and what
// a joining line keeps of them to tell them from the same messages in its
// inbox. Nothing here touches a file; history_file.h reads and writes them.
//
// Conventions:
// - One record per public message, one line of CP437 text ending in CR LF:
//   the message file's name "s.f" (sender's sequence and line in decimal,
//   as in every inbox) followed at once by the message line as the sender
//   wrote it, without its newline: "12.3 (  3) Anna    : Hallo\r\n".
// - A record that does not have exactly this form (a cut or damaged line, a
//   name that is not the canonical decimal one, a head whose line number is
//   not the name's, a control byte) is skipped, never repaired.
// - The message line handed out ends in "\n", as a receiver reads the same
//   message from its inbox in text mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chat/chat_files.h"

namespace room {

// The longest record, CR LF included: the longest name ("-32768.-32768"),
// the head with a six-character line number and 69 typed characters come to
// 106; a line longer than this is no record.
inline constexpr size_t kHistoryRecordMax = 128;

// One record as read.
struct HistoryRecord {
  char name[16];                // "s.f"
  int16_t sender;               // f
  char line[kHistoryRecordMax]; // the message line, ending in "\n"
};

// Formats the record of the public message file sequence.sender holding
// messageLine (which ends in "\n") into out. Returns its length, or 0 when
// the line is no message line of that sender or the record would not fit.
size_t FormatHistoryRecord(char* out, size_t size, int16_t sequence, int16_t sender,
                           const char* messageLine);

// Parses one line of a history file (length bytes, its LF already taken off,
// its CR still there). Returns false, with pieces of the line left in
// record, when it is no record.
bool ParseHistoryRecord(const char* bytes, size_t length, HistoryRecord& record);

// Calls visit(record, context) for every record of a history file's tail
// that parses, oldest first. When startsMidFile is set, the bytes up to the
// first LF are the end of a line cut by where the tail begins, and are
// skipped; bytes after the last LF are a line still being written, and are
// skipped too.
using HistoryVisitor = void (*)(const HistoryRecord& record, void* context);
void ForEachHistoryRecord(const char* bytes, size_t length, bool startsMidFile,
                          HistoryVisitor visit, void* context);

// Collects the last `capacity` records of a history file's tail that parse
// (as ForEachHistoryRecord finds them) into records[0..result), oldest first.
int CollectHistoryRecords(const char* bytes, size_t length, bool startsMidFile,
                          HistoryRecord* records, int capacity);

// The key of one message: its file's name and its line, hashed (FNV-1a over
// the name, a NUL and the line). Two different messages share a key only when
// the same sender sent the same line under the same number.
uint64_t MessageKey(const char* name, const char* line);

// What a joiner showed from the history. A message that a sender sent while
// the line joined can be in the history and in the inbox both; the inbox copy
// is then passed over. Two kinds of copy are expected:
// - at the first inbox scan after joining, of any message shown (one that
//   waited in the inbox from before, e.g. after a lost carrier);
// - later on, for a while, only of each sender's last record shown: a sender
//   appends its next record only once it has delivered the one before, so
//   only its last can still be on the way.
// Each remembered message is passed over once at most, and only while the
// history shows no newer message of the same key (HistorySince).
class JoinBoundary {
public:
  // How long, in seconds, a sender's last record is expected after the
  // history was read: far longer than any delivery takes.
  static constexpr uint32_t kWatchSeconds = 30;
  static constexpr int kCapacity = chat::kHistoryLinesMax;

  // Forgets everything; `now` (seconds) starts the watch.
  void Start(uint32_t now);
  // Remembers a shown record; lastOfSender when no later shown record has
  // its sender. Beyond kCapacity records nothing more is remembered.
  void Remember(uint64_t key, bool lastOfSender);
  // True when an inbox message with this key may be a copy of a shown one.
  bool Expects(uint64_t key, uint32_t now);
  // Forgets one remembered record of this key.
  void Forget(uint64_t key);
  // The end of an inbox scan: after the first, only each sender's last
  // record stays remembered.
  void EndScan();
  // True while anything is remembered.
  bool Watching() const { return count_ > 0; }

private:
  struct Entry {
    uint64_t key;
    bool lastOfSender;
  };
  Entry entries_[kCapacity];
  int count_ = 0;
  uint32_t start_ = 0;
  bool scanned_ = false;
};

// The messages the history got after a joiner read it: the records past the
// length HISTORY had then (after a move aside, the rest of HISTORY.OLD and
// the new HISTORY). A message sent anew with the same name and line (the
// joiner's own announcement after an earlier run of its line ended alike, a
// sender's new run beginning alike) shows there, and its inbox copy is then
// no copy of what the joiner saw.
class HistorySince {
public:
  // More records than a history file's tail holds (the shortest is 22
  // bytes).
  static constexpr int kCapacity = 1500;

  // Forgets what was added.
  void Start();
  void Add(const HistoryRecord& record);
  // What came since could not be read whole.
  void CannotTell() { unknown_ = true; }
  // True when key came since, or when that cannot be told.
  bool Has(uint64_t key) const;

private:
  bool unknown_ = false;
  int count_ = 0;
  uint64_t keys_[kCapacity];
};

} // namespace room
