// A remote-desktop session of the Wayland compositor: the way a program that
// is not the compositor may post pointer and keyboard events and record the
// screen. GNOME offers it on the session bus (org.gnome.Mutter.RemoteDesktop
// with a linked org.gnome.Mutter.ScreenCast stream); the backend lives in
// remote_desktop_dbus.cpp.
//
// Input (input/remote_injector.h) and capture (screen/) share one session:
// absolute pointer motion is given in the pixels of the session's stream, and
// the compositor ends the session together with the bus connection that made
// it. The methods may be called from any thread; each call is sent at once.
// Posting methods do not wait for the compositor's answer, so they fail only
// when the session or its bus has gone ("the remote-desktop session has
// ended" and why).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pointwell::remote {

// Linux input event codes (linux/input-event-codes.h) the sessions take.
inline constexpr uint32_t kButtonLeft = 0x110;
inline constexpr uint32_t kButtonRight = 0x111;
inline constexpr uint32_t kButtonMiddle = 0x112;

enum class Axis : uint32_t { Vertical = 0, Horizontal = 1 };

// The screen-cast stream linked to the session: a PipeWire node, on the
// PipeWire daemon of the environment (`fd` -1) or on the remote `fd` (the
// portal hands one out), and the part of the desktop it shows.
struct Stream {
  uint32_t node = 0;
  int fd = -1;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class Session {
 public:
  virtual ~Session() = default;

  // Relative pointer motion in logical pixels, without acceleration.
  virtual Status pointer_motion(double dx, double dy) = 0;
  // Moves the pointer to (x, y) in the stream's pixels.
  virtual Status pointer_motion_absolute(double x, double y) = 0;
  // A button by its event code (kButtonLeft, ...).
  virtual Status pointer_button(uint32_t code, bool pressed) = 0;
  // Scrolls `steps` wheel clicks along `axis`; positive is down or right.
  virtual Status pointer_axis_discrete(Axis axis, int32_t steps) = 0;
  // A key by its evdev code.
  virtual Status keyboard_keycode(uint32_t code, bool pressed) = 0;
  // A key by its X keysym; the compositor finds the key and level on its
  // current layout and presses what the level needs. A keysym the layout
  // lacks is dropped by the compositor without an answer.
  virtual Status keyboard_keysym(uint32_t keysym, bool pressed) = 0;

  // The session's share of the clipboard (GNOME enables it when the session
  // starts). A number that changes whenever the clipboard gets a new owner.
  virtual uint64_t selection_changes() = 0;
  // The types the clipboard's owner offers (empty without an owner), and
  // whether that owner is this session.
  virtual std::vector<std::string> selection_types(bool* ours = nullptr) = 0;
  // Reads the clipboard as `mime_type`, at most `max` bytes, waiting at most
  // `timeout` for the whole of it. Fails with what the compositor answered,
  // "the clipboard's owner did not answer within {} ms", or "over {max}
  // bytes".
  virtual Result<std::string> read_selection(const std::string& mime_type, size_t max,
                                             std::chrono::milliseconds timeout) = 0;
  // Makes this session the clipboard's owner, offering `data` as each of
  // `mime_types`; every request is answered from it until another owner
  // comes.
  virtual Status offer_selection(std::vector<std::string> mime_types, std::shared_ptr<const std::string> data) = 0;
  // How often someone asked for this session's offers so far, and how many
  // of those answers are finished (written whole or given up). Requests
  // that came with `offer_selection`'s answer (a compositor that keeps a
  // copy of each new clipboard asks at once) are counted when it returns.
  struct Transfers {
    uint64_t asked = 0;
    uint64_t finished = 0;
  };
  virtual Transfers selection_transfers() = 0;

  // The linked stream; nothing when there is none (yet).
  virtual std::optional<Stream> stream() = 0;

  // Empty while the session runs; else why it ended.
  virtual std::string ended() = 0;

  // What the session is, for logs and `--doctor`, for example
  // "GNOME remote desktop (org.gnome.Mutter.RemoteDesktop)".
  virtual std::string description() const = 0;
};

#if defined(POINTWELL_HAVE_DBUS)
// Whether GNOME's own interface answers on the session bus (a quick probe,
// at most `timeout_ms`); the text says what answered or why not.
bool mutter_available(std::string& text, int timeout_ms = 2000);

// Starts a GNOME remote-desktop session with a stream of the primary
// monitor (cursor as metadata) linked to it, and waits (at most
// `timeout_ms`) for the stream's PipeWire node. Fails with what the bus or
// mutter answered.
Result<std::shared_ptr<Session>> start_mutter_session(int timeout_ms = 5000);
#endif

}  // namespace pointwell::remote
