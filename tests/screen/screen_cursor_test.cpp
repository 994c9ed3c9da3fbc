// The pointer in the screen streams: samples for cursor packets, positions in
// frame pixels and the arrow painted into JPEG frames.
#include "screen/cursor.h"

#include <gtest/gtest.h>

#include "support/screen_fakes.h"

namespace pointwell::screen {
namespace {

std::shared_ptr<testing::FakeScreen> screen(std::optional<Point> at, DisplayRect d) {
  auto s = std::make_shared<testing::FakeScreen>();
  s->pointer = at;
  s->display = d;
  return s;
}

TEST(ScreenCursor, Samples) {
  struct Case {
    std::optional<Point> at;
    DisplayRect display;
    CursorSample expected;
    const char* why;
  } cases[] = {
      {Point{640, 400}, {0, 0, 1280, 800}, {32768, 32768, true}, "centre: 32767.5 rounds away from zero"},
      {Point{-10, 400}, {0, 0, 1280, 800}, {0, 0, false}, "on a display left of the main one"},
      {Point{1280, 800}, {0, 0, 1280, 800}, {65535, 65535, true}, "the right and bottom edges count as on it"},
      {Point{1281, 5}, {0, 0, 1280, 800}, {0, 0, false}, "beyond the right edge"},
      {Point{1380, 100}, {100, 100, 1280, 800}, {65535, 0, true}, "relative to the display's origin"},
      {Point{0, 0}, {0, 0, 0, 800}, {0, 0, false}, "a display without width"},
      {std::nullopt, {0, 0, 1280, 800}, {0, 0, false}, "the pointer cannot be read"},
  };
  for (const auto& c : cases) {
    Poller poller(std::make_unique<testing::FakePointer>(screen(c.at, c.display)));
    EXPECT_EQ(poller.sample(), c.expected) << c.why;
  }
  EXPECT_EQ(Poller(nullptr).sample(), (CursorSample{0, 0, false}));
}

TEST(ScreenCursor, PositionInFramePixels) {
  RawFrame frame;
  frame.width = 2560;  // a display of 1280 points at two pixels per point
  testing::FakePointer at(screen(Point{110, 50}, {100, 0, 1280, 800}));
  auto p = position(frame, at);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->x, 20);
  EXPECT_DOUBLE_EQ(p->y, 100);
  EXPECT_DOUBLE_EQ(p->scale, 2);
  testing::FakePointer none(screen(std::nullopt, {0, 0, 1280, 800}));
  EXPECT_FALSE(position(frame, none));
}

ScaledFrame grey(uint32_t w, uint32_t h) { return ScaledFrame{w, h, std::vector<uint8_t>(size_t(w) * h * 3, 128)}; }

// Rows and columns with any changed pixel: [first, last].
struct Box {
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = -1, y1 = -1;
  int changed = 0;
};
Box changed_box(const ScaledFrame& f) {
  Box b;
  for (uint32_t y = 0; y < f.height; ++y)
    for (uint32_t x = 0; x < f.width; ++x) {
      const uint8_t* p = &f.pixels[(size_t(y) * f.width + x) * 3];
      if (p[0] == 128 && p[1] == 128 && p[2] == 128) continue;
      ++b.changed;
      b.x0 = std::min<int64_t>(b.x0, x);
      b.y0 = std::min<int64_t>(b.y0, y);
      b.x1 = std::max<int64_t>(b.x1, x);
      b.y1 = std::max<int64_t>(b.y1, y);
    }
  return b;
}

const uint8_t* px(const ScaledFrame& f, uint32_t x, uint32_t y) { return &f.pixels[(size_t(y) * f.width + x) * 3]; }

TEST(ScreenCursor, ArrowSizeFollowsFrameHeightAndScale) {
  // 1080 high, scale 1: s = 1080 × 0.028 / 19 = 1.59, the arrow about 30 px
  // tall (18.6 units plus the band).
  auto f = grey(1920, 1080);
  draw_rgb(f, {500, 300, 1});
  auto b = changed_box(f);
  EXPECT_GE(b.y1 - b.y0 + 1, 30);
  EXPECT_LE(b.y1 - b.y0 + 1, 35);
  EXPECT_GE(b.y0, 298);
  EXPECT_GE(b.x0, 498);
  // Inside: white; on the left edge's band: dark grey; far away: untouched.
  EXPECT_EQ(px(f, 503, 312)[0], 255);
  EXPECT_EQ(px(f, 503, 312)[2], 255);
  EXPECT_EQ(px(f, 499, 310)[1], 24);
  EXPECT_EQ(px(f, 600, 600)[0], 128);

  // Scale 10 is capped at 6 pixels per unit: at most 19 × 6 + 2 × 7.9 high.
  auto g = grey(1920, 1080);
  draw_rgb(g, {500, 300, 10});
  auto big = changed_box(g);
  EXPECT_GE(big.y1 - big.y0 + 1, 18.6 * 6);
  EXPECT_LE(big.y1 - big.y0 + 1, 19 * 6 + 16);
}

TEST(ScreenCursor, ArrowIsClippedToTheFrame) {
  // At the bottom-right corner only the tip is drawn.
  auto f = grey(200, 100);
  draw_rgb(f, {199.5, 99.5, 1});
  auto b = changed_box(f);
  EXPECT_GT(b.changed, 0);
  EXPECT_LE(b.changed, 4);
  EXPECT_GE(b.x0, 197);
  EXPECT_GE(b.y0, 97);

  // Off the frame to the top left, far or near: nothing outside is written
  // (the sanitizer watches), only what overlaps shows.
  for (PointerPosition at : {PointerPosition{-1000, -1000, 1}, PointerPosition{-5, -5, 1}, PointerPosition{1e12, 5, 1},
                             PointerPosition{5, -1e12, 1}}) {
    auto g = grey(200, 100);
    draw_rgb(g, at);
    auto gb = changed_box(g);
    if (at.x == -5) {
      EXPECT_GT(gb.changed, 0);
      EXPECT_EQ(gb.x0, 0);
      EXPECT_EQ(gb.y0, 0);
    } else {
      EXPECT_EQ(gb.changed, 0) << at.x << "," << at.y;
    }
  }

  // A buffer shorter than its geometry is not written past its end.
  auto s = grey(50, 50);
  s.pixels.resize(50 * 10 * 3);
  draw_rgb(s, {10, 5, 1});
}

}  // namespace
}  // namespace pointwell::screen
