// Screen capture behind one small interface, so the capture loop and the
// probe never see platform types. On Linux the X11 backend (capture_x11.cpp)
// captures the primary monitor, and on Wayland a PipeWire stream that the
// compositor's screen-cast session offers (capture_pipewire.cpp) is read;
// where no backend is built there is no capturer and the screen is not
// offered to phones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "screen/tiles.h"

namespace pointwell::screen {

class PointerReader;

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
  // Whether `frame` itself waits (a bounded time) for something to change
  // before it answers "nothing changed": the capture loop then asks again at
  // once after such an answer instead of pausing, since the waiting was
  // done.
  virtual bool waits_for_changes() const { return false; }
  // Whether the frames are also wanted for the pointer over them (the JPEG
  // stream paints it in). A backend whose pictures do not show the pointer
  // does not wait for changes while they are, since the pointer moves
  // without drawing anything. Set before each `frame`.
  virtual void set_pointer_painted(bool painted) {}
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
// The X11 backend on the display named by DISPLAY. With the DAMAGE
// extension, `frame` waits at most `idle_wait` for drawing before it returns
// the picture it has with an empty damage list (not while the pointer is
// painted in).
Result<std::unique_ptr<Capturer>> make_x11_capturer(std::chrono::milliseconds idle_wait = std::chrono::milliseconds(250));
#endif

#if defined(POINTWELL_HAVE_WLR)
// Screencopy of a wlroots compositor's main output (capture_wlr.cpp), on the
// display named by WAYLAND_DISPLAY. `frame` waits at most `idle_wait` for
// something to change before it returns the picture it has with an empty
// damage list (3 s for the first picture). Fails with the connection's
// error or "the compositor offers no screencopy
// (zwlr_screencopy_manager_v1)".
Result<std::unique_ptr<Capturer>> make_wlr_capturer(std::chrono::milliseconds idle_wait = std::chrono::milliseconds(200));
#endif

#if defined(POINTWELL_HAVE_PIPEWIRE)
// Where a screen-cast stream is: the PipeWire node the compositor's session
// announced and, from the desktop portal, the remote it opened for us.
struct PipeWireSource {
  // The portal's PipeWire remote (duplicated: the caller keeps its own);
  // -1 for the daemon the environment names.
  int fd = -1;
  uint32_t node = 0;
};

// A connection to PipeWire with one video stream from `node`, run by a
// PipeWire thread of its own; shared by the capturer and the pointer reader
// made from it, and closed when the last of them goes away (on any thread
// but its own callbacks, which never hold it).
class PipeWireStream;

// Connects to PipeWire and to the node; fails with "connecting to PipeWire:
// ..." or "connecting to the screen stream (node N): ...". The stream's
// later failures (its node going away, the daemon closing the connection, no
// picture in 5 s) come from the capturer's `frame`.
Result<std::shared_ptr<PipeWireStream>> open_pipewire_stream(const PipeWireSource& source);

// The stream's pictures (see StreamCapturer in stream_frames.h) and its
// cursor metadata (StreamPointer): the pointer in stream pixels, the stream's
// rectangle as the main display.
std::unique_ptr<Capturer> make_pipewire_capturer(std::shared_ptr<PipeWireStream> stream);
std::unique_ptr<PointerReader> make_pipewire_pointer_reader(std::shared_ptr<PipeWireStream> stream);
#endif

}  // namespace pointwell::screen
