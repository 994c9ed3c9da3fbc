#include "input/remote_injector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <type_traits>
#include <variant>

#include "base/logging.h"
#include "base/text.h"
#include "input/evdev.h"

namespace pointwell::input {
namespace {

constexpr uint32_t kShiftKey = 42;    // KEY_LEFTSHIFT
// The clipboard saved around a paste: at most this much, read this fast.
constexpr size_t kMaxSaved = size_t(16) << 20;
constexpr auto kSaveTimeout = std::chrono::milliseconds(1000);
// How long a compositor's own copy of a new clipboard is waited for.
constexpr auto kCopyWait = std::chrono::milliseconds(150);
// How long no further request must come before a paste counts as done.
constexpr auto kQuiet = std::chrono::milliseconds(150);
const std::vector<std::string> kPasteTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                                              "TEXT"};
constexpr uint32_t kReturn = 0xff0d;
constexpr uint32_t kTab = 0xff09;

uint32_t button_code(Btn btn) {
  switch (btn) {
    case Btn::Left: return remote::kButtonLeft;
    case Btn::Right: return remote::kButtonRight;
    case Btn::Middle: return remote::kButtonMiddle;
  }
  return remote::kButtonLeft;
}

Status with_context(Status s, const char* what) {
  if (s) return s;
  return Error(std::string(what) + s.error().render());
}

class LayoutView final : public KeyLayout {
 public:
  explicit LayoutView(std::shared_ptr<const Keymap> map) : map_(std::move(map)) {}
  std::optional<std::u16string> translate(uint16_t code, bool shift) const override {
    return map_->layout().translate(code, shift);
  }

 private:
  std::shared_ptr<const Keymap> map_;
};

}  // namespace

// The key services the key injector needs: keys by position, the layout.
class RemoteInjector::Keys final : public EventServices {
 public:
  Keys(RemoteInjector& owner) : owner_(owner) {}

  std::optional<Point> pointer_location() override { return std::nullopt; }
  std::optional<std::vector<Rect>> active_displays() override { return std::nullopt; }
  Rect main_display() override { return {}; }
  Status post_motion(MotionType, Point, int32_t, int64_t, int64_t) override {
    return Error("could not create a mouse event");
  }

  // The modifier keys themselves are pressed: the flags need nothing more.
  Status post_key(uint16_t code, bool down, uint64_t) override {
    uint16_t key = evdev_code(code);
    if (key == 0) return Error("no key at the position of key code " + std::to_string(code));
    owner_.settle();
    return owner_.session_->keyboard_keycode(key, down);
  }

  std::unique_ptr<KeyLayout> current_layout() override {
    auto map = owner_.keymap_ ? owner_.keymap_->current() : nullptr;
    if (!map) return nullptr;
    return std::make_unique<LayoutView>(std::move(map));
  }

  std::optional<std::string> symbolic_hotkeys() override { return std::nullopt; }

 private:
  RemoteInjector& owner_;
};

RemoteInjector::RemoteInjector(std::shared_ptr<remote::Session> session, std::unique_ptr<KeymapSource> keymap,
                               std::chrono::milliseconds settle, std::chrono::milliseconds paste_timeout)
    : session_(std::move(session)),
      paste_timeout_(paste_timeout),
      keymap_(std::move(keymap)),
      keys_services_(std::make_unique<Keys>(*this)),
      keys_(*keys_services_) {
  // A tap of Shift alone types nothing; it makes the compositor create the
  // keyboard, which takes the events after it.
  if (session_->keyboard_keycode(kShiftKey, true)) static_cast<void>(session_->keyboard_keycode(kShiftKey, false));
  ready_at_ = std::chrono::steady_clock::now() + settle;
}

RemoteInjector::~RemoteInjector() {
  for (uint32_t n = 0; n < 3; ++n)
    if (held_ & (1u << n)) static_cast<void>(session_->pointer_button(remote::kButtonLeft + n, false));
}

void RemoteInjector::settle() {
  if (ready_at_ == std::chrono::steady_clock::time_point{}) return;
  std::this_thread::sleep_until(ready_at_);
  ready_at_ = {};
}

Status RemoteInjector::button(uint32_t code, bool pressed) {
  PW_TRY(session_->pointer_button(code, pressed));
  uint32_t bit = 1u << (code - remote::kButtonLeft);
  held_ = pressed ? held_ | bit : held_ & ~bit;
  return {};
}

Status RemoteInjector::text(const std::string& text) {
  std::u32string chars = decode_utf8(text);
  std::vector<uint32_t> syms;
  syms.reserve(chars.size());
  auto map = keymap_ ? keymap_->current() : nullptr;
  size_t missing = 0, first_missing = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c == '\n' || c == '\r' || c == '\t') {
      syms.push_back(c == '\t' ? kTab : kReturn);
      continue;
    }
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
      return Error(std::string("cannot type the control character U+") + buf);
    }
    // Without a keymap only ASCII is taken for granted.
    std::optional<uint32_t> sym = map ? map->keysym(c) : c < 0x7f ? std::optional<uint32_t>(c) : std::nullopt;
    if (!sym) {
      if (missing++ == 0) first_missing = i + 1;
      continue;
    }
    syms.push_back(*sym);
  }
  if (missing > 0) {
    auto pasted = paste(text);
    if (pasted) return {};
    return Error(std::to_string(missing) + " of its characters are not on the keyboard layout (the first is character " +
                 std::to_string(first_missing) + "), and pasting the text failed: " + pasted.error().render());
  }
  if (!syms.empty()) settle();
  for (uint32_t sym : syms) {
    PW_TRY(session_->keyboard_keysym(sym, true));
    PW_TRY(session_->keyboard_keysym(sym, false));
  }
  return {};
}

