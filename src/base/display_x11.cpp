#include "base/display_x11.h"
// Xlib's names that clash with ours.
#undef Status

#include <cstdlib>
#include <mutex>

#include "base/logging.h"

namespace pointwell::x11 {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::x11");
  return log;
}

thread_local ErrorTrap* current_trap = nullptr;

}  // namespace

// A window going away while it is being asked about is routine (a requestor
// of the clipboard, a window that just closed); anything else is worth a
// warning. Never ends the process.
int handle_error(Display* display, XErrorEvent* e) {
  if (ErrorTrap* trap = current_trap) {
    ++trap->count_;
    trap->last_code_ = e->error_code;
    return 0;
  }
  char text[256] = "";
  XGetErrorText(display, e->error_code, text, sizeof text);
  const auto level = e->error_code == BadWindow ? spdlog::level::debug : spdlog::level::warn;
  logger()->log(level, "X error: {} (request {}.{})", text, static_cast<int>(e->request_code),
                static_cast<int>(e->minor_code));
  return 0;
}

void prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(handle_error);
  });
}

std::string display_name(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

Display* open_display(const std::string& name, std::string* why) {
  const std::string chosen = display_name(name);
  if (chosen.empty()) {
    if (why) *why = "no X display (DISPLAY is not set)";
    return nullptr;
  }
  prepare();
  Display* d = XOpenDisplay(chosen.c_str());
  if (!d && why) *why = "cannot open the X display " + chosen;
  return d;
}

ErrorTrap::ErrorTrap() : outer_(current_trap) { current_trap = this; }
ErrorTrap::~ErrorTrap() { current_trap = outer_; }

}  // namespace pointwell::x11
