// Where this process last put the pointer, or last read it, in the
// compositor's layout coordinates. A wlroots compositor tells a client that
// is not under the pointer nothing about where it is, and its screencopy
// frames carry no cursor: the input backend records each position it sets
// or reads here and the screen's pointer reader takes it from here. Safe
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace pointwell::pointer_memory {

struct Position {
  double x = 0;
  double y = 0;
};

void remember(Position at);
// Nothing until a position was remembered.
std::optional<Position> last();
// How many positions were remembered so far.
uint64_t changes();
// Waits until more than `seen` positions were remembered, at most
// `timeout`; true when they were.
bool wait_for_change(uint64_t seen, std::chrono::milliseconds timeout);

}  // namespace pointwell::pointer_memory
