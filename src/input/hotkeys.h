// The key the user bound to one of the desktop's symbolic shortcuts (the
// control+arrow shortcuts of keys.cpp). Read afresh for every lookup; a
// failed lookup is not an error, the caller uses the default binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "input/events.h"

namespace pointwell::hotkeys {

struct Binding {
  uint16_t code = 0;
  // Shift, control, option and command only (mask 0x1E0000).
  uint64_t flags = 0;
  bool operator==(const Binding&) const = default;
};

// The binding of symbolic hotkey `id` in `settings`, the text `defaults read
// com.apple.symbolichotkeys AppleSymbolicHotKeys` prints: the entry whose
// line starts with "{id} =", its "enabled" line and the first three integers
// of its parameters (character, key code, modifier flags) within the next 14
// lines. Nothing when the entry is missing, disabled, incomplete or has a
// negative key code.
std::optional<Binding> parse_binding(std::string_view settings, int id);

// `parse_binding` over the settings the platform reports now.
std::optional<Binding> read_binding(input::EventServices& events, int id);

}  // namespace pointwell::hotkeys
