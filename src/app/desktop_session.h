// What kind of graphical session this process runs in, read from the
// environment the session manager sets: X11, Wayland, or none; and the way
// the server reaches that desktop. On GNOME Wayland that is GNOME's own
// remote-desktop interface on the session bus, or the desktop portal's once
// it can remember the user's answer (version 2); on KDE and other desktops
// whose portal has a remote-desktop interface, the portal. Elsewhere the
// X11 backends talk to XWayland, which on many compositors lets XTest reach
// only the windows of X11 programs and shows only those in a picture of its
// root window; the texts below say so plainly.
#pragma once

#include <optional>
#include <string>

#include "base/wlroots.h"

namespace pointwell::desktop_session {

enum class Kind { NoSession, X11, Wayland };

// Wayland when XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set;
// else X11 when DISPLAY is set or XDG_SESSION_TYPE is "x11"; else none.
Kind kind();

// "X11", "Wayland" or "none".
const char* name(Kind kind);

// Whether XDG_CURRENT_DESKTOP names GNOME (KDE) among its entries.
bool is_gnome();
bool is_kde();

// The way input and the screen reach the desktop.
enum class Path {
  None,        // no graphical session
  X11,         // an X11 session
  GnomeRemote, // GNOME Wayland: org.gnome.Mutter.RemoteDesktop and ScreenCast
  Portal,      // Wayland: org.freedesktop.portal.RemoteDesktop and ScreenCast
  Wlroots,     // a wlroots compositor: its virtual input devices, screencopy, data-control
  XWayland,    // another Wayland session, or no remote-desktop interface answered
};

struct Choice {
  Kind kind = Kind::NoSession;
  Path path = Path::None;
  // One sentence for `--doctor`, `--check` and the log: the path, and what
  // the user must do when it is limited.
  std::string text;
};

// What the probe found on the session bus of a Wayland session.
struct Found {
  bool gnome = false;
  bool kde = false;
  // GNOME's own interface answered; the text says what answered or why not.
  bool mutter = false;
  std::string mutter_text;
  // The portal's remote-desktop version, 0 when it did not answer.
  uint32_t portal = 0;
  std::string portal_text;
  // What the compositor itself offers on the Wayland connection; nothing
  // when it was not asked or did not answer.
  std::optional<wlroots::Offer> wlr;
};

// The path for a Wayland session given what answered: a compositor that
// offers the virtual pointer, the virtual keyboard and screencopy is driven
// through them, whatever the desktop is called; on GNOME its own
// interface while the portal cannot remember the user's answer (below
// version 2, it would ask at every start), else the portal; the portal on
// any other desktop that offers it; else XWayland and why.
Choice decide(const Found& found);

// Chooses the path; in a Wayland session it asks the compositor and then
// the session bus what answers (a short wait at most).
Choice choose();

// The warning for input and the screen picture in a Wayland session, one
// sentence a phone can show; empty in any other session.
std::string wayland_warning();

}  // namespace pointwell::desktop_session
