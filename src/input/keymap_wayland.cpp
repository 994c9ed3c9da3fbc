// The compositor's keymap, as any Wayland client receives it: the seat's
// keyboard sends it (and sends it again after a layout change), and
// xkbcommon reads it. The connection is read without blocking whenever the
// keymap is asked for; only the first request waits, at most a second, for
// the compositor to answer.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <unordered_map>

#include "base/logging.h"
#include "input/evdev.h"
#include "input/remote_injector.h"

namespace pointwell::input {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::input::wayland");
  return log;
}

class XkbKeymap final : public Keymap, public KeyLayout {
 public:
  XkbKeymap(xkb_keymap* map) : map_(map), plain_(xkb_state_new(map)), shifted_(xkb_state_new(map)) {
    xkb_mod_index_t shift = xkb_keymap_mod_get_index(map, XKB_MOD_NAME_SHIFT);
    if (shift != XKB_MOD_INVALID) xkb_state_update_mask(shifted_, 1u << shift, 0, 0, 0, 0, 0);
    // Every keysym of the first layout, at every level, and its key; the
    // first key (lowest level) wins.
    for (xkb_keycode_t k = xkb_keymap_min_keycode(map); k <= xkb_keymap_max_keycode(map); ++k) {
      xkb_level_index_t levels = xkb_keymap_num_levels_for_key(map, k, 0);
      for (xkb_level_index_t l = 0; l < levels; ++l) {
        const xkb_keysym_t* syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(map, k, 0, l, &syms);
        if (n == 1) on_layout_.try_emplace(syms[0], k);
      }
    }
  }
  ~XkbKeymap() override {
    xkb_state_unref(plain_);
    xkb_state_unref(shifted_);
    xkb_keymap_unref(map_);
  }

  const KeyLayout& layout() const override { return *this; }

  std::optional<uint32_t> keysym(char32_t c) const override {
    // The layout may carry the character's legacy keysym or its Unicode one.
    for (xkb_keysym_t sym : {xkb_utf32_to_keysym(c), static_cast<xkb_keysym_t>(0x01000000u | c)})
      if (sym != XKB_KEY_NoSymbol && on_layout_.count(sym)) return sym;
    return std::nullopt;
  }

  std::optional<std::u16string> translate(uint16_t code, bool shift) const override {
    uint16_t key = evdev_code(code);
    if (key == 0) return std::nullopt;
    uint32_t c = xkb_state_key_get_utf32(shift ? shifted_ : plain_, key + 8u);
    if (c == 0) return std::nullopt;
    if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
    c -= 0x10000;
    return std::u16string{static_cast<char16_t>(0xd800 + (c >> 10)), static_cast<char16_t>(0xdc00 + (c & 0x3ff))};
  }

 private:
  xkb_keymap* map_;
  xkb_state* plain_;
  xkb_state* shifted_;
  std::unordered_map<xkb_keysym_t, xkb_keycode_t> on_layout_;
};

class WaylandKeymap final : public KeymapSource {
 public:
  ~WaylandKeymap() override {
    if (keyboard_) wl_keyboard_destroy(keyboard_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    if (context_) xkb_context_unref(context_);
  }

  Status connect() {
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context_) return Error("xkbcommon: cannot create a context");
    display_ = wl_display_connect(nullptr);
    if (!display_) return Error("cannot connect to the Wayland display: " + std::string(std::strerror(errno)));
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    return {};
  }

  std::shared_ptr<const Keymap> current() override {
    // The first time, the seat and its keyboard take two round trips.
    pump(asked_ ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1000));
    asked_ = true;
    return keymap_;
  }

 private:
  // Dispatches what has come; with a wait, first asks the compositor for a
  // reply and reads until it arrives (twice: the seat, then its keyboard).
  void pump(std::chrono::milliseconds wait) {
    if (!display_) return;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int round = 0; round < (wait.count() > 0 ? 2 : 1); ++round) {
      bool done = wait.count() == 0;
      wl_callback* sync = nullptr;
      if (!done) {
        sync = wl_display_sync(display_);
        wl_callback_add_listener(sync, &kSync, &done);
      }
      do {
        while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
        wl_display_flush(display_);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{wl_display_get_fd(display_), POLLIN, 0};
        int ready = ::poll(&p, 1, done ? 0 : static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0) {
          wl_display_read_events(display_);
        } else {
          wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) {
          logger()->warn("the Wayland connection failed: {}", std::strerror(wl_display_get_error(display_)));
          wl_display_disconnect(display_);
          display_ = nullptr;
          return;
        }
        if (ready <= 0) break;
      } while (!done);
      if (sync && !done) wl_callback_destroy(sync);
    }
  }

  static void on_global(void* self, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* s = static_cast<WaylandKeymap*>(self);
    if (std::strcmp(interface, wl_seat_interface.name) != 0 || s->seat_) return;
    s->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
    wl_seat_add_listener(s->seat_, &kSeat, s);
  }
  static void on_global_remove(void*, wl_registry*, uint32_t) {}

  static void on_capabilities(void* self, wl_seat* seat, uint32_t caps) {
    auto* s = static_cast<WaylandKeymap*>(self);
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !s->keyboard_) {
      s->keyboard_ = wl_seat_get_keyboard(seat);
      wl_keyboard_add_listener(s->keyboard_, &kKeyboard, s);
    }
  }
  static void on_seat_name(void*, wl_seat*, const char*) {}

  static void on_keymap(void* self, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* s = static_cast<WaylandKeymap*>(self);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
      ::close(fd);
      return;
    }
    void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (text == MAP_FAILED) return;
    xkb_keymap* map = xkb_keymap_new_from_buffer(s->context_, static_cast<const char*>(text), strnlen(static_cast<const char*>(text), size),
                                                 XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ::munmap(text, size);
    if (!map) {
      logger()->warn("the compositor's keymap could not be read");
      return;
    }
    s->keymap_ = std::make_shared<XkbKeymap>(map);
    logger()->debug("keymap received layout={}", xkb_keymap_layout_get_name(map, 0) ? xkb_keymap_layout_get_name(map, 0) : "");
  }
  static void on_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
  static void on_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
  static void on_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void on_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void on_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
  static void on_sync(void* done, wl_callback* cb, uint32_t) {
    *static_cast<bool*>(done) = true;
    wl_callback_destroy(cb);
  }

  static constexpr wl_registry_listener kRegistry = {on_global, on_global_remove};
  static constexpr wl_seat_listener kSeat = {on_capabilities, on_seat_name};
  static constexpr wl_keyboard_listener kKeyboard = {on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};
  static constexpr wl_callback_listener kSync = {on_sync};

  xkb_context* context_ = nullptr;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  std::shared_ptr<const Keymap> keymap_;
  bool asked_ = false;
};

}  // namespace

std::shared_ptr<const Keymap> keymap_from_xkb(xkb_keymap* map) {
  if (!map) return nullptr;
  return std::make_shared<XkbKeymap>(xkb_keymap_ref(map));
}

Result<std::unique_ptr<KeymapSource>> connect_wayland_keymap() {
  auto source = std::make_unique<WaylandKeymap>();
  PW_TRY(source->connect());
  return std::unique_ptr<KeymapSource>(std::move(source));
}

}  // namespace pointwell::input
