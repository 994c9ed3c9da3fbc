// The hub: watcher counts and settings, the capture loop tick by tick on a
// fake clock (due test, unchanged-JPEG cadence, pacing), the cursor loop's
// thresholds and cadence, the probe, and the real threads starting and
// ending with the watchers.
#include "screen/hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/screen_fakes.h"

namespace pointwell::screen {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeScreen;

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_->frame = testing::make_frame(640, 400, testing::desktop);
    screen_->display = {0, 0, 640, 400};
    auto services = testing::fake_services(screen_, &clock_);
    // Threads are recorded, not started: the test runs the loops itself.
    services.start_thread = [this](const char* name, std::function<void()>) {
      started_.push_back(name);
      return true;
    };
    hub_ = Hub::create(std::move(services));
    rx_ = hub_->screen_tx.subscribe();
    cursor_rx_ = hub_->cursor_tx.subscribe();
  }

  CaptureLoop loop() {
    auto made = hub_->services().make_capturer();
    return CaptureLoop(hub_, std::move(made).value());
  }

  // Runs ticks, moving the clock by each pause; returns the packets sent.
  std::vector<ScreenPacket> run(CaptureLoop& l, int ticks, const std::function<void(int)>& before = nullptr) {
    std::vector<ScreenPacket> out;
    for (int i = 0; i < ticks; ++i) {
      if (before) before(i);
      auto pause = l.tick();
      while (auto got = rx_.try_recv()) {
        EXPECT_TRUE(got->value) << "lagged";
        if (got->value) out.push_back(*got->value);
      }
      if (!pause) break;
      clock_.advance(*pause);
    }
    return out;
  }

  static int count(const std::vector<ScreenPacket>& ps, ScreenPacket::Kind kind, bool keyframe = false) {
    int n = 0;
    for (auto& p : ps) n += p.kind == kind && (kind != ScreenPacket::Kind::Tiles || p.keyframe == keyframe);
    return n;
  }

  FakeClock clock_;
  std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
  std::vector<std::string> started_;
  std::shared_ptr<Hub> hub_;
  Broadcast<ScreenPacket>::Subscription rx_;
  Broadcast<CursorPacket>::Subscription cursor_rx_;
};

TEST(ScreenDue, EightyFivePercentOfTheInterval) {
  const auto t = Clock::time_point() + 1h;
  struct Case {
    std::optional<Clock::duration> since;
    uint32_t fps;
    bool due;
  } cases[] = {
      {std::nullopt, 20, true},  // never took a frame
      {42ms, 20, false},         // 50 ms interval: due after 42.5 ms
      {std::chrono::microseconds(42500), 20, true},
      {849ms, 0, false},  // fps 0 counts as 1: 1000 ms
      {850ms, 1, true},
      {28ms, 30, false},  // 1000 / 30 = 33 ms in whole milliseconds
      {std::chrono::microseconds(28050), 30, true},
  };
  for (const auto& c : cases) {
    std::optional<Clock::time_point> last;
    if (c.since) last = t - *c.since;
    EXPECT_EQ(due(last, c.fps, t), c.due) << c.fps;
  }
}

TEST_F(HubTest, WatchersAndSettings) {
  hub_->set_watching(true, true, StreamSettings{1280, 20});
  EXPECT_TRUE(hub_->force_keyframe.load());
  EXPECT_EQ(started_, (std::vector<std::string>{"screen-capture", "cursor-stream"}));
  hub_->set_watching(true, true, StreamSettings{800, 10});  // the last request wins for both
  hub_->set_watching(true, false, StreamSettings{480, 5});
  auto in = hub_->snapshot();
  EXPECT_EQ(in.tile_watchers, 2u);
  EXPECT_EQ(in.jpeg_watchers, 1u);
  EXPECT_EQ(in.tile_width, 800u);
  EXPECT_EQ(in.tile_fps, 10u);
  EXPECT_EQ(in.jpeg_width, 480u);
  EXPECT_EQ(started_.size(), 2u);  // the threads run already

  hub_->update_settings(false, 1000, 12);
  EXPECT_EQ(hub_->snapshot().jpeg_width, 1000u);
  hub_->set_watching(false, false, std::nullopt);
  hub_->set_watching(false, false, std::nullopt);  // already 0: stays 0
  hub_->update_settings(false, 600, 3);            // nobody watches JPEG: ignored
  in = hub_->snapshot();
  EXPECT_EQ(in.jpeg_watchers, 0u);
  EXPECT_EQ(in.jpeg_width, 1000u);
  EXPECT_EQ(in.tile_watchers, 2u);
}

