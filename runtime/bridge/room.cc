// The bridge's line in the room, on the chat's own send and receive code
// (chat/kab_messages.cc, compiled into the bridge as it is into the chat
// plug-in). The chat hands each received line to its window; the bridge has
// no window, so the few window operations that code calls are defined here
// and collect the lines instead.
#include "runtime/bridge/room.h"

#include <cstdio>
#include <cstring>

#include "chat/kab.h"
#include "host/host.h"
#include "runtime/dos/dosfs.h"
#include "runtime/dos/line.h"

namespace chat {

// The chat's state, as kab_main.cc holds it in the plug-in.
ChatConfig chatConfig;
ChatState chatState;

namespace {
// While an inbox scan runs, the lines it shows land here; a notice the
// chat shows its own caller at another time (an inbox that takes no more)
// is nothing the room sent and is left out.
std::vector<std::string>* collected = nullptr;
} // namespace

void MakeRoomInChatWindow() {}

void ShowInChatWindow(const uint8_t* characters, uint16_t count) {
  if (collected == nullptr) return;
  // A shown line ends with a carriage return and a blank.
  std::string line(reinterpret_cast<const char*>(characters), count);
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r ") == 0)
    line.resize(line.size() - 2);
  collected->push_back(line);
}

void PlaceInputCursor() {}

// The bridge has no command screens that a notice would wait for.
void ShowChatNotice(const char* line) {
  ShowMessageLine(line);
}

} // namespace chat

namespace runtime::bridge {

Room::Room() {
  chat::ReadChatConfig(chat::chatConfig);
}

void Room::Join(const std::string& nickname) {
  nickname_ = nickname.substr(0, chat::kNicknameSize - 2);
  std::snprintf(chat::chatState.nickname, sizeof chat::chatState.nickname, "%s", nickname_.c_str());
  chat::chatState.sequence = 0;
  char path[chat::kPathSize];
  if (chat::LineFileName(path, sizeof path, chat::chatConfig.chatDir, chat::LineFile::Nickname,
                         host::NodeNumber)) {
    chat::NoteWrite(-1, chat::WriteFormattedFile(path, "%s\n", chat::chatState.nickname));
  }
  chat::chatState.joined = true;
  chat::RepairOwnFiles(true);
  std::snprintf(chat::chatState.inputText, sizeof chat::chatState.inputText,
                "%s auf Line %d betritt den Chat", chat::chatState.nickname, host::NodeNumber);
  chat::SendMessage();
}

std::vector<std::string> Room::Leave() {
  std::snprintf(chat::chatState.inputText, sizeof chat::chatState.inputText,
                "%s verl\x84\xE1t den Chat ...", chat::chatState.nickname);
  chat::SendMessage();
  std::vector<std::string> left = TakeInbox();
  chat::chatState.joined = false;
  char path[chat::kPathSize];
  if (chat::LineFileName(path, sizeof path, chat::chatConfig.chatDir, chat::LineFile::Nickname,
                         host::NodeNumber)) {
    host::DeleteFile(path);
  }
  return left;
}

std::vector<std::string> Room::TakeInbox() {
  std::vector<std::string> lines;
  chat::collected = &lines;
  chat::ShowWaitingMessages();
  chat::collected = nullptr;
  return lines;
}

void Room::Post(const std::string& nickname, const std::string& text) {
  // The chat's send takes the sender's nickname and text from its state;
  // the bridge's own nickname is back in place after it.
  std::snprintf(chat::chatState.nickname, sizeof chat::chatState.nickname, "%.8s",
                nickname.c_str());
  std::snprintf(chat::chatState.inputText, sizeof chat::chatState.inputText, "%.69s", text.c_str());
  chat::SendMessage();
  std::snprintf(chat::chatState.nickname, sizeof chat::chatState.nickname, "%s", nickname_.c_str());
}

void Room::Tell(int line, const std::string& text) {
  char message[128];
  std::snprintf(message, sizeof message, " (%3d) %-8s: %.69s\n", host::NodeNumber,
                chat::chatState.nickname, text.c_str());
  chat::chatState.sequence = chat::NextSequence(chat::chatState.sequence);
  int offset = chat::DeliverMessage(line, chat::chatState.sequence, message, nullptr);
  if (offset > 0) chat::chatState.sequence = chat::NextSequence(chat::chatState.sequence, offset);
}

std::string Room::InboxPath() const {
  char inbox[chat::kPathSize];
  if (!chat::InboxName(inbox, sizeof inbox, chat::chatConfig.chatDir, host::NodeNumber)) return "";
  auto path = MapDosPath(inbox, CurrentLine().site.drives);
  return path ? *path : "";
}

int Room::line() const {
  return host::NodeNumber;
}

} // namespace runtime::bridge
