// A line's inbox scan: every message file of the own inbox shown once, in
// the order it was sent, and deleted (deleted before it is shown, also when
// it could not be read).
#pragma once

#include <cstdint>

#include "chat/chat_files.h"

namespace room {

class History;
class Sink;

class Inbox {
public:
  explicit Inbox(const chat::ChatConfig& config) : config_(config) {}

  // Shows in sink and deletes every message of line own's inbox, in the
  // order they were sent, passing over the copies of what history showed
  // already; returns how many it showed.
  int Scan(int16_t own, Sink& sink, History& history);

private:
  bool ShownBefore(uint64_t key, bool deleted);

  const chat::ChatConfig& config_;
  // Messages whose file could not be deleted (a read-only or failing disk).
  // Each is shown once and then passed over while its file stays, instead of
  // being shown again on every scan; the entry goes when the delete works at
  // last. An entry is a hash of the file's name and line, so a new message
  // under the same name still shows. When the table is full the oldest entry
  // gives way, and its message may show once more.
  static constexpr int kStuckMax = 256;
  uint64_t stuck_[kStuckMax] = {};
  int stuckCount_ = 0;
  int stuckNext_ = 0; // the entry that gives way next once the table is full
};

} // namespace room
