// Delivery of message files into the inboxes; see delivery.h.
//
// The inbox bound costs a send no directory read per recipient: a count is
// trusted for kCountSeconds, the own deliveries since added. Once that time
// is up, the sender's own last message to the inbox tells the common case at
// the cost of one open attempt: when it is gone, the line reads its inbox,
// which then holds next to nothing, and is taken as empty for the next
// kCountSeconds; only an inbox where it still waits is counted. A line that
// stops reading so gets at most one such round of each sender before its
// count holds them back, as a count just before it stopped would.
#include "room/delivery.h"

#include <algorithm>
#include <cstdio>

#include "host/host.h"
#include "room/message.h"
#include "room/sink.h"

namespace room {
namespace {

constexpr uint32_t kCountSeconds = 2;

uint32_t Now() {
  uint32_t seconds = 0;
  host::CurrentTime(&seconds);
  return seconds;
}

// Writes text into a file of its own at path, never replacing one; false
// when the name is taken or the write failed.
bool WriteNewFile(const char* path, const char* text) {
  host::File* file = host::OpenFile(path, "wx");
  if (file == nullptr) return false;
  bool ok = host::WriteText(file, "%s", text) >= 0 && host::LinkFile(file, path) == 0;
  return host::CloseFile(file) == 0 && ok;
}

} // namespace

// Counts line n's inbox, stopping at the bound.
int16_t Delivery::CountInbox(int n) const {
  char pattern[kPathSize];
  if (!chat::InboxPattern(pattern, sizeof pattern, config_.chatDir, n)) return 0;
  return static_cast<int16_t>(host::CountFiles(pattern, config_.inboxMax));
}

// Tells whether the own last message to line n's inbox has been taken out
// of it (read and deleted) since it was delivered.
bool Delivery::LastMessageTaken(int n, int16_t sender, const InboxCount& entry) const {
  char path[kPathSize];
  return entry.delivered &&
         chat::MessageFileName(path, sizeof path, config_.chatDir, n, entry.lastSequence, sender) &&
         !chat::FileExists(path);
}

// Tells whether line n's inbox holds the bound of waiting messages; notes
// in the log when it becomes full, and tells the own caller once per run.
bool Delivery::InboxFull(int n, int16_t sender) {
  InboxCount local;
  InboxCount& entry = n >= 0 && n < kCountedLines ? inboxCounts_[n] : local;
  uint32_t now = Now();
  if (!entry.known || now - entry.countedAt >= kCountSeconds || entry.waiting >= config_.inboxMax) {
    entry.waiting = !entry.full && LastMessageTaken(n, sender, entry) ? 0 : CountInbox(n);
    entry.countedAt = now;
    entry.known = true;
  }
  bool full = entry.waiting >= config_.inboxMax;
  if (full && !entry.full) {
    char note[96];
    snprintf(note, sizeof note, "chat: line %d's inbox holds %d unread messages; it gets no more",
             n, static_cast<int>(config_.inboxMax));
    host::LogNote(note);
  }
  entry.full = full;
  if (full && !senderTold_) {
    senderTold_ = true;
    char notice[kMessageLineSize];
    snprintf(notice, sizeof notice,
             "*** Line %d nimmt keine Nachrichten mehr an: zu viele ungelesen.", n);
    sink_.ShowNotice(notice);
  }
  return full;
}

void Delivery::NoteWrite(int line, bool written) {
  bool& flag = failing_[line < 0 ? kCountedLines : std::min(line, kCountedLines - 1)];
  if (written == !flag) return;
  flag = !written;
  char note[96];
  if (line < 0) {
    snprintf(note, sizeof note, "chat: this line's NICKNAME file cannot be written%s",
             flag ? "" : " - works again");
  } else {
    snprintf(note, sizeof note, "chat: messages cannot be written into line %d's inbox%s", line,
             flag ? "" : " - works again");
  }
  host::LogNote(note);
}

int Delivery::Deliver(int n, int16_t sequence, int16_t sender, const char* text,
                      host::File* shared) {
  if (InboxFull(n, sender)) return kInboxRefused;
  // A waiting message keeps its name: a taken one (an unread message of the
  // sender's earlier run, say) makes this one take the next free number. An
  // inbox holds fewer than inboxMax files, so that many tries always find one.
  for (int offset = 0; offset <= config_.inboxMax; ++offset) {
    char path[kPathSize];
    if (!chat::MessageFileName(path, sizeof path, config_.chatDir, n,
                               chat::NextSequence(sequence, offset), sender)) {
      return kNotWritten;
    }
    // A name that the link found taken needs no copy written to learn so.
    bool delivered = shared != nullptr && host::LinkFile(shared, path) == 0;
    bool taken = !delivered && shared != nullptr && chat::FileExists(path);
    if (!delivered && !taken) delivered = WriteNewFile(path, text);
    if (delivered) {
      if (n >= 0 && n < kCountedLines) {
        InboxCount& entry = inboxCounts_[n];
        ++entry.waiting;
        entry.delivered = true;
        entry.lastSequence = chat::NextSequence(sequence, offset);
      }
      NoteWrite(n, true);
      return offset;
    }
    if (!taken && !chat::FileExists(path)) break; // not a taken name: the inbox is unusable
  }
  NoteWrite(n, false);
  return kNotWritten;
}

Fanout Delivery::ToEveryLine(int16_t sequence, int16_t sender, const char* text) {
  // The message is written once, to a file that takes no name of its own,
  // and every inbox gets it as a name of its own. An inbox the host cannot
  // link into gets a copy written of its own.
  host::File* message = nullptr;
  Fanout result;
  chat::ScanLines(config_.chatDir, chat::LineFile::Nickname, config_.maxLine, [&](int n) {
    if (message == nullptr) {
      char path[kPathSize];
      if (chat::MessageFileName(path, sizeof path, config_.chatDir, n, sequence, sender)) {
        message = host::OpenFile(path, "wx");
      }
      if (message != nullptr && host::WriteText(message, "%s", text) < 0) {
        host::CloseFile(message); // a failed write leaves nothing
        message = nullptr;
      }
    }
    int offset = Deliver(n, sequence, sender, text, message);
    if (offset > result.highest) result.highest = offset;
    if (offset >= 0) ++result.reached;
    if (offset == kNotWritten) ++result.lost;
  });
  if (message != nullptr) host::CloseFile(message);
  return result;
}

} // namespace room
