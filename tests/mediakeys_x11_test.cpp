// The X11 media keys on a private Xvfb display, seen by a window of the test
// that has the keyboard focus. Xvfb is started on a free display number and
// ended by its process id; no other display is touched.
#include "mediakeys.h"

#include <gtest/gtest.h>

#if defined(POINTWELL_HAVE_X11)

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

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

// With -displayfd the server chooses a free display itself and writes its number to the pipe once
// it is ready, so the constructor's read also waits for start-up. If the server does not start,
// name() stays empty.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end; otherwise read() would block for good if
    // Xvfb exited without writing.
    close(fds[1]);
    char buf[16] = {};
    ssize_t n = pid_ ? read(fds[0], buf, sizeof buf - 1) : 0;
    close(fds[0]);
    // The newline after the number is cut off: "99\n" becomes ":99".
    if (n > 0) name_ = ":" + std::string(buf, strcspn(buf, "\n"));
  }
  ~Xvfb() {
    // pid_ is 0 when nothing was started, and kill() with 0 would signal the test's whole process
    // group. waitpid() keeps the ended server from staying a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

// The next key event the window gets, as (press?, keysym); nothing after
// `limit`.
std::optional<std::pair<bool, KeySym>> next_key(Display* d, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // XNextEvent() blocks on an empty queue, so it is called only while events are pending; that
    // keeps the time limit in force. Other event types are dropped.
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
  // Focus can be given only to a viewable window; asking before it is mapped is a BadMatch error.
  for (XEvent ev;;) {
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  // The press is requested by display name, not through this connection, so the focus change must
  // have reached the server first.
  XSync(d, False);

  const std::pair<uint8_t, KeySym> keys[] = {
      {mediakeys::kPlay, XF86XK_AudioPlay}, {mediakeys::kNext, XF86XK_AudioNext}, {mediakeys::kPrevious, XF86XK_AudioPrev}};
  for (const auto& [code, sym] : keys) {
    Status pressed = mediakeys::press_x11(xvfb.name(), code);
    ASSERT_TRUE(pressed.ok()) << pressed.error().render();
    EXPECT_EQ(next_key(d), (std::pair<bool, KeySym>{true, sym})) << int(code);
    EXPECT_EQ(next_key(d), (std::pair<bool, KeySym>{false, sym})) << int(code);
  }

  Status unknown = mediakeys::press_x11(xvfb.name(), 99);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().render(), "no X key for media key code 99");
  // Silence is the expected result, so the whole limit is spent waiting; 300 ms replaces the
  // default 3 s.
  EXPECT_EQ(next_key(d, 300ms), std::nullopt);
  XCloseDisplay(d);

  Status no_display = mediakeys::press_x11(":9999", mediakeys::kPlay);
  ASSERT_FALSE(no_display.ok());
  EXPECT_EQ(no_display.error().render(), "cannot open the X display :9999");
}

}  // namespace
}  // namespace pointwell

#endif
