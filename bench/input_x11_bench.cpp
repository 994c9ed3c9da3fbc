// Pointer records through the X11 backend on a private Xvfb display: how
// many relative moves the injector executes per second, and how long one
// record takes from the injector queue until the X server reports the
// pointer at its new place (the latency the real backend adds to a record).
//
// Xvfb is started on a free display number and ended by its process id; the
// display of whoever runs the benchmark is never used.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "input/dry_run.h"
#include "input/event_injector.h"
#include "input/injector.h"

#if defined(POINTWELL_HAVE_X11)

extern char** environ;

namespace pointwell::input {
namespace {

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1920x1080x24", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buf[16] = {};
    ssize_t n = pid_ ? read(fds[0], buf, sizeof buf - 1) : 0;
    close(fds[0]);
    if (n > 0) name_ = ":" + std::string(buf, strcspn(buf, "\n"));
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

// The backend on a fresh Xvfb, with DISPLAY pointing at it only meanwhile.
struct Fixture {
  Xvfb xvfb;
  std::unique_ptr<Backend> backend;
  std::string error;

  Fixture() {
    if (xvfb.name().empty()) {
      error = "Xvfb did not start";
      return;
    }
    const char* saved = std::getenv("DISPLAY");
    std::string old = saved ? saved : "";
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    auto built = build_x11_backend();
    if (saved) setenv("DISPLAY", old.c_str(), 1);
    else unsetenv("DISPLAY");
    if (!built) {
      error = built.error().render();
      return;
    }
    backend = std::move(built->backend);
  }
};

// The backend alone: one relative move per iteration, back and forth.
void BM_X11MoveRelExec(benchmark::State& state) {
  Fixture f;
  if (!f.backend) return state.SkipWithError(f.error.c_str());
  (void)f.backend->exec(MoveAbs{0.5, 0.5});
  int32_t step = 1;
  for (auto _ : state) {
    Status s = f.backend->exec(MoveRel{step, step});
    if (!s) return state.SkipWithError(s.error().render().c_str());
    step = -step;
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X11MoveRelExec)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// Typing: one key_text of mixed text per iteration, with characters on the
// keymap and characters that need spare key codes (bound all at once before
// the text is typed), synced with the server at the end.
void BM_X11TypeMixedText(benchmark::State& state) {
  Fixture f;
  if (!f.backend) return state.SkipWithError(f.error.c_str());
  const std::string text = "Grüße aus Köln → 東京 ✓ 42 € ½ Ωμέγα ß çà ☃ and plain ASCII words here.\n";
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xc0) != 0x80;
  for (auto _ : state) {
    Status s = f.backend->exec(Text{text});
    if (!s) return state.SkipWithError(s.error().render().c_str());
    (void)f.backend->exec(MoveRel{0, 0});
  }
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(chars * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X11TypeMixedText)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Through the injector thread: records offered without waiting, as the
// session does, with a reply on every 64th to know when the batch is done.
void BM_X11InjectorFlood(benchmark::State& state) {
  Fixture f;
  if (!f.backend) return state.SkipWithError(f.error.c_str());
  auto sender = spawn(std::move(f.backend));
  if (!sender) return state.SkipWithError("spawn");
  int64_t sent = 0, dropped = 0;
  for (auto _ : state) {
    std::promise<void> done;
    for (int i = 0; i < 63; ++i) {
      int32_t d = (i % 2) ? -3 : 3;
      if (sender->try_send(InputRequest{MoveRel{d, d}, {}})) ++sent;
      else ++dropped;
    }
    sender->send_blocking(InputRequest{MoveRel{0, 0}, [&](Status) { done.set_value(); }});
    ++sent;
    done.get_future().wait();
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
  sender->shutdown();
}
BENCHMARK(BM_X11InjectorFlood)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// One record at a time: queued, executed, answered. The time per iteration
// is the latency a record sees from the queue to XTest and back; with the
// dry-run backend (argument 0) the same path without injecting, so the
// difference is what real injection adds.
void BM_RecordLatency(benchmark::State& state) {
  Fixture f;
  if (!f.backend) return state.SkipWithError(f.error.c_str());
  if (state.range(0) == 0) f.backend = std::make_unique<DryRun>();
  auto sender = spawn(std::move(f.backend));
  if (!sender) return state.SkipWithError("spawn");
  int32_t step = 2;
  for (auto _ : state) {
    std::promise<void> done;
    sender->send_blocking(InputRequest{MoveRel{step, 0}, [&](Status) { done.set_value(); }});
    done.get_future().wait();
    step = -step;
  }
  sender->shutdown();
}
BENCHMARK(BM_RecordLatency)->ArgName("x11")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace pointwell::input

#endif  // POINTWELL_HAVE_X11
