// The key input channel: local keyboard, remote line and spool file merged
// into one 16-bit key code (character, or scan code x 256).
#include "window/key_input.h"

#include <cstdio>

#include "host/escape_sequence.h"

namespace {

// Numbers the spool files of one run; the first channel uses 1.
uint16_t spoolCounter = 0;
// How many times the escape decoding asks the remote line for the next
// character before it gives up (a count of attempts, not a time).
constexpr int EscapeAttempts = 1000;

// Creates name empty and opens it for reading in binary mode; nullptr when
// that fails.
host::File* CreateSpool(const char* name) {
  if (host::File* created = host::OpenFile(name, "wb")) host::CloseFile(created);
  return host::OpenFile(name, "rb");
}

// Waits (by counted attempts) for the next remote byte; -1 when none came.
int WaitRemoteByte() {
  for (int attempt = 0; attempt < EscapeAttempts; ++attempt) {
    const int byte = host::RemoteByte();
    if (byte >= 0) return byte;
  }
  return -1;
}

} // namespace

KeyInput::KeyInput() {
  ++spoolCounter;
  std::snprintf(spoolName, sizeof spoolName, "_INPUT_.%03u", static_cast<unsigned>(spoolCounter));
  spoolFile = CreateSpool(spoolName);
  if (spoolFile == nullptr) {
    host::PrintUser("%s", "cannot open temp-file\n");
    host::ExitPlugin();
  }
}

KeyInput::~KeyInput() {
  CloseSpool();
}

void* KeyInput::operator new(size_t bytes) noexcept {
  return host::Allocate(bytes);
}
void KeyInput::operator delete(void* block) noexcept {
  host::Release(block);
}

void KeyInput::CloseSpool() {
  if (spoolFile == nullptr) return;
  host::CloseFile(spoolFile);
  spoolFile = nullptr;
  host::DeleteFile(spoolName);
}

int16_t KeyInput::RestartSpool(const char* name) {
  CloseSpool();
  std::snprintf(spoolName, sizeof spoolName, "%s", name);
  spoolFile = CreateSpool(spoolName);
  return spoolFile == nullptr ? 1 : 0;
}

uint8_t KeyInput::LocalKeyWaiting() {
  host::Registers in, out;
  in.SetAh(0x0B);
  host::DosCall(in, out);
  return out.al();
}

uint16_t KeyInput::PollKey() {
  if ((sources & SourceLocal) && LocalKeyWaiting() != 0) return SourceLocal;
  if (sources & SourceRemote) {
    if (heldKey != -1) return SourceRemote;
    if (host::CarrierStatus() != 0) {
      heldKey = static_cast<int16_t>(host::RemoteByte());
      if (heldKey != -1) return SourceRemote;
    }
  }
  if ((sources & SourceSpool) && spoolFile != nullptr &&
      static_cast<uint32_t>(host::FileLength(spoolFile)) != consumed) {
    return SourceSpool;
  }
  return 0;
}

// The host's ways in send the cursor and editing keys in the short form
// ESC [ final; that form alone is read here. Any other byte after ESC (the
// O of ESC O among them) makes the ESC a key of its own, with the byte held
// as the next; a byte after ESC [ that does not end the sequence is a key
// itself, and the sequence's start is dropped: parameters are not decoded.
uint16_t KeyInput::DecodeEscape() {
  escape::Decoder sequence;
  sequence.Feed(static_cast<uint8_t>(KeyEscape));
  const int second = WaitRemoteByte();
  if (second < 0) return KeyEscape;
  if (sequence.Feed(static_cast<uint8_t>(second)) != escape::Step::Went ||
      sequence.Open() != escape::Kind::Csi) {
    heldKey = static_cast<int16_t>(second);
    return KeyEscape;
  }
  const int third = WaitRemoteByte();
  if (third < 0) return KeyEscape; // the '[' is lost
  if (sequence.Feed(static_cast<uint8_t>(third)) != escape::Step::Finished)
    return static_cast<uint16_t>(third);
  switch (sequence.Final()) {
  case 'A':
    return KeyUp;
  case 'B':
    return KeyDown;
  case 'C':
    return KeyRight;
  case 'D':
    return KeyLeft;
  case 'H':
    return KeyHome;
  case 'K':
    return KeyEnd;
  default:
    return sequence.Final();
  }
}

uint16_t KeyInput::GetKey() {
  if (PollKey() == SourceLocal) {
    const int key = host::ReadLocalKey();
    if (key == 0) return static_cast<uint16_t>((host::ReadLocalKey() & 0xFF) << 8);
    return static_cast<uint16_t>(key);
  }
  if (PollKey() == SourceRemote) {
    const int16_t held = heldKey;
    heldKey = -1;
    switch (held) {
    case 0x03:
      return KeyPageDown;
    case 0x12:
      return KeyPageUp;
    case 0x16:
      return KeyInsert;
    case 0x7F:
      return KeyDelete;
    case 0x1B:
      return DecodeEscape();
    default:
      return static_cast<uint16_t>(held);
    }
  }
  if (PollKey() == SourceSpool) {
    const int first = host::ReadByte(spoolFile);
    if (first < 0) return KeySpoolEnd;
    ++consumed;
    if (first != 0) return static_cast<uint16_t>(first);
    const int second = host::ReadByte(spoolFile);
    if (second < 0) return KeySpoolEnd; // the file ended inside an extended key
    ++consumed;
    return static_cast<uint16_t>(second << 8);
  }
  return 0;
}
