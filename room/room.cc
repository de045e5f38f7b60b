// One line's part in the room; see room.h.
#include "room/room.h"

#include <cstdio>

#include "host/host.h"

namespace room {
namespace {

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

} // namespace

bool Member::Enter(const Sender& me) {
  joined_ = true;
  line_ = me.line;
  snprintf(nickname_, sizeof nickname_, "%s", me.nickname);
  RepairOwnFiles(true);
  char path[kPathSize];
  bool written =
      chat::LineFileName(path, sizeof path, config_.chatDir, chat::LineFile::Nickname, me.line) &&
      chat::WriteFormattedFile(path, "%s\n", me.nickname);
  delivery_.NoteWrite(-1, written);
  return written;
}

void Member::Leave(int16_t line) {
  joined_ = false; // the NICKNAME file goes now and stays gone
  char path[kPathSize];
  if (chat::LineFileName(path, sizeof path, config_.chatDir, chat::LineFile::Nickname, line)) {
    host::DeleteFile(path); // already gone after a clean-up: nothing to do
  }
}

void Member::RepairOwnFiles(bool now) {
  // Checks at most every few seconds; now (at the join, which writes the
  // NICKNAME file itself) makes only the inbox.
  constexpr uint32_t kRepairSeconds = 3;
  if (!joined_) return;
  uint32_t time = Now();
  if (!now && repairChecked_ && time - repairCheckedAt_ < kRepairSeconds) return;
  repairChecked_ = true;
  repairCheckedAt_ = time;
  // One mkdir, which finds the inbox there nearly always, and one open.
  char path[kPathSize];
  if (chat::InboxName(path, sizeof path, config_.chatDir, line_)) {
    delivery_.NoteWrite(line_, host::MakeDirectory(path) == 0);
  }
  if (!now &&
      chat::LineFileName(path, sizeof path, config_.chatDir, chat::LineFile::Nickname, line_) &&
      !chat::FileExists(path)) {
    delivery_.NoteWrite(-1, chat::WriteFormattedFile(path, "%s\n", nickname_));
  }
}

void Member::FollowMaxLine(int16_t own) {
  // One INI read every kLookSeconds, however busy the line is (every send
  // and inbox scan asks).
  constexpr uint32_t kLookSeconds = 2;
  uint32_t now = Now();
  if (looked_ && now - lookedAt_ < kLookSeconds) return;
  looked_ = true;
  lookedAt_ = now;
  int16_t lines = chat::ReadMaxLine();
  if (lines >= config_.maxLine) {
    config_.maxLine = lines;
    toldLower_ = INT_MIN;
    return;
  }
  // Never lowered in a run: whoever this line reaches keeps hearing it (a
  // file caught half-saved reads as 0, too), and a caller above the new
  // LINES does not fall silent in mid-sentence. It applies from the next
  // join only.
  if (lines == toldLower_) return;
  toldLower_ = lines;
  char note[200];
  int used = snprintf(note, sizeof note,
                      "chat: LINES in KAB.INI is now %d, below the %d this line sends to, "
                      "which it keeps until it leaves the chat",
                      lines, config_.maxLine);
  if (own > lines && used > 0 && static_cast<size_t>(used) < sizeof note) {
    snprintf(note + used, sizeof note - static_cast<size_t>(used),
             "; lines joining from now on send nothing to line %d", own);
  }
  host::LogNote(note);
}

void Member::Send(const Sender& from, int16_t& sequence, const char* text) {
  FollowMaxLine(from.line);
  char line[kMessageLineSize];
  FormatMessageLine(line, sizeof line, Kind::Public, from.line, from.nickname, text);
  // One number for this message in every recipient's inbox where it is
  // free; it wraps to -32768 after 32767.
  sequence = chat::NextSequence(sequence);
  // Into the room's history first, so that a line joining meanwhile finds
  // the message there if it is too late for the delivery.
  bool inHistory = history_.Append(sequence, from.line, line);
  Fanout sent = delivery_.ToEveryLine(sequence, from.line, line);
  // A line the disk would not take is said so, as a refused whisper is,
  // rather than lost without a word; the own inbox counts like any other,
  // so a line that reached only the sender's window still tells of the
  // others. A full inbox is not counted here: it has a notice of its own.
  if (sent.lost > 0 || (sent.reached == 0 && !inHistory)) {
    sink_.ShowNotice(sent.reached == 0 ? kLineNotDelivered : kLineNotEveryone);
  }
  // The next message sorts after every copy of this one.
  sequence = chat::NextSequence(sequence, sent.highest);
}

int Member::SendTo(int n, Kind kind, const Sender& from, int16_t& sequence, const char* text) {
  char line[kMessageLineSize];
  FormatMessageLine(line, sizeof line, kind, from.line, from.nickname, text);
  sequence = chat::NextSequence(sequence);
  int offset = delivery_.Deliver(n, sequence, from.line, line, nullptr);
  if (offset > 0) sequence = chat::NextSequence(sequence, offset);
  return offset;
}

void Member::ShowRecentHistory(int16_t own) {
  history_.ShowRecent(own, sink_);
}

int Member::Receive(int16_t own) {
  RepairOwnFiles(false);
  FollowMaxLine(own);
  int shown = inbox_.Scan(own, sink_, history_);
  history_.EndOfInboxScan();
  return shown;
}

} // namespace room
