// The X11 input backend's pointer on the tests' private Xvfb (xvfb.h, 1280x800):
// relative moves keep to the screen and the monitors, the pointer is followed
// from the backend's own motions and read again after the user's mouse moved
// it, and monitors another client changes apply from the next batch on. No
// other display is touched.
#include "input/event_injector.h"

#include <gtest/gtest.h>

#if defined(POINTWELL_HAVE_X11)

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#undef Status

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "support/xvfb.h"

namespace pointwell::input {
namespace {

using namespace std::chrono_literals;

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.name().empty()) << "Xvfb did not start";
    d_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(d_, nullptr);
    const char* saved = std::getenv("DISPLAY");
    std::string old = saved ? saved : "";
    setenv("DISPLAY", xvfb_.name().c_str(), 1);
    auto built = build_x11_backend();
    if (saved) setenv("DISPLAY", old.c_str(), 1);
    else unsetenv("DISPLAY");
    ASSERT_TRUE(built.ok()) << built.error().render();
    backend_ = std::move(built->backend);
    // Xvfb's own mouse, which this test moves as the user's hand would.
    int n = 0;
    XDeviceInfo* list = XListInputDevices(d_, &n);
    for (int i = 0; i < n; ++i)
      if (list[i].use == IsXExtensionPointer && std::string_view(list[i].name).find("XTEST") == std::string_view::npos)
        mouse_ = XOpenDevice(d_, list[i].id);
    XFreeDeviceList(list);
    ASSERT_NE(mouse_, nullptr) << "no mouse device on Xvfb";
  }
  void TearDown() override {
    backend_.reset();
    if (mouse_) XCloseDevice(d_, mouse_);
    if (d_) XCloseDisplay(d_);
  }

  // Where the pointer is, as this test's own client sees it.
  std::pair<int, int> pointer() {
    Window r = 0, c = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned m = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &m);
    return {rx, ry};
  }
  // The backend's events reach the server on a connection of their own:
  // wait a little for them.
  std::pair<int, int> pointer_at(std::pair<int, int> expected) {
    auto p = pointer();
    for (int i = 0; i < 200 && p != expected; ++i) {
      std::this_thread::sleep_for(5ms);
      p = pointer();
    }
    return p;
  }
  // Puts the pointer somewhere with the mouse, as the user would.
  void warp(int x, int y) {
    int axes[2] = {x, y};
    XTestFakeDeviceMotionEvent(d_, mouse_, False, 0, axes, 2, CurrentTime);
    XSync(d_, False);
    ASSERT_EQ(pointer(), std::pair(x, y));
  }
  // One batch of relative moves, as the injector runs them.
  void batch(std::initializer_list<MoveRel> moves) {
    backend_->begin_batch();
    for (const auto& m : moves) ASSERT_TRUE(backend_->exec(m));
    backend_->end_batch();
  }
  void set_monitor(const char* name, int x, int y, int w, int h, bool with_output) {
    XRRScreenResources* res = XRRGetScreenResources(d_, DefaultRootWindow(d_));
    ASSERT_NE(res, nullptr);
    ASSERT_GE(res->noutput, 1);
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, with_output ? 1 : 0);
    m->name = XInternAtom(d_, name, False);
    m->x = x;
    m->y = y;
    m->width = w;
    m->height = h;
    m->mwidth = w / 4;
    m->mheight = h / 4;
    if (with_output) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d_, DefaultRootWindow(d_), m);
    XSync(d_, False);
    XFree(m);
    XRRFreeScreenResources(res);
  }

  testing::Xvfb xvfb_;
  Display* d_ = nullptr;
  XDevice* mouse_ = nullptr;
  std::unique_ptr<Backend> backend_;
};

