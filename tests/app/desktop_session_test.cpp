// The session probe's reading of the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "app/desktop_session.h"

namespace pointwell::desktop_session {
namespace {

// Checks how a desktop session is recognised and which route for input and the screen is picked
// for it. The desktop-name checks and the whole probe are driven through process-wide environment
// variables, so these tests change state that others in the process can see. The decision itself
// is tested apart from any real session: hand-filled findings go into decide(), and the chosen
// path and its explanatory text are compared. The last test runs choose() from the environment
// through to the same kind of result.
TEST(DesktopSession, DesktopsAreFoundAmongTheNamesGiven) {
  struct Case {
    const char* value;
    bool gnome;
    // Defaults to false so that rows about GNOME, or about neither desktop, can leave it out.
    bool kde = false;
  };
  const Case cases[] = {
      {"GNOME", true},
      {"ubuntu:GNOME", true},            // Ubuntu names itself first
      {"GNOME-Classic:GNOME", true},     // the classic mode names both
      {"GNOME-Flashback:Unity", false},  // a name that only starts with it
      {"KDE", false, true},
      {"KDE:plasma", false, true},
      {"", false},
      {"gnome", false},  // the names are exact
  };
  const char* saved = std::getenv("XDG_CURRENT_DESKTOP");
  // Copied before the loop because setenv may invalidate the pointer getenv returned. After that,
  // `saved` serves only as a null check, which keeps a variable that was unset apart from one that
  // was set but empty.
  std::string keep = saved ? saved : "";
  for (const auto& c : cases) {
    ::setenv("XDG_CURRENT_DESKTOP", c.value, 1);
    EXPECT_EQ(is_gnome(), c.gnome) << c.value;
    EXPECT_EQ(is_kde(), c.kde) << c.value;
  }
  if (saved) ::setenv("XDG_CURRENT_DESKTOP", keep.c_str(), 1);
  else ::unsetenv("XDG_CURRENT_DESKTOP");
}

TEST(DesktopSession, WaylandPathsByWhatAnswers) {
  struct Case {
    Found found;
    Path path;
    // Searched for as a substring, so a row pins only the wording that matters to it.
    const char* says;  // a part of the text
    const char* why;
  };
  // With GNOME's own interface answering, the portal version decides: 0 or 1 gives GnomeRemote, 2
  // gives Portal. Without that interface, version 1 is enough for Portal, and 0 leaves XWayland.
  // These rows don't set `wlr`, so the compositor's protocols play no part here.
  const Case cases[] = {
      {{true, false, true, "org.gnome.Mutter.RemoteDesktop version 1", 0, "no portal"}, Path::GnomeRemote,
       "GNOME's remote-desktop interface (org.gnome.Mutter.RemoteDesktop version 1); nothing needs to be allowed",
       "GNOME without a portal: its own interface"},
      {{true, false, true, "mutter", 1, "portal version 1"}, Path::GnomeRemote, "nothing needs to be allowed",
       "a portal that would ask at every start is passed over"},
      {{true, false, true, "mutter", 2, "org.freedesktop.portal.RemoteDesktop version 2"}, Path::Portal,
       "GNOME Wayland session: input and the screen through the desktop portal "
       "(org.freedesktop.portal.RemoteDesktop version 2); where the desktop asks to share the screen, answer once, "
       "with "
       "\"Allow remote interaction\" on",
       "a portal that remembers the answer is preferred"},
      {{true, false, false, "gone", 1, "portal version 1"}, Path::Portal, "at each start",
       "GNOME's own interface gone: the portal still serves"},
      {{false, true, false, "", 1, "org.freedesktop.portal.RemoteDesktop version 1"}, Path::Portal,
       "KDE Wayland session: input and the screen through the desktop portal", "KDE goes through the portal"},
      {{false, false, false, "", 2, "v2"}, Path::Portal, "Wayland session: input and the screen through",
       "any desktop whose portal has the interface"},
      {{false, true, false, "", 0, "org.freedesktop.portal.RemoteDesktop does not answer: no such name"},
       Path::XWayland, "The desktop portal's did not either: org.freedesktop.portal.RemoteDesktop does not answer",
       "KDE without a portal: XWayland, and why"},
      {{true, false, false, "no bus", 0, "no bus"}, Path::XWayland,
       "GNOME's remote-desktop interface did not answer: no bus.", "GNOME with nothing answering"},
  };
  for (const auto& c : cases) {
    auto choice = decide(c.found);
    // The kind stays Wayland even in rows that end on the XWayland path: kind names the session,
    // path names the way into it.
    EXPECT_EQ(choice.kind, Kind::Wayland) << c.why;
    EXPECT_EQ(choice.path, c.path) << c.why;
    EXPECT_NE(choice.text.find(c.says), std::string::npos) << c.why << ": " << choice.text;
  }
  // What the compositor itself offers comes first, whatever the desktop is
  // called; all of it or only the part that input and the screen need.
  const wlroots::Offer sway{2, 1, 3, 2, 3};
  // A 0 stands for a protocol that is not offered. Here the last two, data-control and
  // foreign-toplevel, are absent, which costs features but not the path.
  const wlroots::Offer bare{2, 1, 3, 0, 0};
  // The third number, screencopy, is 0, and that alone rules out the Wlroots path although the
  // other four are present.
  const wlroots::Offer no_screencopy{2, 1, 0, 2, 3};
  struct WlrCase {
    Found found;
    Path path;
    std::vector<const char*> says;
    std::vector<const char*> not_says;
    const char* why;
  };
  // Takes the findings by value and returns the changed copy, so a row can add an offer to a
  // braced list that leaves `wlr` out.
  auto with = [](Found f, wlroots::Offer o) {
    f.wlr = o;
    return f;
  };
  // The same no_screencopy offer appears twice: with portal version 1 it gives Portal, with no
  // portal it gives XWayland and a text listing what was found. An entirely empty offer must not
  // produce that "fall short" sentence.
  const WlrCase wlr_cases[] = {
      {with({}, sway), Path::Wlroots,
       {"wlroots Wayland session: input, the screen, the clipboard and the frontmost application through the "
        "compositor's own protocols (virtual pointer v2, virtual keyboard v1, screencopy v3, data-control v2, "
        "foreign-toplevel v3); nothing needs to be allowed"},
       {"not shared", "not known"},
       "sway offers everything"},
      {with({true, false, true, "mutter", 2, "v2"}, sway), Path::Wlroots, {"wlroots"}, {},
       "the compositor's own protocols win over a desktop name"},
      {with({}, bare), Path::Wlroots,
       {"input, the screen through", "no data-control, no foreign-toplevel",
        "the clipboard is not shared, the compositor offers no data-control",
        "the frontmost application is not known, the compositor offers no foreign-toplevel list"},
       {},
       "only input and the screen"},
      {with({false, false, false, "", 1, "v1"}, no_screencopy), Path::Portal, {"desktop portal"}, {},
       "without screencopy the portal serves"},
      {with({}, no_screencopy), Path::XWayland,
       {"The compositor's own protocols fall short: virtual pointer v2, virtual keyboard v1, no screencopy"}, {},
       "without screencopy or a portal: XWayland, and why"},
      {with({}, wlroots::Offer{}), Path::XWayland, {}, {"fall short"}, "a compositor offering none of them"},
  };
  for (const auto& c : wlr_cases) {
    auto choice = decide(c.found);
    EXPECT_EQ(choice.path, c.path) << c.why;
    for (const char* part : c.says) EXPECT_NE(choice.text.find(part), std::string::npos) << c.why << ": " << choice.text;
    // Guards against wrong claims, such as a full offer also reporting that the clipboard is not
    // shared.
    for (const char* part : c.not_says)
      EXPECT_EQ(choice.text.find(part), std::string::npos) << c.why << ": " << choice.text;
  }
  // Other desktops without a portal hear the plain warning.
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  // Empty findings name no desktop, portal or protocol, so no reason is added and the text must
  // equal the general warning exactly.
  EXPECT_EQ(decide({}).text, wayland_warning());
  ::unsetenv("XDG_SESSION_TYPE");
}

TEST(DesktopSession, NothingAnsweringOnTheBusGoesThroughXWayland) {
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  // The bus address names a socket path that does not exist, so the outcome does not depend on a
  // session bus running on the test machine.
  auto c = choose();
  EXPECT_EQ(c.kind, Kind::Wayland);
  EXPECT_EQ(c.path, Path::XWayland);
#if defined(POINTWELL_HAVE_DBUS)
  // Checked only in builds with D-Bus support; the kind and path above must hold in either build.
  EXPECT_NE(c.text.find("GNOME's remote-desktop interface did not answer"), std::string::npos) << c.text;
#endif
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_SESSION_TYPE");
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace pointwell::desktop_session
