// The tile stream when the capturer tells what changed: which tiles a list
// of rectangles touches, how lists add up, the encoders reading captured
// pixels directly, and the packets of frames with damage compared byte for
// byte with the packets of the same frames without it (the full-frame path,
// which hashes every tile).
#include <gtest/gtest.h>

#include "screen/hub.h"
#include "screen/tiles.h"
#include "support/screen_fakes.h"

namespace pointwell::screen {
namespace {

using namespace std::chrono_literals;
using testing::make_frame;
using testing::set_pixel;

TEST(ScreenDamage, TilesTouchingRectangles) {
  // 1920 × 1080: 15 columns, 9 rows (the last one 56 pixels high).
  struct Case {
    const char* why;
    std::vector<FrameRect> rects;
    std::vector<TilePos> tiles;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one pixel", {{5, 5, 1, 1}}, {{0, 0}}},
      {"ends right before the next tile", {{0, 0, 128, 128}}, {{0, 0}}},
      {"starts on a tile edge", {{128, 256, 1, 1}}, {{1, 2}}},
      {"spans a corner", {{127, 127, 2, 2}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {"the last partial tile", {{1919, 1079, 1, 1}}, {{14, 8}}},
      {"clipped at the frame's edge", {{1900, 1070, 500, 500}}, {{14, 8}}},
      {"outside the frame", {{1920, 0, 10, 10}, {0, 1080, 10, 10}}, {}},
      {"empty rectangles", {{300, 300, 0, 10}, {300, 300, 10, 0}}, {}},
      {"overlaps listed once, row-major",
       {{300, 130, 10, 10}, {0, 0, 400, 200}, {260, 0, 1, 1}},
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {"huge sizes do not wrap",
       {{1000, 1000, UINT32_MAX, UINT32_MAX}},
       {{7, 7},
        {8, 7},
        {9, 7},
        {10, 7},
        {11, 7},
        {12, 7},
        {13, 7},
        {14, 7},
        {7, 8},
        {8, 8},
        {9, 8},
        {10, 8},
        {11, 8},
        {12, 8},
        {13, 8},
        {14, 8}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tiles_touching(c.rects, 1920, 1080), c.tiles) << c.why;
}

TEST(ScreenDamage, AddingDamage) {
  Damage none;  // unknown
  add_damage(none, std::vector<FrameRect>{{1, 2, 3, 4}});
  EXPECT_FALSE(none) << "unknown stays unknown";

  Damage d = std::vector<FrameRect>{};
  add_damage(d, std::vector<FrameRect>{{1, 2, 3, 4}});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<FrameRect>{{1, 2, 3, 4}}));
  add_damage(d, Damage{});
  EXPECT_FALSE(d) << "unknown makes unknown";

  // Many rectangles are merged into their bounding box: the list stays
  // short and still covers every one.
  Damage many = std::vector<FrameRect>{};
  std::vector<FrameRect> added;
  for (uint32_t i = 0; i < 100; ++i) {
    added.push_back({10 + i * 7, 500 - i * 3, 2, 1});
    add_damage(many, std::vector<FrameRect>{added.back()});
  }
  ASSERT_TRUE(many);
  EXPECT_LE(many->size(), 64u);
  EXPECT_LT(many->size(), added.size());
  for (const auto& a : added) {
    bool covered = false;
    for (const auto& r : *many)
      covered =
          covered || (a.x >= r.x && a.y >= r.y && a.x + a.width <= r.x + r.width && a.y + a.height <= r.y + r.height);
    EXPECT_TRUE(covered) << a.x << "," << a.y;
  }
}

TEST(ScreenDamage, CapturedPixelsEncodeLikeTheirRgbFrame) {
  // Padded rows and a partial last tile row and column.
  auto raw = make_frame(300, 200, testing::desktop, 12);
  auto rgb = scale_frame(raw, 300).value();
  const std::vector<TilePos> tiles{{0, 0}, {2, 0}, {1, 1}, {2, 1}};
  EXPECT_EQ(encode_delta(raw, tiles, kTileQuality).value(), encode_delta(rgb, tiles, kTileQuality).value());
  EXPECT_EQ(encode_keyframe(raw, kTileQuality).value(), encode_keyframe(rgb, kTileQuality).value());

  auto broken = raw;
  broken.pixels.resize(100);
  EXPECT_EQ(encode_keyframe(broken, kTileQuality).error().render(), "frame shorter than its geometry");
  EXPECT_FALSE(encode_delta(raw, {{3, 0}}, kTileQuality).ok()) << "a tile outside the frame";
}

uint16_t u16(const std::vector<uint8_t>& b, size_t i) { return uint16_t(b[i] | b[i + 1] << 8); }

// One tile stream fed frames with their damage, one fed the same frames
// without it; everything each sends is collected.
class DamageAgainstFullFrames : public ::testing::Test {
 protected:
  struct Side {
    std::shared_ptr<Hub> hub = Hub::create(ScreenServices{});
    Broadcast<ScreenPacket>::Subscription rx = hub->screen_tx.subscribe();
    TileStream stream;
    std::vector<ScreenPacket> take() {
      std::vector<ScreenPacket> out;
      while (auto got = rx.try_recv())
        if (got->value) out.push_back(*got->value);
      return out;
    }
  };

  // The current picture goes to both: to one with `damage`, to the other
  // with its fingerprint (as the hub would compute it) and no damage.
  void step(const Damage& damage, Clock::time_point at, bool due = true) {
    RawFrame with = frame_;
    with.damage = damage;
    if (!due) {
      damaged_.stream.skipped(with);
      return;
    }
    damaged_.stream.frame(*damaged_.hub, with, 0, settings_, at);
    full_.stream.frame(*full_.hub, frame_, fingerprint(frame_), settings_, at);
    auto a = damaged_.take(), b = full_.take();
    ASSERT_EQ(a.size(), b.size()) << "at step " << steps_;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].kind, b[i].kind) << "at step " << steps_;
      EXPECT_EQ(a[i].keyframe, b[i].keyframe) << "at step " << steps_;
      EXPECT_EQ(a[i].width, b[i].width);
      if (a[i].bytes && b[i].bytes) {
        EXPECT_EQ(*a[i].bytes, *b[i].bytes) << "at step " << steps_;
      } else {
        EXPECT_EQ(bool(a[i].bytes), bool(b[i].bytes));
      }
    }
    sent_.push_back(a);
    ++steps_;
  }

  // A box of one colour; its rows are wide enough for the fingerprint to
  // see it.
  void box(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t c) {
    for (uint32_t j = y; j < std::min(y + h, frame_.height); ++j)
      for (uint32_t i = x; i < std::min(x + w, frame_.width); ++i) set_pixel(frame_, i, j, c);
  }

  // What the damaged side sent at the last step: (keyframe, tiles listed).
  std::pair<bool, size_t> last() const {
    for (const auto& p : sent_.back())
      if (p.kind == ScreenPacket::Kind::Tiles)
        return {p.keyframe, p.keyframe ? 1 : size_t(p.bytes->at(8) | p.bytes->at(9) << 8)};
    return {false, 0};
  }

  RawFrame frame_ = make_frame(1920, 1080, testing::desktop, 8);
  TileSettings settings_{1920, 20};
  Side damaged_, full_;
  std::vector<std::vector<ScreenPacket>> sent_;
  int steps_ = 0;
  Clock::time_point t_ = Clock::time_point() + 1h;
};

TEST_F(DamageAgainstFullFrames, SamePacketsForTheSameFrames) {
  using R = std::vector<FrameRect>;
  step(Damage{}, t_);  // the first frame: unknown, a keyframe
  EXPECT_TRUE(last().first);

  step(R{}, t_ + 50ms);  // nothing changed: nothing sent
  EXPECT_TRUE(sent_.back().empty());

  box(100, 100, 200, 40, 0xff0000);  // across a tile edge
  step(R{{100, 100, 200, 40}}, t_ + 100ms);
  EXPECT_EQ(last(), std::make_pair(false, size_t(6)));

  box(1800, 1030, 120, 50, 0x00ff00);  // the last partial tile
  step(R{{1800, 1030, 120, 50}}, t_ + 150ms);
  EXPECT_EQ(last(), std::make_pair(false, size_t(1)));

  // A rectangle larger than the change: only changed tiles are sent.
  box(600, 600, 120, 30, 0x0000ff);
  step(R{{0, 0, 1920, 1080}}, t_ + 200ms);
  EXPECT_EQ(last(), std::make_pair(false, size_t(2)));

  // Drawn over with the same picture: reported, nothing to send.
  step(R{{600, 600, 120, 30}}, t_ + 250ms);
  EXPECT_TRUE(sent_.back().empty());

  // Changes in frames the stream was not due for still arrive.
  box(1000, 200, 300, 20, 0x123456);
  step(R{{1000, 200, 300, 20}}, t_ + 260ms, false);
  box(10, 900, 300, 20, 0x654321);
  step(R{{10, 900, 300, 20}}, t_ + 270ms, false);
  step(R{}, t_ + 300ms);
  EXPECT_EQ(last(), std::make_pair(false, size_t(7)));

  // A requested keyframe, granted 500 ms after the last one, even unchanged.
  damaged_.hub->force_keyframe = true;
  full_.hub->force_keyframe = true;
  step(R{}, t_ + 550ms);
  EXPECT_TRUE(last().first);

  // Over 60 % of the tiles: a keyframe.
  box(0, 0, 1920, 800, 0x808080);
  step(R{{0, 0, 1920, 400}, {0, 400, 1920, 400}}, t_ + 600ms);
  EXPECT_TRUE(last().first);

  // Scaled streams hash every tile of the scaled frame.
  settings_ = {960, 20};
  step(R{}, t_ + 650ms);
  EXPECT_TRUE(last().first) << "new settings";
  box(500, 500, 300, 30, 0xabcdef);
  step(R{{500, 500, 300, 30}}, t_ + 700ms);
  EXPECT_FALSE(last().first);
  EXPECT_GE(last().second, 1u);
  step(R{}, t_ + 750ms);
  EXPECT_TRUE(sent_.back().empty());

  // Back at full size, then a frame whose damage is unknown again (a new
  // capturer, a size change): every tile is looked at.
  settings_ = {1920, 20};
  step(R{}, t_ + 800ms);
  EXPECT_TRUE(last().first);
  box(1500, 50, 300, 30, 0x010203);
  step(Damage{}, t_ + 850ms);
  EXPECT_EQ(last(), std::make_pair(false, size_t(4)));
}

TEST_F(DamageAgainstFullFrames, SmallChangesTheFingerprintMissesAreSentAtOnce) {
  step(Damage{}, t_);
  // One pixel: the sampled fingerprint does not change, so the full-frame
  // path waits for the next change it sees; told what changed, the stream
  // sends the tile now.
  set_pixel(frame_, 1000, 700, 0xff00ff);
  RawFrame with = frame_;
  with.damage = std::vector<FrameRect>{{1000, 700, 1, 1}};
  damaged_.stream.frame(*damaged_.hub, with, 0, settings_, t_ + 50ms);
  full_.stream.frame(*full_.hub, frame_, fingerprint(frame_), settings_, t_ + 50ms);
  auto a = damaged_.take(), b = full_.take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].keyframe);
  EXPECT_EQ(a[0].bytes->at(8), 1) << "one tile";
  EXPECT_EQ(u16(*a[0].bytes, 10), 7);  // column 1000 / 128
  EXPECT_EQ(u16(*a[0].bytes, 12), 5);  // row 700 / 128
  EXPECT_TRUE(b.empty()) << "the fingerprint saw it after all; pick another pixel";
}

