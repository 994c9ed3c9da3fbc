// Screen streaming costs on synthetic desktop-like frames, each measured
// beside the reference it is judged against:
//   - an unchanged tick (the fingerprint);
//   - hashing every tile against copying the frame once;
//   - a keyframe against a bare TurboJPEG encode of the same frame;
//   - a delta of 5 % of the tiles against the keyframe;
//   - the triangle resize 2560×1600 → 1100 against stb_image_resize (and the
//     largest pixel difference between the two);
//   - ten tile watchers against one (process CPU per captured frame);
//   - the real server on a private Xvfb with one 20 fps tile watcher on an
//     idle screen (its CPU share of one core).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

#include <tbb/task_arena.h>

#include "screen/hub.h"
#include "screen/tiles.h"

extern char** environ;

namespace pointwell::screen {
namespace {

// A desktop: a gradient wallpaper, a few windows with title bars and lines
// of "text" (short dark runs on white), and a photo-like noisy area.
RawFrame desktop(uint32_t w, uint32_t h, uint32_t seed = 1) {
  RawFrame f;
  f.width = w;
  f.height = h;
  f.stride = size_t(w) * 4;
  f.pixels.resize(f.stride * h);
  std::mt19937 rng(seed);
  auto put = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &f.pixels[y * f.stride + size_t(x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) put(x, y, uint8_t(40 + x * 60 / w), uint8_t(60 + y * 80 / h), 140);
  struct Win {
    uint32_t x, y, w, h;
  };
  const Win wins[] = {{w / 20, h / 12, w / 2, h / 2}, {w / 3, h / 3, w / 2, h / 2}, {w * 3 / 5, h / 10, w / 3, h / 3}};
  for (const auto& win : wins) {
    for (uint32_t y = win.y; y < std::min(h, win.y + win.h); ++y)
      for (uint32_t x = win.x; x < std::min(w, win.x + win.w); ++x) {
        if (y < win.y + 28) put(x, y, 220, 220, 225);  // title bar
        else put(x, y, 255, 255, 255);
      }
    // Text: lines of 16 px, words of dark runs.
    for (uint32_t line = win.y + 40; line + 12 < std::min(h, win.y + win.h); line += 18) {
      uint32_t x = win.x + 10;
      while (x + 60 < std::min(w, win.x + win.w)) {
        uint32_t word = 10 + rng() % 50;
        for (uint32_t gx = x; gx < x + word; ++gx)
          for (uint32_t gy = line; gy < line + 11; ++gy)
            if ((rng() % 3) == 0) put(gx, gy, 20, 20, 30);
        x += word + 6;
      }
    }
  }
  // A photo.
  for (uint32_t y = h * 2 / 3; y < h * 9 / 10; ++y)
    for (uint32_t x = w / 10; x < w / 3; ++x)
      put(x, y, uint8_t(100 + rng() % 60), uint8_t(80 + (x + y) % 90), uint8_t(rng() % 200));
  return f;
}

const RawFrame& frame_of(int64_t which) {
  static const RawFrame hd = desktop(1920, 1080);
  static const RawFrame big = desktop(2560, 1600);
  return which == 0 ? hd : big;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(0)->Arg(1)->ArgName("frame(0=1920x1080,1=2560x1600)"); }

void BM_ScreenFingerprint(benchmark::State& state) {
  const RawFrame& f = frame_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(fingerprint(f));
}
BENCHMARK(BM_ScreenFingerprint)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// Hashing every tile of an RGB frame (an unchanged frame: nothing listed)
// beside copying that frame once.
void BM_ScreenHashAllTiles(benchmark::State& state) {
  auto scaled = scale_frame(frame_of(state.range(0)), 4000).value();
  TileGrid grid;
  (void)grid.diff(scaled);
  for (auto _ : state) benchmark::DoNotOptimize(grid.diff(scaled));
}
BENCHMARK(BM_ScreenHashAllTiles)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// The same on one thread only.
void BM_ScreenHashAllTilesOneThread(benchmark::State& state) {
  auto scaled = scale_frame(frame_of(state.range(0)), 4000).value();
  TileGrid grid;
  tbb::task_arena one(1);
  one.execute([&] { (void)grid.diff(scaled); });
  for (auto _ : state) one.execute([&] { benchmark::DoNotOptimize(grid.diff(scaled)); });
}
BENCHMARK(BM_ScreenHashAllTilesOneThread)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_ScreenCopyFrame(benchmark::State& state) {
  auto scaled = scale_frame(frame_of(state.range(0)), 4000).value();
  std::vector<uint8_t> copy(scaled.pixels.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), scaled.pixels.data(), copy.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScreenCopyFrame)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_ScreenKeyframe(benchmark::State& state) {
  auto scaled = scale_frame(frame_of(state.range(0)), 4000).value();
  size_t bytes = 0;
  for (auto _ : state) bytes = encode_keyframe(scaled, kTileQuality).value().size();
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ScreenKeyframe)->Apply(sizes)->Unit(benchmark::kMillisecond);

// TurboJPEG alone on the same frame, same quality and subsampling.
void BM_ScreenBareTurboJpeg(benchmark::State& state) {
  auto scaled = scale_frame(frame_of(state.range(0)), 4000).value();
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    if (tjCompress2(h, scaled.pixels.data(), int(scaled.width), 0, int(scaled.height), TJPF_RGB, &buf, &size,
                    TJSAMP_420, kTileQuality, 0) != 0)
      return state.SkipWithError(tjGetErrorStr2(h));
  }
  state.counters["bytes"] = double(size);
  tjFree(buf);
  tjDestroy(h);
}
BENCHMARK(BM_ScreenBareTurboJpeg)->Apply(sizes)->Unit(benchmark::kMillisecond);

// A delta of 5 % of the tiles, spread over the frame.
void BM_ScreenDelta5Percent(benchmark::State& state) {
  auto scaled = scale_frame(frame_of(state.range(0)), 4000).value();
  std::vector<TilePos> tiles;
  const uint32_t cols = tile_columns(scaled.width), total = cols * tile_rows(scaled.height);
  const uint32_t n = std::max<uint32_t>(1, total / 20);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t t = i * total / n;
    tiles.push_back({uint16_t(t % cols), uint16_t(t / cols)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(encode_delta(scaled, tiles, kTileQuality).value());
  state.counters["tiles"] = double(n);
}
BENCHMARK(BM_ScreenDelta5Percent)->Apply(sizes)->Unit(benchmark::kMillisecond);

// 2560×1600 → 1100 × 688 with the triangle filter: ours from the captured
// frame (what the capture loop runs) and from RGB, and stb's from RGB.
const std::vector<uint8_t>& big_rgb() {
  static const std::vector<uint8_t> rgb = scale_frame(frame_of(1), 4000).value().pixels;
  return rgb;
}

void BM_ScreenResizeOurs(benchmark::State& state) {
  const RawFrame& f = frame_of(1);
  for (auto _ : state) benchmark::DoNotOptimize(scale_frame(f, 1100).value());
}
BENCHMARK(BM_ScreenResizeOurs)->Unit(benchmark::kMillisecond);

void BM_ScreenResizeOursFromRgb(benchmark::State& state) {
  const auto& rgb = big_rgb();
  for (auto _ : state) benchmark::DoNotOptimize(resize_triangle_rgb(rgb.data(), 2560, 1600, 1100, 688));
}
BENCHMARK(BM_ScreenResizeOursFromRgb)->Unit(benchmark::kMillisecond);

void BM_ScreenResizeStb(benchmark::State& state) {
  const auto& rgb = big_rgb();
  std::vector<uint8_t> out(1100 * 688 * 3);
  for (auto _ : state) {
    stbir_resize_uint8_generic(rgb.data(), 2560, 1600, 0, out.data(), 1100, 688, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0,
                               STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    benchmark::ClobberMemory();
  }
  // How far our pixels are from stb's.
  auto ours = scale_frame(frame_of(1), 1100).value();
  int worst = 0;
  for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(int(out[i]) - int(ours.pixels[i])));
  state.counters["max_pixel_diff"] = worst;
}
BENCHMARK(BM_ScreenResizeStb)->Unit(benchmark::kMillisecond);

// The capture loop with N tile watchers: a synthetic capturer whose screen
// changes a little every frame; each watcher takes every packet, as a
// session does (a shared pointer onto its queue). Process CPU per frame.
class ChangingCapturer : public Capturer {
 public:
  ChangingCapturer() : frame_(frame_of(0)) {}
  Result<RawFrame> frame() override {
    // A moving 200×100 box: a few tiles change per frame.
    uint32_t x0 = (n_ * 37) % 1700, y0 = (n_ * 23) % 950;
    ++n_;
    for (uint32_t y = y0; y < y0 + 100; ++y)
      for (uint32_t x = x0; x < x0 + 200; ++x) frame_.pixels[y * frame_.stride + x * 4] += 17;
    return frame_;
  }

 private:
  RawFrame frame_;
  uint32_t n_ = 0;
};

void BM_ScreenTileWatchers(benchmark::State& state) {
  ScreenServices services;
  services.make_capturer = []() -> Result<std::unique_ptr<Capturer>> {
    return std::unique_ptr<Capturer>(std::make_unique<ChangingCapturer>());
  };
  services.start_thread = [](const char*, std::function<void()>) { return true; };
  // Every tick is due: the clock moves a second per call.
  auto t = std::make_shared<Clock::time_point>(Clock::now());
  services.now = [t] { return *t += std::chrono::seconds(1); };
  services.sleep = [](std::chrono::microseconds) {};
  auto hub = Hub::create(std::move(services));
  const int watchers = int(state.range(0));
  std::vector<Broadcast<ScreenPacket>::Subscription> subs;
  for (int i = 0; i < watchers; ++i) {
    subs.push_back(hub->screen_tx.subscribe());
    hub->set_watching(true, true, StreamSettings{1920, 20});
  }
  CaptureLoop loop(hub, hub->services().make_capturer().value());
  std::vector<std::vector<Bytes>> queues(watchers);
  size_t bytes = 0;
  for (auto _ : state) {
    (void)loop.tick();
    for (int i = 0; i < watchers; ++i)
      while (auto got = subs[i].try_recv())
        if (got->value && got->value->bytes) {
          bytes += got->value->bytes->size();
          queues[i].push_back(got->value->bytes);
          if (queues[i].size() > 256) queues[i].clear();
        }
  }
  state.counters["bytes_per_frame"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_ScreenTileWatchers)
    ->Arg(1)
    ->Arg(10)
    ->ArgName("watchers")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// ---- The real server under Xvfb -------------------------------------------

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

void BM_ScreenServerIdleTileWatcher(benchmark::State& state) {
  namespace fs = std::filesystem;
  int fds[2];
  if (pipe(fds) != 0) return state.SkipWithError("pipe");
  std::string fd = std::to_string(fds[1]);
  pid_t xvfb = spawn({"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "1920x1080x24"},
                     {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin")}, -1);
  close(fds[1]);
  char buf[16] = {};
  ssize_t n = xvfb ? read(fds[0], buf, sizeof buf - 1) : 0;
  close(fds[0]);
  if (n <= 0) return state.SkipWithError("Xvfb did not start");
  const std::string display = ":" + std::string(buf, strcspn(buf, "\n"));

  const fs::path home = fs::temp_directory_path() / ("pointwell-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  const std::string port = std::to_string(20000 + getpid() % 20000);
  const std::vector<std::string> env = {"HOME=" + home.string(), "DISPLAY=" + display, "NO_COLOR=1",
                                        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin")};
  const fs::path log = home / "server.log";
  int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t server =
      spawn({POINTWELL_BINARY, "--serve", "--dry-run", "--port", port, "--config", (home / "config.json").string()},
            env, log_fd);
  close(log_fd);
  std::string pin;
  for (int i = 0; i < 200 && pin.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = text.find("Pairing PIN:  ");
    if (at != std::string::npos && text.find("listening on") != std::string::npos) pin = text.substr(at + 14, 4);
  }
  if (pin.empty()) {
    end(server);
    end(xvfb);
    return state.SkipWithError("the server did not start");
  }
  pid_t phone = spawn({"/usr/bin/python3", POINTWELL_SOURCE_DIR "/tools/phone", "--url", "ws://127.0.0.1:" + port + "/",
                       "--pin", pin, "--token-file", (home / "token").string(), "--wait", "0",
                       R"({"t":"screen_watch","on":true,"tiles":true,"fps":20})", "sleep:3600"},
                      env, -1);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // paired, watching, keyframe sent
  double share = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(server);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    share = (cpu_seconds(server) - before) / wall;
  }
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool watching = text.find("screen watch on (1920x1080)") != std::string::npos;
  end(phone);
  end(server);
  end(xvfb);
  fs::remove_all(home);
  if (!watching) return state.SkipWithError("the phone never watched");
  state.counters["cpu_percent_of_one_core"] = share * 100;
}
BENCHMARK(BM_ScreenServerIdleTileWatcher)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace pointwell::screen
