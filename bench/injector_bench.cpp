// Costs on the pointer path: a pointer command from the producer's offer to
// the end of its execution on the injector thread (dry-run backend), and the
// debug rendering that every command pays for when DEBUG is on.
#include <atomic>
#include <memory>

#include <benchmark/benchmark.h>

#include "base/logging.h"
#include "input/dry_run.h"
#include "input/injector.h"

namespace pointwell::input {
namespace {

// Requests pushed as fast as the queue takes them; the time per request is
// what the injector sustains.
void BM_InjectMoveRelThroughQueue(benchmark::State& state) {
  logging::redirect_for_testing(nullptr, *logging::parse_filter("warn"));
  auto sender = spawn(std::make_unique<DryRun>());
  if (!sender.ok()) {
    state.SkipWithError(sender.error().render().c_str());
    return;
  }
  for (auto _ : state) {
    if (!sender->send_blocking({MoveRel{1, -1}, nullptr})) state.SkipWithError("injector gone");
  }
  // Wait for the last one, so the time covers execution too.
  std::atomic<bool> done = false;
  sender->send_blocking({MoveRel{0, 0}, [&](Status) { done = true; }});
  while (!done) {
  }
  sender->shutdown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectMoveRelThroughQueue)->UseRealTime();

// One request at a time, waiting for its reply: the round trip a request
// with an `id` makes.
void BM_InjectClickRoundTrip(benchmark::State& state) {
  logging::redirect_for_testing(nullptr, *logging::parse_filter("warn"));
  auto sender = spawn(std::make_unique<DryRun>());
  if (!sender.ok()) {
    state.SkipWithError(sender.error().render().c_str());
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> done = false;
    sender->try_send({Click{Btn::Left}, [&](Status) { done.store(true, std::memory_order_release); }});
    while (!done.load(std::memory_order_acquire)) {
    }
  }
  sender->shutdown();
}
BENCHMARK(BM_InjectClickRoundTrip)->UseRealTime();

void BM_DebugStringMoveRel(benchmark::State& state) {
  InputCmd cmd = MoveRel{-12, 7};
  for (auto _ : state) benchmark::DoNotOptimize(debug_string(cmd));
}
BENCHMARK(BM_DebugStringMoveRel);

void BM_DebugStringCombo(benchmark::State& state) {
  InputCmd cmd = Combo{{"ctrl", "shift", "cmd"}, "4"};
  for (auto _ : state) benchmark::DoNotOptimize(debug_string(cmd));
}
BENCHMARK(BM_DebugStringCombo);

}  // namespace
}  // namespace pointwell::input
