// Queues and wake-ups for the asynchronous runtime.
//
// `Signal` wakes one coroutine from any thread; notifications do not pile up
// (at most one is kept while nobody waits). `AsyncQueue<T>` is a bounded
// multi-producer, single-consumer queue: producers either wait for room or
// offer without waiting, the consumer waits for an item or polls. It is
// bounded by its count of items and, when given a way to weigh them, by the
// bytes they hold, its own and, with a `ByteBudget`, those of every queue
// sharing the budget (one item, however large, always fits an empty queue).
// All are safe to use from any thread; the waiting coroutines run on the
// executor they were created with.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pointwell {

namespace asio = boost::asio;

class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}

  // Wakes the waiter, or the next one to wait.
  void notify() { ch_.try_send(boost::system::error_code{}); }

  // Waits for a notification.
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Wakes every waiter for good: later waits return at once.
  void close() { ch_.close(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// The bytes many queues may hold together (every phone's, say). A queue that
// finds the budget spent waits for room in it as for room of its own; an
// empty queue always takes one item, so the total may pass the budget by at
// most one item per queue.
class ByteBudget {
 public:
  explicit ByteBudget(size_t max) : max_(max) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t max() const { return max_; }

  // Takes `n` bytes when they fit (always with `anyway`); otherwise
  // `waiter`, when given, is woken at the next release.
  bool take(size_t n, bool anyway, const std::shared_ptr<Signal>& waiter = {}) {
    size_t cur = used_.load(std::memory_order_relaxed);
    while (anyway || cur + n <= max_)
      if (used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed)) return true;
    if (!waiter) return false;
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back(waiter);
      waiting_.store(true, std::memory_order_seq_cst);
    }
    // Bytes given back before the waiter was noted would wake no one.
    if (used_.load(std::memory_order_seq_cst) + n <= max_) waiter->notify();
    return false;
  }

  // Gives `n` bytes back and wakes whoever waits for room.
  void give(size_t n) {
    size_t cur = used_.load(std::memory_order_relaxed);
    while (!used_.compare_exchange_weak(cur, cur - std::min(n, cur), std::memory_order_seq_cst)) {
    }
    if (!waiting_.load(std::memory_order_seq_cst)) return;
    std::vector<std::weak_ptr<Signal>> waiting;
    {
      std::lock_guard lock(mutex_);
      waiting.swap(waiters_);
      waiting_.store(false, std::memory_order_relaxed);
    }
    for (auto& w : waiting)
      if (auto s = w.lock()) s->notify();
  }

  // Whether `n` more bytes would fit now.
  bool fits(size_t n) const { return used_.load(std::memory_order_relaxed) + n <= max_; }

 private:
  const size_t max_;
  std::atomic<size_t> used_{0};
  // Set while `waiters_` holds any, so that a release that finds it clear
  // takes no lock.
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Signal>> waiters_;
};

template <class T>
class AsyncQueue {
 public:
  AsyncQueue(asio::any_io_executor ex, size_t capacity, size_t max_bytes = 0,
             std::function<size_t(const T&)> weigh = {}, std::shared_ptr<ByteBudget> budget = {})
      : capacity_(capacity),
        max_bytes_(max_bytes),
        weigh_(std::move(weigh)),
        budget_(weigh_ ? std::move(budget) : nullptr),
        has_item_(ex),
        has_room_(std::make_shared<Signal>(ex)) {}

  // What its items still hold goes back to the shared budget.
  ~AsyncQueue() {
    if (budget_ && bytes_ > 0) budget_->give(bytes_);
  }
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  size_t capacity() const { return capacity_; }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // The bytes its items hold (0 when they are not weighed).
  size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  // Free places left; none while its bytes, or the shared budget, are spent.
  size_t room() const {
    std::lock_guard lock(mutex_);
    if (weigh_ && !items_.empty() && (bytes_ >= max_bytes_ || (budget_ && !budget_->fits(1)))) return 0;
    return items_.size() >= capacity_ ? 0 : capacity_ - items_.size();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Offers an item without waiting; false when full or closed.
  bool try_push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !take_in(item, false)) return false;
    }
    item_arrived();
    return true;
  }

  // Puts an item on the queue, waiting while it is full; false when closed.
  asio::awaitable<bool> push(T item) {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (take_in(item, true)) break;
      }
      co_await has_room_->wait();
    }
    item_arrived();
    co_return true;
  }

  // Takes the next item if there is one.
  std::optional<T> try_pop() {
    std::optional<T> out;
    size_t freed = 0;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      if (weigh_) {
        freed = weigh_(*out);
        bytes_ -= freed;
      }
    }
    if (budget_) budget_->give(freed);
    has_room_->notify();
    return out;
  }

  // Waits for the next item; nothing once the queue is closed and empty.
  asio::awaitable<std::optional<T>> pop() {
    while (true) {
      if (auto item = try_pop()) co_return item;
      if (closed()) co_return std::nullopt;
      co_await has_item_.wait();
    }
  }

  // No more items are accepted; those queued can still be taken unless
  // `discard` is set. Wakes every waiter.
  void close(bool discard = false) {
    size_t freed = 0;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (discard) {
        items_.clear();
        freed = std::exchange(bytes_, 0);
      }
    }
    if (budget_ && freed > 0) budget_->give(freed);
    has_item_.close();
    has_room_->close();
    if (on_item_) on_item_();
  }

  // Called (on the producer's thread) after each item arrives and on close;
  // lets a consumer that waits on several sources be woken. Set before use.
  void on_item(std::function<void()> fn) { on_item_ = std::move(fn); }

 private:
  // Moves the item in when it fits (holding the lock); otherwise, when
  // `wait` is set and the shared budget is what is spent, asks it for a
  // wake-up at its next release.
  bool take_in(T& item, bool wait) {
    if (items_.size() >= capacity_) return false;
    if (weigh_) {
      const size_t w = weigh_(item);
      if (!items_.empty() && bytes_ + w > max_bytes_) return false;
      if (budget_ && !budget_->take(w, items_.empty(), wait ? has_room_ : nullptr)) return false;
      bytes_ += w;
    }
    items_.push_back(std::move(item));
    return true;
  }

  void item_arrived() {
    has_item_.notify();
    if (on_item_) on_item_();
  }

  const size_t capacity_;
  const size_t max_bytes_;
  const std::function<size_t(const T&)> weigh_;
  const std::shared_ptr<ByteBudget> budget_;
  size_t bytes_ = 0;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  Signal has_item_;
  // Shared with the budget, which wakes it when another queue frees bytes.
  std::shared_ptr<Signal> has_room_;
  std::function<void()> on_item_;
};

}  // namespace pointwell
