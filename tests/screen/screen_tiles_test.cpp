// Tiles, scaling, fingerprints, encoders and the keyframe-or-delta decision,
// on synthetic frames.
#include "screen/tiles.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <thread>

#include "screen/hub.h"
#include "support/screen_fakes.h"

namespace pointwell::screen {
namespace {

using namespace std::chrono_literals;
using testing::make_frame;
using testing::set_pixel;

uint16_t u16_at(const std::vector<uint8_t>& b, size_t i) { return uint16_t(b[i] | b[i + 1] << 8); }
uint32_t u32_at(const std::vector<uint8_t>& b, size_t i) { return u16_at(b, i) | uint32_t(u16_at(b, i + 2)) << 16; }

struct Entry {
  uint16_t column, row;
  int jpeg_width, jpeg_height;
};

// Reads a tile packet; fails the test when its structure is broken.
std::vector<Entry> entries(const std::vector<uint8_t>& b) {
  std::vector<Entry> out;
  EXPECT_GE(b.size(), 10u);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(u16_at(b, 6), 128);
  size_t at = 10;
  tjhandle d = tjInitDecompress();
  for (uint16_t i = 0; i < u16_at(b, 8); ++i) {
    uint32_t len = u32_at(b, at + 4);
    int w = 0, h = 0, sub = 0, cs = 0;
    EXPECT_EQ(tjDecompressHeader3(d, b.data() + at + 8, len, &w, &h, &sub, &cs), 0);
    out.push_back({u16_at(b, at), u16_at(b, at + 2), w, h});
    at += 8 + len;
  }
  tjDestroy(d);
  EXPECT_EQ(at, b.size());
  return out;
}

ScaledFrame scaled(const RawFrame& f) { return scale_frame(f, f.width).value(); }

TEST(ScreenTiles, FirstFullHdFrameListsEveryTileAsResized) {
  auto f = scaled(make_frame(1920, 1080, testing::desktop));
  TileGrid grid;
  auto d = grid.diff(f);
  EXPECT_TRUE(d.resized);
  ASSERT_EQ(d.changed.size(), 135u);
  EXPECT_EQ(d.changed.front(), (TilePos{0, 0}));
  EXPECT_EQ(d.changed[15], (TilePos{0, 1}));  // row-major
  EXPECT_EQ(d.changed.back(), (TilePos{14, 8}));
  // The same frame again: nothing changed.
  auto again = grid.diff(f);
  EXPECT_FALSE(again.resized);
  EXPECT_TRUE(again.changed.empty());
}

TEST(ScreenTiles, DiffFindsExactlyTheTileOfEachChangedPixel) {
  // 1700 × 300: thirteen full columns (hashed eight, four and one at a
  // time), a fourteenth 36 pixels wide, and a last row 44 pixels high.
  auto base = make_frame(1700, 300, testing::desktop);
  struct Case {
    uint32_t x, y;
    TilePos tile;
  } cases[] = {
      {0, 0, {0, 0}},      {127, 127, {0, 0}},   {128, 0, {1, 0}},   {383, 5, {2, 0}},     {511, 100, {3, 0}},
      {512, 0, {4, 0}},    {1023, 255, {7, 1}},  {1024, 0, {8, 0}},  {1099, 299, {8, 2}},  {700, 299, {5, 2}},
      {1500, 10, {11, 0}}, {1535, 290, {11, 2}}, {1600, 0, {12, 0}}, {1664, 128, {13, 1}}, {1699, 299, {13, 2}},
  };
  for (const auto& c : cases) {
    TileGrid grid;
    (void)grid.diff(scaled(base));
    auto changed = base;
    set_pixel(changed, c.x, c.y, 0x123456);
    auto d = grid.diff(scaled(changed));
    ASSERT_EQ(d.changed.size(), 1u) << c.x << "," << c.y;
    EXPECT_EQ(d.changed[0], c.tile) << c.x << "," << c.y;
  }
}

TEST(ScreenTiles, ATileHashesTheSameWhicheverTilesItIsHashedWith) {
  // Captured pixels, 1700 × 300: full tiles are hashed eight, four or two
  // side by side, across rows too; the fourteenth column (36 pixels) and the
  // last row (44 pixels high) are hashed apart or with tiles of their height.
  const auto f = make_frame(1700, 300, testing::desktop);
  TileGrid all;
  (void)all.diff(f, nullptr);
  ASSERT_EQ(all.hashes.size(), 14u * 3u);
  const std::vector<std::vector<TilePos>> lists = {
      {{3, 1}},                                                    // alone
      {{12, 0}, {0, 1}},                                           // a pair over two rows
      {{5, 0}, {6, 0}, {5, 1}, {6, 1}},                            // a box on four tiles
      {{13, 0}, {0, 1}, {1, 1}, {13, 1}, {0, 2}},                  // narrow and short ones between
      {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {12, 2}, {13, 2}},  // the short row
      {{7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}},
  };
  for (const auto& list : lists) {
    TileGrid grid;
    (void)grid.diff(f, nullptr);
    std::fill(grid.hashes.begin(), grid.hashes.end(), 0);
    auto d = grid.diff(f, &list);
    EXPECT_EQ(d.changed, list);
    for (const TilePos& t : list) {
      // Each alone, hashed one by one, gives the same.
      TileGrid one;
      (void)one.diff(f, nullptr);
      std::fill(one.hashes.begin(), one.hashes.end(), 0);
      const std::vector<TilePos> single{t};
      (void)one.diff(f, &single);
      const size_t i = size_t(t.row) * 14 + t.column;
      EXPECT_EQ(grid.hashes[i], all.hashes[i]) << t.column << "," << t.row;
      EXPECT_EQ(one.hashes[i], all.hashes[i]) << t.column << "," << t.row;
    }
  }
}

TEST(ScreenTiles, TileHashFoldsWordsThenBytes) {
  // A frame 130 pixels wide has two columns; the second is 2 pixels (6 bytes
  // per row) wide and is folded one byte at a time.
  auto f = scaled(make_frame(130, 3, [](uint32_t x, uint32_t y) { return x * 7 + y * 1000; }));
  EXPECT_EQ(tile_columns(130), 2u);
  uint64_t expected = 0xcbf29ce484222325ull;
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t i = 0; i < 6; ++i) expected = (expected ^ f.pixels[(y * 130 + 128) * 3 + i]) * 0x100000001b3ull;
  EXPECT_EQ(tile_hash(f, 1, 0), expected);
  // A full tile row: 48 little-endian words.
  uint64_t words = 0xcbf29ce484222325ull;
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t i = 0; i < 384; i += 8) {
      uint64_t w = 0;
      for (int k = 7; k >= 0; --k) w = w << 8 | f.pixels[y * 390 + i + k];
      words = (words ^ w) * 0x100000001b3ull;
    }
  EXPECT_EQ(tile_hash(f, 0, 0), words);
}

