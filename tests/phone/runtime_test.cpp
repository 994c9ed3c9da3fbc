#include "phone/runtime.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

namespace pointwell {
namespace {

// The thread a loop runs its handlers on.
std::thread::id thread_of(asio::io_context& ioc) {
  std::promise<std::thread::id> id;
  asio::post(ioc, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(Runtime, ConnectionsGoToTheLoopsInTurnEachOnAThreadOfItsOwn) {
  Runtime runtime(3);
  ASSERT_EQ(runtime.size(), 3u);
  runtime.start();
  std::vector<asio::io_context*> order;
  for (int i = 0; i < 6; ++i) order.push_back(&runtime.next());
  EXPECT_EQ(std::set<asio::io_context*>(order.begin(), order.begin() + 3).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(order[i], order[i + 3]) << "turn " << i;
  EXPECT_TRUE(std::find(order.begin(), order.end(), &runtime.main()) != order.end());

  // Every handler of a loop runs on that loop's one thread, whoever posts it.
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    auto first = thread_of(*order[i]);
    EXPECT_NE(first, std::this_thread::get_id());
    std::thread([&] { EXPECT_EQ(thread_of(*order[i]), first); }).join();
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Runtime, StopsFromInsideOneOfItsLoops) {
  // The signal handler stops the runtime from the first loop and waits for
  // the others before the process exits.
  Runtime runtime(2);
  runtime.start();
  std::promise<bool> all_stopped;
  asio::post(runtime.main(), [&] {
    runtime.stop();
    all_stopped.set_value(runtime.wait_stopped(std::chrono::seconds(5)));
  });
  EXPECT_TRUE(all_stopped.get_future().get());
  // Stopped loops run nothing more.
  bool ran = false;
  asio::post(runtime.next(), [&] { ran = true; });
  EXPECT_TRUE(runtime.wait_stopped(std::chrono::seconds(5)));
  EXPECT_FALSE(ran);
}

TEST(Runtime, AtLeastOneLoop) {
  Runtime runtime(0);
  EXPECT_EQ(runtime.size(), 1u);
  EXPECT_EQ(&runtime.next(), &runtime.main());
}

#if defined(__linux__)
// A server pinned to some cores runs a loop per core it may use.
TEST(Runtime, UsableCoresFollowTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(Runtime::usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) pinned = Runtime::usable_cores();
  }).join();
  EXPECT_EQ(pinned, 1u);
}
#endif

}  // namespace
}  // namespace pointwell
