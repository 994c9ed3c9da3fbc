// The X11 capturer against a private Xvfb display drawn on by the test: the
// first frame is whole with its changes unknown, a still screen reports
// nothing changed, drawing on the root or in a window is reported and read,
// a frame that was not handed back makes the next one whole again, a still
// screen is waited on, drawing DAMAGE missed is found by the sample check,
// and the pointer reader wakes at another program's move.
#if defined(POINTWELL_HAVE_X11)

// gtest first: Xlib's macros (Bool, None) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "screen/capture.h"
#include "screen/cursor.h"
#include "support/xvfb.h"

namespace pointwell::screen {
namespace {

using testing::Xvfb;

uint32_t pixel(const RawFrame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = f.pixels.data() + size_t(y) * f.stride + size_t(x) * 4;
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Whether the rectangles cover every pixel of `box`.
bool covers(const std::vector<FrameRect>& rects, const FrameRect& box) {
  for (uint32_t y = box.y; y < box.y + box.height; ++y)
    for (uint32_t x = box.x; x < box.x + box.width; ++x) {
      bool in = false;
      for (const auto& r : rects) in = in || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
      if (!in) return false;
    }
  return true;
}

class Painter {
 public:
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void fill(Drawable on, int x, int y, unsigned w, unsigned h, unsigned long colour) {
    GC gc = XCreateGC(d_, on, 0, nullptr);
    XSetForeground(d_, gc, colour);
    XFillRectangle(d_, on, gc, x, y, w, h);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }
  void move(Window w, int x, int y) {
    XMoveWindow(d_, w, x, y);
    XSync(d_, False);
  }
  Window root() const { return DefaultRootWindow(d_); }
  Window window(int x, int y, unsigned w, unsigned h) {
    Window win = XCreateSimpleWindow(d_, root(), x, y, w, h, 0, 0, 0x0000ff);
    XMapWindow(d_, win);
    XSync(d_, False);
    return win;
  }

 private:
  Display* d_;
};

// Frames until one reports a change (the damage event may take a moment).
RawFrame next_change(Capturer& c) {
  for (int i = 0; i < 100; ++i) {
    auto f = c.frame();
    EXPECT_TRUE(f.ok());
    if (!f.ok()) return {};
    if (!f->damage || !f->damage->empty()) return std::move(f).value();
    c.recycle(std::move(f).value());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no change reported";
  return {};
}

TEST(ScreenCaptureX11, DamageTellsWhatChangedAndOnlyThatIsRead) {
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb is not installed";
  ::setenv("DISPLAY", x.name().c_str(), 1);
  Painter paint(x.name());
  ASSERT_TRUE(paint.ok());
  paint.fill(paint.root(), 0, 0, 1280, 800, 0x202020);

  auto made = make_x11_capturer();
  ASSERT_TRUE(made.ok()) << made.error().render();
  Capturer& cap = **made;

  auto first = cap.frame();
  ASSERT_TRUE(first.ok()) << first.error().render();
  EXPECT_FALSE(first->damage) << "the first frame is whole";
  EXPECT_EQ(first->width, 1280u);
  EXPECT_EQ(first->height, 800u);
  EXPECT_EQ(pixel(*first, 640, 400), 0x202020u);
  cap.recycle(std::move(first).value());

  auto still = cap.frame();
  ASSERT_TRUE(still.ok());
  ASSERT_TRUE(still->damage);
  EXPECT_TRUE(still->damage->empty()) << "nothing was drawn";
  cap.recycle(std::move(still).value());

  // On the root.
  paint.fill(paint.root(), 300, 200, 50, 40, 0xff0000);
  RawFrame drawn = next_change(cap);
  ASSERT_TRUE(drawn.damage);
  EXPECT_TRUE(covers(*drawn.damage, {300, 200, 50, 40}));
  EXPECT_EQ(pixel(drawn, 300, 200), 0xff0000u);
  EXPECT_EQ(pixel(drawn, 349, 239), 0xff0000u);
  EXPECT_EQ(pixel(drawn, 350, 240), 0x202020u);
  EXPECT_EQ(pixel(drawn, 1279, 799), 0x202020u);
  cap.recycle(std::move(drawn));

  // In a window (mapping it paints its background), then inside it.
  Window win = paint.window(600, 400, 100, 80);
  RawFrame mapped = next_change(cap);
  ASSERT_TRUE(mapped.damage);
  EXPECT_TRUE(covers(*mapped.damage, {600, 400, 100, 80}));
  EXPECT_EQ(pixel(mapped, 650, 440), 0x0000ffu);
  EXPECT_EQ(pixel(mapped, 310, 210), 0xff0000u) << "earlier drawing is kept";
  cap.recycle(std::move(mapped));
  paint.fill(win, 10, 10, 20, 20, 0x00ff00);
  RawFrame inside = next_change(cap);
  ASSERT_TRUE(inside.damage);
  EXPECT_TRUE(covers(*inside.damage, {610, 410, 20, 20}));
  EXPECT_EQ(pixel(inside, 615, 415), 0x00ff00u);
  cap.recycle(std::move(inside));

  // The window moved: both its old place (now the root's background) and
  // its new one.
  paint.move(win, 900, 100);
  RawFrame moved = next_change(cap);
  for (int i = 0; i < 20 && moved.damage && !covers(*moved.damage, {900, 100, 100, 80}); ++i) {
    cap.recycle(std::move(moved));
    moved = next_change(cap);
  }
  ASSERT_TRUE(moved.damage);
  EXPECT_EQ(pixel(moved, 915, 115), 0x00ff00u);
  EXPECT_EQ(pixel(moved, 950, 150), 0x0000ffu);
  cap.recycle(std::move(moved));
  for (int i = 0; i < 5; ++i) {
    auto later = cap.frame();
    ASSERT_TRUE(later.ok());
    cap.recycle(std::move(later).value());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto after_move = cap.frame();
  ASSERT_TRUE(after_move.ok());
  EXPECT_NE(pixel(*after_move, 650, 440), 0x0000ffu) << "the old place was repainted";
  EXPECT_EQ(pixel(*after_move, 950, 150), 0x0000ffu);
  cap.recycle(std::move(after_move).value());

  // A frame kept by the caller: the next one cannot build on it.
  auto kept = cap.frame();
  ASSERT_TRUE(kept.ok());
  paint.fill(paint.root(), 0, 0, 10, 10, 0xffffff);
  auto whole = cap.frame();
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->damage);
  EXPECT_EQ(pixel(*whole, 5, 5), 0xffffffu);
  EXPECT_EQ(pixel(*whole, 915, 115), 0x00ff00u);
}

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// With nothing drawn, `frame` sleeps on the connection until the damage
// event comes (at most its idle wait); not while the pointer is painted in,
// whose moves draw nothing.
TEST(ScreenCaptureX11, AStillScreenIsWaitedOnUntilSomethingIsDrawn) {
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb is not installed";
  ::setenv("DISPLAY", x.name().c_str(), 1);
  Painter paint(x.name());
  ASSERT_TRUE(paint.ok());
  paint.fill(paint.root(), 0, 0, 1280, 800, 0x202020);
  auto made = make_x11_capturer(300ms);
  ASSERT_TRUE(made.ok()) << made.error().render();
  Capturer& cap = **made;
  EXPECT_TRUE(cap.waits_for_changes());
  auto first = cap.frame();
  ASSERT_TRUE(first.ok());
  cap.recycle(std::move(first).value());

  auto t0 = Steady::now();
  auto still = cap.frame();
  ASSERT_TRUE(still.ok());
  EXPECT_GE(Steady::now() - t0, 290ms) << "it waited";
  ASSERT_TRUE(still->damage);
  EXPECT_TRUE(still->damage->empty());
  cap.recycle(std::move(still).value());

  cap.set_pointer_painted(true);
  EXPECT_FALSE(cap.waits_for_changes());
  t0 = Steady::now();
  auto unwaited = cap.frame();
  ASSERT_TRUE(unwaited.ok());
  EXPECT_LT(Steady::now() - t0, 290ms);
  cap.recycle(std::move(unwaited).value());
  cap.set_pointer_painted(false);

  // Drawing during the wait ends it.
  auto waiting = make_x11_capturer(20s);
  ASSERT_TRUE(waiting.ok());
  auto base = (*waiting)->frame();
  ASSERT_TRUE(base.ok());
  (*waiting)->recycle(std::move(base).value());
  std::thread drawer([&] {
    std::this_thread::sleep_for(100ms);
    Painter other(x.name());
    other.fill(other.root(), 40, 30, 20, 10, 0x00ff00);
  });
  t0 = Steady::now();
  auto drawn = (*waiting)->frame();
  drawer.join();
  ASSERT_TRUE(drawn.ok());
  EXPECT_LT(Steady::now() - t0, 10s);
  ASSERT_TRUE(drawn->damage);
  EXPECT_TRUE(covers(*drawn->damage, {40, 30, 20, 10}));
  EXPECT_EQ(pixel(*drawn, 45, 35), 0x00ff00u);
}

// The safety net under DAMAGE: the screen differing from the kept frame
// without any damage (here the kept frame is spoilt behind the capturer's
// back, as drawing the extension misses would leave it) is found by the
// sample check and repaired, with every spoilt row reported.
TEST(ScreenCaptureX11, DrawingDamageMissedIsFoundByTheSampleCheck) {
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb is not installed";
  ::setenv("DISPLAY", x.name().c_str(), 1);
  Painter paint(x.name());
  ASSERT_TRUE(paint.ok());
  paint.fill(paint.root(), 0, 0, 1280, 800, 0x202020);
  auto made = make_x11_capturer(100ms);
  ASSERT_TRUE(made.ok()) << made.error().render();
  Capturer& cap = **made;
  auto f = cap.frame();
  ASSERT_TRUE(f.ok());
  // Rows 300..419, taller than the bands' spacing (800 / 8).
  for (uint32_t y = 300; y < 420; ++y)
    for (uint32_t px = 0; px < 1280; ++px) std::memcpy(f->pixels.data() + y * f->stride + px * 4, "\x11\x22\x33\0", 4);
  cap.recycle(std::move(f).value());

  const auto t0 = Steady::now();
  std::optional<RawFrame> found;
  while (!found && Steady::now() - t0 < 6s) {
    auto next = cap.frame();
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(next->damage);
    if (!next->damage->empty()) found = std::move(next).value();
    else cap.recycle(std::move(next).value());
  }
  ASSERT_TRUE(found) << "the difference was never found";
  EXPECT_TRUE(covers(*found->damage, {0, 300, 1280, 120}));
  EXPECT_EQ(pixel(*found, 640, 300), 0x202020u);
  EXPECT_EQ(pixel(*found, 640, 419), 0x202020u);
}

// The pointer reader sleeps until the pointer moves: a move by another
// program (xdotool, through XTest) ends the wait, and nothing moving lets it
// run to its end.
TEST(ScreenPointerX11, AWaitForMotionEndsAtAnotherProgramsMove) {
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb is not installed";
  ::setenv("DISPLAY", x.name().c_str(), 1);
  auto made = make_x11_pointer_reader();
  ASSERT_TRUE(made.ok()) << made.error().render();
  PointerReader& reader = **made;
  x.run({"xdotool", "mousemove", "100", "100"});
  auto at = reader.location();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 100);
  const DisplayRect d = reader.main_display();
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 800);

  auto t0 = Steady::now();
  EXPECT_TRUE(reader.wait_for_motion(300ms));
  EXPECT_GE(Steady::now() - t0, 290ms) << "nothing moved, so it waited";

  for (auto [px, py] : {std::pair{700, 500}, std::pair{3, 790}}) {
    (void)reader.location();
    std::thread mover([&x, px, py] {
      std::this_thread::sleep_for(100ms);
      x.run({"xdotool", "mousemove", std::to_string(px), std::to_string(py)});
    });
    t0 = Steady::now();
    EXPECT_TRUE(reader.wait_for_motion(20s));
    const auto waited = Steady::now() - t0;
    mover.join();
    EXPECT_LT(waited, 10s);
    at = reader.location();
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, px);
    EXPECT_EQ(at->y, py);
  }
}

}  // namespace
}  // namespace pointwell::screen

#endif
