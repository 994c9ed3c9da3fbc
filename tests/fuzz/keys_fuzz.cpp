// Key combinations over a keyboard layout and hotkey settings of the
// fuzzer's making. The input's lines are: the key, the modifiers (split at
// ","), the characters the layout's keys 0, 1, 2... type unshifted, the
// same shifted, and then the symbolic-hotkey settings text.
//
// Whatever the combination, the keys are posted as pairs: a key goes up
// only after it went down and nothing stays down, also when posting a
// modifier fails (the fake refuses the n-th key press, n taken from the
// input's length). A combination that fails before posting posts nothing;
// one that succeeds presses its modifiers, then one main key whose press and
// release carry the same flags. The layout search only finds a key that
// types the character, preferring the unshifted one; a binding from the
// settings carries only the modifier flags.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz_check.h"
#include "input/events.h"
#include "input/hotkeys.h"
#include "input/keys.h"
#include "input/layout.h"

using namespace pointwell;
using namespace pointwell::input;

namespace {

class TableLayout : public KeyLayout {
 public:
  TableLayout(std::u32string plain, std::u32string shifted) : plain_(std::move(plain)), shifted_(std::move(shifted)) {}
  std::optional<std::u16string> translate(uint16_t code, bool shift) const override {
    const std::u32string& t = shift ? shifted_ : plain_;
    if (code >= t.size()) return std::nullopt;
    char32_t c = t[code];
    if (c == U'\u00b7') return std::u16string();  // a dead key: no character
    if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
    c -= 0x10000;
    return std::u16string{static_cast<char16_t>(0xd800 + (c >> 10)), static_cast<char16_t>(0xdc00 + (c & 0x3ff))};
  }

 private:
  std::u32string plain_, shifted_;
};

struct Post {
  uint16_t code;
  bool down;
  uint64_t flags;
};

class Recorder : public EventServices {
 public:
  Recorder(std::u32string plain, std::u32string shifted, std::string hotkeys, size_t refuse_press)
      : plain_(std::move(plain)),
        shifted_(std::move(shifted)),
        hotkeys_(std::move(hotkeys)),
        refuse_press_(refuse_press) {}

  std::optional<Point> pointer_location() override { return Point{}; }
  std::optional<std::vector<Rect>> active_displays() override { return std::vector<Rect>{{0, 0, 1920, 1080}}; }
  Rect main_display() override { return {0, 0, 1920, 1080}; }
  Status post_motion(MotionType, Point, int32_t, int64_t, int64_t) override { return {}; }
  Status post_key(uint16_t code, bool down, uint64_t flags) override {
    if (down && ++presses_ == refuse_press_) return Error("could not create a key event");
    posts.push_back({code, down, flags});
    return {};
  }
  std::unique_ptr<KeyLayout> current_layout() override {
    if (plain_.empty()) return nullptr;
    return std::make_unique<TableLayout>(plain_, shifted_);
  }
  std::optional<std::string> symbolic_hotkeys() override {
    if (hotkeys_.empty()) return std::nullopt;
    return hotkeys_;
  }

  std::vector<Post> posts;

 private:
  std::u32string plain_, shifted_;
  std::string hotkeys_;
  size_t refuse_press_;
  size_t presses_ = 0;
};

bool is_modifier(uint16_t code) {
  return code == keycode::kCommand || code == keycode::kShift || code == keycode::kOption || code == keycode::kControl;
}

std::string_view next_line(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

void check_layout(const TableLayout& layout, char32_t c) {
  auto found = layout::key_for(layout, c);
  if (!found) return;
  FUZZ_CHECK(found->code <= 127);
  auto units = layout.translate(found->code, found->shift);
  FUZZ_CHECK(units && units->size() == 1 && static_cast<char32_t>((*units)[0]) == c);
  if (!found->shift) return;
  // Shifted only when no key (but the keypad's) types it unshifted.
  for (uint16_t code = 0; code <= 127; ++code) {
    bool keypad = code == 65 || code == 67 || code == 69 || code == 71 || code == 75 || code == 76 || code == 78 ||
                  code == 81 || (code >= 82 && code <= 92);
    auto plain = layout.translate(code, false);
    if (!keypad && plain && plain->size() == 1) FUZZ_CHECK(static_cast<char32_t>((*plain)[0]) != c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string key(next_line(rest));
  std::vector<std::string> mods;
  if (std::string_view line = next_line(rest); !line.empty()) {
    while (true) {
      size_t comma = line.find(',');
      mods.emplace_back(line.substr(0, comma));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  std::u32string plain = decode_utf8(next_line(rest));
  std::u32string shifted = decode_utf8(next_line(rest));
  std::string hotkeys(rest);

  for (int id : {32, 36, 79, 81, 0, -1}) {
    if (auto b = hotkeys::parse_binding(hotkeys, id)) FUZZ_CHECK((b->flags & ~uint64_t(0x1E0000)) == 0);
  }
  TableLayout layout(plain, shifted);
  for (char32_t c : decode_utf8(key)) check_layout(layout, c);

  for (size_t refuse : {size_t(0), size % 5 + 1}) {
    Recorder events(plain, shifted, hotkeys, refuse);
    KeyInjector keys(events);
    Status s = keys.combo(mods, key);
    std::map<uint16_t, int> held;
    for (const auto& p : events.posts) {
      int& n = held[p.code];
      if (p.down) ++n;
      else FUZZ_CHECK(--n >= 0);  // up only after down
    }
    for (const auto& [code, n] : held) FUZZ_CHECK(n == 0);  // nothing stays down
    if (refuse == 0) {
      if (!s) {
        FUZZ_CHECK(events.posts.empty());
        continue;
      }
      // Modifiers down, the main key down and up, modifiers up.
      size_t main_down = events.posts.size();
      for (size_t i = 0; i < events.posts.size(); ++i)
        if (!is_modifier(events.posts[i].code) ||
            (events.posts[i].down && i + 1 < events.posts.size() && !events.posts[i + 1].down &&
             events.posts[i + 1].code == events.posts[i].code)) {
          main_down = i;
          break;
        }
      FUZZ_CHECK(main_down + 1 < events.posts.size());
      const Post& d = events.posts[main_down];
      const Post& u = events.posts[main_down + 1];
      FUZZ_CHECK(d.down && !u.down && d.code == u.code && d.flags == u.flags);
      for (size_t i = 0; i < main_down; ++i) FUZZ_CHECK(events.posts[i].down);
      for (size_t i = main_down + 2; i < events.posts.size(); ++i) FUZZ_CHECK(!events.posts[i].down);
    }
  }
  return 0;
}
