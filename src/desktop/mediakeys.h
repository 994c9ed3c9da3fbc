// Media keys: play/pause, next and previous posted as the events a
// keyboard's own media keys produce, so whichever player the system routes
// them to reacts.
//
// Called by the media action (actions.h) on a worker thread for blocking
// work, directly, not through the injector queue. macOS posts system-defined
// events (mediakeys_macos.mm); X11 presses the XF86AudioPlay, XF86AudioNext
// and XF86AudioPrev keys through XTest (mediakeys_x11.cpp). A build without
// either fails every press, and the caller falls back to a player.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace pointwell::mediakeys {

// The auxiliary-control key types of the macOS keymap.
inline constexpr uint8_t kPlay = 16;
inline constexpr uint8_t kNext = 17;
inline constexpr uint8_t kPrevious = 18;

// Posts the press and the release of the media key `code`. Fails when the
// events cannot be made or posted, or when the platform has no way to post
// them.
Status press(uint8_t code);

#if defined(POINTWELL_HAVE_X11)
// The X11 press on the display `display_name`: fails when it cannot be
// opened, lacks XTest, or its keymap has no key for the key's keysym.
Status press_x11(const std::string& display_name, uint8_t code);
#endif

#if defined(__APPLE__)
Status press_macos(uint8_t code);
#endif

}  // namespace pointwell::mediakeys
