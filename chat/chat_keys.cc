// The chat's key translation tables; see chat_keys.h.
#include "chat/chat_keys.h"

namespace chat {
namespace {

struct HookedKey {
  uint16_t code; // as the host offers it to the key hook
  uint8_t key;   // the chat's own code
};

constexpr HookedKey kHookedKeys[] = {
    {0x5300, KeyDelete}, {0x5200, KeyInsert}, {0x4F00, KeyEnd},
    {0x4800, KeyUp},     {0x5000, KeyDown},   {0x4B00, KeyLeft},
    {0x4D00, KeyRight},  {0x001B, KeyEscape}, {0x0009, KeyTab},
};

} // namespace

bool IsHookedKey(uint16_t code) {
  for (const HookedKey& k : kHookedKeys) {
    if (k.code == code) return true;
  }
  return false;
}

uint8_t TranslateHookedKey(uint16_t code) {
  for (const HookedKey& k : kHookedKeys) {
    if (k.code == code) return k.key;
  }
  return 0;
}

uint8_t DecodeRemoteEscape(int second) {
  // A missing byte reads as 0xFF, and 0xFF means "nothing came": the Esc
  // stands alone and leaves the chat.
  uint8_t byte = second < 0 ? 0xFF : static_cast<uint8_t>(second);
  if (byte == 0xFF) return KeyEscape;
  return static_cast<uint8_t>(byte + 0xBB); // 'A'..'D' -> 0xFC..0xFF
}

bool IsInputCharacter(uint8_t key) {
  return key >= 0x20 && key < KeyUp && key != KeyDelete;
}

} // namespace chat