TEST_F(HubTest, IdleTileWatcherGetsOneKeyframeThenNothing) {
  hub_->set_watching(true, true, StreamSettings{1920, 20});
  auto l = loop();
  auto sent = run(l, 40);  // two seconds at 20 fps
  EXPECT_EQ(count(sent, ScreenPacket::Kind::Size), 1);
  EXPECT_EQ(count(sent, ScreenPacket::Kind::Tiles, true), 1);
  EXPECT_EQ(count(sent, ScreenPacket::Kind::Tiles, false), 0);
  EXPECT_EQ(screen_->captures.load(), 40);
  EXPECT_FALSE(hub_->force_keyframe.load());

  // A change travels as a delta of the tiles it touched.
  sent = run(l, 1, [&](int) { testing::set_pixel(screen_->frame, 0, 0, 0x00ff00); });
  ASSERT_EQ(count(sent, ScreenPacket::Kind::Tiles, false), 1);
}

TEST_F(HubTest, UnchangedJpegIsSentEveryEighthDueTick) {
  hub_->set_watching(true, false, StreamSettings{480, 8});
  auto l = loop();
  auto sent = run(l, 17);
  // Ticks 1, 9 and 17; each a type-3 message 480 wide.
  ASSERT_EQ(count(sent, ScreenPacket::Kind::Jpeg), 3);
  EXPECT_EQ((*sent[0].bytes)[0], 3);
  EXPECT_EQ((*sent[0].bytes)[1], 0xff);  // the JPEG's start-of-image marker
  EXPECT_EQ((*sent[0].bytes)[2], 0xd8);

  // Moving the pointer over the still screen counts as a change; moving it
  // less than half a pixel does not.
  screen_->pointer = Point{100, 100};
  EXPECT_EQ(count(run(l, 1), ScreenPacket::Kind::Jpeg), 1);
  screen_->pointer = Point{100.3, 100};
  EXPECT_EQ(count(run(l, 1), ScreenPacket::Kind::Jpeg), 0);
  screen_->pointer = Point{101, 100};
  EXPECT_EQ(count(run(l, 1), ScreenPacket::Kind::Jpeg), 1);
}

TEST_F(HubTest, TilesAtThirtyAndJpegAtEightShareTheTicks) {
  hub_->set_watching(true, true, StreamSettings{1920, 30});
  hub_->set_watching(true, false, StreamSettings{640, 8});
  auto l = loop();
  const auto start = clock_.now();
  // Every tick changes the screen (a whole row, so the fingerprint sees it),
  // so every due JPEG tick sends.
  auto sent = run(l, 30, [&](int i) {
    for (uint32_t x = 0; x < 640; ++x) testing::set_pixel(screen_->frame, x, 0, 0x010101 * i);
  });
  const double seconds = std::chrono::duration<double>(clock_.now() - start).count();
  EXPECT_NEAR(seconds, 1.0, 0.05);
  EXPECT_EQ(screen_->captures.load(), 30);
  EXPECT_EQ(count(sent, ScreenPacket::Kind::Tiles, false) + count(sent, ScreenPacket::Kind::Tiles, true), 30);
  const int jpegs = count(sent, ScreenPacket::Kind::Jpeg);
  EXPECT_GE(jpegs, 7);  // about every fourth tick
  EXPECT_LE(jpegs, 8);
}

