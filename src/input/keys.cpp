#include "input/keys.h"

#include <cstdio>

#include "input/hotkeys.h"
#include "input/layout.h"

namespace pointwell::input {
namespace {

struct Named {
  std::string_view name;
  uint16_t code;
};

constexpr Named kNamedKeys[] = {
    {"up", 126},
    {"down", 125},
    {"left", 123},
    {"right", 124},
    {"home", 115},
    {"end", 119},
    {"pageup", 116},
    {"pagedown", 121},
    {"tab", 48},
    {"esc", 53},
    {"escape", 53},
    {"enter", 36},
    {"return", 36},
    {"space", 49},
    {"f1", 122},
    {"f2", 120},
    {"f3", 99},
    {"f4", 118},
    {"f5", 96},
    {"f6", 97},
    {"f7", 98},
    {"f8", 100},
    {"f9", 101},
    {"f10", 109},
    {"f11", 103},
    {"f12", 111},
    {"backspace", 51},
    {"delete", 117},
    {"forward_delete", 117},
};

struct UsKey {
  char c;
  uint16_t code;
};

constexpr UsKey kUsKeys[] = {
    {'a', 0},   {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},  {'z', 6},  {'x', 7},   {'c', 8},  {'v', 9},
    {'b', 11},  {'q', 12}, {'w', 13}, {'e', 14}, {'r', 15}, {'y', 16}, {'t', 17}, {'1', 18},  {'2', 19}, {'3', 20},
    {'4', 21},  {'6', 22}, {'5', 23}, {'=', 24}, {'9', 25}, {'7', 26}, {'-', 27}, {'8', 28},  {'0', 29}, {']', 30},
    {'o', 31},  {'u', 32}, {'[', 33}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'\'', 39}, {'k', 40}, {';', 41},
    {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46}, {'.', 47}, {'`', 50},
};

// Control with an arrow: the symbolic hotkey it stands for and its default.
struct ArrowShortcut {
  std::string_view key;
  int id;
  uint16_t code;
};
constexpr ArrowShortcut kArrowShortcuts[] = {{"up", 32, 126}, {"down", 36, 125}, {"left", 79, 123}, {"right", 81, 124}};

// Modifiers pressed for a shortcut binding, in this order, by flag.
constexpr Modifier kShortcutModifiers[] = {
    {keycode::kControl, flags::kControl},
    {keycode::kOption, flags::kOption},
    {keycode::kShift, flags::kShift},
    {keycode::kCommand, flags::kCommand},
};

// The text quoted as the log shows strings: quotes, backslashes and control
// characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The only code point of `s`, when it is exactly one well-formed UTF-8
// character.
std::optional<char32_t> single_char(const std::string& s) {
  if (s.empty()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || s.size() != len) return std::nullopt;
  if (len == 1) return b0;
  char32_t cp = b0 & (0x7f >> len);
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return cp;
}

}  // namespace

std::optional<Modifier> modifier_keycodes(std::string_view name) {
  if (name == "ctrl") return Modifier{keycode::kControl, flags::kControl};
  if (name == "cmd" || name == "win") return Modifier{keycode::kCommand, flags::kCommand};
  if (name == "alt") return Modifier{keycode::kOption, flags::kOption};
  if (name == "shift") return Modifier{keycode::kShift, flags::kShift};
  return std::nullopt;
}

std::optional<uint16_t> named_key(std::string_view name) {
  for (const auto& k : kNamedKeys)
    if (k.name == name) return k.code;
  return std::nullopt;
}

std::optional<uint16_t> us_key(char32_t c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  for (const auto& k : kUsKeys)
    if (static_cast<char32_t>(k.c) == c) return k.code;
  return std::nullopt;
}

uint64_t function_flags(uint16_t code) {
  if (code >= 123 && code <= 126) return flags::kNumericPad | flags::kFunction;
  switch (code) {
    case 96:
    case 97:
    case 98:
    case 99:
    case 100:
    case 101:
    case 103:
    case 109:
    case 111:
    case 115:
    case 116:
    case 117:
    case 118:
    case 119:
    case 120:
    case 121:
    case 122: return flags::kFunction;
    default: return 0;
  }
}

Status post(EventServices& events, uint16_t code, bool down, uint64_t flags) {
  return events.post_key(code, down, flags);
}

Status KeyInjector::combo(const std::vector<std::string>& mods, const std::string& key) {
  if (mods.size() == 1 && mods[0] == "ctrl") {
    for (const auto& s : kArrowShortcuts) {
      if (s.key != key) continue;
      uint16_t code = s.code;
      uint64_t all = flags::kControl;
      if (auto bound = hotkeys::read_binding(events_, s.id)) {
        code = bound->code;
        all = bound->flags;
      }
      std::vector<Modifier> press_mods;
      for (const auto& m : kShortcutModifiers)
        if (all & m.flag) press_mods.push_back(m);
      return press(press_mods, all, code);
    }
  }

  uint16_t code = 0;
  bool shift_needed = false;
  if (auto named = named_key(key)) {
    code = *named;
  } else if (auto c = single_char(key)) {
    auto found = layout::key_for(events_, *c);
    if (!found && *c >= 'A' && *c <= 'Z') found = layout::key_for(events_, *c + ('a' - 'A'));
    if (found) {
      code = found->code;
      shift_needed = found->shift;
    } else if (auto us = us_key(*c)) {
      code = *us;
    } else {
      return Error("no physical key known for " + quoted(key));
    }
  } else {
    return Error("no physical key known for " + quoted(key));
  }

  std::vector<Modifier> press_mods;
  uint64_t all = 0;
  bool has_shift = false;
  for (const auto& name : mods) {
    auto m = modifier_keycodes(name);
    if (!m) return Error("unknown modifier: " + quoted(name));
    press_mods.push_back(*m);
    all |= m->flag;
    has_shift = has_shift || name == "shift";
  }
  if (shift_needed && !has_shift) {
    all |= flags::kShift;
    press_mods.push_back({keycode::kShift, flags::kShift});
  }
  return press(press_mods, all, code);
}

Status KeyInjector::press(const std::vector<Modifier>& mods, uint64_t all_flags, uint16_t code) {
  // Releases the first `count` modifiers, last first, starting from `held`.
  auto release = [&](size_t count, uint64_t held) {
    uint64_t running = held;
    for (size_t i = count; i-- > 0;) {
      running &= 0xFF0100;
      running &= ~mods[i].flag;
      (void)post(events_, mods[i].code, false, running);
    }
  };
  uint64_t down_flags = 0;
  for (size_t i = 0; i < mods.size(); ++i) {
    uint64_t before = down_flags;
    down_flags |= mods[i].flag;
    if (Status s = post(events_, mods[i].code, true, down_flags); !s) {
      release(i, before);
      return s;
    }
  }
  uint64_t key_flags = all_flags | function_flags(code);
  Status result = post(events_, code, true, key_flags);
  if (result) result = post(events_, code, false, key_flags);
  release(mods.size(), all_flags);
  return result;
}

}  // namespace pointwell::input