TEST_F(X11InputTest, ThePointerIsReadOncePerBatchAndFollowedWithinIt) {
  warp(640, 400);
  backend_->begin_batch();
  ASSERT_TRUE(backend_->exec(MoveRel{10, 0}));
  // Moved by someone else in the middle of the batch: the batch goes on
  // from where its own motion put the pointer, without asking the server.
  warp(100, 100);
  ASSERT_TRUE(backend_->exec(MoveRel{5, 5}));
  backend_->end_batch();
  EXPECT_EQ(pointer_at({655, 405}), std::pair(655, 405));

  // The next batch starts from where the pointer is now.
  warp(100, 100);
  batch({MoveRel{1, 2}, MoveRel{1, 2}});
  EXPECT_EQ(pointer_at({102, 104}), std::pair(102, 104));

  // A command on its own reads the pointer and takes effect at once.
  warp(300, 300);
  ASSERT_TRUE(backend_->exec(MoveRel{-3, 3}));
  EXPECT_EQ(pointer_at({297, 303}), std::pair(297, 303));
}

TEST_F(X11InputTest, BetweenBatchesThePointerIsFollowedAndOtherMovesAreNoticed) {
  warp(640, 400);
  batch({MoveRel{10, 0}});
  EXPECT_EQ(pointer_at({650, 400}), std::pair(650, 400));
  // Batches after it go on from where the backend's own motions put it.
  for (int i = 1; i <= 20; ++i) batch({MoveRel{1, 1}});
  EXPECT_EQ(pointer_at({670, 420}), std::pair(670, 420));

  // Another client's XTest motion (xdotool) and a warp come with no event:
  // they are picked up once the last reading is old enough.
  struct Case {
    const char* what;
    void (*move)(Display*);
  };
  const Case quiet[] = {
      {"an XTest motion", [](Display* d) { XTestFakeMotionEvent(d, 0, 100, 100, CurrentTime); }},
      {"a warp", [](Display* d) { XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 100, 100); }},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.what);
    c.move(d_);
    XSync(d_, False);
    ASSERT_EQ(pointer(), std::pair(100, 100));
    std::this_thread::sleep_for(700ms);
    batch({MoveRel{0, 5}});
    EXPECT_EQ(pointer_at({100, 105}), std::pair(100, 105));
  }
}

TEST_F(X11InputTest, MovesKeepToTheMonitorsAsAnotherClientChangesThem) {
  // One monitor, the whole screen: the edges stop the pointer, within a
  // batch too (the second move starts from the clamped place).
  warp(1270, 10);
  batch({MoveRel{100, 0}, MoveRel{-5, 0}});
  EXPECT_EQ(pointer_at({1274, 10}), std::pair(1274, 10));
  batch({MoveRel{-3000, 3000}});
  EXPECT_EQ(pointer_at({0, 799}), std::pair(0, 799));

  // Two monitors: a short one on the right over the screen's output, a tall
  // one on the left. The change reaches the backend as an event; no command
  // asks for the list.
  set_monitor("right", 640, 0, 640, 400, true);
  set_monitor("left", 0, 0, 640, 800, false);
  struct Case {
    const char* what;
    std::pair<int, int> from;
    MoveRel move;
    std::pair<int, int> expected;
  };
  const Case two[] = {
      {"off every monitor: clamped into the one it is on", {1000, 300}, {0, 300}, {1000, 399}},
      {"onto the other monitor: unchanged", {1000, 300}, {-500, 400}, {500, 700}},
      {"past the right edge of the short one", {1200, 100}, {500, 0}, {1279, 100}},
  };
  for (const auto& c : two) {
    SCOPED_TRACE(c.what);
    warp(c.from.first, c.from.second);
    batch({c.move});
    EXPECT_EQ(pointer_at(c.expected), c.expected);
  }
  // The main display is the list's first now: the short one.
  backend_->begin_batch();
  ASSERT_TRUE(backend_->exec(MoveAbs{0, 0}));
  backend_->end_batch();
  EXPECT_EQ(pointer_at({640, 0}), std::pair(640, 0));

  // Without the short monitor the output's own monitor is back.
  XRRDeleteMonitor(d_, DefaultRootWindow(d_), XInternAtom(d_, "right", False));
  XSync(d_, False);
  warp(1000, 300);
  batch({MoveRel{0, 300}});
  EXPECT_EQ(pointer_at({1000, 600}), std::pair(1000, 600));
}

}  // namespace
}  // namespace pointwell::input

#endif  // POINTWELL_HAVE_X11
