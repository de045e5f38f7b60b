// What every remote way in's terminal shares, whatever carries its bytes:
// the output collected for the caller and its bound, the caller who takes
// no output (a stall), the keys the line has not taken yet and their bound
// (a flood), and Receive's wait for keys with its deadline, the lone Esc's
// moment and the host's end signals.
//
// A way in derives from TerminalCore and adds only its transport: how bytes
// are framed and written, how the connection is waited on and read, and how
// it is closed (the hooks below). The core never touches a descriptor.
//
// Output is collected and written when the line next looks for input or
// waits (Receive), once a good amount has gathered (kTerminalFlushAt), or
// when the way in flushes; past maxPending, Send waits for the caller to
// take some, and a caller that takes nothing for stallMs while output waits
// is gone. Keys are read only while fewer than kTerminalMaxKeys wait for the
// line, so the connection pushes back on a fast typist; keys that stay
// backed up for floodMs end the call too. Either way the reason is kept for
// the log (DropReason).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/terminal/terminal.h"

namespace runtime {

struct TerminalBounds {
  size_t maxPending = 64 * 1024; // output bytes kept before Send waits for the caller
  int stallMs = 60 * 1000;       // a caller reading nothing this long is gone
  int floodMs = 30 * 1000;       // a caller whose keys stay backed up this long is gone
};

class TerminalCore : public Terminal {
public:
  explicit TerminalCore(const TerminalBounds& bounds);

  // Collects the bytes for the caller; they are written at the next Receive,
  // once enough have gathered, or at Flush.
  void Send(std::string_view bytes) override;
  Wake Receive(std::string& into, int timeoutMs, int wakeFd) override;
  void SetInputRoom(size_t bytes) override { inputRoom_ = bytes; }
  std::string DropReason() const override { return dropReason_; }

  // Writes the collected output as far as the connection takes it now,
  // without waiting, and drops a caller who has taken none for stallMs.
  void Flush();

  static int64_t NowMs();

  // Why the core ends a call, as DropReason tells it.
  static constexpr const char* kStalled = "it took no output for too long";
  static constexpr const char* kFlooded =
      "its keys stayed backed up, faster than the line takes them";

protected:
  enum class Polled { Nothing, Woke, Interrupted };

  // --- The transport ---

  // Appends the host's CP437 bytes to out as the wire carries them.
  virtual void Encode(std::string_view cp437, std::string& out) = 0;
  // Writes from bytes what the connection takes now, without waiting;
  // returns how many it took. A broken connection is dropped (Drop).
  virtual size_t Write(std::string_view bytes) = 0;
  // Waits at most waitMs (-1: no limit) for the connection or wakeFd (-1:
  // none) and takes in what came: input only while reading is true (a
  // hang-up is seen either way), and what it takes from the connection. Woke:
  // wakeFd became readable; Interrupted: a signal arrived.
  virtual Polled Wait(int waitMs, int wakeFd, bool reading) = 0;
  // Closes the connection at once; Connected() is false after it.
  virtual void CloseConnection() = 0;
  // The decoded keys the line has not taken yet.
  virtual std::string& Keys() = 0;
  // Those and the bytes the key decoder still holds.
  virtual size_t QueuedKeys() const = 0;
  // Lets the key decoder finish a lone ESC whose wait is over.
  virtual void Tick(int64_t nowMs) = 0;
  // When Tick next has something to do, or -1.
  virtual int64_t KeyDeadline() const = 0;
  // Takes one slice of input the connection has already received, for a
  // transport that buffers it below (the rest take input in Wait).
  virtual void Pull() {}
  // Called when the line took keys, so a transport that stopped reading
  // can start again.
  virtual void KeysTaken() {}
  // Output the transport has been handed and not yet delivered (a write
  // under way): it counts as waiting for the caller.
  virtual bool OutputInFlight() const { return false; }
  // True while output the transport made itself (answers to the caller's
  // requests) is past the bound: nothing is read then, so a caller that asks
  // and never reads pushes back on itself.
  virtual bool OutputHoldsInput() const { return false; }
  // Moves output the transport made itself to pending, before a write.
  virtual void TakeOutput(std::string& /*pending*/) {}
  // Runs after each write, for a transport whose writes complete later.
  virtual void AfterWrite() {}
  // A look without waiting (timeoutMs 0) that may be answered as nothing
  // without asking the connection; called at the start of every Receive.
  virtual bool AnswerWithoutLooking(int /*timeoutMs*/) { return false; }
  // Receive ends with wake after a wait that found nothing on the
  // connection (the time ran out, or wakeFd woke it).
  virtual Wake QuietEnd(int /*timeoutMs*/, Wake wake) { return wake; }

  // --- For the transport ---

  // Closes the connection and gives up what is pending; why (null: the
  // caller's own hang-up) is kept for the log. Nothing once it is gone.
  void Drop(const char* why = nullptr);
  // Hands the collected output to the transport (no stall check, no
  // AfterWrite): for a transport's own completion of a write.
  void WriteOut();
  // The output did go out now (a transport's write completed).
  void NoteOutputTaken() { lastProgressMs_ = NowMs(); }
  // Adds bytes for the wire as they are, not encoded (a probe).
  void SendRaw(std::string_view bytes);
  // Writes and reads until done() holds, the caller is gone, waitMs have
  // passed or a signal arrived.
  void WaitFor(const std::function<bool()>& done, int waitMs);
  // One wait of the connection (capped by the stall and flood moments), then
  // the backlog check and a flush.
  Polled WaitOnce(int64_t waitMs, int wakeFd);
  // True while the keys waiting (or the transport's own output) are past
  // their bounds: nothing is read then.
  bool InputFull() const;
  // Notes when the keys became backed up, forgets it once they are taken,
  // and drops a caller whose keys stayed backed up for floodMs.
  void CheckBacklog();
  // Output not yet taken by the caller: collected or under way.
  bool OutputWaiting() const { return !pending_.empty() || OutputInFlight(); }
  const std::string& Pending() const { return pending_; }
  const TerminalBounds& Bounds() const { return bounds_; }

private:
  // Tick, then Pull and the backlog check.
  void TakeKeys(int64_t nowMs);
  // Hands the line what it has room for; false when there is nothing to hand.
  bool HandKeys(std::string& into);
  bool KeysToHand() { return !Keys().empty() && inputRoom_ > 0; }
  // The longest wait (-1: no limit) that does not sleep past the moment a
  // stalled or flooding caller counts as gone.
  int CapWait(int64_t waitMs) const;

  TerminalBounds bounds_;
  std::string pending_;          // output the connection has not taken yet
  std::string dropReason_;       // why this side closed the connection, if it did
  int64_t lastProgressMs_ = 0;   // when output last went out (or none was waiting)
  size_t inputRoom_ = SIZE_MAX;  // keys Receive may hand over
  int64_t backedUpSinceMs_ = -1; // since when the keys are backed up (-1: they are not)
};

} // namespace runtime
