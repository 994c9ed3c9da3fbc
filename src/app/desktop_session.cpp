#include "app/desktop_session.h"

#include <cstdlib>
#include <string_view>

#include "base/remote_desktop.h"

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

bool is_gnome() {
  std::string_view desktops = env("XDG_CURRENT_DESKTOP");
  while (!desktops.empty()) {
    size_t colon = desktops.find(':');
    if (desktops.substr(0, colon) == "GNOME") return true;
    if (colon == std::string_view::npos) break;
    desktops.remove_prefix(colon + 1);
  }
  return false;
}

Choice choose() {
  Choice c;
  c.kind = kind();
  switch (c.kind) {
    case Kind::NoSession:
      c.text = "no graphical session here (neither DISPLAY nor WAYLAND_DISPLAY is set)";
      return c;
    case Kind::X11:
      c.path = Path::X11;
      c.text = "X11 session: input, the screen and the clipboard through the X server";
      return c;
    case Kind::Wayland: break;
  }
  std::string why;
#if defined(POINTWELL_HAVE_DBUS)
  if (is_gnome()) {
    std::string answered;
    if (remote::mutter_available(answered)) {
      c.path = Path::GnomeRemote;
      c.text = "GNOME Wayland session: input and the screen through GNOME's remote-desktop interface (" + answered +
               "); nothing needs to be allowed";
      return c;
    }
    why = " GNOME's remote-desktop interface did not answer: " + answered + ".";
  }
#endif
  c.path = Path::XWayland;
  c.text = wayland_warning() + why;
  return c;
}

}  // namespace pointwell::desktop_session
