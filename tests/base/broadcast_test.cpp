#include "base/broadcast.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_queue.h"

namespace pointwell {
namespace {

TEST(Broadcast, EveryReceiverSeesLaterValuesAndLagIsReported) {
  Broadcast<int> tx(4);
  tx.send(0);  // before anyone subscribed: seen by nobody
  auto a = tx.subscribe();
  tx.send(1);
  auto b = tx.subscribe();
  int woken = 0;
  b.on_send([&] { ++woken; });
  for (int v = 2; v <= 7; ++v) tx.send(v);
  EXPECT_EQ(woken, 6);

  // a missed 1..3 (capacity 4 keeps 4..7); b missed 2 and 3.
  auto lag = a.try_recv();
  ASSERT_TRUE(lag);
  EXPECT_FALSE(lag->value);
  EXPECT_EQ(lag->lagged, 3u);
  for (int v = 4; v <= 7; ++v) EXPECT_EQ(a.try_recv()->value, v);
  EXPECT_FALSE(a.try_recv());
  EXPECT_EQ(b.try_recv()->lagged, 2u);
  EXPECT_EQ(b.try_recv()->value, 4);

  // A dropped receiver is forgotten by the sender.
  EXPECT_EQ(tx.send(8), 2u);
  { auto gone = std::move(a); }
  EXPECT_EQ(tx.send(9), 1u);
}

TEST(Broadcast, ReceiversThatComeAndGoDoNotAccumulate) {
  // Sessions subscribe and end while nothing is ever sent.
  Broadcast<int> tx(4);
  auto live = tx.subscribe();
  for (int i = 0; i < 1000; ++i) auto sub = tx.subscribe();
  EXPECT_LE(tx.tracked_receivers(), 2u);
  EXPECT_EQ(tx.send(1), 1u);
}

TEST(AsyncQueue, BoundedOrderedAndClosable) {
  asio::io_context ioc;
  AsyncQueue<int> q(ioc.get_executor(), 3);
  int arrivals = 0;
  q.on_item([&] { ++arrivals; });
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_TRUE(q.try_push(3));
  EXPECT_FALSE(q.try_push(4));  // full: offered, not taken
  EXPECT_EQ(q.room(), 0u);

  // A producer that waits for room goes on once the consumer takes one.
  auto pushed = asio::co_spawn(ioc, q.push(5), asio::use_future);
  ioc.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pushed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(q.try_pop(), 1);
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(pushed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(q.try_pop(), 2);
  EXPECT_EQ(q.try_pop(), 3);
  EXPECT_EQ(q.try_pop(), 5);

  // Closing keeps what is queued unless told to discard it; pushes fail.
  EXPECT_TRUE(q.try_push(6));
  q.close();
  EXPECT_FALSE(q.try_push(7));
  auto popped = asio::co_spawn(ioc, q.pop(), asio::use_future);
  auto end = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::optional<int>> {
        co_await q.pop();
        co_return co_await q.pop();
      },
      asio::use_future);
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(popped.get(), 6);
  EXPECT_EQ(end.get(), std::nullopt);
  EXPECT_EQ(arrivals, 6);
}

TEST(AsyncQueue, BytesAreBoundedPerQueueAndAcrossQueuesSharingABudget) {
  asio::io_context ioc;
  auto size = [](const std::string& s) { return s.size(); };
  auto budget = std::make_shared<ByteBudget>(100);
  {
    AsyncQueue<std::string> a(ioc.get_executor(), 16, 60, size, budget);
    AsyncQueue<std::string> b(ioc.get_executor(), 16, 60, size, budget);
    // Over its own bound: refused, though one large item fits an empty queue.
    EXPECT_TRUE(a.try_push(std::string(80, 'a')));
    EXPECT_FALSE(a.try_push("x"));
    EXPECT_EQ(a.room(), 0u);
    EXPECT_EQ(budget->used(), 80u);
    // Within b's own bound, but not the budget's.
    EXPECT_TRUE(b.try_push(std::string(15, 'b')));
    EXPECT_FALSE(b.try_push(std::string(10, 'b')));

    // A producer waiting for the budget goes on when another queue frees it.
    auto pushed = asio::co_spawn(ioc, b.push(std::string(10, 'c')), asio::use_future);
    ioc.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pushed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(a.try_pop()->size(), 80u);
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(20));
    ASSERT_EQ(pushed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(pushed.get());
    EXPECT_EQ(budget->used(), 25u);

    // Discarding on close gives the bytes back; so does the end of a queue.
    b.close(/*discard=*/true);
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_TRUE(a.try_push(std::string(30, 'd')));
    EXPECT_EQ(budget->used(), 30u);
  }
  EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace pointwell
