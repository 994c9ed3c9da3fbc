// The picture screencopy leaves in our buffer and what the frames made from
// it say: formats, damage boxes clipped to the frame, bottom-up rows, the
// main output, and sequences of copies and frames (damage gathered between
// frames, buffers handed back or not, new sizes) checked pixel by pixel.
#include "screen/screencopy.h"

#include <gtest/gtest.h>

#include <cstring>

namespace pointwell::screen {
namespace {

using Rects = std::vector<FrameRect>;

TEST(Screencopy, ReadsTheFourByteFormatsOnly) {
  struct Case {
    uint32_t format;
    std::optional<StreamPixels> order;
  } cases[] = {
      {kShmXrgb8888, StreamPixels::Bgrx},
      {kShmArgb8888, StreamPixels::Bgra},
      {kShmXbgr8888, StreamPixels::Rgbx},
      {kShmAbgr8888, StreamPixels::Rgba},
      {0x36314752, std::nullopt},  // RGB565: two bytes a pixel
      {0x30335258, std::nullopt},  // XRGB2101010: ten bits a channel
  };
  for (const auto& c : cases) EXPECT_EQ(shm_pixels(c.format), c.order) << c.format;
}

TEST(Screencopy, DamageIsClippedToTheFrame) {
  struct Case {
    uint32_t x, y, w, h;
    std::optional<FrameRect> want;
  } cases[] = {
      {10, 20, 30, 20, FrameRect{10, 20, 30, 20}},
      {0, 0, 100, 50, FrameRect{0, 0, 100, 50}},      // the whole frame
      {90, 40, 30, 30, FrameRect{90, 40, 10, 10}},    // past the right and bottom edges
      {0, 0, UINT32_MAX, UINT32_MAX, FrameRect{0, 0, 100, 50}},  // no overflow
      {100, 0, 5, 5, std::nullopt},                   // right of the frame
      {0, 50, 5, 5, std::nullopt},                    // below it
      {5, 5, 0, 7, std::nullopt},                     // empty
  };
  for (const auto& c : cases) EXPECT_EQ(clip_damage(c.x, c.y, c.w, c.h, 100, 50), c.want) << c.x << "," << c.y;
}

TEST(Screencopy, TheMainOutputIsAtTheOriginElseTheFirst) {
  EXPECT_EQ(main_output({}), std::nullopt);
  EXPECT_EQ(main_output({{0, 0, 800, 600}, {800, 0, 800, 600}}), 0u);
  EXPECT_EQ(main_output({{1280, 0, 800, 600}, {0, 0, 1280, 720}}), 1u);  // announced second, placed first
  EXPECT_EQ(main_output({{1280, 0, 800, 600}, {2080, 0, 800, 600}}), 0u);  // the origin left empty
}

// A width × height picture whose pixel (x, y) is (x, y, tag, 0xff) in the
// given byte order, stored bottom up when `y_invert`.
std::vector<uint8_t> shm_pattern(uint32_t w, uint32_t h, size_t stride, StreamPixels order, bool y_invert,
                                 uint8_t tag) {
  std::vector<uint8_t> b(stride * h, 0xee);
  const bool rgb = order == StreamPixels::Rgbx || order == StreamPixels::Rgba;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &b[size_t(y_invert ? h - 1 - y : y) * stride + size_t(x) * 4];
      // As blue, green, red: blue = x, green = y, red = tag.
      p[0] = rgb ? tag : uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = rgb ? uint8_t(x) : tag;
      p[3] = 0xff;
    }
  return b;
}

TEST(Screencopy, RectanglesAreCopiedTopDownInBlueGreenRedOrder) {
  constexpr uint32_t W = 9, H = 7;
  constexpr size_t stride = W * 4 + 12;  // padded rows
  for (StreamPixels order : {StreamPixels::Bgrx, StreamPixels::Rgba})
    for (bool invert : {false, true}) {
      SCOPED_TRACE(std::to_string(int(order)) + (invert ? " inverted" : ""));
      auto shm = shm_pattern(W, H, stride, order, invert, 77);
      ShmPicture p{shm.data(), shm.size(), stride, W, H, order, invert};
      std::vector<uint8_t> out(W * 4 * H, 0);
      copy_rect(p, out.data(), W * 4, {2, 3, 100, 2});  // reaches past the right edge
      for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
          const uint8_t* q = &out[(size_t(y) * W + x) * 4];
          const bool inside = x >= 2 && y >= 3 && y < 5;
          if (inside) {
            EXPECT_EQ(q[0], x);
            EXPECT_EQ(q[1], y);
            EXPECT_EQ(q[2], 77);
          } else {
            EXPECT_EQ(q[0] | q[1] | q[2] | q[3], 0) << x << "," << y;
          }
        }
    }
}

