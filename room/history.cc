// The room history's records and the joiner's memory of them; see history.h
// for the record's form.
#include "room/history.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "room/message.h"

namespace room {
namespace {

// Reads a decimal number of the form "%d" writes for an int16_t at text[at]:
// an optional minus sign, then digits without leading zeros. Returns the
// offset after it, or 0 when there is none.
size_t ReadNumber(const char* text, size_t length, size_t at, int16_t& value) {
  size_t start = at;
  bool negative = at < length && text[at] == '-';
  if (negative) ++at;
  long magnitude = 0;
  size_t digits = 0;
  while (at < length && text[at] >= '0' && text[at] <= '9' && digits < 6) {
    magnitude = magnitude * 10 + (text[at] - '0');
    ++at;
    ++digits;
  }
  long signedValue = negative ? -magnitude : magnitude;
  if (digits == 0 || signedValue < INT16_MIN || signedValue > INT16_MAX) return 0;
  value = static_cast<int16_t>(signedValue);
  // Only the canonical form ("-0" and "07" are not) names a message file.
  char canonical[8];
  int n = snprintf(canonical, sizeof canonical, "%d", value);
  if (n != static_cast<int>(at - start) || memcmp(canonical, text + start, at - start) != 0) {
    return 0;
  }
  return at;
}

// Tells whether line (length bytes, no newline) is a public message line of
// sender exactly as a sender writes it.
bool IsMessageLine(const char* line, size_t length, int16_t sender) {
  MessageLine parsed;
  return ParseMessageLine(std::string_view(line, length), parsed) && parsed.exact &&
         parsed.kind == Kind::Public && parsed.sender == sender;
}

} // namespace

size_t FormatHistoryRecord(char* out, size_t size, int16_t sequence, int16_t sender,
                           const char* messageLine) {
  size_t lineLength = strlen(messageLine);
  if (lineLength == 0 || messageLine[lineLength - 1] != '\n') return 0;
  --lineLength;
  if (!IsMessageLine(messageLine, lineLength, sender)) return 0;
  int n = snprintf(out, size, "%d.%d%.*s\r\n", sequence, sender, static_cast<int>(lineLength),
                   messageLine);
  if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) > kHistoryRecordMax) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n);
}

bool ParseHistoryRecord(const char* bytes, size_t length, HistoryRecord& record) {
  // A whole record ends in CR (its LF is gone already).
  if (length < 2 || length + 1 > kHistoryRecordMax || bytes[length - 1] != '\r') return false;
  --length;

  int16_t sequence = 0;
  size_t at = ReadNumber(bytes, length, 0, sequence);
  if (at == 0 || at >= length || bytes[at] != '.') return false;
  at = ReadNumber(bytes, length, at + 1, record.sender);
  if (at == 0) return false;
  if (at >= sizeof record.name) return false;
  memcpy(record.name, bytes, at);
  record.name[at] = '\0';

  const char* line = bytes + at;
  size_t lineLength = length - at;
  if (!IsMessageLine(line, lineLength, record.sender)) return false;
  memcpy(record.line, line, lineLength);
  record.line[lineLength] = '\n';
  record.line[lineLength + 1] = '\0';
  return true;
}

void ForEachHistoryRecord(const char* bytes, size_t length, bool startsMidFile,
                          HistoryVisitor visit, void* context) {
  size_t start = 0;
  if (startsMidFile) {
    const void* end = memchr(bytes, '\n', length);
    if (end == nullptr) return;
    start = static_cast<size_t>(static_cast<const char*>(end) - bytes) + 1;
  }
  while (start < length) {
    const void* found = memchr(bytes + start, '\n', length - start);
    if (found == nullptr) break; // still being written
    size_t end = static_cast<size_t>(static_cast<const char*>(found) - bytes);
    HistoryRecord record;
    if (ParseHistoryRecord(bytes + start, end - start, record)) visit(record, context);
    start = end + 1;
  }
}

int CollectHistoryRecords(const char* bytes, size_t length, bool startsMidFile,
                          HistoryRecord* records, int capacity) {
  if (capacity <= 0) return 0;
  // The records found go round in records[]; `next` is where the next one
  // goes, so at the end the oldest kept lies there.
  struct Ring {
    HistoryRecord* records;
    int capacity;
    int count = 0;
    int next = 0;
  } ring{records, capacity};
  ForEachHistoryRecord(
      bytes, length, startsMidFile,
      [](const HistoryRecord& record, void* context) {
        auto& r = *static_cast<Ring*>(context);
        r.records[r.next] = record;
        r.next = (r.next + 1) % r.capacity;
        if (r.count < r.capacity) ++r.count;
      },
      &ring);
  // Oldest first: turn the ring so that it starts at records[0].
  if (ring.count == capacity) std::rotate(records, records + ring.next, records + capacity);
  return ring.count;
}

uint64_t MessageKey(const char* name, const char* line) {
  uint64_t hash = 0xcbf29ce484222325u;
  auto mix = [&hash](const char* text) {
    for (const char* p = text;; ++p) {
      hash = (hash ^ static_cast<uint8_t>(*p)) * 0x100000001b3u;
      if (*p == '\0') break;
    }
  };
  mix(name);
  mix(line);
  return hash;
}

void JoinBoundary::Start(uint32_t now) {
  count_ = 0;
  start_ = now;
  scanned_ = false;
}

void JoinBoundary::Remember(uint64_t key, bool lastOfSender) {
  if (count_ < kCapacity) entries_[count_++] = {key, lastOfSender};
}

bool JoinBoundary::Expects(uint64_t key, uint32_t now) {
  if (count_ == 0) return false;
  // Unsigned, so that a clock set back ends the watch too.
  if (now - start_ >= kWatchSeconds) {
    count_ = 0;
    return false;
  }
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].key == key) return true;
  }
  return false;
}

void JoinBoundary::Forget(uint64_t key) {
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].key != key) continue;
    entries_[i] = entries_[--count_];
    return;
  }
}

void JoinBoundary::EndScan() {
  if (scanned_) return;
  scanned_ = true;
  int kept = 0;
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].lastOfSender) entries_[kept++] = entries_[i];
  }
  count_ = kept;
}

void HistorySince::Start() {
  unknown_ = false;
  count_ = 0;
}

void HistorySince::Add(const HistoryRecord& record) {
  if (count_ == kCapacity) {
    unknown_ = true;
    return;
  }
  keys_[count_++] = MessageKey(record.name, record.line);
}

bool HistorySince::Has(uint64_t key) const {
  if (unknown_) return true;
  for (int i = 0; i < count_; ++i) {
    if (keys_[i] == key) return true;
  }
  return false;
}

} // namespace room
