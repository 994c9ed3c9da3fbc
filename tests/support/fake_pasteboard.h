// A clipboard held in memory that records what was written to it.
#pragma once

#include <mutex>

#include "desktop/clipboard.h"

namespace pointwell::testing {

class FakePasteboard : public clipboard::Pasteboard {
 public:
  uint64_t change_count() override {
    std::lock_guard lock(mutex_);
    return count_;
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
    return true;
  }
  bool set_png(std::vector<uint8_t> png) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (refuse_) return false;
    now_ = clipboard::Contents{false, std::nullopt, {std::move(png)}};
    ++count_;
    return true;
  }

  // Another program changes the clipboard.
  void put(clipboard::Contents c) {
    std::lock_guard lock(mutex_);
    now_ = std::move(c);
    ++count_;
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
  uint64_t count_ = 0;
  clipboard::Contents now_;
  bool refuse_ = false;
  int writes_ = 0;
};

}  // namespace pointwell::testing