TEST(ScreenTiles, FingerprintSamplesAbout4096Bytes) {
  RawFrame empty;
  EXPECT_EQ(fingerprint(empty), 0xcbf29ce484222325ull);

  // Small frames hash every byte.
  RawFrame small = make_frame(32, 32, testing::desktop);  // 4096 bytes
  auto before = fingerprint(small);
  small.pixels[4095] ^= 1;
  EXPECT_NE(fingerprint(small), before);

  // Large ones every (length / 4096)th byte: a byte between samples goes unseen.
  RawFrame big = make_frame(640, 480, testing::desktop);  // 1228800 bytes, step 300
  before = fingerprint(big);
  big.pixels[301] ^= 1;
  EXPECT_EQ(fingerprint(big), before);
  big.pixels[300] ^= 1;
  EXPECT_NE(fingerprint(big), before);
}

TEST(ScreenTiles, ScaledSizes) {
  struct Case {
    uint32_t w, h, max, ow, oh;
  } cases[] = {
      {2560, 1600, 1280, 1280, 800},  {2560, 1600, 1100, 1100, 688}, {2560, 1600, 4000, 2560, 1600},
      {2560, 1600, 2560, 2560, 1600}, {4000, 3, 480, 480, 1},  // round(0.36) = 0, raised to 1
      {1000, 5, 100, 100, 1},                                  // round(0.5) = 1, half away from zero
      {1920, 1080, 0, 1, 1},                                   // a zero target is taken as 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaled_size(c.w, c.h, c.max), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h << " to " << c.max;
  }
}

