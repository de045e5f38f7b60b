// The chat plug-in KAB: start-up and joining, the key reader, the input loop
// with its send budget (a burst of lines, then a steady rate, so that one
// caller cannot flood the room) and leaving. The commands live in
// kab_commands.cc, the line's part in the room (sending, receiving, the
// room's history) in kab_messages.cc, the chat window's set-up in
// kab_window.cc.
//
// Screen positions are 1-based, column first. The chat's key codes are the
// 8-bit ones of chat_keys.h.
#include <algorithm>
#include <cstring>

#include "chat/chat_keys.h"
#include "chat/kab.h"
#include "chat/key_reader.h"
#include "host/host.h"

namespace chat {

ChatConfig chatConfig;
ChatState chatState;
int16_t Multitasker = None;
HookKey HookKeySlot;

int SpecialKeyHook(uint16_t code) {
  if (!IsHookedKey(code)) return 0;
  // A second hooked key before the reader looks replaces the first.
  HookKeySlot.code = code;
  HookKeySlot.pending = 1;
  return 1;
}

void DetectMultitasker() {
  host::InstallHandler(host::KeyHandlerType, SpecialKeyHook);
  Multitasker = None;
  Multitasker = ProbeMultitasker(HostInterrupt);
}

void ReleaseTimeSlice() {
  ReleaseSliceTo(Multitasker, HostInterrupt);
}

void DrawStatusFields() {
  host::SetColor(0x1E);
  host::GotoXY(67, 1);
  host::PrintUser("%s", chatState.nickname);
  host::SetColor(0x1F);
  host::GotoXY(77, 1);
  host::PrintUser("#%-3d", host::NodeNumber);
}

[[noreturn]] void LeaveChat() {
  // A caller whose nickname was too short never joined: the others are not
  // told of a leave from someone who was never there.
  if (strlen(chatState.nickname) >= kNicknameMin) {
    room::FormatLeaveText(chatState.inputText, sizeof chatState.inputText, chatState.nickname);
    SendMessage();
  }
  ReceiveMessages();
  chatRoom.Leave(host::NodeNumber);
  host::RunMenuFunction(host::ShowTextScreen, "KAB-CIAO");
  host::ExitPlugin();
}

namespace {

int32_t HostRemoteCaller() {
  return host::RemoteCaller;
}
void HostExitPlugin() {
  host::ExitPlugin();
}

const KeyReaderOps kHostKeyReader = {
    HostRemoteCaller, host::CarrierStatus, host::KeyWaiting,  host::LastKeyRemote,
    host::RemoteByte, host::Pause,         host::CurrentTime, ReleaseTimeSlice,
    ReceiveMessages,  HostExitPlugin,      &HookKeySlot,
};

} // namespace

uint8_t ReadChatKey() {
  return ReadKey(kHostKeyReader);
}

namespace {

// How long the wait for the send budget sleeps between its looks.
constexpr uint32_t kSendWaitMilliseconds = 100;

// Tops the send budget up by SEND_RATE lines for every second since the last
// top-up, never above SEND_BURST. A clock set back only restarts the count.
void TopUpSendBudget() {
  uint32_t now = 0;
  host::CurrentTime(&now);
  if (!chatState.sendBudgetStarted) {
    chatState.sendBudgetStarted = true;
    chatState.sendTokens = chatConfig.sendBurst;
  } else if (static_cast<int32_t>(now - chatState.sendToppedUpAt) > 0) {
    int64_t tokens = chatState.sendTokens +
                     static_cast<int64_t>(now - chatState.sendToppedUpAt) * chatConfig.sendRate;
    chatState.sendTokens = static_cast<int32_t>(std::min<int64_t>(tokens, chatConfig.sendBurst));
  }
  chatState.sendToppedUpAt = now;
}

// Takes one line from the send budget, waiting for it when the caller has
// used it up. While it waits, the typed text stays in the input field, keys
// stay in the host's queue in their order and messages from others are still
// shown; a lost carrier ends the plug-in as in the key reader.
void WaitForSendBudget() {
  if (chatConfig.sendBurst == 0 || chatConfig.sendRate == 0) return;
  for (;;) {
    TopUpSendBudget();
    if (chatState.sendTokens > 0) {
      --chatState.sendTokens;
      return;
    }
    if (host::RemoteCaller != 0 && host::CarrierStatus() != 0x80) host::ExitPlugin();
    ReceiveMessages();
    host::Pause(kSendWaitMilliseconds);
  }
}

void ClearInput() {
  chatState.inputLen = 0;
  chatState.inputText[0] = '\0';
}

} // namespace

// Blanking the rest of the row also takes away whatever a Backspace removed.
void RedrawInputField() {
  host::GotoXY(kInputColumn, kInputRow);
  host::SetColor(kInputColour);
  host::PrintUser("%s", chatState.inputText);
  host::ClearToEol();
}

void PlaceInputCursor() {
  host::GotoXY(kInputColumn + chatState.inputLen, kInputRow);
}

[[noreturn]] void RunInputLoop() {
  for (;;) {
    uint8_t key = ReadChatKey();
    switch (key) {
    case KeyEscape:
      LeaveChat();
    case KeyWhisper:
      Whisper();
      break;
    case KeyListOnline:
      ListOnline();
      break;
    case KeyPage:
      PageLine();
      break;
    case KeyEnter:
    case KeyLineFeed:
      WaitForSendBudget();
      SendMessage(); // an empty line is sent too
      ClearInput();
      host::GotoXY(kInputColumn, kInputRow);
      host::SetColor(kInputColour);
      host::ClearToEol();
      break;
    case KeyBackspace:
      if (chatState.inputLen > 0) {
        --chatState.inputLen;
        chatState.inputText[chatState.inputLen] = '\0';
        RedrawInputField();
      }
      break;
    default:
      // Control codes and the cursor and editing keys are no text. A
      // character past the field's end rings the bell, so the caller knows
      // it was not taken.
      if (!IsInputCharacter(key)) break;
      if (chatState.inputLen >= kInputMax) {
        host::PrintUser("%c", kBell);
        break;
      }
      chatState.inputText[chatState.inputLen] = static_cast<char>(key);
      ++chatState.inputLen;
      chatState.inputText[chatState.inputLen] = '\0';
      RedrawInputField();
      break;
    }
    ReceiveMessages();
  }
}

namespace {

// Writes the line's NICKNAME file, making its inbox first if it is gone.
// False when the file could not be written (a full disk, say): nobody would
// deliver to this line then, so it is not in the chat and leaves nothing of
// a join behind.
bool EnterChat() {
  if (!chatRoom.Enter(OwnSender())) {
    chatRoom.Leave(host::NodeNumber); // an old run's file would make it look joined
    return false;
  }
  chatState.sequence = 0;
  return true;
}

// Tells the caller that the chat cannot be entered now and goes back to the
// menu, without an announcement or a farewell: the caller never joined.
[[noreturn]] void RefuseJoin() {
  host::RunMenuFunction(host::ShowTextScreen, "KAB-CIAO");
  host::SetColor(0x0E); // yellow on black, as the commands' notices
  host::PrintUser("%s", "Der Chat kann gerade nicht betreten werden (Datentr\x84ger voll?). "
                        "[ENTER]");
  host::WaitForEnter();
  host::ExitPlugin();
}

} // namespace

// The plug-in's run: nickname, joining, chat screen, announcement, then the
// input loop until the user leaves or the carrier is lost.
[[noreturn]] void RunChat() {
  DetectMultitasker();
  ReadChatConfig(chatConfig);

  host::RunMenuFunction(host::ShowTextScreen, "KAB-NICK");
  host::GotoXY(19, 11);
  host::SetColor(0x1F);
  host::InputLine(chatState.nickname, 8, 0);
  chatState.nickname[8] = '\0';
  if (strlen(chatState.nickname) < kNicknameMin) LeaveChat();

  if (!EnterChat()) RefuseJoin();
  host::RunMenuFunction(host::ShowTextScreen, "KAB-CHAT");
  DrawStatusFields();
  SetUpChatWindow();
  // What was said just before, then the own announcement.
  ShowRecentHistory();

  room::FormatJoinText(chatState.inputText, sizeof chatState.inputText, chatState.nickname,
                       host::NodeNumber);
  SendMessage();
  ShowWaitingMessages();
  ClearInput();
  // The window's set-up left the cursor in its rows, whether or not a
  // message came.
  PlaceInputCursor();

  RunInputLoop();
}

} // namespace chat

KAB_PLUGIN_SCREENS("KAB-NICK", "KAB-CHAT", "KAB-CIAO");
KAB_PLUGIN_MAIN {
  chat::RunChat();
}
