// The key input channel of a text window.
//
// Keys come from up to three sources, chosen by bits: the local keyboard, the
// remote caller's line (through the host, with a one-character read-ahead and
// the ANSI cursor sequences decoded), and an input spool file "_INPUT_.nnn" in
// the current directory that another program may fill. All of them deliver
// one common 16-bit key code: the character code of an ordinary key, or the
// PC scan code x 256 of a cursor or editing key (see KeyCode).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

// Key codes of the cursor and editing keys (scan code x 256) and of the
// control characters a text window acts on.
enum KeyCode : uint16_t {
  KeyBackspace = 0x0008,
  KeyEnter = 0x000D,
  KeyEscape = 0x001B,
  KeyCtrlT = 0x0014, // delete word
  KeyCtrlY = 0x0019, // delete line
  KeyHome = 0x4700,
  KeyUp = 0x4800,
  KeyPageUp = 0x4900,
  KeyLeft = 0x4B00,
  KeyRight = 0x4D00,
  KeyEnd = 0x4F00,
  KeyDown = 0x5000,
  KeyPageDown = 0x5100,
  KeyInsert = 0x5200,
  KeyDelete = 0x5300,
  KeySpoolEnd = 0xFFFF, // the spool file ended while a key was expected
};

// Key sources (the sources bits, and PollKey's results).
enum KeySource : uint16_t {
  SourceLocal = 0x01,
  SourceRemote = 0x20,
  SourceSpool = 0x40,
};

class KeyInput {
public:
  // Creates the next spool file "_INPUT_.nnn" of the run, empty, and opens it
  // for reading. When that open fails, tells the user "cannot open
  // temp-file\n" and ends the plug-in (ExitPlugin). mode and sources are left
  // to the owner (both 0).
  KeyInput();
  // Closes and deletes the spool file.
  ~KeyInput();
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;

  // Heap channels take their storage from the host; nullptr when refused.
  static void* operator new(size_t bytes) noexcept;
  static void operator delete(void* block) noexcept;

  // The spool file's name.
  const char* SpoolName() const { return spoolName; }
  // Plain field access.
  void SetSources(uint16_t bits) { sources = bits; }
  uint16_t GetSources() const { return sources; }
  // Bytes already taken from the spool file.
  uint32_t Consumed() const { return consumed; }

  // Replaces the spool file by a new, empty one named name (the old one is
  // deleted); consumed and the held key stay. Returns 0, or 1 when the new
  // file cannot be opened for reading.
  int16_t RestartSpool(const char* name);

  // Returns the first source (in the order local, remote, spool) that has a
  // key waiting, 0 for none. May read one character ahead from the remote
  // line, which is then held for the next GetKey.
  uint16_t PollKey();
  // Returns the next key code, 0 when no source has one. Never waits, except
  // for the bounded read-ahead inside an escape sequence.
  uint16_t GetKey();
  // Asks DOS (function 0Bh) whether a local key waits: 0xFF yes, 0 no.
  uint8_t LocalKeyWaiting();

protected:
  int16_t mode = 0; // set by the owner, not consulted here
  char spoolName[128] = {};
  uint32_t consumed = 0;
  host::File* spoolFile = nullptr;
  int16_t heldKey = -1; // remote character read ahead, -1 = none
  uint16_t sources = 0; // KeySource bits; other bits are ignored

private:
  // Turns the remote character after an ESC into a key code.
  uint16_t DecodeEscape();
  // Closes and deletes the spool file; safe to call twice.
  void CloseSpool();
};
