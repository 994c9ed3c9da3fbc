// The costs of reading a pushed screen stream, each beside its reference:
//   - taking a picture in (the stream thread's copy out of the buffer), BGRx
//     as mutter sends it and RGBx converted, against a bare memcpy;
//   - a frame for the capture loop: a whole copy (damage unknown, as from
//     mutter 43), a copy of 5 % of it (damage known, as from KWin), and a
//     frame when nothing arrived since;
//   - the real thing: mutter's stream of a headless GNOME session (cursor
//     painted in, so that each pointer move gives a new picture) read as the
//     capture loop reads it; the counter is this process's CPU per picture
//     (PipeWire thread and all). Skipped where the session cannot run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <thread>

#include "screen/capture.h"
#include "screen/stream_frames.h"
#include "support/gnome.h"

namespace pointwell::screen {
namespace {

using namespace std::chrono_literals;

void sizes(benchmark::internal::Benchmark* b) { b->Args({1280, 800})->Args({1920, 1080}); }

std::vector<uint8_t> noise(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (auto& b : v) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
  return v;
}

void BM_StreamPictureBgrx(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  auto source = noise(size_t(w) * h * 4);
  StreamFrames frames;
  for (auto _ : state) {
    auto took = frames.picture({source.data(), source.size(), size_t(w) * 4, w, h, StreamPixels::Bgrx, std::nullopt});
    if (!took.ok()) state.SkipWithError("picture refused");
  }
}
BENCHMARK(BM_StreamPictureBgrx)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_StreamPictureRgbx(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  auto source = noise(size_t(w) * h * 4);
  StreamFrames frames;
  for (auto _ : state) {
    auto took = frames.picture({source.data(), source.size(), size_t(w) * 4, w, h, StreamPixels::Rgbx, std::nullopt});
    if (!took.ok()) state.SkipWithError("picture refused");
  }
}
BENCHMARK(BM_StreamPictureRgbx)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_StreamBareMemcpy(benchmark::State& state) {
  const size_t n = size_t(state.range(0)) * state.range(1) * 4;
  auto source = noise(n);
  std::vector<uint8_t> to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), source.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StreamBareMemcpy)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// One picture in, one frame out and handed back, per iteration; the
// picture's damage is `damaged` of the frame's rows (0: unknown).
void stream_frame(benchmark::State& state, double damaged) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  auto source = noise(size_t(w) * h * 4);
  auto frames = std::make_shared<StreamFrames>();
  StreamCapturer capturer(frames);
  Damage damage;
  if (damaged > 0) damage = std::vector<FrameRect>{{0, 0, w, uint32_t(h * damaged)}};
  StreamPicture p{source.data(), source.size(), size_t(w) * 4, w, h, StreamPixels::Bgrx, damage};
  (void)frames->picture(p);
  capturer.recycle(std::move(capturer.frame()).value());
  for (auto _ : state) {
    state.PauseTiming();
    (void)frames->picture(p);
    state.ResumeTiming();
    auto f = capturer.frame();
    if (!f.ok()) state.SkipWithError("no frame");
    else capturer.recycle(std::move(f).value());
  }
}
void BM_StreamFrameWhole(benchmark::State& state) { stream_frame(state, 0); }
void BM_StreamFrame5Percent(benchmark::State& state) { stream_frame(state, 0.05); }
BENCHMARK(BM_StreamFrameWhole)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamFrame5Percent)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_StreamFrameUnchanged(benchmark::State& state) {
  std::vector<uint8_t> source(size_t(1920) * 1080 * 4);
  auto frames = std::make_shared<StreamFrames>();
  (void)frames->picture({source.data(), source.size(), 1920 * 4, 1920, 1080, StreamPixels::Bgrx, std::nullopt});
  StreamCapturer capturer(frames);
  for (auto _ : state) {
    auto f = capturer.frame();
    if (!f.ok()) state.SkipWithError("no frame");
    else capturer.recycle(std::move(f).value());
  }
}
BENCHMARK(BM_StreamFrameUnchanged)->Unit(benchmark::kMicrosecond);

#if defined(POINTWELL_HAVE_PIPEWIRE)
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void BM_StreamFromMutter(benchmark::State& state) {
  const std::string size = std::to_string(state.range(0)) + "x" + std::to_string(state.range(1));
  testing::HeadlessGnome gnome(size);
  if (!gnome.failure().empty()) {
    state.SkipWithError(gnome.failure().c_str());
    return;
  }
  gnome.export_env();
  testing::PipedChild cast(
      {"/usr/bin/python3", POINTWELL_SOURCE_DIR "/tests/support/gnome-screencast", "--cursor-mode", "1"});
  auto l = cast.line(30s);
  if (!l || l->rfind("node ", 0) != 0) {
    state.SkipWithError("no stream from mutter");
    return;
  }
  auto stream = open_pipewire_stream({-1, uint32_t(std::stoul(l->substr(5)))});
  if (!stream.ok()) {
    state.SkipWithError(stream.error().render().c_str());
    return;
  }
  auto capturer = make_pipewire_capturer(*stream);
  if (auto f = capturer->frame(); f.ok()) capturer->recycle(std::move(f).value());
  int x = 100;
  int64_t pictures = 0;
  // All of this process's CPU while the pictures come: the PipeWire
  // thread's work on each buffer and the capture thread's frames.
  const double start = process_cpu_ms();
  for (auto _ : state) {
    x = x == 100 ? 400 : 100;
    cast.send("move " + std::to_string(x) + " 300");
    cast.line(5s);
    // Polled as the capture loop would, at most every 2 ms, until a new
    // picture comes (its damage is then unknown).
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = capturer->frame();
      if (!f.ok()) {
        state.SkipWithError(f.error().render().c_str());
        break;
      }
      const bool fresh = !f->damage || !f->damage->empty();
      capturer->recycle(std::move(f).value());
      if (fresh) {
        ++pictures;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  const double cpu = process_cpu_ms() - start;
  state.counters["pictures"] = double(pictures);
  state.counters["cpu_ms_per_picture"] = pictures ? cpu / double(pictures) : 0;
}
BENCHMARK(BM_StreamFromMutter)->Apply(sizes)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
}  // namespace pointwell::screen
