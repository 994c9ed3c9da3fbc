// Input through a Wayland compositor's remote-desktop session
// (base/remote_desktop.h): the backend the injector uses on GNOME Wayland.
//
// The compositor moves its own pointer: relative motion goes as it came
// (exact, no acceleration, kept on the screens by the compositor) and
// absolute motion is placed on the session's stream. Keys of combinations
// go by evdev code (the shared table in evdev.h); text goes by keysym, which
// the compositor turns into the key and level of its current layout. A
// character the layout lacks would be dropped by the compositor without a
// word, so a text is checked against the compositor's keymap first; when any
// character is missing the whole text is pasted instead, through the
// session's clipboard with Ctrl+V, and the user's clipboard is put back
// afterwards. Nothing wrong is typed: a paste that is not taken is an error.
// Used only on the injector thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/remote_desktop.h"
#include "input/backend.h"
#include "input/events.h"
#include "input/injector.h"
#include "input/keys.h"

#if defined(POINTWELL_HAVE_WAYLAND)
struct xkb_keymap;
#endif

namespace pointwell::input {

// The keyboard map the compositor gives its clients.
class Keymap {
 public:
  virtual ~Keymap() = default;
  // The first layout as macOS key positions translate on it (for
  // shortcuts with a letter).
  virtual const KeyLayout& layout() const = 0;
  // The keysym of the first layout that types `c`, at any level; nothing
  // when no key of it does.
  virtual std::optional<uint32_t> keysym(char32_t c) const = 0;
};

// The compositor's keymap as it is now.
class KeymapSource {
 public:
  virtual ~KeymapSource() = default;
  // Null while no keymap is known.
  virtual std::shared_ptr<const Keymap> current() = 0;
};

class RemoteInjector final : public Backend {
 public:
  // The virtual keyboard comes into being with the first key event, which
  // the compositor then loses: the constructor taps Shift, and the first key
  // of a command waits until `settle` has passed since.
  // A paste waits at most `paste_timeout` for the application to read it.
  RemoteInjector(std::shared_ptr<remote::Session> session, std::unique_ptr<KeymapSource> keymap,
                 std::chrono::milliseconds settle = std::chrono::milliseconds(200),
                 std::chrono::milliseconds paste_timeout = std::chrono::milliseconds(1000));
  // Releases the buttons a phone left pressed.
  ~RemoteInjector() override;

  // MoveRel: relative motion. MoveAbs: "invalid pointer position" for NaN,
  // fractions clamped to [0, 1] of the stream (the last pixel for 1.0),
  // "absolute pointer motion needs the screen stream, which is not
  // running" without one. Scroll: wheel clicks, vertical first ("scroll v:
  // ", "scroll h: "). Click, ButtonDir ("click: ", "button: "). Text
  // ("text: "): control characters other than line breaks and tabs are
  // refused as on X11; a text with characters off the layout is pasted, or
  // fails with "{n} of its characters are not on the keyboard layout (the
  // first is character {i}), and pasting the text failed: {why}" with
  // nothing typed. Combo: the key injector. A session that
  // has ended fails every command with its reason.
  Status exec(const InputCmd& cmd) override;
  std::optional<std::string> counters() const override { return std::nullopt; }

 private:
  class Keys;
  Status text(const std::string& text);
  Status paste(const std::string& text);
  Status button(uint32_t code, bool pressed);
  void settle();

  std::shared_ptr<remote::Session> session_;
  std::chrono::milliseconds paste_timeout_;
  std::unique_ptr<KeymapSource> keymap_;
  std::unique_ptr<Keys> keys_services_;
  KeyInjector keys_;
  std::chrono::steady_clock::time_point ready_at_;
  uint32_t held_ = 0;  // bit n: button kButtonLeft + n pressed by us
};

#if defined(POINTWELL_HAVE_WAYLAND)
// The keymap the compositor named by WAYLAND_DISPLAY sends its seat's
// keyboard, read with xkbcommon (keymap_wayland.cpp). Fails when the display
// does not open.
Result<std::unique_ptr<KeymapSource>> connect_wayland_keymap();

// An xkbcommon keymap (`struct xkb_keymap`, of which this takes a reference
// of its own) as the key injector reads it; for the backends that read or
// make keymaps themselves. Null for a null map.
std::shared_ptr<const Keymap> keymap_from_xkb(xkb_keymap* map);
#endif

#if defined(POINTWELL_HAVE_DBUS)
// The backend of a remote-desktop session (GNOME's own interface or the
// desktop portal's) with the Wayland keymap.
Result<PlatformBackend> build_remote_backend(std::shared_ptr<remote::Session> session);
#endif

}  // namespace pointwell::input
