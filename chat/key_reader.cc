// The chat's key reader; see key_reader.h.
#include "chat/key_reader.h"

#include "chat/chat_keys.h"

namespace chat {

uint8_t ReadKey(const KeyReaderOps& ops) {
  uint32_t start = 0;
  ops.currentTime(&start);
  for (;;) {
    if (ops.remoteCaller() != 0 && ops.carrierStatus() != 0x80) {
      ops.exitPlugin();
      return 0;
    }

    int k = ops.keyWaiting();
    if (k != 0) {
      uint8_t key = static_cast<uint8_t>(k & 0xFF);
      if (ops.lastKeyRemote() == 0) return key;
      if (ops.remoteCaller() != 0) {
        if (key != KeyEscape) return key;
        // The rest of a terminal's escape sequence follows within moments.
        ops.pause(75);
        ops.remoteByte(); // the '[' or 'O' of the sequence, not examined
        return DecodeRemoteEscape(ops.remoteByte());
      }
      // A remote key while no remote caller is connected is dropped.
    }

    // Tested, cleared, then read: the hook may fill the slot at any moment.
    if (ops.hookSlot->pending == 1) {
      ops.hookSlot->pending = 0;
      return TranslateHookedKey(ops.hookSlot->code);
    }

    ops.releaseTimeSlice();

    uint32_t now = 0;
    ops.currentTime(&now);
    // A signed difference: a clock set back stops the idle scans until the
    // next key instead of wrapping into a scan on every pass.
    if (static_cast<int32_t>(now - start) >= kIdleScanSeconds) ops.receiveMessages();
  }
}

} // namespace chat
