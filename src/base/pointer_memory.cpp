#include "base/pointer_memory.h"

#include <condition_variable>
#include <mutex>

namespace pointwell::pointer_memory {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable moved;
  std::optional<Position> at;
  uint64_t changes = 0;
};

// Never destroyed: threads may still read it while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

void remember(Position at) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.at = at;
    ++s.changes;
  }
  s.moved.notify_all();
}

std::optional<Position> last() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.at;
}

uint64_t changes() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.changes;
}

bool wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  return s.moved.wait_for(lock, timeout, [&] { return s.changes > seen; });
}

}  // namespace pointwell::pointer_memory
