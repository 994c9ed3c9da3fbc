// Finds the key that types a character on the keyboard layout selected now,
// so that a shortcut with a letter presses the key carrying that letter.
// Used by keys.cpp on the injector thread; the layout is read afresh for
// every lookup, so a layout switch takes effect at once.
#pragma once

#include <cstdint>
#include <optional>

#include "input/events.h"

namespace pointwell::layout {

struct KeyMatch {
  uint16_t code = 0;
  bool shift = false;
  bool operator==(const KeyMatch&) const = default;
};

// The first key code 0-127 (keypad keys skipped) whose unshifted translation
// is exactly `c`, else the first whose shifted translation is; nothing when
// there is no layout or no key produces `c` by itself (dead keys, option
// and characters outside the Basic Multilingual Plane never match).
std::optional<KeyMatch> key_for(input::EventServices& events, char32_t c);

// The same over a given layout.
std::optional<KeyMatch> key_for(const input::KeyLayout& layout, char32_t c);

}  // namespace pointwell::layout
