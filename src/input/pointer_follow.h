// Where the pointer is between commands, without asking the display server
// before each one.
//
// The pointer is read from the server now and then (a round trip); after
// that it is followed from our own motions, which put it where we sent it
// (unless the server moved it its own way). A move by anything else that the
// server reports (the user's mouse) makes it unknown, and the next command
// reads it again. For the moves that come with no report (another client's
// XTest motion or warp), a reading is trusted only for a while.
#pragma once

#include <chrono>
#include <optional>

#include "input/events.h"

namespace pointwell::input {

class PointerFollower {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PointerFollower(std::chrono::milliseconds trust) : trust_(trust) {}

  // Read from the server at `now`; nothing when it is not on this screen.
  void read(std::optional<Point> at, Clock::time_point now) {
    known_ = at;
    read_at_ = now;
  }
  // We sent a motion to `at`; `exact` when the server puts the pointer
  // exactly there (inside the layout), otherwise it moves it its own way.
  void sent(Point at, bool exact) {
    if (exact) known_ = at;
    else known_.reset();
  }
  // Moved by something else, or what is known no longer holds (a failed
  // request, a layout change).
  void forget() { known_.reset(); }

  // Where the pointer is at `now`, when that is known and recent enough.
  std::optional<Point> where(Clock::time_point now) const {
    if (!known_ || now - read_at_ >= trust_) return std::nullopt;
    return known_;
  }

 private:
  std::chrono::milliseconds trust_;
  std::optional<Point> known_;
  Clock::time_point read_at_{};
};

}  // namespace pointwell::input
