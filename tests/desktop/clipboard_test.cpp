#include "desktop/clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "support/fake_pasteboard.h"
#include "support/png_util.h"

namespace pointwell::clipboard {
namespace {

using testing::decode_png;
using testing::encode_png;
using testing::FakePasteboard;
using testing::make_image;

std::vector<uint8_t> solid_png(uint32_t w, uint32_t h, uint32_t rgba = 0x336699ff) {
  return encode_png(make_image(w, h, [rgba](uint32_t, uint32_t) { return rgba; }));
}

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffff;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
  }
  return ~c;
}

void put_be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

// A PNG signature and header announcing a picture of w x h, and no pixels.
std::vector<uint8_t> png_header_only(uint32_t w, uint32_t h) {
  std::vector<uint8_t> v = {137, 80, 78, 71, 13, 10, 26, 10};
  put_be32(v, 13);
  size_t type_at = v.size();
  for (char c : std::string("IHDR")) v.push_back(uint8_t(c));
  put_be32(v, w);
  put_be32(v, h);
  v.insert(v.end(), {8, 6, 0, 0, 0});
  put_be32(v, crc32(v.data() + type_at, v.size() - type_at));
  return v;
}

TEST(BoundedPng, ShrinksOnlyTheWidthKeepingTheAspectRatio) {
  struct Case {
    uint32_t w, h;
    uint32_t want_w, want_h;
  } cases[] = {
      {3000, 2000, 1400, 933},                      // 2000 * 1400 / 3000 = 933.3
      {500, 5000, 500, 5000},                       // narrow and tall: unchanged
      {1400, 10, 1400, 10},                         // exactly at the bound
      {1401, 1, 1400, 1},      {5000, 2, 1400, 1},  // the height never drops to 0
  };
  for (const auto& c : cases) {
    auto out = bounded_png(solid_png(c.w, c.h));
    ASSERT_TRUE(out) << c.w << "x" << c.h;
    auto img = decode_png(*out);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(img->height, c.want_h) << c.w << "x" << c.h;
    // A flat colour stays exactly that colour through the filter.
    EXPECT_EQ(
        std::vector<uint8_t>(img->at(img->width - 1, img->height - 1), img->at(img->width - 1, img->height - 1) + 4),
        (std::vector<uint8_t>{0x33, 0x66, 0x99, 0xff}));
  }
}

TEST(BoundedPng, ReencodesAnImageWithinTheBoundWithTheSamePixels) {
  auto src = make_image(37, 23, [](uint32_t x, uint32_t y) { return (x * 7) << 24 | (y * 11) << 16 | 0x80ff; });
  auto png = encode_png(src, 9);
  auto out = bounded_png(png);
  ASSERT_TRUE(out);
  auto img = decode_png(*out);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixels, src.pixels);
}

TEST(BoundedPng, FiltersWhenShrinking) {
  // One-pixel black and white columns, halved: every output pixel is a mix,
  // not a copy of one column (which a nearest-pixel resize would give).
  auto stripes = make_image(2800, 4, [](uint32_t x, uint32_t) { return x % 2 ? 0xffffffffu : 0x000000ffu; });
  auto out = bounded_png(encode_png(stripes));
  ASSERT_TRUE(out);
  auto img = decode_png(*out);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 1400u);
  ASSERT_EQ(img->height, 2u);
  for (uint32_t x = 1; x < 1399; ++x) EXPECT_NEAR(img->at(x, 1)[0], 128, 3) << x;
}

TEST(BoundedPng, KeepsTransparency) {
  auto src = make_image(2000, 10, [](uint32_t x, uint32_t) { return x < 1000 ? 0xff000000u : 0x00ff00ffu; });
  int color_type = 0;
  auto img = decode_png(*bounded_png(encode_png(src)), &color_type);
  ASSERT_TRUE(img);
  EXPECT_EQ(color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(img->at(10, 5)[3], 0);
  EXPECT_EQ(img->at(1390, 5)[3], 255);
  // An opaque image needs no alpha channel.
  decode_png(*bounded_png(solid_png(20, 20)), &color_type);
  EXPECT_EQ(color_type, SPNG_COLOR_TYPE_TRUECOLOR);
}

TEST(BoundedPng, RefusesWhatItCannotDecode) {
  auto good = solid_png(64, 64);
  struct Case {
    const char* why;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"JPEG", {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0}},
      {"the signature alone", {137, 80, 78, 71, 13, 10, 26, 10}},
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"header only", png_header_only(64, 64)},
      {"30000 x 30000: 3.6 GB decoded, over the limit", png_header_only(30000, 30000)},
  };
  for (const auto& c : cases) EXPECT_FALSE(bounded_png(c.bytes)) << c.why;
}

