// The host's own lines in the room (see room_post.h).
#include "runtime/session/room_post.h"

#include "chat/chat_files.h"
#include "room/room.h"

namespace runtime {

namespace {

// The host's line shows nothing to anyone; what a disk refused is kept for
// the caller of PostToRoom.
class NoticeKeeper final : public room::Sink {
public:
  void ShowLine(const char*) override {}
  void ShowNotice(const char* line) override {
    if (notice.empty()) notice = line;
  }
  std::string notice;
};

// The nickname a NICKNAME file holds: its first line without its end.
std::string NicknameOf(const chat::ChatConfig& config, int16_t line) {
  char buffer[64] = {};
  if (!chat::ReadLineFile(config.chatDir, chat::LineFile::Nickname, line, buffer, sizeof buffer))
    return "";
  std::string nickname = buffer;
  while (!nickname.empty() && (nickname.back() == '\n' || nickname.back() == '\r'))
    nickname.pop_back();
  return nickname;
}

} // namespace

int PostToRoom(int16_t from, const std::string& nickname, const std::vector<std::string>& texts,
               std::string& problem) {
  chat::ChatConfig config;
  chat::ReadChatConfig(config);
  if (config.chatDir[0] == '\0') {
    problem = "KAB.INI names no chat directory (KABPATH)";
    return 0;
  }
  NoticeKeeper keeper;
  room::Member member(config, keeper);
  const room::Sender me{from, nickname.c_str()};
  int16_t sequence = 0;
  int reached = 0;
  for (const std::string& text : texts) {
    reached = 0;
    member.Send(me, sequence, text.c_str());
    chat::ScanLines(config.chatDir, chat::LineFile::Nickname, config.maxLine,
                    [&](int) { ++reached; });
  }
  problem = keeper.notice;
  while (!problem.empty() && (problem.back() == '\n' || problem.back() == '\r'))
    problem.pop_back();
  return reached;
}

bool LeaveRoomForLine(int16_t line) {
  chat::ChatConfig config;
  chat::ReadChatConfig(config);
  if (config.chatDir[0] == '\0') return false;
  const std::string nickname = NicknameOf(config, line);
  if (nickname.empty()) return false;
  NoticeKeeper keeper;
  room::Member member(config, keeper);
  char text[room::kMessageLineSize];
  room::FormatLeaveText(text, sizeof text, nickname.c_str());
  int16_t sequence = 0;
  member.Send({line, nickname.c_str()}, sequence, text);
  member.Leave(line);
  return true;
}

} // namespace runtime