TEST(ScreenTiles, ScaleFrameCopiesHalvesOrResizes) {
  // Straight copy drops padding and alpha and swaps to RGB.
  auto f = make_frame(
      3, 2, [](uint32_t x, uint32_t y) { return 0x102030 + x + 0x100 * y; }, 8);
  auto copy = scale_frame(f, 10).value();
  ASSERT_EQ(copy.pixels.size(), 18u);
  EXPECT_EQ(copy.pixels[0], 0x10);
  EXPECT_EQ(copy.pixels[1], 0x20);
  EXPECT_EQ(copy.pixels[2], 0x30);
  EXPECT_EQ(copy.pixels[3 * 4 + 1], 0x21);  // (1, 1): green + 1
  EXPECT_EQ(copy.pixels[3 * 4 + 2], 0x31);

  // Exactly half: the rounded mean of each 2×2 block.
  auto big = make_frame(4, 2, [](uint32_t x, uint32_t y) { return (x * 10 + y * 3) << 16 | 7 * x; });
  auto half = scale_frame(big, 2).value();
  ASSERT_EQ(half.width, 2u);
  ASSERT_EQ(half.height, 1u);
  EXPECT_EQ(half.pixels[0], (0 + 10 + 3 + 13 + 2) >> 2);
  EXPECT_EQ(half.pixels[2], (0 + 7 + 0 + 7 + 2) >> 2);
  EXPECT_EQ(half.pixels[3], (20 + 30 + 23 + 33 + 2) >> 2);
}

// The triangle filter in floating point, edges repeated: what the resizer
// must give within rounding.
std::vector<double> reference_resize(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, uint32_t ow,
                                     uint32_t oh) {
  auto weights = [](uint32_t in, uint32_t out, uint32_t i) {
    std::vector<std::pair<int64_t, double>> ws;
    double ratio = double(in) / out, center = (i + 0.5) * ratio, total = 0;
    for (int64_t j = int64_t(std::floor(center - ratio)); j <= int64_t(std::ceil(center + ratio)); ++j) {
      double wt = std::max(0.0, 1 - std::abs(j + 0.5 - center) / ratio);
      ws.push_back({std::clamp<int64_t>(j, 0, in - 1), wt});
      total += wt;
    }
    for (auto& p : ws) p.second /= total;
    return ws;
  };
  std::vector<double> out(size_t(ow) * oh * 3);
  for (uint32_t oy = 0; oy < oh; ++oy)
    for (uint32_t ox = 0; ox < ow; ++ox)
      for (auto [y, wy] : weights(h, oh, oy))
        for (auto [x, wx] : weights(w, ow, ox))
          for (int c = 0; c < 3; ++c) out[(oy * ow + ox) * 3 + c] += wy * wx * rgb[(y * w + x) * 3 + c];
  return out;
}

TEST(ScreenTiles, TriangleResizeMatchesTheFilterAndTheBgraPath) {
  auto f = make_frame(256, 160, [](uint32_t x, uint32_t y) {
    return ((x * 37 + y * 11) % 256) << 16 | ((x ^ y) & 0xff) << 8 | (x * y) % 251;
  });
  auto rgb = scale_frame(f, 256).value();
  auto ref = reference_resize(rgb.pixels, 256, 160, 110, 69);
  auto direct = resize_triangle_rgb(rgb.pixels.data(), 256, 160, 110, 69);
  auto via_frame = scale_frame(f, 110).value();
  ASSERT_EQ(via_frame.width, 110u);
  ASSERT_EQ(via_frame.height, 69u);  // round(110 / 256 × 160) = round(68.75)
  ASSERT_EQ(direct.size(), ref.size());
  int worst = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    worst = std::max(worst, std::abs(int(direct[i]) - int(std::lround(ref[i]))));
    ASSERT_EQ(direct[i], via_frame.pixels[i]) << i;
  }
  EXPECT_LE(worst, 1);
}

