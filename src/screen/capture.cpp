#include "screen/capture.h"

#include "logging.h"

namespace pointwell::screen {

bool capture_advertised() {
#if defined(POINTWELL_HAVE_X11)
  return true;
#else
  return false;
#endif
}

Result<std::unique_ptr<Capturer>> make_capturer() {
#if defined(POINTWELL_HAVE_X11)
  return make_x11_capturer();
#else
  return Error("no screen capture on this platform yet");
#endif
}

namespace {

Status try_capture() {
  auto capturer = make_capturer();
  PW_TRY(capturer);
  auto frame = (*capturer)->frame();
  PW_TRY(frame);
  return {};
}

}  // namespace

bool screen_recording_granted() { return try_capture().ok(); }

bool request_screen_recording() {
  auto tried = try_capture();
  if (!tried.ok()) {
    static auto log = logging::get("pointwell_server::screen");
    log->info("Screen Recording not granted yet: {}", tried.error().render());
  }
  return tried.ok();
}

}  // namespace pointwell::screen
