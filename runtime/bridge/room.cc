// The bridge's line in the room, a member of it (room/room.h) as a caller's
// line is; what the room shows is collected for the bridge instead of a
// window.
#include "runtime/bridge/room.h"

#include <cstdint>

#include "chat/chat_files.h"
#include "host/host.h"
#include "room/room.h"
#include "runtime/dos/dosfs.h"
#include "runtime/dos/line.h"

namespace runtime::bridge {

namespace {

// The lines the room shows, kept until the bridge takes them. A notice the
// room shows its own line's caller (a line the disk would not take, an
// inbox that takes no more) is nothing the room sent and is left out: the
// sysop's log has it.
class Collector final : public room::Sink {
public:
  void ShowLine(const char* line) override {
    // As a caller's window shows it: control bytes left out.
    std::string shown;
    for (const char* p = line; *p != '\0' && shown.size() < room::kMessageLineSize; ++p) {
      if (static_cast<uint8_t>(*p) >= 0x20) shown += *p;
    }
    lines.push_back(std::move(shown));
  }
  void ShowNotice(const char*) override {}

  std::vector<std::string> lines;
};

} // namespace

struct Room::State {
  chat::ChatConfig config;
  Collector collector;
  room::Member member{config, collector};
};

Room::Room() : state_(std::make_unique<State>()) {
  chat::ReadChatConfig(state_->config);
}

Room::~Room() = default;

void Room::Join(const std::string& nickname) {
  nickname_ = nickname.substr(0, room::kNicknameMax);
  const room::Sender me{host::NodeNumber, nickname_.c_str()};
  state_->member.Enter(me); // a NICKNAME file that could not be written is mended later
  sequence_ = 0;
  char text[room::kMessageLineSize];
  room::FormatJoinText(text, sizeof text, me.nickname, me.line);
  state_->member.Send(me, sequence_, text);
}

std::vector<std::string> Room::Leave() {
  char text[room::kMessageLineSize];
  room::FormatLeaveText(text, sizeof text, nickname_.c_str());
  state_->member.Send({host::NodeNumber, nickname_.c_str()}, sequence_, text);
  std::vector<std::string> left = TakeInbox();
  state_->member.Leave(host::NodeNumber);
  return left;
}

std::vector<std::string> Room::TakeInbox() {
  state_->member.Receive(host::NodeNumber);
  std::vector<std::string> lines;
  lines.swap(state_->collector.lines);
  return lines;
}

void Room::Post(const std::string& nickname, const std::string& text) {
  state_->member.Send({host::NodeNumber, nickname.c_str()}, sequence_, text.c_str());
}

void Room::Tell(int line, const std::string& text) {
  state_->member.SendTo(line, room::Kind::Public, {host::NodeNumber, nickname_.c_str()}, sequence_,
                        text.c_str());
}

std::string Room::InboxPath() const {
  char inbox[room::kPathSize];
  if (!chat::InboxName(inbox, sizeof inbox, state_->config.chatDir, host::NodeNumber)) return "";
  auto path = MapDosPath(inbox, CurrentLine().site.drives);
  return path ? *path : "";
}

int Room::line() const {
  return host::NodeNumber;
}

} // namespace runtime::bridge
