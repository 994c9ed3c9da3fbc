#include "input/layout.h"

namespace pointwell::layout {
namespace {

bool is_keypad(uint16_t code) {
  switch (code) {
    case 65:
    case 67:
    case 69:
    case 71:
    case 75:
    case 76:
    case 78:
    case 81: return true;
    default: return code >= 82 && code <= 92;
  }
}

std::optional<uint16_t> search(const input::KeyLayout& layout, char32_t c, bool shift) {
  for (uint16_t code = 0; code <= 127; ++code) {
    if (is_keypad(code)) continue;
    auto units = layout.translate(code, shift);
    if (!units || units->size() != 1) continue;
    char16_t u = (*units)[0];
    if (u >= 0xd800 && u <= 0xdfff) continue;
    if (static_cast<char32_t>(u) == c) return code;
  }
  return std::nullopt;
}

}  // namespace

std::optional<KeyMatch> key_for(const input::KeyLayout& layout, char32_t c) {
  if (auto code = search(layout, c, false)) return KeyMatch{*code, false};
  if (auto code = search(layout, c, true)) return KeyMatch{*code, true};
  return std::nullopt;
}

std::optional<KeyMatch> key_for(input::EventServices& events, char32_t c) {
  auto layout = events.current_layout();
  if (!layout) return std::nullopt;
  return key_for(*layout, c);
}

}  // namespace pointwell::layout
