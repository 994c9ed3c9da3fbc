// Physical key positions across platforms: the macOS virtual key codes the
// key injector speaks (keys.h) and the Linux evdev codes X11 and Wayland
// backends post (the X key code is the evdev code plus 8). One table for
// every Linux backend.
#pragma once

#include <cstdint>

namespace pointwell::input {

// The evdev code of the key at the position of macOS key code `mac_code`;
// 0 where Linux has no such key or the code is out of range.
uint16_t evdev_code(uint16_t mac_code);

}  // namespace pointwell::input
