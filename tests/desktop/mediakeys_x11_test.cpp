// The X11 media keys on a private Xvfb display, seen by a window of the test
// that has the keyboard focus, on the tests' private Xvfb (xvfb.h); no other
// display is touched.
#include "desktop/mediakeys.h"

#include <gtest/gtest.h>

#if defined(POINTWELL_HAVE_X11)

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include "support/xvfb.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace pointwell {
namespace {

using namespace std::chrono_literals;

using testing::Xvfb;

// The next key event the window gets, as (press?, keysym); nothing after
// `limit`.
std::optional<std::pair<bool, KeySym>> next_key(Display* d, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease)
        return std::pair{ev.type == KeyPress, XLookupKeysym(&ev.xkey, 0)};
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(MediaKeysX11, PressesTheAudioKeysOnTheDisplay) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  Display* d = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(d, w);
  for (XEvent ev;;) {
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);

  const std::pair<uint8_t, KeySym> keys[] = {{mediakeys::kPlay, XF86XK_AudioPlay},
                                             {mediakeys::kNext, XF86XK_AudioNext},
                                             {mediakeys::kPrevious, XF86XK_AudioPrev}};
  for (const auto& [code, sym] : keys) {
    Status pressed = mediakeys::press_x11(xvfb.name(), code);
    ASSERT_TRUE(pressed.ok()) << pressed.error().render();
    EXPECT_EQ(next_key(d), (std::pair<bool, KeySym>{true, sym})) << int(code);
    EXPECT_EQ(next_key(d), (std::pair<bool, KeySym>{false, sym})) << int(code);
  }

  Status unknown = mediakeys::press_x11(xvfb.name(), 99);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().render(), "no X key for media key code 99");
  EXPECT_EQ(next_key(d, 300ms), std::nullopt);
  XCloseDisplay(d);

  Status no_display = mediakeys::press_x11(":9999", mediakeys::kPlay);
  ASSERT_FALSE(no_display.ok());
  EXPECT_EQ(no_display.error().render(), "cannot open the X display :9999");
}

}  // namespace
}  // namespace pointwell

#endif
