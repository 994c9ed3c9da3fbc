#include "app/desktop_session.h"

#include <cstdlib>
#include <string_view>

namespace pointwell::desktop_session {
namespace {

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Kind kind() {
  if (env("XDG_SESSION_TYPE") == "wayland" || !env("WAYLAND_DISPLAY").empty()) return Kind::Wayland;
  if (!env("DISPLAY").empty() || env("XDG_SESSION_TYPE") == "x11") return Kind::X11;
  return Kind::NoSession;
}

const char* name(Kind kind) {
  switch (kind) {
    case Kind::X11: return "X11";
    case Kind::Wayland: return "Wayland";
    case Kind::NoSession: break;
  }
  return "none";
}

std::string wayland_warning() {
  if (kind() != Kind::Wayland) return {};
  return "This is a Wayland session: input goes through XWayland, which reaches only the windows of X11 "
         "programs, and the screen picture shows only those windows. Log in to an X11 (Xorg) session for full "
         "control.";
}

}  // namespace pointwell::desktop_session
