// Multitasker probes and time-slice release; see multitasker.h.
#include "chat/multitasker.h"

namespace chat {

void HostInterrupt(int number, const host::Registers& in, host::Registers& out) {
  if (number == 0x21) {
    host::DosCall(in, out);
  } else {
    host::Interrupt(number, in, out);
  }
}

int16_t ProbeMultitasker(InterruptCall call) {
  host::Registers in, out;

  // DESQview answers the set-date call with the letters "DESQ" in CX and DX
  // by leaving AL other than FFh (an invalid date).
  in = {};
  in.ax = 0x2B01;
  in.cx = 0x4445;
  in.dx = 0x5351;
  out = in;
  call(0x21, in, out);
  if (out.al() != 0xFF) return DESQview;

  // OS/2's DOS boxes report a major version of 10 (OS/2 1.x) or 20 (2.x).
  in = {};
  in.SetAh(0x30);
  out = in;
  call(0x21, in, out);
  if (out.al() >= 10) return OS2;

  // Windows in real or standard mode clears AX.
  in = {};
  in.ax = 0x4680;
  out = in;
  call(0x2F, in, out);
  if (out.ax == 0) return Windows;

  // Windows in enhanced mode: AL 00h or 80h means no Windows, FFh the
  // old Windows/386 2.x, which cannot release a slice either.
  in = {};
  in.ax = 0x1600;
  out = in;
  call(0x2F, in, out);
  uint8_t al = out.al();
  if (al == 0x00 || al == 0x80 || al == 0xFF) return None;
  return Windows;
}

void ReleaseSliceTo(int16_t multitasker, InterruptCall call) {
  host::Registers in, out;
  switch (multitasker) {
  case DESQview:
    in.ax = 0x1000;
    call(0x15, in, out);
    break;
  case Windows:
    in.ax = 0x1680;
    call(0x2F, in, out);
    break;
  default: // None, OS/2 and anything else: the DOS idle call
    call(0x28, in, out);
    break;
  }
}

} // namespace chat
