// Text typed through keymaps made for it. Where a virtual keyboard brings its
// own keymap (the wlroots backend, events_wlr.cpp), a text is typed by
// uploading a keymap in which each distinct character of the text has a key
// of its own, tapping those keys in order, and uploading the layout's keymap
// again. This module plans that without any platform call: which characters
// a text may hold, how it is split into runs that each fit one keymap, and
// the XKB keymap text of each run. The backend compiles, uploads and types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pointwell::input::text_keymap {

inline constexpr uint32_t kReturn = 0xff0d;  // XKB_KEY_Return
inline constexpr uint32_t kTab = 0xff09;     // XKB_KEY_Tab

// The XKB key codes a text keymap gives characters: 9 to 255, the range
// every client takes (X clients through Xwayland among them). The key
// events carry the evdev code, the XKB code minus 8: 1 to 247.
inline constexpr uint32_t kFirstKeycode = 9;
inline constexpr uint32_t kLastKeycode = 255;
inline constexpr size_t kMaxKeys = kLastKeycode - kFirstKeycode + 1;

// The keysym that types a character; 0 when there is none.
using KeysymOf = uint32_t (*)(char32_t);

// Latin-1 characters as their own keysym, every other one as its Unicode
// keysym (0x01000000 + code point).
uint32_t unicode_keysym(char32_t c);

// The keysym of each character of `text` (UTF-8; an ill-formed sequence is
// U+FFFD), in order: Return for a line feed or a carriage return, Tab for a
// tab, `keysym(c)` for the others (the Unicode keysym where it gives none).
// Other control characters (C0, DEL, C1) are refused before anything is
// typed: "cannot type the control character U+001B".
Result<std::vector<uint32_t>> text_keysyms(std::string_view text, KeysymOf keysym = unicode_keysym);

// One keymap's share of a text.
struct Run {
  // The keysym of each key, the first on key code kFirstKeycode; each
  // keysym once.
  std::vector<uint32_t> keysyms;
  // The keys to tap, in order, as evdev codes (key code - 8).
  std::vector<uint32_t> taps;
  bool operator==(const Run&) const = default;
};

// Splits `keysyms` into runs in order, each with at most `max_keys` (1 to
// kMaxKeys) distinct keysyms; a run takes as much of the text as fits, so
// a text of up to `max_keys` distinct characters is one run.
std::vector<Run> plan_runs(const std::vector<uint32_t>& keysyms, size_t max_keys = kMaxKeys);

// A complete XKB keymap (text format v1, no includes): key code
// kFirstKeycode + i types keysyms[i] on its only level, with no modifier
// and no group involved. At most kMaxKeys keysyms.
std::string keymap_text(const std::vector<uint32_t>& keysyms);

}  // namespace pointwell::input::text_keymap
