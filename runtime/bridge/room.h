// The bridge's place in the room: its line in the chat directory, a member
// of the room (room/room.h) as a caller's line is (the same message format,
// the same delivery to every line in the chat, the same inbox scan in the
// order sent, the same repair of a lost inbox and logging of refused
// writes), so that to every other line the bridge is one more line like
// theirs.
//
// Conventions:
// - The runtime's current Line is the bridge's (host variables set, the
//   site's KAB.INI readable): the room reaches the files through the host
//   operations as it does in a plug-in.
// - Texts and nicknames are CP437, as the chat's files hold them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace runtime::bridge {

class Room {
public:
  // Reads the chat's settings from KAB.INI.
  Room();
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Enters the line into the chat as a caller's line does: its NICKNAME
  // file with nickname, its inbox made when missing, the join announcement
  // to every line in the chat.
  void Join(const std::string& nickname);
  // Leaves as a caller's line does: the farewell, the inbox emptied once
  // more (what was in it is returned), the NICKNAME file deleted.
  std::vector<std::string> Leave();

  // Takes every message line waiting in the own inbox, in the order sent,
  // and deletes their files. A line comes as a caller's window shows it:
  // without its control bytes (its line end among them).
  std::vector<std::string> TakeInbox();

  // Sends text (at most 69 characters) as a public line of nickname from
  // this line into every line in the chat, this one included.
  void Post(const std::string& nickname, const std::string& text);
  // Sends text as a public-format line of this line's own nickname into
  // line's inbox alone.
  void Tell(int line, const std::string& text);

  // The chat directory's inbox of this line, as a Linux path ("" when the
  // directory can't be mapped): what to watch for new messages.
  std::string InboxPath() const;
  int line() const;
  const std::string& nickname() const { return nickname_; }

private:
  struct State;
  std::unique_ptr<State> state_;
  std::string nickname_;
  int16_t sequence_ = 0; // the own message counter, from 0 at the join
};

} // namespace runtime::bridge
