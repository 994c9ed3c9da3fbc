// A macro of 10,000 steps, in process: parsing the `macro_run` message, and
// running it against the dry-run input backend with a reader draining the
// reports as a session's writer would.
//
//   - BM_MacroParse: parsing the message of 10,000 steps (alternating text
//     and shortcut steps).
//   - BM_MacroRun: the whole run, 20,001 reports included; the counters give
//     the time per step and the resident memory the process gained while the
//     macro was held and run (kilobytes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/logging.h"
#include "desktop/macros.h"
#include "input/dry_run.h"
#include "phone/session.h"

namespace pointwell {
namespace {

constexpr int kSteps = 10000;

std::string macro_text() {
  std::string steps;
  for (int i = 0; i < kSteps; ++i) {
    if (i) steps += ",";
    steps += i % 2 ? R"({"k":"shortcut","mods":["cmd","shift"],"key":"v"})" : R"({"k":"text","text":"hello world"})";
  }
  return R"({"t":"macro_run","id":1,"name":"bench","steps":[)" + steps + "]}";
}

// Resident memory of this process, in kilobytes.
long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_MacroParse(benchmark::State& state) {
  const std::string text = macro_text();
  for (auto _ : state) {
    auto parsed = parse_client_msg(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MacroParse)->Unit(benchmark::kMillisecond);

void BM_MacroRun(benchmark::State& state) {
  // The injector logs every command at INFO; that is not what is measured.
  logging::redirect_for_testing(nullptr, *logging::parse_filter("warn"));
  auto sender = input::spawn(std::make_unique<input::DryRun>());
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread worker([&] { ioc.run(); });
  asio::thread_pool pool(2);
  const std::string text = macro_text();
  long gained = 0;
  double elapsed_us = 0;
  for (auto _ : state) {
    const long before = resident_kb();
    const auto begin = std::chrono::steady_clock::now();
    auto parsed = parse_client_msg(text);
    auto& m = std::get<client::MacroRun>(*parsed);
    auto strand = asio::make_strand(ioc);
    auto out = std::make_shared<OutQueue>(strand, 256);
    macros::MacroContext ctx;
    ctx.input = *sender;
    ctx.report = macro_reporter(out);
    ctx.blocking = &pool;
    asio::co_spawn(strand, macros::run(m.id, m.name, std::move(m.steps), std::move(ctx)), asio::detached);
    // Drain as the writer does, until the ack.
    long peak = 0;
    size_t reports = 0;
    while (true) {
      auto item = out->try_pop();
      if (!item) {
        std::this_thread::yield();
        continue;
      }
      ++reports;
      if (reports % 1000 == 0) peak = std::max(peak, resident_kb());
      if (std::holds_alternative<server_msg::Ack>(std::get<ServerMsg>(item->item))) break;
    }
    elapsed_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
    gained = std::max(gained, peak - before);
  }
  state.counters["us_per_step"] = elapsed_us / static_cast<double>(state.iterations() * kSteps);
  state.counters["rss_gain_kb"] = static_cast<double>(gained);
  work.reset();
  worker.join();
  pool.join();
  sender->shutdown();
}
BENCHMARK(BM_MacroRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pointwell