TEST(ScreenTiles, BadGeometryIsRefused) {
  auto f = make_frame(10, 10, testing::desktop);
  auto short_stride = f;
  short_stride.stride = 39;
  EXPECT_EQ(scale_frame(short_stride, 10).error().render(), "stride shorter than a row");
  auto short_buffer = f;
  short_buffer.pixels.resize(f.stride * 10 - 1);
  EXPECT_EQ(scale_frame(short_buffer, 5).error().render(), "frame shorter than its geometry");

  auto s = scaled(f);
  EXPECT_EQ(encode_region(s, 5, 5, 6, 1, 70).error().render(), "tile buffer did not match its geometry");
  EXPECT_EQ(encode_region(s, 0, 0, 0, 1, 70).error().render(), "tile buffer did not match its geometry");
  // A tile outside the frame fails the whole delta.
  EXPECT_EQ(encode_delta(s, {{0, 0}, {3, 0}}, 70).error().render(), "tile buffer did not match its geometry");
}

TEST(ScreenTiles, KeyframeAndDeltaLayouts) {
  auto f = scaled(make_frame(1280, 800, testing::desktop));
  auto key = encode_keyframe(f, 70).value();
  const std::vector<uint8_t> head = {0x04, 0x01, 0x00, 0x05, 0x20, 0x03, 0x80, 0x00, 0x01, 0x00, 0, 0, 0, 0};
  ASSERT_GT(key.size(), 18u);
  EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 14), head);
  EXPECT_EQ(u32_at(key, 14), key.size() - 18);
  auto e = entries(key);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].jpeg_width, 1280);
  EXPECT_EQ(e[0].jpeg_height, 800);

  // 1000 × 300: the last column is 104 wide, the last row 44 high.
  auto g = scaled(make_frame(1000, 300, testing::desktop));
  std::vector<TilePos> tiles = {{0, 0}, {7, 0}, {2, 1}, {7, 2}};
  auto delta = encode_delta(g, tiles, 70).value();
  EXPECT_EQ(delta[1], 0);
  EXPECT_EQ(u16_at(delta, 2), 1000);
  EXPECT_EQ(u16_at(delta, 4), 300);
  EXPECT_EQ(u16_at(delta, 8), 4);
  auto d = entries(delta);
  ASSERT_EQ(d.size(), 4u);
  const int sizes[4][2] = {{128, 128}, {104, 128}, {128, 128}, {104, 44}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d[i].column, tiles[i].column);
    EXPECT_EQ(d[i].row, tiles[i].row);
    EXPECT_EQ(d[i].jpeg_width, sizes[i][0]) << i;
    EXPECT_EQ(d[i].jpeg_height, sizes[i][1]) << i;
  }
}

TEST(ScreenTiles, CursorPackets) {
  EXPECT_EQ(cursor_packet(32768, 32768, true), (CursorPacket{5, 1, 0x00, 0x80, 0x00, 0x80}));
  EXPECT_EQ(cursor_packet(123, 456, false), (CursorPacket{5, 0, 0, 0, 0, 0}));
  EXPECT_EQ(cursor_packet(65535, 1, true), (CursorPacket{5, 1, 0xff, 0xff, 0x01, 0x00}));
}

// The tile stream against a hub nobody else uses.
class TileStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<Hub> hub_ = Hub::create(ScreenServices{});
  Broadcast<ScreenPacket>::Subscription rx_ = hub_->screen_tx.subscribe();
  TileStream stream_;
  Clock::time_point t0_ = Clock::time_point() + 1h;

  std::vector<ScreenPacket> sent() {
    std::vector<ScreenPacket> out;
    while (auto got = rx_.try_recv())
      if (got->value) out.push_back(*got->value);
    return out;
  }
  // The one tile packet sent, or a failure.
  ScreenPacket only_tiles() {
    auto all = sent();
    std::vector<ScreenPacket> tiles;
    for (auto& p : all)
      if (p.kind == ScreenPacket::Kind::Tiles) tiles.push_back(p);
    EXPECT_EQ(tiles.size(), 1u);
    return tiles.empty() ? ScreenPacket{} : tiles[0];
  }
};

