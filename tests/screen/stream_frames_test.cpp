// The state a pushed screen stream feeds: sequences of buffers and frames
// (damage gathered between frames, sizes, ends, layouts, waits) and the
// pointer from the cursor metadata.
#include "screen/stream_frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pointwell::screen {
namespace {

using namespace std::chrono_literals;
using Rects = std::vector<FrameRect>;

// One step of a stream's life: a buffer with a picture (its damage painted
// with a new value over the previous picture, or the whole picture when the
// damage is unknown or the size new), a frame taken with what it must say,
// a frame handed back, the stream's end.
struct Step {
  // The kind decides which fields run() reads: Picture uses the size and damage, Take the error or
  // else the damage, End only the error, Recycle nothing.
  enum Kind { Picture, Take, Recycle, End } kind;
  uint32_t width = 0, height = 0;
  // No value means the damage is unknown, while an empty list means nothing changed; the checks
  // treat the two as different.
  Damage damage;      // Picture: its damage; Take: the frame's
  std::string error;  // Take: the error expected (a part of it); End: the reason
};

Step picture(uint32_t w, uint32_t h, Damage d = std::nullopt) { return {Step::Picture, w, h, std::move(d), {}}; }
Step take(Damage d) { return {Step::Take, 0, 0, std::move(d), {}}; }
Step take_error(std::string e) { return {Step::Take, 0, 0, std::nullopt, std::move(e)}; }
Step recycle() { return {Step::Recycle}; }
Step end(std::string why) { return {Step::End, 0, 0, std::nullopt, std::move(why)}; }

// Feeds the steps, checking each frame's damage, size and every pixel
// against the newest picture.
void run(const std::vector<Step>& steps, const char* why) {
  SCOPED_TRACE(why);
  // The 10 ms limit is part of the text the "no picture within the limit" case expects, so the two
  // must change together.
  auto frames = std::make_shared<StreamFrames>(10ms);
  StreamCapturer capturer(frames);
  std::vector<uint8_t> expected;  // BGRx rows of the newest picture
  uint32_t width = 0, height = 0;
  // Goes up by one for each picture, so bytes left over from an earlier picture differ from the
  // newest. The longest sequence has 41 pictures, well short of wrapping at 256.
  uint8_t value = 0;
  // The latest taken frame, kept until a Recycle step hands it back. A Take without a Recycle
  // before it replaces the old frame, which then never returns to the capturer.
  std::optional<RawFrame> last;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    switch (s.kind) {
      case Step::Picture: {
        ++value;
        // With a new size the whole picture is repainted even when the step names damage:
        // picture(8, 3, a) after a 4x2 picture fills all 96 bytes.
        if (s.width != width || s.height != height || !s.damage) {
          width = s.width;
          height = s.height;
          expected.assign(size_t(width) * height * 4, value);
        } else {
          // Painting clips to the picture. For {2, 1, 50, 50} in 4x2, y stops at min(51, 2) and x
          // at min(52, 4), so only pixels (2, 1) and (3, 1) change.
          for (const FrameRect& r : *s.damage)
            for (uint32_t y = r.y; y < std::min(r.y + r.height, height); ++y)
              for (uint32_t x = r.x; x < std::min(r.x + r.width, width); ++x)
                std::fill_n(&expected[(size_t(y) * width + x) * 4], 4, value);
        }
        // The damage goes in as the step gave it, unclipped, so cutting it to the picture is left
        // to the code under test.
        StreamPicture p{expected.data(), expected.size(),    size_t(width) * 4, width,
                        height,          StreamPixels::Bgrx, s.damage};
        // A picture must be accepted even after the stream's end; the end shows only in the next
        // Take.
        ASSERT_TRUE(frames->picture(p).ok());
        break;
      }
      case Step::Take: {
        auto f = capturer.frame();
        // An empty error means a frame is expected, so take_error needs a text that is not empty.
        if (!s.error.empty()) {
          ASSERT_FALSE(f.ok());
          EXPECT_NE(f.error().render().find(s.error), std::string::npos) << f.error().render();
          break;
        }
        ASSERT_TRUE(f.ok()) << f.error().render();
        // Compares the rectangles in order and unclipped, so a_and_b matches only if the damage is
        // gathered in the order the buffers came.
        EXPECT_EQ(f->damage, s.damage);
        EXPECT_EQ(f->width, width);
        EXPECT_EQ(f->height, height);
        EXPECT_EQ(f->stride, size_t(width) * 4);
        // Compares the whole picture, not just the damage, so a handed-back frame that missed an
        // earlier change shows up by its old values.
        EXPECT_TRUE(f->pixels == expected) << "the frame's pixels are not the newest picture";
        // Moved out only after the checks, which still need the pixels.
        last = std::move(f).value();
        break;
      }
      case Step::Recycle:
        ASSERT_TRUE(last);
        capturer.recycle(std::move(*last));
        // Moving from the value leaves the optional engaged; the reset makes a second Recycle
        // without a Take fail the assertion above.
        last.reset();
        break;
      case Step::End: frames->end(s.error); break;
    }
  }
}

