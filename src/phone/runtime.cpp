#include "phone/runtime.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <thread>

namespace pointwell {

Runtime::Runtime(unsigned threads) {
  threads = std::max(1u, threads);
  loops_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // Each loop is run by exactly one thread; others only post to it.
    auto ioc = std::make_unique<asio::io_context>(1);
    auto work = asio::make_work_guard(*ioc);
    loops_.push_back(std::make_unique<Loop>(Loop{std::move(ioc), std::move(work)}));
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (park_) {
      t.detach();
    } else {
      t.join();
    }
  }
}

unsigned Runtime::usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

asio::io_context& Runtime::next() {
  const size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return *loops_[i]->ioc;
}

void Runtime::start() {
  threads_.reserve(loops_.size());
  for (auto& loop : loops_) {
    asio::io_context* ioc = loop->ioc.get();
    threads_.emplace_back([this, ioc] {
      ioc->run();
      stopped_.fetch_add(1);
      if (park_)
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  }
}

void Runtime::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->ioc->stop();
  }
}

bool Runtime::wait_stopped(std::chrono::milliseconds limit) {
  const auto self = std::this_thread::get_id();
  unsigned others = 0;
  for (auto& t : threads_)
    if (t.get_id() != self) ++others;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The caller's own thread, if it is one of ours, is still inside `run`;
  // only the others can have counted themselves.
  while (true) {
    if (stopped_.load() >= others) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace pointwell
