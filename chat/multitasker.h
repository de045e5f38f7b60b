// Which multitasker runs the line, how the waiting chat gives its time slice
// back to it, and the key hook that takes nine editing keys for the chat.
//
// The detection and the release are written against an interrupt call that
// is passed in, so that their decisions can be proven with scripted probe
// answers; the plug-in passes the host's own interrupt facility.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace chat {

// The multitaskers told apart (the values are the chat's signed 16-bit ones).
enum MultitaskerKind : int16_t { None = 0, DESQview = 1, OS2 = 2, Windows = 3 };

// One software-interrupt call: number, registers in, registers out.
using InterruptCall = void (*)(int number, const host::Registers& in, host::Registers& out);

// The host's interrupt facility: interrupt 21h through the DOS call, every
// other number through the plain interrupt call.
void HostInterrupt(int number, const host::Registers& in, host::Registers& out);

// Probes DESQview, then the DOS version (OS/2), then Windows in real or
// standard mode, then Windows in enhanced mode, and returns the first found.
int16_t ProbeMultitasker(InterruptCall call);

// Gives the rest of the time slice back in the way multitasker understands.
void ReleaseSliceTo(int16_t multitasker, InterruptCall call);

// A hooked key waiting for the key reader. The hook fills it, the reader
// tests pending, clears it and then reads code.
struct HookKey {
  volatile uint8_t pending = 0;
  volatile uint16_t code = 0;
};

} // namespace chat
