// Pointer motion: `MoveRel` and `MoveAbs` of a platform backend become one
// motion event each, kept on the screens, posted as a drag while the phone
// holds a button, and carrying the relative motion the phone asked for.
//
// Clicks, presses and scrolling go through the simulation facility (see
// event_injector.h); this module only learns which button is held. Used only
// on the injector thread.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "input/events.h"

namespace pointwell::input {

// The held button: -1 none, else the mouse-button number (0 left, 1 right,
// 2 center).
inline constexpr int32_t kNoButton = -1;

// Posts one motion event at (x, y) with deltas dx, dy (truncated toward
// zero), typed by the held button: a plain move with button 0 when none is
// held, else a left, right or other drag carrying that button's number.
// Fails with "could not create a mouse event".
Status warp_to(EventServices& events, int32_t held, double x, double y, double dx, double dy);

class PointerInjector {
 public:
  explicit PointerInjector(EventServices& events) : events_(events) {}

  // Moves by dx, dy points from where the pointer is. A target on any active
  // display is used as it is; one off every display is clamped into the
  // display the pointer is on (else the first display; the main display when
  // the list cannot be read). The event's deltas are dx, dy as asked, even
  // when clamped. Fails with "could not read the pointer location" or
  // warp_to's error; a failed move posts nothing.
  Status move_relative(double dx, double dy);

  // Moves to (x, y) given as fractions of the main display, each clamped to
  // [0, 1]; 1.0 lands one point past the right or bottom edge. The deltas
  // are the distance from the current position. Fails with "invalid pointer
  // position" for NaN, "could not read the pointer location" or warp_to's
  // error.
  Status move_absolute(double x, double y);

  int32_t held() const { return held_; }
  // Set by the backend after each successful press or release.
  void set_held(int32_t button) { held_ = button; }

 private:
  EventServices& events_;
  int32_t held_ = kNoButton;
};

}  // namespace pointwell::input