// One step: the compositor copies a new picture (its damage painted with a
// new value over the previous one; the whole picture when the size is new),
// reporting `damage` (unset: unknown, and the whole picture changes); a frame
// taken, whose damage must be `damage`; a frame handed back; a reset.
struct Step {
  enum Kind { Copy, Take, Recycle, Reset } kind;
  uint32_t width = 0, height = 0;
  Damage damage;
  std::optional<Rects> painted;  // Copy: what really changes, when less than `damage`
};
Step copy_of(uint32_t w, uint32_t h, Damage d = std::nullopt, std::optional<Rects> painted = std::nullopt) {
  return {Step::Copy, w, h, std::move(d), std::move(painted)};
}
Step frame_of(Damage d) { return {Step::Take, 0, 0, std::move(d)}; }
Step handed_back() { return {Step::Recycle}; }
Step forget() { return {Step::Reset}; }

void run(const std::vector<Step>& steps, const char* why) {
  SCOPED_TRACE(why);
  ScreencopyFrames frames;
  // The compositor's buffer, XRGB with a padded stride, bottom up.
  std::vector<uint8_t> shm;
  uint32_t width = 0, height = 0;
  size_t stride = 0;
  uint8_t value = 0;
  std::optional<RawFrame> last;
  auto picture = [&] { return ShmPicture{shm.data(), shm.size(), stride, width, height, StreamPixels::Bgrx, true}; };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    if (s.kind == Step::Copy) {
      ++value;
      if (s.width != width || s.height != height || !s.damage) {
        width = s.width;
        height = s.height;
        stride = size_t(width) * 4 + 8;
        shm.assign(stride * height, value);
      } else {
        for (const FrameRect& r : s.painted ? *s.painted : *s.damage)
          for (uint32_t y = r.y; y < std::min(r.y + r.height, height); ++y)
            for (uint32_t x = r.x; x < std::min(r.x + r.width, width); ++x)
              std::fill_n(&shm[size_t(height - 1 - y) * stride + size_t(x) * 4], 4, value);
      }
      ASSERT_TRUE(frames.copied(picture(), s.damage).ok());
    } else if (s.kind == Step::Take) {
      ASSERT_TRUE(frames.has_picture());
      RawFrame f = frames.take(picture());
      EXPECT_EQ(f.damage, s.damage);
      ASSERT_EQ(f.width, width);
      ASSERT_EQ(f.height, height);
      ASSERT_EQ(f.pixels.size(), size_t(width) * height * 4);
      for (uint32_t y = 0; y < height; ++y)
        ASSERT_EQ(0, std::memcmp(&f.pixels[size_t(y) * width * 4], &shm[size_t(height - 1 - y) * stride], width * 4))
            << "row " << y;
      last = std::move(f);
    } else if (s.kind == Step::Recycle) {
      frames.recycle(std::move(*last));
      last.reset();
    } else {
      frames.reset();
      EXPECT_FALSE(frames.has_picture());
    }
  }
}