TEST(ScreenDamageHub, ChangesCapturedForJpegTicksReachTheTileStream) {
  // Tiles at 5 fps and JPEG at 20: most captures are for the JPEG stream
  // only. Two hubs over the same pictures, one told what changed.
  testing::FakeClock clock;
  struct Side {
    std::shared_ptr<testing::FakeScreen> screen = std::make_shared<testing::FakeScreen>();
    std::shared_ptr<Hub> hub;
    Broadcast<ScreenPacket>::Subscription rx;
    std::unique_ptr<CaptureLoop> loop;
  };
  Side sides[2];
  for (auto& s : sides) {
    s.screen->frame = make_frame(640, 400, testing::desktop);
    s.screen->display = {0, 0, 640, 400};
    auto services = testing::fake_services(s.screen, &clock);
    services.start_thread = [](const char*, std::function<void()>) { return true; };
    s.hub = Hub::create(std::move(services));
    s.rx = s.hub->screen_tx.subscribe();
    s.hub->set_watching(true, true, StreamSettings{1920, 5});
    s.hub->set_watching(true, false, StreamSettings{640, 20});
    s.loop = std::make_unique<CaptureLoop>(s.hub, s.hub->services().make_capturer().value());
  }
  sides[0].screen->frame.damage = std::vector<FrameRect>{};
  int tiles_seen = 0;
  for (int tick = 0; tick < 40; ++tick) {
    if (tick % 3 == 1) {
      // A box moves: old place and new place change.
      const uint32_t x = 20 + tick * 13, y = 30 + tick * 7;
      for (auto& s : sides) {
        std::lock_guard lock(s.screen->mutex);
        for (uint32_t j = y; j < y + 40; ++j)
          for (uint32_t i = x; i < x + 90; ++i) set_pixel(s.screen->frame, i, j, 0x10000 * tick + 0x3050);
      }
      std::lock_guard lock(sides[0].screen->mutex);
      sides[0].screen->frame.damage->push_back({x, y, 90, 40});
    }
    std::optional<std::chrono::microseconds> pauses[2];
    for (int i = 0; i < 2; ++i) pauses[i] = sides[i].loop->tick();
    ASSERT_TRUE(pauses[0] && pauses[1]);
    std::vector<ScreenPacket> got[2];
    for (int i = 0; i < 2; ++i)
      while (auto p = sides[i].rx.try_recv())
        if (p->value && p->value->kind == ScreenPacket::Kind::Tiles) got[i].push_back(*p->value);
    ASSERT_EQ(got[0].size(), got[1].size()) << "tick " << tick;
    for (size_t k = 0; k < got[0].size(); ++k) EXPECT_EQ(*got[0][k].bytes, *got[1][k].bytes) << "tick " << tick;
    tiles_seen += int(got[0].size());
    clock.advance(*pauses[0]);
  }
  EXPECT_GE(tiles_seen, 8) << "the tile stream ran";
}

}  // namespace
}  // namespace pointwell::screen