TEST_F(TileStreamTest, MoreThanSixtyPercentChangedMakesAKeyframe) {
  // 640 × 256: 5 × 2 = 10 tiles. One pixel in each of the first n tiles.
  auto base = make_frame(640, 256, testing::desktop);
  stream_.frame(*hub_, base, 1, {640, 20}, t0_);
  auto first = sent();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].kind, ScreenPacket::Kind::Size);
  EXPECT_EQ(first[0].width, 640u);
  EXPECT_EQ(first[0].height, 256u);
  EXPECT_TRUE(first[1].keyframe);
  EXPECT_EQ(hub_->stream_width.load(), 640u);

  for (uint32_t n : {6u, 7u}) {
    auto f = base;
    for (uint32_t i = 0; i < n; ++i) set_pixel(f, (i % 5) * 128 + 3, (i / 5) * 128 + 3, 0xff00ff);
    stream_.frame(*hub_, f, 100 + n, {640, 20}, t0_ + n * 1s);
    auto p = only_tiles();
    EXPECT_EQ(p.keyframe, n == 7) << n;
    if (n == 6) {
      EXPECT_EQ(entries(*p.bytes).size(), 6u);
    }
    stream_.frame(*hub_, base, 200 + n, {640, 20}, t0_ + n * 1s + 100ms);  // back to the base picture
    (void)sent();
  }
}

TEST_F(TileStreamTest, KeyframesAreSpacedAndUnchangedFramesSendNothing) {
  auto f = make_frame(300, 200, testing::desktop);
  stream_.frame(*hub_, f, 7, {1920, 20}, t0_);
  EXPECT_TRUE(only_tiles().keyframe);

  // Unchanged fingerprint, keyframe asked for 300 ms after the last one:
  // nothing, and the request stays.
  stream_.frame(*hub_, f, 7, {1920, 20}, t0_ + 100ms);
  EXPECT_TRUE(sent().empty());
  hub_->force_keyframe = true;
  stream_.frame(*hub_, f, 7, {1920, 20}, t0_ + 300ms);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(hub_->force_keyframe.load());

  // A change meanwhile still travels as a delta.
  auto g = f;
  set_pixel(g, 10, 10, 0);
  stream_.frame(*hub_, g, 8, {1920, 20}, t0_ + 400ms);
  EXPECT_FALSE(only_tiles().keyframe);
  EXPECT_TRUE(hub_->force_keyframe.load());

  // 500 ms after the keyframe: granted, even though nothing changed.
  stream_.frame(*hub_, g, 8, {1920, 20}, t0_ + 500ms);
  EXPECT_TRUE(only_tiles().keyframe);
  EXPECT_FALSE(hub_->force_keyframe.load());

  // New settings force a keyframe; so does a reset (nobody watched tiles).
  stream_.frame(*hub_, g, 8, {1920, 30}, t0_ + 600ms);
  EXPECT_TRUE(only_tiles().keyframe);
  stream_.reset();
  stream_.frame(*hub_, g, 8, {1920, 30}, t0_ + 700ms);
  EXPECT_TRUE(only_tiles().keyframe);
}

TEST_F(TileStreamTest, SizeChangeAnnouncesTheSizeThenAKeyframe) {
  auto big = make_frame(2560, 1600, testing::desktop);
  stream_.frame(*hub_, big, 1, {1280, 20}, t0_);
  auto all = sent();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, ScreenPacket::Kind::Size);
  EXPECT_EQ(all[0].width, 1280u);
  EXPECT_EQ(all[0].height, 800u);
  EXPECT_EQ(u16_at(*all[1].bytes, 2), 1280);

  // A session that stored the size itself (it probed it) sees no Size packet.
  hub_->stream_width = 1100;
  hub_->stream_height = 688;
  stream_.frame(*hub_, big, 1, {1100, 20}, t0_ + 1s);
  all = sent();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].keyframe);
  EXPECT_EQ(u16_at(*all[0].bytes, 4), 688);
}

TEST_F(TileStreamTest, ABrokenFrameIsSkipped) {
  auto f = make_frame(300, 200, testing::desktop);
  f.stride = 10;
  stream_.frame(*hub_, f, 1, {1920, 20}, t0_);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(hub_->stream_width.load(), 0u);
}

}  // namespace
}  // namespace pointwell::screen