TEST(Screencopy, FramesSayWhatChangedSinceThePreviousFrame) {
  run({copy_of(300, 200), frame_of(std::nullopt), handed_back(), frame_of(Rects{}), handed_back(),
       copy_of(300, 200, Rects{{10, 10, 20, 20}}), frame_of(Rects{{10, 10, 20, 20}})},
      "the first frame is unknown; no copy since is nothing; a copy's damage");
  run({copy_of(300, 200), frame_of(std::nullopt), handed_back(), copy_of(300, 200, Rects{{0, 0, 5, 5}}),
       copy_of(300, 200, Rects{{250, 150, 100, 100}}), frame_of(Rects{{0, 0, 5, 5}, {250, 150, 6, 50}, {256, 150, 44, 50}})},
      "copies between frames gather, clipped to the frame, a part per tile");
  run({copy_of(300, 200), frame_of(std::nullopt), handed_back(), copy_of(300, 200, Rects{{1, 1, 2, 2}}), copy_of(300, 200),
       frame_of(std::nullopt)},
      "a copy of unknown damage makes the gathered damage unknown");
  run({copy_of(300, 200), frame_of(std::nullopt), handed_back(), copy_of(400, 100, Rects{{0, 0, 1, 1}}), frame_of(std::nullopt),
       handed_back(), copy_of(400, 100, Rects{{399, 99, 1, 1}}), frame_of(Rects{{399, 99, 1, 1}})},
      "a new size is unknown, then damage counts again");
  run({copy_of(300, 200), frame_of(std::nullopt), handed_back(), forget(), copy_of(300, 200, Rects{{0, 0, 1, 1}}),
       frame_of(std::nullopt)},
      "after a reset (another output) the damage is unknown");
}

TEST(Screencopy, OnlyWhatDiffersInsideTheCompositorsBoxCounts) {
  const Rects whole{{0, 0, 300, 200}};
  run({copy_of(300, 200), frame_of(std::nullopt), handed_back(), copy_of(300, 200, whole, Rects{{130, 10, 4, 3}}),
       frame_of(Rects{{128, 10, 128, 3}})},
      "the whole output named, a few pixels changed: their rows of the tile's part");
  run({copy_of(300, 200), frame_of(std::nullopt), handed_back(), copy_of(300, 200, whole, Rects{}),
       frame_of(Rects{})},
      "named, but nothing changed");
  run({copy_of(300, 200), frame_of(std::nullopt), handed_back(),
       copy_of(300, 200, Rects{{90, 100, 100, 50}}, Rects{{100, 120, 40, 20}}),
       frame_of(Rects{{90, 120, 38, 8}, {128, 120, 62, 8}, {90, 128, 38, 12}, {128, 128, 62, 12}})},
      "a change across four tiles, as a part of each");
  run({copy_of(300, 200), frame_of(std::nullopt), copy_of(300, 200, whole, Rects{{1, 1, 1, 1}}), frame_of(whole)},
      "without the kept picture to compare with, the box counts whole");
}

TEST(Screencopy, FramesNotHandedBackAreStillWhole) {
  run({copy_of(64, 48), frame_of(std::nullopt), copy_of(64, 48, Rects{{3, 4, 5, 6}}), frame_of(Rects{{3, 4, 5, 6}})},
      "a copy while the frame is out is taken whole");
  run({copy_of(64, 48), frame_of(std::nullopt), frame_of(Rects{})}, "no copy and no buffer back: read from the compositor's");
  run({copy_of(64, 48), frame_of(std::nullopt), handed_back(), copy_of(64, 48, Rects{{0, 0, 64, 1}}), frame_of(Rects{{0, 0, 64, 1}}),
       handed_back(), copy_of(64, 48, Rects{{0, 47, 64, 1}}), copy_of(64, 48, Rects{{10, 10, 1, 1}}),
       frame_of(Rects{{0, 47, 64, 1}, {10, 10, 1, 1}}), handed_back(), frame_of(Rects{})},
      "handed back: only the damage is copied, and it is right");
}

TEST(Screencopy, ABufferShortOfItsPictureIsRefused) {
  ScreencopyFrames frames;
  std::vector<uint8_t> shm(100 * 4 * 10 - 1);
  auto s = frames.copied({shm.data(), shm.size(), 400, 100, 10, StreamPixels::Bgrx, false}, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "a buffer of 3999 bytes is short of its 100x10 picture (stride 400)");
  EXPECT_FALSE(frames.has_picture());
}

}  // namespace
}  // namespace pointwell::screen
