// Broadcast channels: every receiver sees every value sent after it
// subscribed, in order. The channel keeps the last `capacity` values; a
// receiver that falls further behind is told how many it lost and goes on
// from the oldest value still kept. Sending never waits.
//
// Used for clipboard changes, the frontmost application, revoked phones, and
// screen and cursor packets. Keep values cheap to copy (shared pointers for
// anything large): each receiver gets its own copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace pointwell {

// What a receiver gets: a value, or the number of values it missed.
template <class T>
struct Received {
  std::optional<T> value;
  uint64_t lagged = 0;  // set instead of `value` when values were lost
};

template <class T>
class Broadcast {
  struct Receiver;
  struct State;

 public:
  explicit Broadcast(size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Sends to every current receiver. Returns how many there are.
  size_t send(T value) const {
    std::vector<std::function<void()>> wake;
    size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      s.ring[s.next % s.ring.size()] = std::move(value);
      ++s.next;
      for (auto it = s.receivers.begin(); it != s.receivers.end();) {
        if (auto r = it->lock()) {
          ++receivers;
          if (r->wake) wake.push_back(r->wake);
          ++it;
        } else {
          it = s.receivers.erase(it);
        }
      }
    }
    for (auto& w : wake) w();
    return receivers;
  }

  // A receiver of values sent from now on.
  class Subscription {
   public:
    Subscription() = default;

    // The next value or lag report, or nothing when none is waiting.
    std::optional<Received<T>> try_recv() {
      if (!state_) return std::nullopt;
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      if (r_->cursor == s.next) return std::nullopt;
      const uint64_t oldest = s.next > s.ring.size() ? s.next - s.ring.size() : 0;
      if (r_->cursor < oldest) {
        Received<T> lag{std::nullopt, oldest - r_->cursor};
        r_->cursor = oldest;
        return lag;
      }
      Received<T> got{s.ring[r_->cursor % s.ring.size()], 0};
      ++r_->cursor;
      return got;
    }

    // Called (on the sender's thread) after each send; set it before
    // waiting so that no value goes unnoticed.
    void on_send(std::function<void()> fn) {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      r_->wake = std::move(fn);
    }

    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Broadcast;
    std::shared_ptr<typename Broadcast::State> state_;
    std::shared_ptr<Receiver> r_;
  };

  Subscription subscribe() const {
    Subscription sub;
    sub.state_ = state_;
    sub.r_ = std::make_shared<Receiver>();
    std::lock_guard lock(state_->mutex);
    sub.r_->cursor = state_->next;
    // Forget receivers that are gone, so that a channel nothing is sent on
    // does not grow with every session that ever subscribed.
    std::erase_if(state_->receivers, [](const auto& w) { return w.expired(); });
    state_->receivers.push_back(sub.r_);
    return sub;
  }

  size_t capacity() const { return state_->ring.size(); }

  // Receivers the channel keeps track of (live ones, and gone ones not yet
  // forgotten).
  size_t tracked_receivers() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers.size();
  }

 private:
  struct Receiver {
    uint64_t cursor = 0;
    std::function<void()> wake;
  };
  struct State {
    explicit State(size_t capacity) : ring(capacity ? capacity : 1) {}
    std::mutex mutex;
    std::vector<T> ring;
    uint64_t next = 0;
    std::vector<std::weak_ptr<Receiver>> receivers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace pointwell
