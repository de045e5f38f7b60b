// The room's recent conversation in the chat directory, for lines that
// join: every public message a line sends (typed lines, join and farewell
// announcements; never a whisper) is also appended as one record to the
// history file HISTORY, and a joining line first shows the last HISTORY
// (KAB.INI) of them, as it shows received public lines. HISTORY absent or 0
// turns all of it off: nothing is written or read.
//
// Why no line is missed and none shows twice at the join: a sender appends
// its record before it delivers to the inboxes, and a joiner reads the
// history only after its NICKNAME file is written; a message sent meanwhile
// is therefore in the history, in the inbox or in both, and the joiner passes
// over an inbox copy of what it showed (JoinBoundary, history.h) - unless the
// history got a message of the same name and line since (HistorySince), as
// the own announcement is when an earlier run of the line began alike.
//
// The file stays small: the writer that finds it past a size after its own
// record moves it aside to HISTORY.OLD (replacing the older one), and a
// joiner reads only the end of each. Record form, and what a damaged line
// is: history.h.
#pragma once

#include <cstdint>

#include "chat/chat_files.h"
#include "room/history.h"

namespace room {

class Sink;

// One line's side of the history: what it showed at its join, and what it
// learnt of the history since.
class History {
public:
  explicit History(const chat::ChatConfig& config) : config_(config) {}

  // Appends the public message line that sequence numbers, sent by line
  // sender, to the history; a sender does so before it delivers the
  // message. False when the record could not be written (true with the
  // history turned off).
  bool Append(int16_t sequence, int16_t sender, const char* messageLine);
  // Shows the room's last HISTORY public lines in sink, oldest first; the
  // joining line `own` calls it once its NICKNAME file is written.
  void ShowRecent(int16_t own, Sink& sink);
  // True when the inbox message (its file's name and line) is one that the
  // joiner has shown from the history already; it is passed over then.
  bool ShownAlready(const char* name, const char* line);
  // Marks the end of an inbox scan for ShownAlready.
  void EndOfInboxScan();

private:
  void ReadSince();

  const chat::ChatConfig& config_;
  JoinBoundary joinBoundary_;
  // HISTORY's length when the joiner read it: what lies beyond came since.
  int32_t lengthWhenRead_ = 0;
  // What came since, read again at an inbox scan once a message in the inbox
  // looked like one already shown; read afresh at the next scan that needs it.
  HistorySince since_;
  bool sinceRead_ = false;
};

} // namespace room
