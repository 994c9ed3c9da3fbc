// The clipboard bridge: `bounded_png` on the sizes that reach it (a
// 3000x2000 screenshot-like picture to shrink, a picture already within the
// bound to re-encode), and on a private Xvfb display the X11 path from one
// program's copy to a `Clip`: how long until the change is counted (the
// XFixes event) and how long reading the new content takes. The watcher's
// 700 ms poll comes on top of these; the end-to-end figure is printed by the
// e2e test.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <chrono>
#include <random>
#include <thread>

#include "desktop/clipboard.h"
#include "support/xvfb.h"

namespace pointwell::clipboard {
namespace {

// A picture like a screenshot: flat areas, gradients and some noise.
std::vector<uint8_t> picture_png(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      bool panel = (x / 200 + y / 150) % 3 == 0;
      p[0] = panel ? 240 : uint8_t(x * 255 / w);
      p[1] = panel ? 240 : uint8_t(y * 255 / h);
      p[2] = panel ? 245 : uint8_t((x + y) % 256 ^ (rng() & 15));
    }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  int err = 0;
  auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

void BM_BoundedPng(benchmark::State& state) {
  const auto png = picture_png(uint32_t(state.range(0)), uint32_t(state.range(1)));
  size_t out_size = 0;
  for (auto _ : state) {
    auto out = bounded_png(png);
    out_size = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["in_kB"] = double(png.size()) / 1024;
  state.counters["out_kB"] = double(out_size) / 1024;
}
BENCHMARK(BM_BoundedPng)->Args({3000, 2000})->Args({1400, 933})->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(POINTWELL_HAVE_X11)

// One program copies text (`set_text` on one connection); another (a second
// pasteboard) sees the change counted and reads the text.
void BM_X11CopyToClip(benchmark::State& state) {
  testing::Xvfb x;
  if (x.name().empty()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  auto source = make_x11_pasteboard(x.name());
  auto bridge = make_x11_pasteboard(x.name());
  const size_t size = size_t(state.range(0));
  std::string text(size, 'a');
  double counted_us = 0, read_us = 0;
  int n = 0;
  for (auto _ : state) {
    text[n % size] = char('b' + n % 20);
    const uint64_t before = bridge->change_count();
    auto start = std::chrono::steady_clock::now();
    source->set_text(text);
    while (bridge->change_count() == before) std::this_thread::yield();
    auto counted = std::chrono::steady_clock::now();
    Clip clip = read(*bridge);
    auto done = std::chrono::steady_clock::now();
    if (!clip.text || *clip.text != text) {
      static std::string why;
      why = "wrong text read back: " + (clip.text ? std::to_string(clip.text->size()) + " bytes" : "none");
      state.SkipWithError(why.c_str());
      break;
    }
    counted_us += std::chrono::duration<double, std::micro>(counted - start).count();
    read_us += std::chrono::duration<double, std::micro>(done - counted).count();
    ++n;
  }
  state.counters["counted_us"] = counted_us / n;
  state.counters["read_us"] = read_us / n;
}
BENCHMARK(BM_X11CopyToClip)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

}  // namespace
}  // namespace pointwell::clipboard
