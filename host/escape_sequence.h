// The grammar of the escape sequences a terminal sends, shared by the host's
// ways in, its console and prompts and the plug-ins' key input; it has no
// dependencies, so that both sides of the host interface may use it.
//
// A sequence starts with ESC. ESC [ opens a control sequence (CSI): any
// number of parameter and intermediate bytes (0x20-0x3F), ended by a final
// byte (0x40-0x7E). ESC O opens a single shift (SS3), which is ended by the
// next byte, a final byte. ESC followed by anything else is no sequence: the
// ESC stood alone (the Esc key, or Alt with a key). A byte that cannot go on
// an open sequence (a control byte, a non-ASCII byte, a non-final after
// ESC O) breaks it off; the sequence so far is given up and the byte counts
// on its own.
//
// The decoder only reads the grammar: what a sequence means, and how long a
// lone ESC may wait for the rest, is for its user, which feeds it one byte
// at a time. It never allocates, and keeps only the first kMaxParameters
// parameter and intermediate bytes of a sequence, so a flood of them costs
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace escape {

// A sequence by its introducer.
enum class Kind : uint8_t {
  None, // no sequence
  Esc,  // ESC, nothing after it yet
  Csi,  // ESC [ parameters final
  Ss3,  // ESC O final
};

// What one byte fed to the decoder did.
enum class Step : uint8_t {
  Outside,  // no sequence is open and the byte does not start one
  Started,  // the byte is ESC: a sequence has started
  Went,     // the byte went on the open sequence (its introducer or a parameter)
  Finished, // the byte ended the open sequence; Ended(), Final() and
            // Parameters() describe it
  BrokenOff // the byte cannot go on the open sequence, which is given up
            // (Ended() and Parameters() tell what it was); the byte itself is
            // not taken: feed it again, now outside any sequence
};

class Decoder {
public:
  // Parameter and intermediate bytes kept of one sequence; the rest are
  // skipped to the final byte, and TooLong() tells so.
  static constexpr size_t kMaxParameters = 16;

  // Takes the next byte.
  Step Feed(uint8_t byte);
  // Gives up the open sequence, when no more bytes will come or its user's
  // wait for them ran out. Returns its kind (None when none was open);
  // Ended() and Parameters() then describe it.
  Kind Cut();

  // The kind of the sequence that is open now, None between sequences.
  Kind Open() const { return open_; }

  // The sequence last finished, broken off or cut: its kind, and the byte
  // that finished it (0 for one broken off or cut).
  Kind Ended() const { return ended_; }
  uint8_t Final() const { return final_; }
  // Its parameter and intermediate bytes, at most kMaxParameters of them.
  std::string_view Parameters() const { return std::string_view(parameters_, length_); }
  // True when it had more parameter bytes than were kept.
  bool TooLong() const { return tooLong_; }

private:
  // Closes the open sequence, ended by final (0: given up).
  void End(uint8_t final);

  Kind open_ = Kind::None;
  Kind ended_ = Kind::None;
  uint8_t final_ = 0;
  bool tooLong_ = false;
  uint8_t length_ = 0;
  char parameters_[kMaxParameters] = {};
};

} // namespace escape
