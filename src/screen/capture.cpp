#include "screen/capture.h"

#include "base/logging.h"
#if defined(__APPLE__)
#include "screen/mac_capture.h"
#endif

namespace pointwell::screen {

bool capture_advertised() {
#if defined(__APPLE__) || defined(POINTWELL_HAVE_X11)
  return true;
#else
  return false;
#endif
}

Result<std::unique_ptr<Capturer>> make_capturer() {
#if defined(__APPLE__)
  auto made = MacCapturer::make(macos_capture_services());
  PW_TRY(made);
  return std::unique_ptr<Capturer>(std::move(made).value());
#elif defined(POINTWELL_HAVE_X11)
  return make_x11_capturer();
#else
  return Error("no screen capture on this platform yet");
#endif
}

namespace {

Status try_capture() {
#if defined(__APPLE__)
  // The permission test: the shareable displays can be read and are not
  // empty (making a capturer would start the permission flow).
  auto displays = shareable_displays(macos_capture_services());
  PW_TRY(displays);
  if (displays->empty()) return Error("this Mac reported no displays it can share");
  return {};
#else
  auto capturer = make_capturer();
  PW_TRY(capturer);
  auto frame = (*capturer)->frame();
  PW_TRY(frame);
  return {};
#endif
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