TEST(StreamFrames, SequencesOfBuffersAndFrames) {
  // In a 4x2 picture, a covers pixels (1, 0) and (2, 0) and b covers pixel (0, 1), so they never
  // overlap and a missed one is visible.
  const Rects a{{1, 0, 2, 1}}, b{{0, 1, 1, 1}}, a_and_b{{1, 0, 2, 1}, {0, 1, 1, 1}};
  const Rects none{};
  // Forty buffers arrive between two frames, each with known damage, yet unknown is expected. The
  // case relies on the kept damage reaching back less far than that; if more is ever kept, the
  // loop must grow.
  std::vector<Step> behind{picture(4, 2), take(std::nullopt), recycle()};
  for (int i = 0; i < 40; ++i) behind.push_back(picture(4, 2, a));
  behind.push_back(take(std::nullopt));

  struct Case {
    const char* why;
    std::vector<Step> steps;
  } cases[] = {
      {"the first frame's damage is unknown; with no buffer since, nothing changed",
       {picture(4, 2, a), take(std::nullopt), recycle(), take(none), take(none)}},
      {"the same without handing frames back: the picture is copied again",
       {picture(4, 2), take(std::nullopt), take(none), picture(4, 2, a), take(a)}},
      {"damage of every buffer since the previous frame, only those rectangles copied into the returned frame",
       {picture(4, 2), take(std::nullopt), recycle(), picture(4, 2, a), picture(4, 2, b), take(a_and_b), recycle(),
        picture(4, 2, b), take(b)}},
      {"one buffer that did not say makes the gathered damage unknown",
       {picture(4, 2), take(std::nullopt), recycle(), picture(4, 2, a), picture(4, 2), picture(4, 2, b),
        take(std::nullopt), recycle(), picture(4, 2, b), take(b)}},
      {"damage reaching past the frame is copied clipped",
       {picture(4, 2), take(std::nullopt), recycle(), picture(4, 2, Rects{{2, 1, 50, 50}}),
        take(Rects{{2, 1, 50, 50}})}},
      {"a new size fails the next frame once; the one after has the new size, its damage unknown",
       {picture(4, 2), take(std::nullopt), recycle(), picture(8, 3, a), take_error("size changed from 4x2 to 8x3"),
        take(std::nullopt), recycle(), picture(8, 3, b), take(b)}},
      {"a size that comes and goes between frames still fails once",
       {picture(4, 2), take(std::nullopt), picture(8, 3), picture(6, 6), take_error("from 4x2 to 6x6"),
        take(std::nullopt)}},
      {"a size that comes back between frames: no error, but what changed is unknown",
       {picture(4, 2), take(std::nullopt), recycle(), picture(8, 3, a), picture(4, 2, b), take(std::nullopt)}},
      {"a reader further behind than the kept damage gets unknown", behind},
      {"the end fails every later frame, pictures or not",
       {picture(4, 2), take(std::nullopt), end("the screen stream ended"), take_error("the screen stream ended"),
        picture(4, 2), take_error("the screen stream ended")}},
      {"the first reason for the end stays",
       {end("the screen stream failed: gone"), end("the screen stream ended"), take_error("failed: gone")}},
      {"no picture within the limit", {take_error("no picture from the screen stream in 10 ms")}},
  };
  // Each case gets its own stream and capturer, so an end or a size does not carry over. A failed
  // ASSERT leaves only run(), and the cases after it still run.
  for (const auto& c : cases) run(c.steps, c.why);
}

