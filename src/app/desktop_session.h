// What kind of graphical session this process runs in, read from the
// environment the session manager sets: X11, Wayland, or none. In a Wayland
// session the X11 backends talk to XWayland, which on many compositors lets
// XTest reach only the windows of X11 programs and shows only those in a
// picture of its root window; the texts below say so plainly.
#pragma once

#include <string>

namespace pointwell::desktop_session {

enum class Kind { NoSession, X11, Wayland };

// Wayland when XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set;
// else X11 when DISPLAY is set or XDG_SESSION_TYPE is "x11"; else none.
Kind kind();

// "X11", "Wayland" or "none".
const char* name(Kind kind);

// The warning for input and the screen picture in a Wayland session, one
// sentence a phone can show; empty in any other session.
std::string wayland_warning();

}  // namespace pointwell::desktop_session
