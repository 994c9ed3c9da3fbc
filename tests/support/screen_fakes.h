// Synthetic screens for the screen tests: frames filled by a function, a
// capturer that hands them out, a pointer reader and a clock the test moves.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "screen/hub.h"

namespace pointwell::screen::testing {

// A width × height BGRA frame (with `pad` bytes of padding per row) whose
// pixel (x, y) is `color(x, y)` as 0xRRGGBB.
inline RawFrame make_frame(uint32_t width, uint32_t height, const std::function<uint32_t(uint32_t, uint32_t)>& color,
                           size_t pad = 0) {
  RawFrame f;
  f.width = width;
  f.height = height;
  f.stride = size_t(width) * 4 + pad;
  f.pixels.assign(f.stride * height, 0xee);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t c = color(x, y);
      uint8_t* p = f.pixels.data() + y * f.stride + size_t(x) * 4;
      p[0] = c & 0xff;
      p[1] = (c >> 8) & 0xff;
      p[2] = (c >> 16) & 0xff;
      p[3] = 0xff;
    }
  return f;
}

// Something like a desktop: a gradient with a few sharp-edged boxes.
inline uint32_t desktop(uint32_t x, uint32_t y) {
  if ((x / 200 + y / 150) % 5 == 0 && x % 200 > 20 && y % 150 > 30) return 0xf0f0f0;
  return ((x * 255 / 2560) << 16) | ((y * 255 / 1600) << 8) | 0x60;
}

// Sets pixel (x, y) of a frame to 0xRRGGBB.
inline void set_pixel(RawFrame& f, uint32_t x, uint32_t y, uint32_t c) {
  uint8_t* p = f.pixels.data() + y * f.stride + size_t(x) * 4;
  p[0] = c & 0xff;
  p[1] = (c >> 8) & 0xff;
  p[2] = (c >> 16) & 0xff;
}

// Time as the test says it is.
struct FakeClock {
  std::mutex mutex;
  Clock::time_point t = Clock::time_point() + std::chrono::hours(1);
  Clock::time_point now() {
    std::lock_guard lock(mutex);
    return t;
  }
  void advance(std::chrono::microseconds d) {
    std::lock_guard lock(mutex);
    t += d;
  }
};

// Shared state of the fake screen: the frame to hand out and the pointer.
struct FakeScreen {
  std::mutex mutex;
  RawFrame frame;
  std::optional<Point> pointer;
  DisplayRect display{0, 0, 0, 0};
  std::atomic<int> captures{0};
  std::atomic<int> capturers_made{0};
  bool fail_capture = false;
  std::optional<std::string> fail_make;
  // Time one capture takes on the fake clock.
  std::chrono::microseconds capture_cost{0};
  // The capturer waits inside `frame` for a change (capture_cost then
  // stands for that wait).
  bool waits_for_changes = false;
  // The pointer reader learns of moves: each wait is recorded, none waits.
  bool pointer_waits = false;
  std::vector<std::chrono::milliseconds> pointer_waited;
  FakeClock* clock = nullptr;
};

class FakeCapturer : public Capturer {
 public:
  explicit FakeCapturer(std::shared_ptr<FakeScreen> s) : s_(std::move(s)) {}
  Result<RawFrame> frame() override {
    std::lock_guard lock(s_->mutex);
    ++s_->captures;
    if (s_->clock) s_->clock->advance(s_->capture_cost);
    if (s_->fail_capture) return Error("the screen went away");
    RawFrame out = s_->frame;
    // Damage the test set is reported once, as a capturer does: the next
    // frame reports what changed after this one.
    if (s_->frame.damage) s_->frame.damage->clear();
    return out;
  }
  bool waits_for_changes() const override { return s_->waits_for_changes; }

 private:
  std::shared_ptr<FakeScreen> s_;
};

class FakePointer : public PointerReader {
 public:
  explicit FakePointer(std::shared_ptr<FakeScreen> s) : s_(std::move(s)) {}
  std::optional<Point> location() override {
    std::lock_guard lock(s_->mutex);
    return s_->pointer;
  }
  DisplayRect main_display() override {
    std::lock_guard lock(s_->mutex);
    return s_->display;
  }
  bool wait_for_motion(std::chrono::milliseconds most) override {
    std::lock_guard lock(s_->mutex);
    if (!s_->pointer_waits) return false;
    s_->pointer_waited.push_back(most);
    return true;
  }

 private:
  std::shared_ptr<FakeScreen> s_;
};

// Services over a fake screen; with a clock, sleeping moves it instead of
// waiting (for loops driven step by step), else sleeping is real but short.
inline ScreenServices fake_services(std::shared_ptr<FakeScreen> s, FakeClock* clock = nullptr) {
  ScreenServices sv;
  sv.make_capturer = [s]() -> Result<std::unique_ptr<Capturer>> {
    ++s->capturers_made;
    {
      std::lock_guard lock(s->mutex);
      if (s->fail_make) return Error(*s->fail_make);
    }
    return std::unique_ptr<Capturer>(std::make_unique<FakeCapturer>(s));
  };
  sv.make_pointer_reader = [s]() -> Result<std::unique_ptr<PointerReader>> {
    return std::unique_ptr<PointerReader>(std::make_unique<FakePointer>(s));
  };
  if (clock) {
    s->clock = clock;
    sv.now = [clock] { return clock->now(); };
    sv.sleep = [clock](std::chrono::microseconds d) { clock->advance(d); };
  } else {
    sv.now = [] { return Clock::now(); };
    sv.sleep = [](std::chrono::microseconds d) {
      std::this_thread::sleep_for(std::min<std::chrono::microseconds>(d, std::chrono::milliseconds(20)));
    };
  }
  return sv;
}

}  // namespace pointwell::screen::testing
