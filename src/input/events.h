// The event services of the operating system, as the pointer, keyboard and
// layout code needs them.
//
// The algorithms that decide which events to post (pointer.h, keys.h,
// layout.h, hotkeys.h) are written against these two small interfaces, so
// they are the same on every platform and can be tested against a recording
// fake. A platform backend (`*_x11.cpp`, `*_macos.mm`) implements them with
// the platform's own calls and is the only code that includes its headers.
// Both are used only on the injector thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "input/button.h"

namespace pointwell::input {

// A position in global display coordinates: points, origin at the top left
// of the main display, y downwards.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// A display rectangle in the same coordinates.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// The kind of a motion event, with the values CoreGraphics gives them.
enum class MotionType : uint32_t {
  Moved = 5,
  LeftDragged = 6,
  RightDragged = 7,
  OtherDragged = 27,
};

// The keyboard layout selected when it was taken.
class KeyLayout {
 public:
  virtual ~KeyLayout() = default;
  // The UTF-16 units key `code` produces, without modifiers or with shift
  // only, with no dead-key state; nothing when the translation fails.
  virtual std::optional<std::u16string> translate(uint16_t code, bool shift) const = 0;
};

// Pointer, display and keyboard services of the platform.
class EventServices {
 public:
  virtual ~EventServices() = default;

  // Where the pointer is now; nothing when it cannot be read.
  virtual std::optional<Point> pointer_location() = 0;

  // The rectangles of the active displays, in the system's order; nothing
  // when the list cannot be read or is empty.
  virtual std::optional<std::vector<Rect>> active_displays() = 0;

  // The main display's rectangle.
  virtual Rect main_display() = 0;

  // Posts one motion event of `type` at `at`, carrying mouse button number
  // `button` (0 left, 1 right, 2 center) and the relative motion `dx`, `dy`.
  // Fails with "could not create a mouse event".
  virtual Status post_motion(MotionType type, Point at, int32_t button, int64_t dx, int64_t dy) = 0;

  // Posts one keyboard event for the macOS virtual key code `code` (a
  // physical key position), pressed or released, carrying exactly `flags`
  // (CoreGraphics event-flag masks). Fails with "could not create a key
  // event" or a platform-specific reason.
  virtual Status post_key(uint16_t code, bool down, uint64_t flags) = 0;

  // The keyboard layout selected now; null when there is none with
  // character data.
  virtual std::unique_ptr<KeyLayout> current_layout() = 0;

  // The user's symbolic-hotkey settings as text (the output of
  // `defaults read com.apple.symbolichotkeys AppleSymbolicHotKeys`); nothing
  // when they cannot be read or the platform has none.
  virtual std::optional<std::string> symbolic_hotkeys() = 0;

  // A batch of commands begins or ends (see `Backend::begin_batch`). Within
  // a batch `pointer_location` may answer from where this process last put
  // the pointer, and posted events may wait for `end_batch`.
  virtual void begin_batch() {}
  virtual void end_batch() {}
};

// What a button operation of the simulation facility does.
enum class ButtonAction { Press, Release, Click };

// The scroll axes of the simulation facility.
enum class ScrollAxis { Vertical, Horizontal };

// The keyboard/mouse simulation facility: clicks, scrolling and text.
// Errors carry the facility's own description.
class Simulator {
 public:
  virtual ~Simulator() = default;
  // Presses, releases or clicks `btn` at the current pointer position;
  // quick successive clicks of one button count as a double click.
  virtual Status button(Btn btn, ButtonAction action) = 0;
  // One scroll of `lines` lines; positive scrolls down or right.
  virtual Status scroll(int32_t lines, ScrollAxis axis) = 0;
  // Types `text` (UTF-8) into the focused application, whatever the layout.
  virtual Status text(const std::string& text) = 0;
};

}  // namespace pointwell::input
