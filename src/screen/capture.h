// Screen capture behind one small interface, so the capture loop and the
// probe never see platform types. On Linux the X11 backend (capture_x11.cpp)
// captures the primary monitor; where no backend is built there is no
// capturer and the screen is not offered to phones.
#pragma once

#include <memory>

#include "base/error.h"
#include "screen/tiles.h"

namespace pointwell::screen {

// A source of screen images. Used by one thread at a time.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // One picture of the screen, or why not. Its `damage` tells what changed
  // since the previous frame, where the backend can tell.
  virtual Result<RawFrame> frame() = 0;
  // Hands back a frame the caller is done with, so its buffer can be reused
  // by the next `frame`. Optional; a backend that tracks changes updates the
  // returned frame in place, and reads the next one whole without it.
  virtual void recycle(RawFrame&& frame) {}
};

// Whether this build has a capture backend (and so offers the screen).
bool capture_advertised();

// The platform's capturer; fails when there is no backend or the display
// cannot be captured (for example "no X display (DISPLAY is not set)").
Result<std::unique_ptr<Capturer>> make_capturer();

// Whether the screen can be captured now: a capturer is made and takes one
// frame. Any error counts as not granted.
bool screen_recording_granted();

// The same test, for the one-shot request command; a failure is logged at
// info level as "Screen Recording not granted yet: {error}".
bool request_screen_recording();

#if defined(POINTWELL_HAVE_X11)
// The X11 backend on the display named by DISPLAY.
Result<std::unique_ptr<Capturer>> make_x11_capturer();
#endif

}  // namespace pointwell::screen
