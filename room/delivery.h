// Delivery of message files into the inboxes of the chat directory.
//
// A message file is written whole before any inbox has it: the first inbox
// gets a file written under no name of its own and then linked there, every
// further inbox another link to it, so a message costs one file however many
// lines are in the chat; where the host cannot link (another disk, a file
// system without hard links) the inbox gets a copy written of its own. A
// delivery never replaces a file that waits unread (a taken name gives the
// next free number), and an inbox that holds INBOX_MAX waiting messages
// takes no more. Writes that start failing, and working again, are told to
// the sysop's log once each, never once per message.
#pragma once

#include <cstdint>

#include "chat/chat_files.h"

namespace host {
struct File;
}

namespace room {

class Sink;

// What Deliver returns instead of how far past the sequence the name lies:
// the inbox would not take the file (missing, full disk, read-only), or it
// holds INBOX_MAX waiting messages already.
inline constexpr int kNotWritten = -1;
inline constexpr int kInboxRefused = -2;

// What one public message came to.
struct Fanout {
  int highest = 0; // the largest number past the sequence that an inbox took
  int reached = 0; // inboxes that got the message
  int lost = 0;    // inboxes it could not be written into
};

// One sender's deliveries, with what it knows of the inboxes it delivered to.
class Delivery {
public:
  Delivery(const chat::ChatConfig& config, Sink& sink) : config_(config), sink_(sink) {}

  // Delivers one message line (text, newline included) from line sender into
  // line n's inbox under the name of sequence, or where that is taken the
  // next free number after it. shared, when not null, is a "wx" write of the
  // same text that gets the name as a link. Returns how far past sequence
  // the name lies, or kNotWritten or kInboxRefused.
  int Deliver(int n, int16_t sequence, int16_t sender, const char* text, host::File* shared);
  // Delivers text into the inbox of every line in the chat (as
  // chat::ScanLines finds them up to LINES), the sender's own included.
  Fanout ToEveryLine(int16_t sequence, int16_t sender, const char* text);
  // Tells the sysop's log when writes into line's inbox (-1: the own
  // NICKNAME file) start failing and when they work again.
  void NoteWrite(int line, bool written);

private:
  // An inbox's waiting messages as this sender last counted them, for lines
  // 0..kCountedLines - 1 (the names hold lines up to 999); a higher line is
  // counted at every delivery.
  static constexpr int kCountedLines = 1000;
  struct InboxCount {
    bool known = false;
    bool full = false; // the sysop was told; told again only after it drained
    int16_t waiting = 0;
    uint32_t countedAt = 0;
    bool delivered = false; // lastSequence names the own last message there
    int16_t lastSequence = 0;
  };

  bool InboxFull(int n, int16_t sender);
  bool LastMessageTaken(int n, int16_t sender, const InboxCount& entry) const;
  int16_t CountInbox(int n) const;

  const chat::ChatConfig& config_;
  Sink& sink_;
  InboxCount inboxCounts_[kCountedLines];
  bool senderTold_ = false; // the notice to the own caller, once per run
  // One flag per inbox of lines 0..999 and one for the own NICKNAME file; a
  // higher line shares the last inbox's.
  bool failing_[kCountedLines + 1] = {};
};

} // namespace room
