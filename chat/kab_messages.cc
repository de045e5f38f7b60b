// Sending and receiving chat messages through the inboxes of the chat
// directory. A message file holds one line: a 17-character head (for lines
// below 1000) and the text. The receiver reads lines as long as the longest
// one any sender writes, so every typed character arrives, and shows a
// message whose file it cannot delete only once. A public message also goes
// into the room's history (kab_history.cc) before any inbox gets it, and a
// joiner passes over an inbox copy of what it has shown from there.
//
// A delivery never replaces a file that waits unread (a taken name gives the
// next free number), an inbox past INBOX_MAX waiting messages takes no more,
// and the receiver shows what one scan found in the order it was sent. A
// line in the chat mends its own inbox and NICKNAME file when they are gone,
// and takes a LINES the sysop raised in KAB.INI within a few seconds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "chat/history.h"
#include "chat/kab.h"
#include "host/host.h"

namespace chat {
namespace {

// The longest message line a sender writes: the head with a line number of
// up to six characters ("-32768"), 69 typed characters and the newline, 90 in
// all; the receiver's buffer has room beyond it, and anything longer in a
// file is cut there and dropped with the file.
constexpr int kMessageLineSize = 128;

// Room for the chat directory, the inbox name and any name the search finds.
constexpr int kFoundPathSize = kChatDirSize + 16 + 256;

// Messages whose file could not be deleted (a read-only or failing disk).
// Each is shown once and then passed over while its file stays, instead of
// being shown again on every scan; the entry goes when the delete works at
// last. An entry is a hash of the file's name and line, so a new message
// under the same name still shows. When the table is full the oldest entry
// gives way, and its message may show once more.
constexpr int kStuckMax = 256;
uint64_t stuckMessages[kStuckMax];
int stuckCount = 0;
int stuckNext = 0; // the entry that gives way next once the table is full

// The table index of key, or -1.
int FindStuck(uint64_t key) {
  for (int i = 0; i < stuckCount; ++i) {
    if (stuckMessages[i] == key) return i;
  }
  return -1;
}

// Tells whether the message (key) was shown before and is to be passed over
// now; keeps the table in step with whether its file could be deleted.
bool ShownBefore(uint64_t key, bool deleted) {
  int i = FindStuck(key);
  if (i >= 0) {
    if (deleted) stuckMessages[i] = stuckMessages[--stuckCount];
    return true;
  }
  if (!deleted) {
    if (stuckCount < kStuckMax) {
      stuckMessages[stuckCount++] = key;
    } else {
      stuckMessages[stuckNext] = key;
      stuckNext = (stuckNext + 1) % kStuckMax;
    }
  }
  return false;
}

} // namespace

namespace {

// An inbox's waiting messages as this sender last counted them, for lines
// 0..kCountedLines - 1 (the names hold lines up to 999); a higher line is
// counted at every delivery. A count is trusted for kCountSeconds, the own
// deliveries since added, so a send costs no directory read per recipient.
//
// Once that time is up, the sender's own last message to the inbox tells the
// common case at the cost of one open attempt: when it is gone, the line
// reads its inbox, which then holds next to nothing, and is taken as empty
// for the next kCountSeconds; only an inbox where it still waits is counted.
// A line that stops reading so gets at most one such round of each sender
// before its count holds them back, as a count just before it stopped would.
constexpr int kCountedLines = 1000;
constexpr uint32_t kCountSeconds = 2;
struct InboxCount {
  bool known = false;
  bool full = false; // the sysop was told; told again only after it drained
  int16_t waiting = 0;
  uint32_t countedAt = 0;
  bool delivered = false; // lastSequence names the own last message there
  int16_t lastSequence = 0;
};
InboxCount inboxCounts[kCountedLines];
bool senderTold = false; // the notice to the own caller, once per run

// The sender's notices for a public line that a disk would not take: into
// no inbox at all, or not into every one.
const char kLineNotDelivered[] =
    "*** Die Zeile konnte nicht zugestellt werden (Datentr\x84ger voll?).";
const char kLineNotEveryone[] =
    "*** Die Zeile hat nicht alle Lines erreicht (Datentr\x84ger voll?).";

uint32_t Now() {
  uint32_t seconds = 0;
  host::CurrentTime(&seconds);
  return seconds;
}

// Counts line n's inbox, stopping at the bound.
int16_t CountInbox(int n) {
  char pattern[kPathSize];
  if (!InboxPattern(pattern, sizeof pattern, chatConfig.chatDir, n)) return 0;
  return static_cast<int16_t>(host::CountFiles(pattern, chatConfig.inboxMax));
}

// Tells whether the own last message to line n's inbox has been taken out
// of it (read and deleted) since it was delivered.
bool LastMessageTaken(int n, const InboxCount& entry) {
  char path[kPathSize];
  return entry.delivered &&
         MessageFileName(path, sizeof path, chatConfig.chatDir, n, entry.lastSequence,
                         host::NodeNumber) &&
         !FileExists(path);
}

// Tells whether line n's inbox holds the bound of waiting messages; notes
// in the log when it becomes full, and tells the own caller once per run.
bool InboxFull(int n) {
  InboxCount local;
  InboxCount& entry = n >= 0 && n < kCountedLines ? inboxCounts[n] : local;
  uint32_t now = Now();
  if (!entry.known || now - entry.countedAt >= kCountSeconds ||
      entry.waiting >= chatConfig.inboxMax) {
    entry.waiting = !entry.full && LastMessageTaken(n, entry) ? 0 : CountInbox(n);
    entry.countedAt = now;
    entry.known = true;
  }
  bool full = entry.waiting >= chatConfig.inboxMax;
  if (full && !entry.full) {
    char note[96];
    snprintf(note, sizeof note, "chat: line %d's inbox holds %d unread messages; it gets no more",
             n, static_cast<int>(chatConfig.inboxMax));
    host::LogNote(note);
  }
  entry.full = full;
  if (full && !senderTold) {
    senderTold = true;
    char notice[kMessageLineSize];
    snprintf(notice, sizeof notice,
             "*** Line %d nimmt keine Nachrichten mehr an: zu viele ungelesen.", n);
    ShowChatNotice(notice);
  }
  return full;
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

void NoteWrite(int line, bool written) {
  // One flag per inbox of lines 0..999 and one for the own NICKNAME file; a
  // higher line shares the last inbox's.
  static bool failing[kCountedLines + 1];
  bool& flag = failing[line < 0 ? kCountedLines : std::min(line, kCountedLines - 1)];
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

void RepairOwnFiles(bool now) {
  static uint32_t checkedAt = 0;
  static bool checked = false;
  constexpr uint32_t kRepairSeconds = 3;
  if (!chatState.joined) return;
  uint32_t time = Now();
  if (!now && checked && time - checkedAt < kRepairSeconds) return;
  checked = true;
  checkedAt = time;
  // One mkdir, which finds the inbox there nearly always, and one open.
  char path[kPathSize];
  if (InboxName(path, sizeof path, chatConfig.chatDir, host::NodeNumber)) {
    NoteWrite(host::NodeNumber, host::MakeDirectory(path) == 0);
  }
  if (!now &&
      LineFileName(path, sizeof path, chatConfig.chatDir, LineFile::Nickname, host::NodeNumber) &&
      !FileExists(path)) {
    NoteWrite(-1, WriteFormattedFile(path, "%s\n", chatState.nickname));
  }
}

void FollowMaxLine() {
  // One INI read every kLookSeconds, however busy the line is.
  constexpr uint32_t kLookSeconds = 2;
  static bool looked = false;
  static uint32_t lookedAt = 0;
  static int toldLower = INT32_MIN; // the lowered LINES the log has been told of
  uint32_t now = Now();
  if (looked && now - lookedAt < kLookSeconds) return;
  looked = true;
  lookedAt = now;
  int16_t lines = ReadMaxLine();
  if (lines >= chatConfig.maxLine) {
    chatConfig.maxLine = lines;
    toldLower = INT32_MIN;
    return;
  }
  // Never lowered in a run: whoever this line reaches keeps hearing it (a
  // file caught half-saved reads as 0, too), and a caller above the new
  // LINES does not fall silent in mid-sentence.
  if (lines == toldLower) return;
  toldLower = lines;
  char note[200];
  int used = snprintf(note, sizeof note,
                      "chat: LINES in KAB.INI is now %d, below the %d this line sends to, "
                      "which it keeps until it leaves the chat",
                      lines, chatConfig.maxLine);
  if (host::NodeNumber > lines && used > 0 && static_cast<size_t>(used) < sizeof note) {
    snprintf(note + used, sizeof note - static_cast<size_t>(used),
             "; lines joining from now on send nothing to line %d", host::NodeNumber);
  }
  host::LogNote(note);
}

int DeliverMessage(int n, int16_t sequence, const char* text, host::File* shared) {
  if (InboxFull(n)) return kInboxRefused;
  // A waiting message keeps its name: a taken one (an unread message of the
  // sender's earlier run, say) makes this one take the next free number. An inbox holds fewer than
  // inboxMax files, so that many tries always find one.
  for (int offset = 0; offset <= chatConfig.inboxMax; ++offset) {
    char path[kPathSize];
    if (!MessageFileName(path, sizeof path, chatConfig.chatDir, n, NextSequence(sequence, offset),
                         host::NodeNumber)) {
      return kNotWritten;
    }
    // A name that the link found taken needs no copy written to learn so.
    bool delivered = shared != nullptr && host::LinkFile(shared, path) == 0;
    bool taken = !delivered && shared != nullptr && FileExists(path);
    if (!delivered && !taken) delivered = WriteNewFile(path, text);
    if (delivered) {
      if (n >= 0 && n < kCountedLines) {
        InboxCount& entry = inboxCounts[n];
        ++entry.waiting;
        entry.delivered = true;
        entry.lastSequence = NextSequence(sequence, offset);
      }
      NoteWrite(n, true);
      return offset;
    }
    if (!taken && !FileExists(path)) break; // not a taken name: the inbox is unusable
  }
  NoteWrite(n, false);
  return kNotWritten;
}

void SendMessage() {
  FollowMaxLine();
  char line[kMessageLineSize];
  snprintf(line, sizeof line, " (%3d) %-8s: %s\n", host::NodeNumber, chatState.nickname,
           chatState.inputText);
  // One number for this message in every recipient's inbox where it is
  // free; it wraps to -32768 after 32767.
  chatState.sequence = NextSequence(chatState.sequence);
  // Into the room's history first, so that a line joining meanwhile finds
  // the message there if it is too late for the delivery.
  bool inHistory = AppendToHistory(chatState.sequence, line);

  // The message is written once, to a file that takes no name of its own,
  // and every inbox gets it as a name of its own, so a message costs one
  // file however many lines are in the chat. An inbox the host cannot link
  // into (another disk) gets a copy written of its own.
  host::File* message = nullptr;
  int highest = 0; // the largest number past the sequence that an inbox took
  int reached = 0; // inboxes that got the message
  int lost = 0;    // inboxes it could not be written into
  ScanLines(chatConfig.chatDir, LineFile::Nickname, chatConfig.maxLine, [&](int n) {
    if (message == nullptr) {
      char path[kPathSize];
      if (MessageFileName(path, sizeof path, chatConfig.chatDir, n, chatState.sequence,
                          host::NodeNumber)) {
        message = host::OpenFile(path, "wx");
      }
      if (message != nullptr && host::WriteText(message, "%s", line) < 0) {
        host::CloseFile(message); // a failed write leaves nothing
        message = nullptr;
      }
    }
    int offset = DeliverMessage(n, chatState.sequence, line, message);
    if (offset > highest) highest = offset;
    if (offset >= 0) ++reached;
    if (offset == kNotWritten) ++lost;
  });
  if (message != nullptr) host::CloseFile(message);
  // A line the disk would not take is said so, as a refused whisper is,
  // rather than lost without a word; the own inbox counts like any other,
  // so a line that reached only the sender's window still tells of the
  // others. A full inbox is not counted here: it has a notice of its own.
  if (lost > 0 || (reached == 0 && !inHistory)) {
    ShowChatNotice(reached == 0 ? kLineNotDelivered : kLineNotEveryone);
  }
  // The next message sorts after every copy of this one.
  chatState.sequence = NextSequence(chatState.sequence, highest);
}

namespace {

// One message file found in the own inbox.
struct FoundMessage {
  int64_t modified;  // when it was made (its last change)
  int32_t nameAt;    // its name in the scan's name pool
  int32_t sender;    // the sender's line, or kNoSender for a name of no message
  uint16_t sequence; // the sender's number, as a 16-bit counter
};
constexpr int32_t kNoSender = -1;

// Reads a message file's name "sequence.sender" (both decimal, the sequence
// with an optional minus sign, each in 16 bits); false for any other name.
bool ParseMessageName(const char* name, int32_t& sender, uint16_t& sequence) {
  const char* p = name;
  bool negative = *p == '-';
  if (negative) ++p;
  long number = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 6; ++p, ++digits)
    number = number * 10 + (*p - '0');
  if (digits == 0 || *p != '.' || number > (negative ? 32768 : 32767)) return false;
  long line = 0;
  digits = 0;
  for (++p; *p >= '0' && *p <= '9' && digits < 6; ++p, ++digits)
    line = line * 10 + (*p - '0');
  if (digits == 0 || *p != '\0' || line > 32767) return false;
  sequence = static_cast<uint16_t>(negative ? -number : number);
  sender = static_cast<int32_t>(line);
  return true;
}

// The scan's messages and the pool of their names, grown as needed.
struct FoundList {
  FoundMessage* items = nullptr;
  int count = 0, capacity = 0;
  char* names = nullptr;
  int32_t namesUsed = 0, namesCapacity = 0;

  ~FoundList() {
    host::Release(items);
    host::Release(names);
  }
  const char* Name(const FoundMessage& m) const { return names + m.nameAt; }
  // Adds one; false when memory is refused (the rest waits for a later scan).
  bool Add(const host::FindData& found) {
    int32_t length = static_cast<int32_t>(strlen(found.name)) + 1;
    if (count == capacity && !Grow(items, capacity, count + 1)) return false;
    if (namesUsed + length > namesCapacity && !Grow(names, namesCapacity, namesUsed + length)) {
      return false;
    }
    memcpy(names + namesUsed, found.name, static_cast<size_t>(length));
    FoundMessage& m = items[count++];
    m.modified = found.modified;
    m.nameAt = namesUsed;
    namesUsed += length;
    if (!ParseMessageName(found.name, m.sender, m.sequence)) {
      m.sender = kNoSender;
      m.sequence = 0;
    }
    return true;
  }
  template <typename T> static bool Grow(T*& block, auto& capacity, int32_t needed) {
    int32_t wanted = std::max<int32_t>(needed, std::max<int32_t>(64, capacity * 2));
    void* grown = host::Reallocate(block, sizeof(T) * static_cast<size_t>(wanted));
    if (grown == nullptr) return false;
    block = static_cast<T*>(grown);
    capacity = wanted;
    return true;
  }
};

// Puts the messages in the order they were sent: by when each file was made
// (its last change, which every inbox's copy of a message shares), and only
// among files of one sender made within one tick of the clock by the
// sender's sequence. The time comes first because the sequence starts
// afresh at every join: a caller who leaves and comes back while a line has
// not read its inbox has files of both visits there, and their numbers say
// nothing of which visit came first. Within one tick a sender's numbers
// follow each other, wrapping from 32767 to -32768, so such a group starts
// after the widest gap between its numbers. Files made within one tick by
// different senders go by the sender's line; names of no message by time.
void SortAsSent(FoundMessage* items, int count) {
  std::sort(items, items + count, [](const FoundMessage& a, const FoundMessage& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    if (a.sender != b.sender) return a.sender < b.sender;
    return a.sequence < b.sequence;
  });
  for (int first = 0; first < count;) {
    int end = first + 1;
    while (end < count && items[end].modified == items[first].modified &&
           items[end].sender == items[first].sender)
      ++end;
    if (end - first > 1 && items[first].sender != kNoSender) {
      int start = first;
      uint32_t widest = 0;
      for (int i = first; i < end; ++i) {
        int previous = i == first ? end - 1 : i - 1;
        uint32_t gap = static_cast<uint16_t>(items[i].sequence - items[previous].sequence);
        if (gap > widest) {
          widest = gap;
          start = i;
        }
      }
      std::rotate(items + first, items + start, items + end);
    }
    first = end;
  }
}

// Shows and deletes every message of the own inbox, in the order they were
// sent; returns how many it showed.
int ScanInbox() {
  char pattern[kPathSize];
  if (!InboxPattern(pattern, sizeof pattern, chatConfig.chatDir, host::NodeNumber)) return 0;

  // The names first, then the order, then each message.
  FoundList list;
  host::FindData found;
  memset(&found, 0, sizeof found);
  if (host::FindFirst(pattern, 0, &found) != 0) return 0;
  do {
    found.name[sizeof found.name - 1] = '\0';
    if (!list.Add(found)) {
      host::FindClose(&found);
      break;
    }
  } while (host::FindNext(&found) == 0);
  SortAsSent(list.items, list.count);

  int shownCount = 0;
  for (int i = 0; i < list.count; ++i) {
    const char* name = list.Name(list.items[i]);
    char path[kFoundPathSize];
    if (!InboxFileName(path, sizeof path, chatConfig.chatDir, host::NodeNumber, name)) continue;
    char line[kMessageLineSize];
    bool opened = ReadFirstLine(path, line, sizeof line);
    // Deleted before it is shown, also when it could not be read.
    bool deleted = host::DeleteFile(path) == 0;
    if (!opened) continue; // vanished since the search found it
    // Both are asked, so that a copy already shown from the history whose
    // file stays is not shown on a later scan either.
    bool fromHistory = ShownFromHistory(name, line);
    if (ShownBefore(MessageKey(name, line), deleted) || fromHistory) continue;
    ShowMessageLine(line);
    ++shownCount;
  }
  return shownCount;
}

} // namespace

void ReceiveMessages() {
  // The window leaves the terminal's cursor in its own rows; the caller's
  // next key belongs in the input field.
  if (ShowWaitingMessages() > 0) PlaceInputCursor();
}

void ShowMessageLine(const char* line) {
  MakeRoomInChatWindow();
  // Each byte as the character it is (0..255), so CP437 letters show.
  // Control codes are left out: they would act on the receiver's window
  // as editing keys (and the message's own newline ends nothing here).
  uint8_t shown[kMessageLineSize + 2];
  uint16_t count = 0;
  for (const char* p = line; *p != '\0' && count < kMessageLineSize; ++p) {
    uint8_t c = static_cast<uint8_t>(*p);
    if (c >= 0x20) shown[count++] = c;
  }
  shown[count++] = 0x0D;
  shown[count++] = 0x20;
  ShowInChatWindow(shown, count);
}

int ShowWaitingMessages() {
  RepairOwnFiles(false);
  FollowMaxLine();
  int shown = ScanInbox();
  EndOfInboxScan();
  return shown;
}

} // namespace chat
