// Fuzzes the room history's record parser: the input is the tail of a
// history file, read once as from the file's start and once as cut inside a
// record, with a capacity from the first byte. Every record that comes out
// must be one a sender could have written: formatted again from its parts it
// is accepted again with the same name, sender and line. The whole input as
// one line goes through the parser too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "room/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int capacity = data[0] % (chat::kHistoryLinesMax + 1);
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  room::HistoryRecord single;
  if (room::ParseHistoryRecord(bytes, length, single) && length + 1 > room::kHistoryRecordMax) {
    __builtin_trap(); // a line longer than any record was taken
  }

  std::vector<room::HistoryRecord> records(static_cast<size_t>(capacity) + 1);
  for (bool cut : {false, true}) {
    int count = room::CollectHistoryRecords(bytes, length, cut, records.data(), capacity);
    if (count < 0 || count > capacity) __builtin_trap();
    for (int i = 0; i < count; ++i) {
      const room::HistoryRecord& record = records[static_cast<size_t>(i)];
      const char* point = strchr(record.name, '.');
      if (point == nullptr) __builtin_trap();
      auto sequence = static_cast<int16_t>(strtol(record.name, nullptr, 10));
      char again[room::kHistoryRecordMax + 1];
      size_t n =
          room::FormatHistoryRecord(again, sizeof again, sequence, record.sender, record.line);
      room::HistoryRecord reparsed;
      if (n < 2 || !room::ParseHistoryRecord(again, n - 1, reparsed)) __builtin_trap();
      if (strcmp(reparsed.name, record.name) != 0 || reparsed.sender != record.sender ||
          strcmp(reparsed.line, record.line) != 0) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
