// Facts about this computer's network interfaces.
#pragma once

#include <optional>
#include <string>

namespace pointwell::netiface {

// The computer's hardware (MAC) address as lower-case colon-separated hex,
// taken from the first interface by name that has a non-zero one and is not
// loopback; nothing when none can be read. Stable for a given computer.
std::optional<std::string> hardware_address();

}  // namespace pointwell::netiface
