// Key combinations: a `Combo` (modifier names and a key name or character
// from the phone) becomes keyboard events for physical keys: modifiers down,
// key down, key up, modifiers up, each carrying the modifier flags.
//
// Key codes are macOS virtual key codes, which name physical key positions;
// flags are CoreGraphics event-flag masks. A platform backend translates
// both (see events.h). Control with an arrow stands for the desktop's
// shortcut of that name and presses the key the user bound to it. Used only
// on the injector thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "input/events.h"

namespace pointwell::input {

namespace flags {
inline constexpr uint64_t kShift = 0x20000;
inline constexpr uint64_t kControl = 0x40000;
inline constexpr uint64_t kOption = 0x80000;
inline constexpr uint64_t kCommand = 0x100000;
inline constexpr uint64_t kNumericPad = 0x200000;
inline constexpr uint64_t kFunction = 0x800000;
}  // namespace flags

namespace keycode {
inline constexpr uint16_t kCommand = 55;
inline constexpr uint16_t kShift = 56;
inline constexpr uint16_t kOption = 58;
inline constexpr uint16_t kControl = 59;
}  // namespace keycode

// A modifier key and the flag it sets.
struct Modifier {
  uint16_t code = 0;
  uint64_t flag = 0;
  bool operator==(const Modifier&) const = default;
};

// "ctrl", "cmd", "win", "alt", "shift" (exactly, lower case).
std::optional<Modifier> modifier_keycodes(std::string_view name);

// Named keys ("up", "f1", "backspace", "delete" = forward delete, ...).
std::optional<uint16_t> named_key(std::string_view name);

// The US ANSI position of a character, for when the layout has none; capitals
// A-Z are looked up in lower case.
std::optional<uint16_t> us_key(char32_t c);

// Flags the main key of a combination adds: numeric pad and function for the
// arrows, function for F1-F12, home, end, page up/down and forward delete.
uint64_t function_flags(uint16_t code);

// Posts one key event with exactly `flags`.
Status post(EventServices& events, uint16_t code, bool down, uint64_t flags);

class KeyInjector {
 public:
  explicit KeyInjector(EventServices& events) : events_(events) {}

  // Presses `key` while holding `mods` (in the phone's order, duplicates
  // kept). Fails with "no physical key known for \"{key}\"" or "unknown
  // modifier: \"{name}\"" before posting anything, or with a posting error.
  // When a modifier press fails, the modifiers already pressed are released
  // again so that none stays down.
  Status combo(const std::vector<std::string>& mods, const std::string& key);

 private:
  Status press(const std::vector<Modifier>& mods, uint64_t all_flags, uint16_t code);

  EventServices& events_;
};

}  // namespace pointwell::input
