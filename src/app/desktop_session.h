// What kind of graphical session this process runs in, read from the
// environment the session manager sets: X11, Wayland, or none; and the way
// the server reaches that desktop. On GNOME Wayland that is GNOME's own
// remote-desktop interface on the session bus. In other Wayland sessions the
// X11 backends talk to XWayland, which on many compositors lets XTest reach
// only the windows of X11 programs and shows only those in a picture of its
// root window; the texts below say so plainly.
#pragma once

#include <string>

namespace pointwell::desktop_session {

enum class Kind { NoSession, X11, Wayland };

// Wayland when XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set;
// else X11 when DISPLAY is set or XDG_SESSION_TYPE is "x11"; else none.
Kind kind();

// "X11", "Wayland" or "none".
const char* name(Kind kind);

// Whether XDG_CURRENT_DESKTOP names GNOME among its entries.
bool is_gnome();

// The way input and the screen reach the desktop.
enum class Path {
  None,        // no graphical session
  X11,         // an X11 session
  GnomeRemote, // GNOME Wayland: org.gnome.Mutter.RemoteDesktop and ScreenCast
  XWayland,    // another Wayland session, or GNOME's interface did not answer
};

struct Choice {
  Kind kind = Kind::NoSession;
  Path path = Path::None;
  // One sentence for `--doctor`, `--check` and the log: the path, and what
  // the user must do when it is limited.
  std::string text;
};

// Chooses the path; on GNOME Wayland it asks the session bus whether the
// remote-desktop interface answers (a short wait at most).
Choice choose();

// The warning for input and the screen picture in a Wayland session, one
// sentence a phone can show; empty in any other session.
std::string wayland_warning();

}  // namespace pointwell::desktop_session