TEST_F(HubTest, PacingFollowsTheSmoothedWorkTime) {
  hub_->set_watching(true, false, StreamSettings{640, 20});
  auto l = loop();
  screen_->capture_cost = 10ms;
  EXPECT_EQ(l.tick(), std::chrono::microseconds(40000));  // 50 ms interval minus 10 spent
  screen_->capture_cost = 80ms;
  clock_.advance(40ms);
  // work = 0.7 × 10 + 0.3 × 80 = 31; max(50, 37.2) − 80 is below the 5 ms floor.
  EXPECT_EQ(l.tick(), std::chrono::microseconds(5000));
  EXPECT_NEAR(l.work_ms(), 31, 1e-9);

  // A failed capture waits a second and goes on.
  screen_->capture_cost = 0ms;
  screen_->fail_capture = true;
  clock_.advance(100ms);
  const auto before = clock_.now();
  EXPECT_EQ(l.tick(), std::chrono::microseconds(5000));
  EXPECT_EQ(clock_.now() - before, 1s);
}

TEST_F(HubTest, ACapturerThatWaitsForChangesIsAskedAgainAtOnceWhenNothingChanged) {
  hub_->set_watching(true, true, StreamSettings{640, 20});
  screen_->frame.damage = std::vector<FrameRect>{};
  screen_->capture_cost = 50ms;  // the capturer's own wait for a change
  struct Case {
    bool waits;
    bool changed;
    std::chrono::microseconds pause;
    const char* why;
  };
  const Case cases[] = {
      {true, false, 0us, "it waited for nothing: ask again at once"},
      {true, true, 10000us, "a change is paced as usual: max(50, 1.2 × 50) − 50 spent"},
      {false, false, 10000us, "a capturer that does not wait is paced as usual"},
  };
  for (const auto& c : cases) {
    auto l = loop();
    screen_->waits_for_changes = c.waits;
    l.tick();  // the first frame: unknown damage, a keyframe
    clock_.advance(50ms);
    screen_->frame.damage = c.changed ? std::vector<FrameRect>{{0, 0, 8, 8}} : std::vector<FrameRect>{};
    EXPECT_EQ(l.tick(), c.pause) << c.why;
  }
  // Nothing is captured before the stream is due, whatever came before.
  screen_->waits_for_changes = true;
  screen_->capture_cost = 1ms;
  auto l = loop();
  l.tick();
  clock_.advance(50ms);
  screen_->frame.damage = std::vector<FrameRect>{};
  EXPECT_EQ(l.tick(), 0us);
  const int before = screen_->captures.load();
  EXPECT_GT(l.tick(), 0us) << "not due 1 ms after the last frame: paced, not spinning";
  EXPECT_EQ(screen_->captures.load(), before);
}

TEST_F(HubTest, LastWatcherLeavingEndsTheLoop) {
  hub_->set_watching(true, true, StreamSettings{1920, 20});
  auto l = loop();
  EXPECT_TRUE(l.tick());
  hub_->set_watching(false, true, std::nullopt);
  EXPECT_FALSE(l.tick());
  EXPECT_FALSE(hub_->snapshot().capture_running);
  // A new watch starts a new thread.
  hub_->set_watching(true, false, StreamSettings{640, 8});
  EXPECT_EQ(started_, (std::vector<std::string>{"screen-capture", "cursor-stream", "screen-capture"}));
}

TEST_F(HubTest, OnlyJpegWatchersLeftResetsTheTileStream) {
  hub_->set_watching(true, true, StreamSettings{1920, 20});
  hub_->set_watching(true, false, StreamSettings{640, 8});
  auto l = loop();
  EXPECT_EQ(count(run(l, 3), ScreenPacket::Kind::Tiles, true), 1);
  hub_->set_watching(false, true, std::nullopt);
  (void)run(l, 3);
  // The next tile watcher gets a keyframe at once, though nothing changed.
  hub_->set_watching(true, true, StreamSettings{1920, 20});
  hub_->force_keyframe = false;
  EXPECT_EQ(count(run(l, 1), ScreenPacket::Kind::Tiles, true), 1);
}

