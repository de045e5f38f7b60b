// One line's part in the room: joining and leaving, sending to every line in
// the chat or to one, the own inbox's scan and the room's history, on the
// files of the chat directory through the host operations. The chat plug-in
// and the bridge both take part through a Member, each with a Sink of its
// own for what is to be shown.
//
// A line in the chat mends its own inbox and NICKNAME file when they are gone
// (a chat directory deleted and made afresh, say), and takes a LINES the
// sysop raised in KAB.INI within a few seconds, so that lines the sysop adds
// are reached without anyone joining afresh. A public message goes into the
// room's history before any inbox gets it, and a joiner passes over an inbox
// copy of what it has shown from there (history_file.h).
#pragma once

#include <climits>
#include <cstdint>

#include "chat/chat_files.h"
#include "room/delivery.h"
#include "room/history_file.h"
#include "room/inbox.h"
#include "room/message.h"
#include "room/sink.h"

namespace room {

class Member {
public:
  // config is the line's KAB.INI, read by the caller (LINES is raised in it
  // while the line is in the chat); both live as long as the member.
  Member(chat::ChatConfig& config, Sink& sink)
      : config_(config), sink_(sink), delivery_(config, sink), inbox_(config), history_(config) {}
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // Enters the chat as the line me: its inbox made when it is missing, its
  // NICKNAME file written with me's nickname. From then on the member mends
  // them when they are gone. False when the NICKNAME file could not be
  // written (nobody would deliver to the line); the member mends it all the
  // same until Leave.
  bool Enter(const Sender& me);
  // Leaves the chat: line's NICKNAME file deleted, nothing mended any more.
  void Leave(int16_t line);

  // Sends text as a public line of from into the inbox of every line in the
  // chat, from's own included. sequence is the sender's message counter: one
  // more for this message, and past every number an inbox gave it instead,
  // so that the next message sorts after every copy of this one. What the
  // disk would not take is told through the sink's ShowNotice.
  void Send(const Sender& from, int16_t& sequence, const char* text);
  // Sends text as a line of kind from `from` into line n's inbox alone,
  // numbered as Send numbers. Returns how far past the new sequence its
  // name lies, or kNotWritten or kInboxRefused (delivery.h).
  int SendTo(int n, Kind kind, const Sender& from, int16_t& sequence, const char* text);

  // Shows the room's last HISTORY public lines, oldest first; the joining
  // line own calls it once it has entered.
  void ShowRecentHistory(int16_t own);
  // Mends the own files, follows LINES, then shows every message waiting in
  // line own's inbox in the order sent and deletes its file; returns how many
  // it showed.
  int Receive(int16_t own);

private:
  void RepairOwnFiles(bool now);
  void FollowMaxLine(int16_t own);

  chat::ChatConfig& config_;
  Sink& sink_;
  Delivery delivery_;
  Inbox inbox_;
  History history_;

  // The line in the chat, as it entered: its files are mended.
  bool joined_ = false;
  int16_t line_ = 0;
  char nickname_[kNicknameMax + 1] = {};
  bool repairChecked_ = false;
  uint32_t repairCheckedAt_ = 0;
  // The last look at LINES in KAB.INI, and the lowered LINES the log has
  // been told of.
  bool looked_ = false;
  uint32_t lookedAt_ = 0;
  int toldLower_ = INT_MIN;
};

} // namespace room