TEST(StreamFrames, ConvertsLayoutsAndDropsRowPadding) {
  // One 2 × 2 picture, rows of 12 bytes (4 of them padding); pixel (x, y)
  // is red 10 * (x + 2y) + 1, green +2, blue +3, the fourth byte 0x77.
  struct Case {
    StreamPixels order;
    // These offsets place the same colours differently in each layout, so a single expected BGRx
    // result serves all four.
    int red, green, blue;  // the byte of each channel in a source pixel
  } cases[] = {
      {StreamPixels::Bgrx, 2, 1, 0},
      {StreamPixels::Bgra, 2, 1, 0},
      {StreamPixels::Rgbx, 0, 1, 2},
      {StreamPixels::Rgba, 0, 1, 2},
  };
  for (const auto& c : cases) {
    // The padding keeps 0xee, a value no pixel byte has, so a padding byte copied into the frame
    // would be noticed.
    std::vector<uint8_t> source(24, 0xee);
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 2; ++x) {
        // Rows start 12 bytes apart: pixel (1, 1) begins at byte 12 + 4 = 16 and ends at 20, the
        // size passed below.
        uint8_t* p = &source[y * 12 + x * 4];
        const uint8_t base = uint8_t(10 * (x + 2 * y));
        p[c.red] = base + 1;
        p[c.green] = base + 2;
        p[c.blue] = base + 3;
        // Expected to come through unchanged in every layout, including those where it is not
        // alpha.
        p[3] = 0x77;
      }
    auto frames = std::make_shared<StreamFrames>();
    // The last row needs no padding after it.
    ASSERT_TRUE(frames->picture({source.data(), 20, 12, 2, 2, c.order, std::nullopt}).ok());
    StreamCapturer capturer(frames);
    auto f = capturer.frame();
    ASSERT_TRUE(f.ok());
    // Rows are packed to 8 bytes. Pixel (0, 1) has base 20, so red 21, green 22 and blue 23 appear
    // as 23, 22, 21.
    const std::vector<uint8_t> bgrx{3, 2, 1, 0x77, 13, 12, 11, 0x77, 23, 22, 21, 0x77, 33, 32, 31, 0x77};
    EXPECT_EQ(f->pixels, bgrx) << int(c.order);
  }
}

TEST(StreamFrames, RefusesBuffersShortOfTheirPicture) {
  // A 4x2 picture with stride 16 needs 32 bytes. With 64 here, the stride, width and null cases
  // cannot fail for want of bytes.
  std::vector<uint8_t> bytes(64, 1);
  struct Case {
    StreamPicture picture;
    const char* error;
    const char* why;
  } cases[] = {
      {{bytes.data(), 31, 16, 4, 2, StreamPixels::Bgrx, {}},
       "a buffer of 31 bytes is short of its 4x2 picture (stride 16)",
       "one byte short"},
      {{bytes.data(), 64, 12, 4, 2, StreamPixels::Bgrx, {}},
       "a buffer of 64 bytes is short of its 4x2 picture (stride 12)",
       "a stride shorter than a row"},
      {{bytes.data(), 64, 16, 0, 2, StreamPixels::Bgrx, {}}, "empty picture", "no width"},
      {{nullptr, 64, 16, 4, 2, StreamPixels::Bgrx, {}}, "empty picture", "no data"},
  };
  for (const auto& c : cases) {
    auto frames = std::make_shared<StreamFrames>(1ms);
    // A valid 1x2 picture goes in first, to show that a refused one neither replaces it nor raises
    // the count.
    ASSERT_TRUE(frames->picture({bytes.data(), 8, 4, 1, 2, StreamPixels::Bgrx, {}}).ok());
    auto refused = frames->picture(c.picture);
    ASSERT_FALSE(refused.ok()) << c.why;
    EXPECT_EQ(refused.error().render(), c.error) << c.why;
    EXPECT_EQ(frames->pictures(), 1u) << c.why;
    // A new capturer has no earlier frame to compare sizes with, so a size change cannot be the
    // reason for an error here.
    auto f = StreamCapturer(frames).frame();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->width, 1u) << c.why << ": the previous picture stays";
  }
}