TEST_F(HubTest, CursorThresholdAndCadence) {
  hub_->set_watching(true, true, StreamSettings{1920, 20});
  hub_->stream_width = 1920;  // threshold 65535 / 1920 = 34
  CursorLoop cursor(hub_, Poller(hub_->services().make_pointer_reader().value()));
  auto sent = [&] {
    std::vector<CursorPacket> out;
    while (auto got = cursor_rx_.try_recv())
      if (got->value) out.push_back(*got->value);
    return out;
  };
  auto step = [&](std::optional<Point> at, std::chrono::milliseconds later) {
    screen_->pointer = at;
    clock_.advance(later);
    EXPECT_TRUE(cursor.round());
    return sent();
  };
  // The display is 640 points wide: one point is 102.4 units.
  EXPECT_EQ(step(Point{320, 200}, 0ms), (std::vector<CursorPacket>{cursor_packet(32768, 32768, true)}));
  EXPECT_TRUE(step(Point{320.3, 200}, 100ms).empty());   // 31 units: below the threshold
  EXPECT_EQ(step(Point{320.4, 200}, 100ms).size(), 1u);  // 41 units
  EXPECT_TRUE(step(Point{330, 200}, 20ms).empty());      // moved, but only 20 ms later
  EXPECT_EQ(step(Point{330, 200}, 13ms).size(), 1u);     // 33 ms after the last send
  EXPECT_TRUE(step(Point{330, 200}, 900ms).empty());
  EXPECT_EQ(step(Point{330, 200}, 100ms).size(), 1u);  // idle: once a second
  EXPECT_EQ(step(std::nullopt, 40ms), (std::vector<CursorPacket>{cursor_packet(0, 0, false)}));

  hub_->set_watching(false, true, std::nullopt);
  EXPECT_FALSE(cursor.round());
  EXPECT_FALSE(hub_->snapshot().cursor_running);
}

TEST_F(HubTest, CursorWaitsForMovesUntilThePacketDueAnywayUnlessOneIsHeldBack) {
  hub_->set_watching(true, true, StreamSettings{1920, 20});
  hub_->stream_width = 1920;
  CursorLoop cursor(hub_, Poller(hub_->services().make_pointer_reader().value()));
  // A reader that can only be polled: poll.
  screen_->pointer = Point{320, 200};
  ASSERT_TRUE(cursor.round());
  EXPECT_FALSE(cursor.wait_for_motion());

  screen_->pointer_waits = true;
  clock_.advance(300ms);
  ASSERT_TRUE(cursor.round());
  EXPECT_TRUE(cursor.wait_for_motion());
  // Sent 300 ms ago: the once-a-second packet is due in 700 ms.
  EXPECT_EQ(screen_->pointer_waited, (std::vector<std::chrono::milliseconds>{700ms}));
  // A move within 33 ms of the last packet is held back: no waiting for
  // another move, or it would go out only then.
  clock_.advance(700ms);
  ASSERT_TRUE(cursor.round());  // the once-a-second packet
  screen_->pointer = Point{400, 200};
  clock_.advance(10ms);
  ASSERT_TRUE(cursor.round());
  EXPECT_FALSE(cursor.wait_for_motion());
  clock_.advance(30ms);
  ASSERT_TRUE(cursor.round());  // now it goes
  EXPECT_TRUE(cursor.wait_for_motion());
  EXPECT_EQ(screen_->pointer_waited.back(), 1000ms);
  // Rounded up: 999.6 ms left is a wait of 1000, not 999 and then 1 more.
  clock_.advance(400us);
  EXPECT_TRUE(cursor.wait_for_motion());
  EXPECT_EQ(screen_->pointer_waited.back(), 1000ms);
}

TEST_F(HubTest, Probe) {
  screen_->frame = testing::make_frame(2560, 1600, testing::desktop);
  EXPECT_EQ(hub_->probe(1280).value(), std::make_pair(1280u, 800u));
  EXPECT_EQ(hub_->probe(4000).value(), std::make_pair(2560u, 1600u));
  screen_->fail_make = "cannot open the X display :99";
  EXPECT_EQ(hub_->probe(1280).error().render(), "cannot open the X display :99");
  screen_->fail_make.reset();

  // While a capture runs, its latest frame gives the size: no capturer of
  // the probe's own. Once it stops, probes capture again.
  hub_->set_watching(true, false, StreamSettings{1280, 8});
  auto l = loop();
  run(l, 1);
  const int made = screen_->capturers_made;
  EXPECT_EQ(hub_->probe(1280).value(), std::make_pair(1280u, 800u));
  EXPECT_EQ(screen_->capturers_made, made);
  hub_->set_watching(false, false, std::nullopt);
  run(l, 1);
  screen_->frame = testing::make_frame(640, 400, testing::desktop);
  EXPECT_EQ(hub_->probe(1280).value(), std::make_pair(640u, 400u));
  EXPECT_EQ(screen_->capturers_made, made + 1);

  auto none = Hub::create(ScreenServices{});
  EXPECT_FALSE(none->capture_advertised());
  EXPECT_EQ(none->probe(1280).error().render(), "no screen capture on this platform yet");
}

