// The X11 desktop against a private Xvfb display, with windows made here:
// without a window manager (keyboard focus, the polling path) and with
// openbox (the active window, the client list), windows that vanish while
// being asked about, and windows that are not ordinary applications.
#if defined(POINTWELL_HAVE_X11)

// gtest first: Xlib's macros (Bool, None) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None

#include <cstdlib>

#include "desktop/focus.h"
#include "support/test_util.h"
#include "support/xvfb.h"

namespace pointwell::focus {
namespace {

using testing::TempDir;
using testing::Xvfb;

// Windows made by the test on its own connection.
class Windows {
 public:
  explicit Windows(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Windows() { XCloseDisplay(d_); }

  // A mapped top-level window; no WM_CLASS when `cls` is empty.
  Window make(const std::string& cls, const std::string& instance, bool skip_taskbar = false) {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 10, 10, 200, 100, 0, 0, 0);
    if (!cls.empty()) {
      XClassHint hint{const_cast<char*>(instance.c_str()), const_cast<char*>(cls.c_str())};
      XSetClassHint(d_, w, &hint);
    }
    if (skip_taskbar) {
      Atom state = XInternAtom(d_, "_NET_WM_STATE", False);
      Atom skip = XInternAtom(d_, "_NET_WM_STATE_SKIP_TASKBAR", False);
      XChangeProperty(d_, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&skip), 1);
    }
    XMapWindow(d_, w);
    XSync(d_, False);
    return w;
  }
  void focus(Window w) {
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  void destroy(Window w) {
    XDestroyWindow(d_, w);
    XSync(d_, False);
  }
  Display* display() { return d_; }

 private:
  Display* d_;
};

class X11Desktop : public ::testing::Test {
 protected:
  // Desktop entries of the test's own only. Called once the display runs:
  // openbox needs the system's data folders for its theme.
  void use_test_entries() {
    testing::write_text(data_ / "home/applications/org.example.Viewer.desktop",
                        "[Desktop Entry]\nType=Application\nName=Image Viewer\nExec=viewer\nStartupWMClass=Viewer\n");
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", (data_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (data_ / "none").c_str(), 1);
  }
  // The folders go back as they were: later tests (and the sessions they
  // start) need the system's data.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  TempDir data_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(X11Desktop, WithoutAWindowManagerTheKeyboardFocusTells) {
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb is not available";
  use_test_entries();
  auto desktop = make_x11_desktop(x.name());
  ASSERT_TRUE(desktop);
  Broadcast<AppInfo> tx(4);
  EXPECT_EQ(desktop->observe_forever(tx), "no window manager publishes the active window");

  Windows wins(x.name());
  Window viewer = wins.make("Viewer", "viewer");
  Window other = wins.make("Some-tool", "some-tool");
  Window nameless = wins.make("", "");
  wins.focus(viewer);
  EXPECT_EQ(desktop->frontmost(), (AppInfo{"Image Viewer", "org.example.Viewer"}));
  EXPECT_EQ(desktop->frontmost_window_owner(), "Image Viewer");
  wins.focus(other);
  EXPECT_EQ(desktop->frontmost(), (AppInfo{"Some-tool", std::nullopt}));
  // A window without WM_CLASS is named after the process that made it.
  wins.focus(nameless);
  EXPECT_EQ(desktop->frontmost(), (AppInfo{"pointwell_tests", std::nullopt}));

  auto list = running_list(desktop->running());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<AppInfo>{{"Image Viewer", "org.example.Viewer"},
                                         {"pointwell_tests", std::nullopt},
                                         {"Some-tool", std::nullopt}}));
}

TEST_F(X11Desktop, VanishedWindowsAreNothingNotACrash) {
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb is not available";
  use_test_entries();
  auto desktop = make_x11_desktop(x.name());
  ASSERT_TRUE(desktop);
  Windows wins(x.name());
  for (int i = 0; i < 50; ++i) {
    Window w = wins.make("Brief", "brief");
    wins.focus(w);
    wins.destroy(w);
    // The focus reverted (to the root): nothing in front; whatever the
    // timing, the answer is an application or nothing.
    auto app = desktop->frontmost();
    if (app) EXPECT_EQ(app->name, "Brief");
    (void)desktop->running();
  }
  EXPECT_FALSE(desktop->frontmost());
}

TEST_F(X11Desktop, WithOpenboxTheActiveWindowAndTheClientList) {
  Xvfb x(true);
  if (x.name().empty()) GTEST_SKIP() << "Xvfb is not available";
  if (!find_on_path("openbox")) GTEST_SKIP() << "openbox is not available";
  use_test_entries();
  auto desktop = make_x11_desktop(x.name());
  ASSERT_TRUE(desktop);
  Windows wins(x.name());
  Window viewer = wins.make("Viewer", "viewer");
  wins.make("Viewer", "viewer");                             // a second window of it
  wins.make("Panel-thing", "panel", /*skip_taskbar=*/true);  // not an ordinary application
  Window editor = wins.make("Editor", "editor");

  auto activate = [&](Window w) { x.run({"xdotool", "windowactivate", "--sync", std::to_string(w)}); };
  // The window manager publishes the change on its own time: ask for a while.
  auto front_becomes = [&](const AppInfo& want) {
    std::optional<AppInfo> app;
    for (int i = 0; i < 100 && app != want; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      app = desktop->frontmost();
    }
    return app;
  };
  activate(viewer);
  EXPECT_EQ(front_becomes(AppInfo{"Image Viewer", "org.example.Viewer"}),
            (AppInfo{"Image Viewer", "org.example.Viewer"}));
  activate(editor);
  EXPECT_EQ(front_becomes(AppInfo{"Editor", std::nullopt}), (AppInfo{"Editor", std::nullopt}));

  // openbox takes a moment to list new windows.
  Result<std::vector<AppInfo>> list = Error("");
  for (int i = 0; i < 100; ++i) {
    list = running_list(desktop->running());
    if (list.ok() && list->size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<AppInfo>{{"Editor", std::nullopt}, {"Image Viewer", "org.example.Viewer"}}));
}

}  // namespace
}  // namespace pointwell::focus

#endif
