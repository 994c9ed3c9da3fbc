// The mouse pointer in the screen streams: where it is (normalized for the
// cursor packets of the tile stream, in frame pixels for the JPEG stream) and
// the arrow painted into JPEG frames.
//
// The pointer is read through `PointerReader`, a small platform service (the
// X11 backend lives in cursor_x11.cpp); the arithmetic here is the same
// everywhere and is tested against a fake reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "screen/tiles.h"

namespace pointwell::screen {

// Global display coordinates: origin at the top left of the main display,
// y downwards, in points.
struct Point {
  double x = 0;
  double y = 0;
};

struct DisplayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Reads the pointer and the main display's bounds.
class PointerReader {
 public:
  virtual ~PointerReader() = default;
  // The pointer location; nothing when it cannot be read.
  virtual std::optional<Point> location() = 0;
  // The main display's rectangle in the same coordinates.
  virtual DisplayRect main_display() = 0;
  // Where the reader learns of the pointer's moves: waits at most `most`
  // for one (or for a move since the last `location`), and answers true.
  // Readers that can only be polled answer false at once.
  virtual bool wait_for_motion(std::chrono::milliseconds most) { return false; }
};

// The platform's pointer reader; fails when there is none.
Result<std::unique_ptr<PointerReader>> make_pointer_reader();

#if defined(POINTWELL_HAVE_X11)
Result<std::unique_ptr<PointerReader>> make_x11_pointer_reader();
#endif
#if defined(POINTWELL_HAVE_WLR)
// On a wlroots compositor: the pointer where this process last put it
// (pointer_memory, layout coordinates; nothing before), the main output's
// logical rectangle as the main display (capture_wlr.cpp).
Result<std::unique_ptr<PointerReader>> make_wlr_pointer_reader();
#endif
#if defined(__APPLE__)
// The pointer from CoreGraphics (cursor_macos.mm).
Result<std::unique_ptr<PointerReader>> make_macos_pointer_reader();
#endif

// A pointer sample for a cursor packet.
struct CursorSample {
  uint16_t x = 0;
  uint16_t y = 0;
  bool visible = false;
  bool operator==(const CursorSample&) const = default;
};

// Samples the pointer for the cursor stream with one reader.
class Poller {
 public:
  explicit Poller(std::unique_ptr<PointerReader> reader) : reader_(std::move(reader)) {}

  // x and y in 0..65535 of the main display (rounded, halves away from
  // zero), visible when the pointer is on it (the right and bottom edges
  // included); 0, 0, not visible otherwise or when it cannot be read.
  CursorSample sample();
  // The reader's wait for a move (PointerReader::wait_for_motion).
  bool wait_for_motion(std::chrono::milliseconds most) { return reader_ && reader_->wait_for_motion(most); }

 private:
  std::unique_ptr<PointerReader> reader_;
};

// The pointer in a captured frame's pixels, and the frame's pixels per point.
struct PointerPosition {
  double x = 0;
  double y = 0;
  double scale = 1;
};

// Where the pointer is in `frame` (only its width is used); nothing when it
// cannot be read. Not clamped: it may lie outside the frame.
std::optional<PointerPosition> position(const RawFrame& frame, PointerReader& reader);

// Paints the arrow with its tip at (x, y) of `frame`, anti-aliased: white
// fill, dark grey outline band. Pixels outside the image are never touched.
void draw_rgb(ScaledFrame& frame, PointerPosition at);

}  // namespace pointwell::screen