TEST(ScreenThreads, StartWithTheFirstWatcherAndEndWithTheLast) {
  auto screen = std::make_shared<FakeScreen>();
  screen->frame = testing::make_frame(320, 200, testing::desktop);
  screen->pointer = Point{10, 10};
  screen->display = {0, 0, 320, 200};
  auto hub = Hub::create(testing::fake_services(screen));
  auto rx = hub->screen_tx.subscribe();
  auto cursor_rx = hub->cursor_tx.subscribe();
  auto wait_for = [](const std::function<bool()>& ok) {
    for (int i = 0; i < 300; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto keyframe = [&] {
    while (auto got = rx.try_recv())
      if (got->value && got->value->keyframe) return true;
    return false;
  };

  for (int round = 1; round <= 2; ++round) {
    hub->set_watching(true, true, StreamSettings{1920, 20});
    EXPECT_TRUE(wait_for(keyframe));
    EXPECT_TRUE(wait_for([&] { return cursor_rx.try_recv().has_value(); }));
    hub->set_watching(false, true, std::nullopt);
    EXPECT_TRUE(wait_for([&] {
      auto in = hub->snapshot();
      return !in.capture_running && !in.cursor_running;
    }));
    EXPECT_EQ(screen->capturers_made.load(), round);
  }

  // A capturer that cannot be made ends the thread; the next watch retries.
  screen->fail_make = "no X display (DISPLAY is not set)";
  hub->set_watching(true, false, StreamSettings{640, 8});
  EXPECT_TRUE(wait_for([&] { return !hub->snapshot().capture_running; }));
  hub->set_watching(true, false, StreamSettings{640, 8});
  EXPECT_TRUE(wait_for([&] { return screen->capturers_made.load() == 4; }));
  EXPECT_TRUE(wait_for([&] { return !hub->snapshot().capture_running; }));
  EXPECT_EQ(hub->snapshot().jpeg_watchers, 2u);
}

TEST(ScreenThreads, AtExitEveryWatchEndsAndTheThreadsAreWaitedFor) {
  auto screen = std::make_shared<FakeScreen>();
  screen->frame = testing::make_frame(320, 200, testing::desktop);
  screen->pointer = Point{10, 10};
  screen->display = {0, 0, 320, 200};
  auto services = testing::fake_services(screen);
  // Each thread lingers a little after its loop, as one closing its display.
  std::atomic<int> ended{0};
  services.start_thread = [&ended](const char*, std::function<void()> body) {
    std::thread([body = std::move(body), &ended] {
      body();
      ++ended;
    }).detach();
    return true;
  };
  auto hub = Hub::create(std::move(services));
  auto rx = hub->screen_tx.subscribe();
  hub->set_watching(true, true, StreamSettings{1920, 20});
  hub->set_watching(true, false, StreamSettings{640, 8});
  for (int i = 0; i < 300 && !rx.try_recv(); ++i) std::this_thread::sleep_for(10ms);

  EXPECT_TRUE(hub->stop_for_exit(3s));
  const auto in = hub->snapshot();
  EXPECT_FALSE(in.capture_running);
  EXPECT_FALSE(in.cursor_running);
  EXPECT_EQ(in.tile_watchers + in.jpeg_watchers, 0u);
  // A phone asking now starts nothing.
  const int made = screen->capturers_made.load();
  hub->set_watching(true, true, StreamSettings{1920, 20});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(screen->capturers_made.load(), made);
  EXPECT_FALSE(hub->snapshot().capture_running);
  for (int i = 0; i < 300 && ended.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace pointwell::screen
