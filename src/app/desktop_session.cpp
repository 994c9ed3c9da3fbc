/*
 * Tells X11, Wayland and no session apart from environment variables, then picks one path for
 * input and the screen, with a sentence that explains it. choose() does the probing and fills a
 * Found; decide() ranks what that Found holds and reads nothing else, so its result depends on its
 * argument alone. The compositor is asked first, and a usable answer ends the search before the
 * session bus is touched. No result is kept here, so each call to choose() probes again.
 */
#include "app/desktop_session.h"

#include <cstdlib>
#include <string_view>

#include "base/remote_desktop.h"

namespace pointwell::desktop_session {
namespace {

// Unset and set-but-empty variables both come back as an empty view, so callers need only one
// test. The view points into the process environment and must not be kept across a setenv().
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Kind kind() {
  // Tested before DISPLAY because XWayland commonly sets DISPLAY inside a Wayland session too; the
  // other order would report X11 there.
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

namespace {

std::string wayland_warning_text() {
  return "This is a Wayland session: input goes through XWayland, which reaches only the windows of X11 "
         "programs, and the screen picture shows only those windows. Log in to an X11 (Xorg) session for full "
         "control.";
}

}  // namespace

std::string wayland_warning() {
  if (kind() != Kind::Wayland) return {};
  return wayland_warning_text();
}

namespace {

// Compares whole entries, case included. For "ubuntu:GNOME" the first colon is at 6, "ubuntu" does
// not match, seven characters are dropped, and then find() gives npos, so substr() takes the whole
// rest, "GNOME".
bool desktop_named(std::string_view name) {
  std::string_view desktops = env("XDG_CURRENT_DESKTOP");
  while (!desktops.empty()) {
    size_t colon = desktops.find(':');
    if (desktops.substr(0, colon) == name) return true;
    if (colon == std::string_view::npos) break;
    desktops.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

bool is_gnome() { return desktop_named("GNOME"); }
bool is_kde() { return desktop_named("KDE"); }

Choice decide(const Found& found) {
  Choice c;
  c.kind = Kind::Wayland;
  const char* desktop = found.gnome ? "GNOME" : found.kde ? "KDE" : "Wayland";
  auto portal = [&] {
    c.path = Path::Portal;
    c.text = std::string(desktop) + (found.gnome || found.kde ? " Wayland" : "") +
             " session: input and the screen through the desktop portal (" + found.portal_text + "); " +
             (found.portal >= 2 ? "where the desktop asks to share the screen, answer once, with \"Allow remote "
                                  "interaction\" on"
                                : "where the desktop asks to share the screen, answer at each start, with \"Allow "
                                  "remote interaction\" on");
    return c;
  };
  if (found.wlr && found.wlr->usable()) {
    const auto& w = *found.wlr;
    c.path = Path::Wlroots;
    std::string what = "input, the screen";
    // The list needs a comma here only when another item follows: "input, the screen, the
    // clipboard and the frontmost application", but "input, the screen and the clipboard".
    if (w.data_control) what += w.foreign_toplevel ? ", the clipboard" : " and the clipboard";
    if (w.foreign_toplevel) what += " and the frontmost application";
    c.text = "wlroots Wayland session: " + what + " through the compositor's own protocols (" + w.text() +
             "); nothing needs to be allowed";
    if (!w.data_control) c.text += "; the clipboard is not shared, the compositor offers no data-control";
    if (!w.foreign_toplevel)
      c.text += "; the frontmost application is not known, the compositor offers no foreign-toplevel list";
    return c;
  }
  // Portal versions 0 and 1 both land here when Mutter answered; from 2 on, GNOME goes to the
  // portal below.
  if (found.gnome && found.mutter && found.portal < 2) {
    c.path = Path::GnomeRemote;
    c.text = "GNOME Wayland session: input and the screen through GNOME's remote-desktop interface (" +
             found.mutter_text + "); nothing needs to be allowed";
    return c;
  }
  if (found.portal > 0) return portal();
  c.path = Path::XWayland;
  c.text = wayland_warning_text();
  if (found.gnome) c.text += " GNOME's remote-desktop interface did not answer: " + found.mutter_text + ".";
  if (found.gnome || found.kde) c.text += " The desktop portal's did not either: " + found.portal_text + ".";
  if (found.wlr && (found.wlr->virtual_pointer || found.wlr->virtual_keyboard || found.wlr->screencopy))
    c.text += " The compositor's own protocols fall short: " + found.wlr->text() + ".";
  return c;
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
  Found found;
  found.gnome = is_gnome();
  found.kde = is_kde();
#if defined(POINTWELL_HAVE_WLR)
  std::string wlr_text;
  found.wlr = wlroots::probe(wlr_text);
  if (found.wlr && found.wlr->usable()) return decide(found);
#endif
#if defined(POINTWELL_HAVE_DBUS)
  if (found.gnome) found.mutter = remote::mutter_available(found.mutter_text);
  if (auto portal = remote::portal_available(found.portal_text)) found.portal = portal->remote_desktop;
#else
  // decide() quotes these texts when it falls back to XWayland, so they must hold a reason even
  // though nothing was asked.
  found.mutter_text = found.portal_text = "this build has no session bus client";
#endif
  return decide(found);
}

}  // namespace pointwell::desktop_session
