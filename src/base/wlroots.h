// What a wlroots compositor (sway and others) offers any client: the
// protocols through which the server drives it without D-Bus or a dialog.
// The session probe asks the Wayland connection, not the desktop's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pointwell::wlroots {

// The offered version of each protocol, 0 where it is not offered.
struct Offer {
  uint32_t virtual_pointer = 0;   // zwlr_virtual_pointer_manager_v1
  uint32_t virtual_keyboard = 0;  // zwp_virtual_keyboard_manager_v1
  uint32_t screencopy = 0;        // zwlr_screencopy_manager_v1
  uint32_t data_control = 0;      // zwlr_data_control_manager_v1
  uint32_t foreign_toplevel = 0;  // zwlr_foreign_toplevel_manager_v1

  // Input and the screen: what the server cannot do without.
  bool usable() const { return virtual_pointer && virtual_keyboard && screencopy; }
  // "virtual pointer v2, virtual keyboard v1, screencopy v3, data-control v2,
  // foreign-toplevel v3", with "no ..." for each one missing.
  std::string text() const;
};

#if defined(POINTWELL_HAVE_WLR)
// Connects to the compositor named by WAYLAND_DISPLAY and reads its globals
// (at most `timeout_ms`); nothing when it cannot be reached, and `why` says
// why.
std::optional<Offer> probe(std::string& why, int timeout_ms = 2000);
#endif

}  // namespace pointwell::wlroots
