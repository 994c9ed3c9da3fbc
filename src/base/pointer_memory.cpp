#include "base/pointer_memory.h"

#include <mutex>

namespace pointwell::pointer_memory {
namespace {

std::mutex& guard() {
  static std::mutex m;
  return m;
}
std::optional<Position>& slot() {
  static std::optional<Position> p;
  return p;
}

}  // namespace

void remember(Position at) {
  std::lock_guard lock(guard());
  slot() = at;
}

std::optional<Position> last() {
  std::lock_guard lock(guard());
  return slot();
}

}  // namespace pointwell::pointer_memory
