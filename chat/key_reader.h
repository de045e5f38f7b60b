// The chat's key reader: waits for one key from the local keyboard, the
// remote caller or the key hook, watches the carrier, gives time slices back
// while it waits and keeps the inbox flowing while the user is idle.
//
// It is written against a small table of the host operations it uses, so
// that its timing and decoding can be proven with a scripted clock; the
// plug-in passes the host's own operations. Key codes are the chat's 8-bit
// ones (chat_keys.h).
#pragma once

#include <cstdint>

#include "chat/multitasker.h"

namespace chat {

struct KeyReaderOps {
  int32_t (*remoteCaller)();  // nonzero while a remote caller is connected
  uint8_t (*carrierStatus)(); // 0x80 while the carrier is present
  int (*keyWaiting)();        // next key of either side, 0 when none
  int (*lastKeyRemote)();     // nonzero when that key came from the remote line
  int (*remoteByte)();        // next remote byte, -1 when none
  void (*pause)(uint32_t milliseconds);
  void (*currentTime)(uint32_t* seconds);
  void (*releaseTimeSlice)();
  void (*receiveMessages)();
  void (*exitPlugin)(); // does not return in the plug-in
  HookKey* hookSlot;
};

// Seconds without a key after which every idle pass scans the inbox.
inline constexpr int32_t kIdleScanSeconds = 2;

// Returns the next key's chat code. On a lost carrier it calls exitPlugin and
// returns 0 only when that returns (it never does in the plug-in).
uint8_t ReadKey(const KeyReaderOps& ops);

} // namespace chat
