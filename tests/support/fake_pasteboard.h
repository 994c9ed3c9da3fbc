// A clipboard held in memory that records what was written to it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "desktop/clipboard.h"

namespace pointwell::testing {

class FakePasteboard : public clipboard::Pasteboard {
 public:
  uint64_t change_count() override {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Answers false (poll me) unless told it tells of changes; then waits
  // for `put` or a write, and counts its waits.
  bool wait_for_change(uint64_t seen, std::chrono::milliseconds most) override {
    std::unique_lock lock(mutex_);
    if (!tells_changes_) return false;
    ++waits_;
    changed_.wait_for(lock, most, [&] { return count_ != seen; });
    return true;
  }
  clipboard::Contents contents() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool set_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (refuse_) return false;
    now_ = clipboard::Contents{false, text, {}};
    ++count_;
    changed_.notify_all();
    return true;
  }
  bool set_png(std::vector<uint8_t> png) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (refuse_) return false;
    now_ = clipboard::Contents{false, std::nullopt, {std::move(png)}};
    ++count_;
    changed_.notify_all();
    return true;
  }

  // Another program changes the clipboard.
  void put(clipboard::Contents c) {
    std::lock_guard lock(mutex_);
    now_ = std::move(c);
    ++count_;
    changed_.notify_all();
  }
  void tell_changes(bool on) {
    std::lock_guard lock(mutex_);
    tells_changes_ = on;
  }
  int waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  void refuse(bool r) {
    std::lock_guard lock(mutex_);
    refuse_ = r;
  }
  int writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool tells_changes_ = false;
  int waits_ = 0;
  uint64_t count_ = 0;
  clipboard::Contents now_;
  bool refuse_ = false;
  int writes_ = 0;
};

}  // namespace pointwell::testing
