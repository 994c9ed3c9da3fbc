// The session probe's reading of the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/desktop_session.h"

namespace pointwell::desktop_session {
namespace {

TEST(DesktopSession, GnomeIsFoundAmongTheDesktopsNamed) {
  struct Case {
    const char* value;
    bool gnome;
  };
  const Case cases[] = {
      {"GNOME", true},
      {"ubuntu:GNOME", true},            // Ubuntu names itself first
      {"GNOME-Classic:GNOME", true},     // the classic mode names both
      {"GNOME-Flashback:Unity", false},  // a name that only starts with it
      {"KDE", false},
      {"", false},
      {"gnome", false},  // the names are exact
  };
  const char* saved = std::getenv("XDG_CURRENT_DESKTOP");
  std::string keep = saved ? saved : "";
  for (const auto& c : cases) {
    ::setenv("XDG_CURRENT_DESKTOP", c.value, 1);
    EXPECT_EQ(is_gnome(), c.gnome) << c.value;
  }
  if (saved) ::setenv("XDG_CURRENT_DESKTOP", keep.c_str(), 1);
  else ::unsetenv("XDG_CURRENT_DESKTOP");
}

TEST(DesktopSession, WithoutGnomeAWaylandSessionGoesThroughXWayland) {
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  auto c = choose();
  EXPECT_EQ(c.kind, Kind::Wayland);
  EXPECT_EQ(c.path, Path::XWayland);
  EXPECT_EQ(c.text, wayland_warning());
#if defined(POINTWELL_HAVE_DBUS)
  // GNOME whose interface does not answer: XWayland, and the reason.
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  c = choose();
  EXPECT_EQ(c.path, Path::XWayland);
  EXPECT_NE(c.text.find("GNOME's remote-desktop interface did not answer"), std::string::npos) << c.text;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
#endif
  ::unsetenv("XDG_SESSION_TYPE");
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace pointwell::desktop_session
