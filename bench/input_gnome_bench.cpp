// Pointer input on a headless GNOME session (scripts/headless-gnome): how
// long a move takes until mutter reports the pointer at its new place, and
// how many moves per second go through, for the injector with the
// remote-desktop backend beside the same calls made straight on the D-Bus
// session by the benchmark. The pointer is watched through the session's
// own screen-cast stream (its cursor metadata), the way the server's cursor
// packets see it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <thread>

#if defined(POINTWELL_HAVE_DBUS) && defined(POINTWELL_HAVE_PIPEWIRE)

#include "base/remote_desktop.h"
#include "input/injector.h"
#include "input/remote_injector.h"
#include "screen/capture.h"
#include "screen/cursor.h"
#include "support/gnome.h"

namespace pointwell::input {
namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
  std::unique_ptr<testing::HeadlessGnome> gnome;
  std::shared_ptr<remote::Session> session;
  std::unique_ptr<screen::PointerReader> pointer;
  std::unique_ptr<screen::Capturer> capturer;  // keeps the stream running
  std::string failure;

  Fixture() {
    gnome = std::make_unique<testing::HeadlessGnome>("1280x800");
    if (!gnome->failure().empty()) {
      failure = gnome->failure();
      return;
    }
    gnome->export_env();
    auto s = remote::start_mutter_session();
    if (!s) {
      failure = s.error().render();
      return;
    }
    session = *s;
    auto stream = session->stream();
    auto opened = screen::open_pipewire_stream({stream->fd, stream->node});
    if (!opened) {
      failure = opened.error().render();
      return;
    }
    pointer = screen::make_pipewire_pointer_reader(*opened);
    capturer = screen::make_pipewire_capturer(*opened);
    if (auto f = capturer->frame(); !f) failure = f.error().render();
  }

  // Waits until the stream reports the pointer at (x, y); false after 2 s.
  bool wait_at(double x, double y) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
      if (auto p = pointer->location(); p && std::abs(p->x - x) < 0.5 && std::abs(p->y - y) < 0.5) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// One absolute move, straight on the session: the compositor's own cost.
void BM_GnomeMoveDirect(benchmark::State& state) {
  auto& f = fixture();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  int i = 0;
  for (auto _ : state) {
    double x = 100 + (i++ % 2) * 500;
    if (!f.session->pointer_motion_absolute(x, 300)) return state.SkipWithError("post failed");
    if (!f.wait_at(x, 300)) return state.SkipWithError("the pointer did not arrive");
  }
}
BENCHMARK(BM_GnomeMoveDirect)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same move as a phone's command through the injector thread and the
// remote-desktop backend.
void BM_GnomeMoveThroughInjector(benchmark::State& state) {
  auto& f = fixture();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  static auto sender = spawn(std::make_unique<RemoteInjector>(f.session, nullptr));
  if (!sender) return state.SkipWithError(sender.error().render().c_str());
  int i = 0;
  for (auto _ : state) {
    double fx = (100 + (i++ % 2) * 500) / 1280.0;
    sender->send_blocking(InputRequest{MoveAbs{fx, 300 / 800.0}, {}});
    if (!f.wait_at(fx * 1280, 300)) return state.SkipWithError("the pointer did not arrive");
  }
}
BENCHMARK(BM_GnomeMoveThroughInjector)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A flood of 1000 relative moves of one pixel, timed until the last has
// arrived, straight and through the injector: the items per second.
void flood(benchmark::State& state, const std::function<void(int dx)>& move) {
  auto& f = fixture();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  constexpr int kMoves = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    static_cast<void>(f.session->pointer_motion_absolute(100, 400));
    f.wait_at(100, 400);
    state.ResumeTiming();
    for (int k = 0; k < kMoves; ++k) move(1);
    if (!f.wait_at(100 + kMoves, 400)) return state.SkipWithError("the flood did not arrive whole");
  }
  state.SetItemsProcessed(state.iterations() * kMoves);
}

void BM_GnomeFloodDirect(benchmark::State& state) {
  flood(state, [](int dx) { static_cast<void>(fixture().session->pointer_motion(dx, 0)); });
}
BENCHMARK(BM_GnomeFloodDirect)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnomeFloodThroughInjector(benchmark::State& state) {
  static auto sender = spawn(std::make_unique<RemoteInjector>(fixture().session, nullptr));
  if (!sender) return state.SkipWithError(sender.error().render().c_str());
  flood(state, [](int dx) { sender->send_blocking(InputRequest{MoveRel{dx, 0}, {}}); });
}
BENCHMARK(BM_GnomeFloodThroughInjector)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pointwell::input

#endif