Status RemoteInjector::paste(const std::string& text) {
  // What the user has on the clipboard now, to put back afterwards (text or
  // a picture; our own offer needs nothing).
  bool ours = false;
  auto types = session_->selection_types(&ours);
  std::vector<std::string> saved_types;
  std::shared_ptr<const std::string> saved;
  if (!ours) {
    for (const auto& t : {std::string("text/plain;charset=utf-8"), std::string("UTF8_STRING"),
                          std::string("text/plain"), std::string("image/png")}) {
      if (std::find(types.begin(), types.end(), t) == types.end()) continue;
      auto got = session_->read_selection(t, kMaxSaved, kSaveTimeout);
      if (!got) continue;
      saved = std::make_shared<const std::string>(std::move(got).value());
      saved_types = t == "image/png" ? std::vector<std::string>{t} : kPasteTypes;
      break;
    }
  }
  PW_TRY(session_->offer_selection(kPasteTypes, std::make_shared<const std::string>(text)));
  // A compositor that keeps a copy of each new clipboard (GNOME does) asks
  // for it at once: that request is not the paste. Its copy is awaited
  // briefly, so that only a request after the keys counts.
  uint64_t before = session_->selection_transfers().asked;
  for (const auto until = std::chrono::steady_clock::now() + kCopyWait; std::chrono::steady_clock::now() < until;) {
    if (auto t = session_->selection_transfers(); t.asked > before && t.finished >= t.asked) {
      before = t.asked;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Control and the key carrying "v" on the layout.
  Status keys = keys_.combo({"ctrl"}, "v");
  // The paste is done once the application has asked for the offer and
  // every answer is written: only then may the clipboard change again.
  bool taken = false;
  const auto deadline = std::chrono::steady_clock::now() + paste_timeout_;
  // Then the requests must have stopped for a moment: a compositor's copy
  // late in coming is not taken for the paste.
  auto last_change = std::chrono::steady_clock::now();
  remote::Session::Transfers seen{};
  while (keys && std::chrono::steady_clock::now() < deadline) {
    auto t = session_->selection_transfers();
    if (t.asked != seen.asked || t.finished != seen.finished) last_change = std::chrono::steady_clock::now();
    seen = t;
    taken = t.asked > before && t.finished >= t.asked;
    if (taken && std::chrono::steady_clock::now() - last_change >= kQuiet) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (saved) static_cast<void>(session_->offer_selection(std::move(saved_types), std::move(saved)));
  PW_TRY(keys);
  if (!taken)
    return Error("the focused application did not take it within " + std::to_string(paste_timeout_.count()) +
                 " ms (it is pasted with Ctrl+V)");
  return {};
}

Status RemoteInjector::exec(const InputCmd& cmd) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MoveRel>) {
          return session_->pointer_motion(c.dx, c.dy);
        } else if constexpr (std::is_same_v<T, MoveAbs>) {
          if (std::isnan(c.x) || std::isnan(c.y)) return Error("invalid pointer position");
          auto stream = session_->stream();
          if (!stream || stream->width <= 0 || stream->height <= 0) {
            if (auto why = session_->ended(); !why.empty()) return Error(why);
            return Error("absolute pointer motion needs the screen stream, which is not running");
          }
          double x = std::min(std::clamp(c.x, 0.0, 1.0) * stream->width, stream->width - 1.0);
          double y = std::min(std::clamp(c.y, 0.0, 1.0) * stream->height, stream->height - 1.0);
          return session_->pointer_motion_absolute(x, y);
        } else if constexpr (std::is_same_v<T, Scroll>) {
          if (c.dy != 0)
            PW_TRY(with_context(session_->pointer_axis_discrete(remote::Axis::Vertical, c.dy), "scroll v: "));
          if (c.dx != 0)
            PW_TRY(with_context(session_->pointer_axis_discrete(remote::Axis::Horizontal, c.dx), "scroll h: "));
          return {};
        } else if constexpr (std::is_same_v<T, Click>) {
          uint32_t code = button_code(c.btn);
          PW_TRY(with_context(button(code, true), "click: "));
          return with_context(button(code, false), "click: ");
        } else if constexpr (std::is_same_v<T, ButtonDir>) {
          return with_context(button(button_code(c.btn), c.dir == Dir::Down), "button: ");
        } else if constexpr (std::is_same_v<T, Text>) {
          return with_context(text(c.text), "text: ");
        } else {
          return keys_.combo(c.mods, c.key);
        }
      },
      cmd);
}

#if defined(POINTWELL_HAVE_DBUS)
Result<PlatformBackend> build_remote_backend(std::shared_ptr<remote::Session> session) {
  if (!session) return Error("no remote-desktop session");
  std::unique_ptr<KeymapSource> keymap;
#if defined(POINTWELL_HAVE_WAYLAND)
  auto source = connect_wayland_keymap();
  if (source) keymap = std::move(source).value();
  else logging::get("pointwell_server::input")->warn("keyboard layout unknown, only ASCII text can be typed: {}", source.error().render());
#endif
  PlatformBackend built;
  built.chosen = session->description();
  built.backend = std::make_unique<RemoteInjector>(std::move(session), std::move(keymap));
  return built;
}
#endif

}  // namespace pointwell::input
