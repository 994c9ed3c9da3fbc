/*
 * Turns each input command into calls on a platform's event services and simulator, and words the
 * report on whether real injection is possible. Motion goes to the pointer injector and key combos
 * to the key injector, both posting through the one EventServices object owned here; clicks,
 * scrolling and text go straight to the simulator. A button press or release also updates the
 * pointer injector's held button, so the order of commands matters.
 */
#include "input/event_injector.h"

#include <type_traits>
#include <variant>

namespace pointwell::input {

int32_t button_number(Btn btn) {
  switch (btn) {
    case Btn::Left: return 0;
    case Btn::Right: return 1;
    case Btn::Middle: return 2;
  }
  return 0;
}

std::string check_report(const std::string& session_warning) {
#if defined(__APPLE__)
  if (macos_accessibility_trusted()) return "Accessibility permission: granted, real injection available\n";
  return "Accessibility permission: NOT granted, grant in System Settings → Privacy & Security → "
         "Accessibility\n";
#elif defined(POINTWELL_HAVE_X11)
  std::string text;
  // `text` is filled either way: the display's name on success, the reason on failure.
  if (x11_injection_available(text)) {
    if (!session_warning.empty())
      return "X11 display " + text + " with XTest: real injection only into X11 windows. " + session_warning + "\n";
    return "X11 display " + text + " with XTest: real injection available\n";
  }
  return "X11 input: NOT available (" + text + "), the server would only count events (dry-run)\n";
#else
  return "No input backend in this build: real injection NOT available, the server would only count events "
         "(dry-run)\n";
#endif
}

// The injectors are built from `*events_`, so `events` must not be null and `events_` must stay
// declared before them in the class.
EventInjector::EventInjector(std::unique_ptr<Simulator> simulator, std::unique_ptr<EventServices> events)
    : simulator_(std::move(simulator)), events_(std::move(events)), pointer_(*events_), keys_(*events_) {}

namespace {

Status with_context(Status s, const char* what) {
  if (s) return s;
  return Error(std::string(what) + s.error().render());
}

}  // namespace

Status EventInjector::exec(const InputCmd& cmd) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MoveRel>) {
          return pointer_.move_relative(static_cast<double>(c.dx), static_cast<double>(c.dy));
        } else if constexpr (std::is_same_v<T, MoveAbs>) {
          return pointer_.move_absolute(c.x, c.y);
        } else if constexpr (std::is_same_v<T, Scroll>) {
          // A failed vertical scroll returns here, so the horizontal one is not tried.
          if (c.dy != 0) PW_TRY(with_context(simulator_->scroll(c.dy, ScrollAxis::Vertical), "scroll v: "));
          if (c.dx != 0) PW_TRY(with_context(simulator_->scroll(c.dx, ScrollAxis::Horizontal), "scroll h: "));
          return {};
        } else if constexpr (std::is_same_v<T, Click>) {
          return with_context(simulator_->button(c.btn, ButtonAction::Click), "click: ");
        } else if constexpr (std::is_same_v<T, ButtonDir>) {
          bool down = c.dir == Dir::Down;
          PW_TRY(
              with_context(simulator_->button(c.btn, down ? ButtonAction::Press : ButtonAction::Release), "button: "));
          // Pressing Btn::Right stores 1; releasing it stores kNoButton.
          pointer_.set_held(down ? button_number(c.btn) : kNoButton);
          return {};
        } else if constexpr (std::is_same_v<T, Text>) {
          return with_context(simulator_->text(c.text), "text: ");
        } else {
          // Takes every remaining alternative, so a new command type needs its own branch above.
          return keys_.combo(c.mods, c.key);
        }
      },
      cmd);
}

}  // namespace pointwell::input
