// Queues and wake-ups for the asynchronous runtime.
//
// `Signal` wakes one coroutine from any thread; notifications do not pile up
// (at most one is kept while nobody waits). `AsyncQueue<T>` is a bounded
// multi-producer, single-consumer queue: producers either wait for room or
// offer without waiting, the consumer waits for an item or polls. It is
// bounded by its count of items and, when given a way to weigh them, by the
// bytes they hold (one item, however large, always fits an empty queue). Both are
// safe to use from any thread; the waiting coroutines run on the executor
// they were created with.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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

template <class T>
class AsyncQueue {
 public:
  AsyncQueue(asio::any_io_executor ex, size_t capacity, size_t max_bytes = 0,
             std::function<size_t(const T&)> weigh = {})
      : capacity_(capacity), max_bytes_(max_bytes), weigh_(std::move(weigh)), has_item_(ex), has_room_(ex) {}

  size_t capacity() const { return capacity_; }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Free places left.
  size_t room() const {
    std::lock_guard lock(mutex_);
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
      if (closed_ || !fits(item)) return false;
      take_in(std::move(item));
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
        if (fits(item)) {
          take_in(std::move(item));
          break;
        }
      }
      co_await has_room_.wait();
    }
    item_arrived();
    co_return true;
  }

  // Takes the next item if there is one.
  std::optional<T> try_pop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      if (weigh_) bytes_ -= weigh_(*out);
    }
    has_room_.notify();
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
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (discard) {
        items_.clear();
        bytes_ = 0;
      }
    }
    has_item_.close();
    has_room_.close();
    if (on_item_) on_item_();
  }

  // Called (on the producer's thread) after each item arrives and on close;
  // lets a consumer that waits on several sources be woken. Set before use.
  void on_item(std::function<void()> fn) { on_item_ = std::move(fn); }

 private:
  bool fits(const T& item) const {
    if (items_.size() >= capacity_) return false;
    return !weigh_ || items_.empty() || bytes_ + weigh_(item) <= max_bytes_;
  }
  void take_in(T item) {
    if (weigh_) bytes_ += weigh_(item);
    items_.push_back(std::move(item));
  }

  void item_arrived() {
    has_item_.notify();
    if (on_item_) on_item_();
  }

  const size_t capacity_;
  const size_t max_bytes_;
  const std::function<size_t(const T&)> weigh_;
  size_t bytes_ = 0;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  Signal has_item_;
  Signal has_room_;
  std::function<void()> on_item_;
};

}  // namespace pointwell
