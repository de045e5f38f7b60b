// The chat's own key codes: how the key reader turns hooked local keys and
// remote escape sequences into 8-bit codes, and which codes the input field
// takes as characters. Pure functions, shared by the plug-in and its tests.
//
// Key codes as the host passes them are 16-bit: a character code, or a PC
// scan code x 256 for an extended key. The chat's own codes are 8-bit.
#pragma once

#include <cstdint>

namespace chat {

// The chat's codes for the keys it knows beyond plain characters.
enum ChatKey : uint8_t {
  KeyEnd = 0x06,
  KeyBackspace = 0x08,
  KeyTab = 0x09,
  KeyLineFeed = 0x0A,
  KeyEnter = 0x0D,
  KeyListOnline = 0x0F, // Ctrl-O
  KeyWhisper = 0x10,    // Ctrl-P
  KeyPage = 0x12,       // Ctrl-R
  KeyInsert = 0x16,
  KeyEscape = 0x1B,
  KeyDelete = 0x7F,
  KeyUp = 0xFC,
  KeyDown = 0xFD,
  KeyRight = 0xFE,
  KeyLeft = 0xFF,
};

// Tells whether code is one of the nine local keys the chat's key hook takes.
bool IsHookedKey(uint16_t code);

// The chat's code for a hooked key (0 for a code that is not hooked).
uint8_t TranslateHookedKey(uint16_t code);

// The chat's code for a remote Esc whose second following byte is second
// (0..255, or -1 when none came): a lone Esc when nothing came, else the byte
// shifted so that the cursor sequences "Esc [ A" to "Esc [ D" meet the local
// cursor keys' codes.
uint8_t DecodeRemoteEscape(int second);

// Tells whether the input field takes key as a typed character: every byte
// from 0x20 to 0xFB (CP437 letters included) except the Delete key's 0x7F.
// Control codes and the translated cursor keys are no text.
bool IsInputCharacter(uint8_t key);

} // namespace chat
