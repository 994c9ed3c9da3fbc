// The mouse buttons and the two directions of a press, as the wire protocol
// and the input commands both name them. They live here, below the protocol,
// so that the input code needs nothing of the phone's messages.
#pragma once

#include <cstdint>

namespace pointwell {

// A mouse button, written "l", "m" or "r" on the wire.
enum class Btn : uint8_t { Left, Middle, Right };

// Press or release, written "down" or "up" on the wire.
enum class Dir : uint8_t { Down, Up };

}  // namespace pointwell
