// A brake on password guessing per caller address, shared by every line of
// one server.
//
// Each line is a process of its own, so a count kept in a line only slows
// one connection, and an address that opens many connections in parallel
// guesses as fast as it likes. The table lives in memory shared between the
// server and every line it forks (mapped before the first fork), guarded by
// a process-shared mutex that survives a line dying while it holds it.
//
// An address gets a few failures for free. From then on every try of it is
// given a moment of its own: the first one second after the latest moment
// handed out, and each further failure doubles the spacing up to a maximum,
// so however many connections an address opens, its tries come no faster
// than one per spacing. An address that stays quiet long enough is forgotten.
// Times are milliseconds of one clock that all processes share (the
// monotonic clock in a server; tests pass their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace runtime {

struct GuessBrakeRules {
  int freeFailures = 3;          // failures of an address before tries wait
  int64_t firstDelayMs = 1000;   // the spacing after the free failures
  int64_t maxDelayMs = 30000;    // the spacing doubles up to this
  int64_t forgetMs = 15 * 60000; // quiet time after which an address starts afresh
};

class GuessBrake {
public:
  // Maps a table of `addresses` entries shared with every process forked
  // later. Returns null when the system gives no shared memory.
  static std::unique_ptr<GuessBrake> Create(size_t addresses, GuessBrakeRules rules = {});
  ~GuessBrake();
  GuessBrake(const GuessBrake&) = delete;
  GuessBrake& operator=(const GuessBrake&) = delete;

  // Books the next try of address at nowMs. Returns how long the try must
  // wait from now (0: at once).
  int64_t BookTry(std::string_view address, int64_t nowMs);
  // Counts a failed try of address.
  void NoteFailure(std::string_view address, int64_t nowMs);

private:
  struct Table;
  GuessBrake(Table* table, size_t bytes, GuessBrakeRules rules);
  Table* table_;
  size_t bytes_;
  GuessBrakeRules rules_;
};

} // namespace runtime