TEST(ClipboardRead, TurnsContentsIntoAClip) {
  const auto small = solid_png(10, 10);
  struct Case {
    const char* why;
    Contents contents;
    std::optional<std::string> text;
    bool png;
    bool concealed;
  } cases[] = {
      {"empty clipboard", {}, std::nullopt, false, false},
      {"text", {false, "hello", {}}, "hello", false, false},
      {"empty text is absent", {false, "", {}}, std::nullopt, false, false},
      {"text and image", {false, "caption", {small}}, "caption", true, false},
      {"concealed hides everything", {true, "hunter2", {small}}, std::nullopt, false, true},
      {"undecodable PNG, decodable second image", {false, std::nullopt, {{1, 2, 3}, small}}, std::nullopt, true, false},
      {"empty image data skipped", {false, std::nullopt, {{}, small}}, std::nullopt, true, false},
      {"nothing decodable", {false, std::nullopt, {{1, 2, 3}}}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    FakePasteboard pb;
    pb.put(c.contents);
    Clip clip = read(pb);
    EXPECT_EQ(clip.text, c.text) << c.why;
    EXPECT_EQ(bool(clip.png), c.png) << c.why;
    EXPECT_EQ(clip.concealed, c.concealed) << c.why;
  }
}

TEST(ClipboardRead, BoundsImagesFromTheClipboard) {
  FakePasteboard pb;
  pb.put(Contents{false, std::nullopt, {solid_png(3000, 2000)}});
  Clip clip = read(pb);
  ASSERT_TRUE(clip.png);
  auto img = decode_png(*clip.png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1400u);
  EXPECT_EQ(img->height, 933u);
}

TEST(ClipboardTyped, ReadsTheMarkThenTheBestTextAndThePicture) {
  // What the owner answers for each type: its data, "!" for a refusal,
  // "..." for no answer at all.
  using Answers = std::map<std::string, std::string>;
  struct Case {
    const char* why;
    std::vector<std::string> offered;
    Answers answers;
    std::optional<std::string> text;
    size_t images;
    bool concealed;
    std::vector<std::string> asked;
  } cases[] = {
      {"UTF-8 text first, whatever the order on offer",
       {"TEXT", "text/plain", "text/plain;charset=utf-8"},
       {{"text/plain;charset=utf-8", "héllo"}, {"text/plain", "other"}},
       "héllo", 0, false, {"text/plain;charset=utf-8"}},
      {"a refused type gives way to the next", {"UTF8_STRING", "STRING"}, {{"UTF8_STRING", "!"}, {"STRING", "s"}},
       "s", 0, false, {"UTF8_STRING", "STRING"}},
      {"text and a picture", {"text/plain", "image/png"}, {{"text/plain", "t"}, {"image/png", "\x89PNG"}}, "t", 1,
       false, {"text/plain", "image/png"}},
      {"an empty picture is none", {"image/png"}, {{"image/png", ""}}, std::nullopt, 0, false, {"image/png"}},
      {"the secret mark conceals and nothing else is asked",
       {"text/plain", "x-kde-passwordManagerHint", "image/png"},
       {{"x-kde-passwordManagerHint", "secret"}, {"text/plain", "pw"}},
       std::nullopt, 0, true, {"x-kde-passwordManagerHint"}},
      {"another mark conceals nothing", {"x-kde-passwordManagerHint", "TEXT"},
       {{"x-kde-passwordManagerHint", "no"}, {"TEXT", "x"}}, "x", 0, false, {"x-kde-passwordManagerHint", "TEXT"}},
      {"an owner silent on the mark is asked nothing more", {"x-kde-passwordManagerHint", "TEXT"},
       {{"x-kde-passwordManagerHint", "..."}}, std::nullopt, 0, false, {"x-kde-passwordManagerHint"}},
      {"nor when silent on the text", {"text/plain;charset=utf-8", "text/plain", "image/png"},
       {{"text/plain;charset=utf-8", "..."}}, std::nullopt, 0, false, {"text/plain;charset=utf-8"}},
      {"types we cannot use are not asked for", {"application/x-foo", "text/html"}, {}, std::nullopt, 0, false, {}},
      {"nothing on offer", {}, {}, std::nullopt, 0, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto got = typed::read_offered(c.offered, [&](const std::string& type, size_t max) {
      asked.push_back(type);
      EXPECT_EQ(max, type == typed::kPasswordHint ? 64u : typed::kMaxRead) << type;
      typed::Read r;
      auto it = c.answers.find(type);
      if (it == c.answers.end() || it->second == "!") return r;
      if (it->second == "...") r.stalled = true;
      else r.data = it->second;
      return r;
    });
    EXPECT_EQ(got.text, c.text) << c.why;
    EXPECT_EQ(got.images.size(), c.images) << c.why;
    EXPECT_EQ(got.concealed, c.concealed) << c.why;
    EXPECT_EQ(asked, c.asked) << c.why;
  }
}

TEST(ClipboardWrite, TextAndItsRefusal) {
  FakePasteboard pb;
  ASSERT_TRUE(write(pb, "héllo").ok());
  EXPECT_EQ(pb.contents().text, "héllo");
  pb.refuse(true);
  auto refused = write(pb, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().render(), "the pasteboard refused the text");
}

TEST(ClipboardWrite, PngIsCheckedBeforeTheClipboardIsTouched) {
  const auto png = solid_png(4, 4);
  struct Case {
    const char* why;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"7 bytes of the signature", {137, 80, 78, 71, 13, 10, 26}},
      {"a JPEG", {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1}},
      {"empty", {}},
  };
  FakePasteboard pb;
  pb.put(Contents{false, "keep me", {}});
  for (const auto& c : bad) {
    auto r = write_png(pb, c.bytes);
    ASSERT_FALSE(r.ok()) << c.why;
    EXPECT_EQ(r.error().render(), "not a PNG") << c.why;
  }
  EXPECT_EQ(pb.writes(), 0);
  EXPECT_EQ(pb.contents().text, "keep me");

  auto placed = write_png(pb, png);
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(*placed, png.size());
  EXPECT_EQ(pb.contents().images, std::vector<std::vector<uint8_t>>{png});

  pb.refuse(true);
  auto refused = write_png(pb, png);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().render(), "the pasteboard refused the image");
}