TEST(StreamFrames, DamageRegionsAreCutAtTheOrigin) {
  // Cutting keeps the far edge: x -5 with width 10 ends at 5, leaving x 0 and width 5. At y -4
  // with height 4 the bottom edge is 0, so nothing is left. The smallest int32_t checks a start
  // that cannot be negated in 32 bits.
  struct Case {
    int32_t x, y;
    uint32_t w, h;
    std::optional<FrameRect> expected;
  } cases[] = {
      {5, 6, 7, 8, FrameRect{5, 6, 7, 8}},
      {-5, 2, 10, 3, FrameRect{0, 2, 5, 3}},
      {3, -4, 2, 4, std::nullopt},  // wholly above
      {-2147483647 - 1, 0, 4294967295u, 1, FrameRect{0, 0, 2147483647, 1}},
      {1, 1, 0, 5, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(damage_region(c.x, c.y, c.w, c.h), c.expected) << c.x << "," << c.y;
}

TEST(StreamFrames, WaitsForTheFirstPictureOrTheEnd) {
  std::vector<uint8_t> bytes(16, 9);
  {
    // The limit is far above the 20 ms delay, so it is the picture that ends the wait, not the
    // limit.
    auto frames = std::make_shared<StreamFrames>(30s);
    std::thread later([&] {
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(frames->picture({bytes.data(), 16, 8, 2, 2, StreamPixels::Bgrx, {}}).ok());
    });
    auto f = StreamCapturer(frames).frame();
    // Joined before any ASSERT, which could return early: destroying a thread that is still
    // joinable terminates the program.
    later.join();
    ASSERT_TRUE(f.ok()) << f.error().render();
    EXPECT_EQ(f->pixels, bytes);
  }
  {
    auto frames = std::make_shared<StreamFrames>(30s);
    std::thread later([&] {
      std::this_thread::sleep_for(20ms);
      frames->end("the screen stream's node went away");
    });
    auto f = StreamCapturer(frames).frame();
    // The same order as above: join first, then check.
    later.join();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().render(), "the screen stream's node went away");
  }
}

// Pictures arriving on another thread while frames are taken and handed
// back: every frame is one whole picture, never parts of two.
TEST(StreamFrames, FramesAreNeverTornByPicturesArrivingMeanwhile) {
  auto frames = std::make_shared<StreamFrames>(5s);
  constexpr uint32_t kW = 256, kH = 128;
  // Atomic because the producer writes it while the loop below reads it.
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<uint8_t> p(size_t(kW) * kH * 4);
    // The values wrap, with picture 256 painted as 0, but neighbouring pictures still differ, so a
    // mix of two would show.
    for (int n = 1; n <= 300; ++n) {
      std::fill(p.begin(), p.end(), uint8_t(n));
      // Half of them say they changed everything, half do not say.
      Damage d = n % 2 ? Damage(Rects{{0, 0, kW, kH}}) : std::nullopt;
      ASSERT_TRUE(frames->picture({p.data(), p.size(), size_t(kW) * 4, kW, kH, StreamPixels::Bgrx, d}).ok());
    }
    // Set after the last picture, so the loop keeps taking frames for as long as the producer
    // feeds them.
    done = true;
  });
  StreamCapturer capturer(frames);
  int taken = 0;
  // The second condition makes sure at least one frame is checked even if the producer finishes
  // first.
  while (!done || taken == 0) {
    auto f = capturer.frame();
    ASSERT_TRUE(f.ok()) << f.error().render();
    const uint8_t first = f->pixels[0];
    ASSERT_TRUE(std::all_of(f->pixels.begin(), f->pixels.end(), [&](uint8_t b) { return b == first; }))
        << "a frame mixed two pictures";
    // Handing each frame back lets later ones be built in a used buffer, where old pixels could
    // remain.
    capturer.recycle(std::move(f).value());
    ++taken;
  }
  producer.join();
  // No more pictures can come after the join, so this frame must show picture 300, whose bytes are
  // 300 - 256 = 44.
  auto last = capturer.frame();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->pixels[0], uint8_t(300 % 256));
}

TEST(StreamFrames, PointerFromTheCursorMetadata) {
  auto frames = std::make_shared<StreamFrames>();
  StreamPointer pointer(frames);
  EXPECT_FALSE(pointer.location()) << "no cursor metadata yet";
  std::vector<uint8_t> bytes(size_t(1280) * 800 * 4);
  ASSERT_TRUE(frames->picture({bytes.data(), bytes.size(), 1280 * 4, 1280, 800, StreamPixels::Bgrx, {}}).ok());
  const DisplayRect d = pointer.main_display();
  EXPECT_EQ(std::tie(d.x, d.y, d.width, d.height), std::make_tuple(0.0, 0.0, 1280.0, 800.0));

  frames->cursor({1, 100, 200});
  auto at = pointer.location();
  ASSERT_TRUE(at);
  EXPECT_EQ(std::tie(at->x, at->y), std::make_tuple(100.0, 200.0));
  // In the cursor packets: 100 / 1280 and 200 / 800 of 65535.
  Poller poller(std::make_unique<StreamPointer>(frames));
  // Rounded to the nearest: 100 / 1280 * 65535 is 5119.92 and gives 5120; 200 / 800 * 65535 is
  // 16383.75 and gives 16384.
  EXPECT_EQ(poller.sample(), (CursorSample{5120, 16384, true}));

  // Id 0 hides the pointer whatever position comes with it, and the sample below reports 0, 0
  // rather than 300, 300.
  frames->cursor({0, 300, 300});
  EXPECT_FALSE(pointer.location()) << "id 0: no cursor on the stream";
  EXPECT_EQ(poller.sample(), (CursorSample{0, 0, false}));
  // Another id that is not 0 brings the pointer back, so the end below has a visible pointer to
  // hide.
  frames->cursor({7, 640, 400});
  EXPECT_TRUE(pointer.location());
  frames->end("the screen stream ended");
  EXPECT_FALSE(pointer.location()) << "the stream ended";
}

}  // namespace
}  // namespace pointwell::screen
