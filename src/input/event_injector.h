// The platform backend: real input through a platform's event services and
// simulation facility (events.h). The macOS and X11 backends differ only in
// the services they hand to it; what each command does is decided here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "input/backend.h"
#include "input/events.h"
#include "input/injector.h"
#include "input/keys.h"
#include "input/pointer.h"

namespace pointwell::input {

class EventInjector final : public Backend {
 public:
  // `events` and `simulator` are owned; both stay alive as long as this.
  EventInjector(std::unique_ptr<Simulator> simulator, std::unique_ptr<EventServices> events);

  // MoveRel, MoveAbs: the pointer injector. Scroll: vertical lines first,
  // then horizontal ("scroll v: {}", "scroll h: {}"), nothing for 0.
  // Click: "click: {}". ButtonDir: "button: {}"; the held button changes only
  // when the press or release succeeded. Text: "text: {}". Combo: the key
  // injector.
  Status exec(const InputCmd& cmd) override;

  // Nothing: only the dry-run backend counts.
  std::optional<std::string> counters() const override { return std::nullopt; }

  // Passed on to the event services.
  void begin_batch() override { events_->begin_batch(); }
  void end_batch() override { events_->end_batch(); }

  const PointerInjector& pointer() const { return pointer_; }

 private:
  std::unique_ptr<Simulator> simulator_;
  std::unique_ptr<EventServices> events_;
  PointerInjector pointer_;
  KeyInjector keys_;
};

// The mouse-button number of `btn`: 0 left, 1 right, 2 center.
int32_t button_number(Btn btn);

// What `--check` prints: whether real injection is available here, one line
// ending in a line break. `session_warning` is the desktop session's warning
// about input (app/desktop_session.h), empty when there is none.
std::string check_report(const std::string& session_warning);

#if defined(POINTWELL_HAVE_X11)
// The X11 backend on the display named by DISPLAY: fails when no display
// opens or it lacks the XTest extension. `session_warning` becomes its
// degraded text (real injection, but into fewer windows than expected).
Result<PlatformBackend> build_x11_backend(const std::string& session_warning = {});

// Whether real injection is possible here: a display that opens and has
// XTest. The text names the display, or says why not.
bool x11_injection_available(std::string& text);
#endif

#if defined(POINTWELL_HAVE_WLR)
// The wlroots backend on the compositor named by WAYLAND_DISPLAY: a virtual
// pointer and a virtual keyboard of its own, kept for the process's life.
// Fails when the compositor cannot be reached or offers neither.
Result<PlatformBackend> build_wlr_backend();
#endif

#if defined(__APPLE__)
// The macOS backend (CoreGraphics events).
Result<PlatformBackend> build_macos_backend();
// Whether the process is trusted for Accessibility (no prompt).
bool macos_accessibility_trusted();
#endif

}  // namespace pointwell::input
