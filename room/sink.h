// What the room needs of the line that takes part in it: where the lines to
// be shown go, and who a message is from. The chat plug-in shows them in its
// window, the bridge hands them on to its channel.
#pragma once

#include <cstdint>

namespace room {

// Room for any path the room builds in the chat directory.
inline constexpr int kPathSize = 120;

// Where the room shows what the line is to see.
class Sink {
public:
  // A message line as read from a message file or the history, in the order
  // sent; it ends in "\n" (the history's always, a file's when it fitted)
  // and is shown as it is, control bytes and all: what to show of them is
  // the sink's business.
  virtual void ShowLine(const char* line) = 0;
  // A notice of the room's own for the line's caller (a line that a disk
  // would not take, an inbox that takes no more); never anything another
  // line sent.
  virtual void ShowNotice(const char* line) = 0;

protected:
  ~Sink() = default;
};

// Who a message is from: the line it is sent from (its files' extension and
// the head's number) and the nickname its head shows.
struct Sender {
  int16_t line = 0;
  const char* nickname = "";
};

} // namespace room