TEST(ClipboardWatch, ReportsChangesNotTheStartAndCoalesces) {
  FakePasteboard pb;
  pb.put(Contents{false, "before the watcher", {}});
  ChangeWatch watch(pb);
  EXPECT_FALSE(watch.poll());  // nothing at start

  pb.put(Contents{false, "first", {}});
  pb.put(Contents{false, "second", {}});
  auto clip = watch.poll();
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->text, "second");  // two changes in one interval: one clip, the later content
  EXPECT_FALSE(watch.poll());

  pb.put(Contents{true, "secret", {}});
  clip = watch.poll();
  ASSERT_TRUE(clip);
  EXPECT_TRUE(clip->concealed);
  EXPECT_FALSE(clip->text);

  // Content the bridge cannot show is still a change.
  pb.put(Contents{false, std::nullopt, {{9, 9, 9}}});
  clip = watch.poll();
  ASSERT_TRUE(clip);
  EXPECT_FALSE(clip->text);
  EXPECT_FALSE(clip->png);
  EXPECT_FALSE(clip->concealed);
}

TEST(ClipboardWatch, TheWatcherThreadBroadcastsEachChange) {
  auto pb = std::make_shared<FakePasteboard>();
  Broadcast<Clip> tx(16);
  auto rx = tx.subscribe();
  ASSERT_TRUE(spawn_watcher(pb, tx, std::chrono::milliseconds(10)).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(rx.try_recv());  // nothing at start
  pb->put(Contents{false, "copied", {}});
  std::optional<Received<Clip>> got;
  for (int i = 0; i < 200 && !got; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = rx.try_recv();
  }
  ASSERT_TRUE(got && got->value);
  EXPECT_EQ(got->value->text, "copied");
}

// A pasteboard that tells of changes: the watcher sleeps until one comes
// (no polling, so a long interval does not delay the first clip), and a burst
// of changes soon after a read makes one clip no sooner than the interval.
TEST(ClipboardWatch, TheWatcherSleepsUntilThePasteboardTellsOfAChange) {
  auto pb = std::make_shared<FakePasteboard>();
  pb->tell_changes(true);
  Broadcast<Clip> tx(16);
  auto rx = tx.subscribe();
  constexpr auto kInterval = std::chrono::milliseconds(800);
  ASSERT_TRUE(spawn_watcher(pb, tx, kInterval).ok());
  auto next = [&](std::chrono::milliseconds limit) -> std::optional<Clip> {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto got = rx.try_recv(); got && got->value) return *got->value;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(rx.try_recv());  // nothing at start
  EXPECT_EQ(pb->waits(), 1);    // one wait, not a poll every so often

  const auto copied = std::chrono::steady_clock::now();
  pb->put(Contents{false, "copied", {}});
  auto clip = next(std::chrono::seconds(5));
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->text, "copied");
  // Noticed at the change, not at the next look after an interval.
  EXPECT_LT(std::chrono::steady_clock::now() - copied, kInterval);
  const auto read_at = std::chrono::steady_clock::now();

  pb->put(Contents{false, "second", {}});
  pb->put(Contents{false, "third", {}});
  clip = next(std::chrono::seconds(5));
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->text, "third");
  EXPECT_GE(std::chrono::steady_clock::now() - read_at, kInterval - std::chrono::milliseconds(50));
  EXPECT_FALSE(next(std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace pointwell::clipboard
