// A remote-desktop session of the Wayland compositor: the way a program that
// is not the compositor may post pointer and keyboard events and record the
// screen. GNOME offers it on the session bus (org.gnome.Mutter.RemoteDesktop
// with a linked org.gnome.Mutter.ScreenCast stream; remote_desktop_dbus.cpp),
// and so does the desktop portal for GNOME, KDE and others
// (org.freedesktop.portal.RemoteDesktop with a ScreenCast source;
// remote_desktop_portal_dbus.cpp).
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

  // Whether the session shares the clipboard: GNOME's does, the portal's
  // where it has a clipboard and the user allowed it. Without it the
  // selection calls fail.
  virtual bool has_clipboard() { return true; }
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

// What the desktop portal offers (org.freedesktop.portal.Desktop): its
// interfaces' versions, 0 where it lacks one.
struct PortalInfo {
  uint32_t remote_desktop = 0;
  uint32_t screen_cast = 0;
  bool clipboard = false;
};

// Whether the portal's remote-desktop interface answers on the session bus
// (at most `timeout_ms`); the text says what answered or why not.
std::optional<PortalInfo> portal_available(std::string& text, int timeout_ms = 2000);

struct PortalOptions {
  // What an earlier session's start gave, to start again without asking
  // the user (the portal's remote-desktop version 2 and later); each is
  // good for one start.
  std::string restore_token;
  // How long the user may take to answer the desktop's question.
  int answer_timeout_ms = 120000;
  // How long every other call may take.
  int timeout_ms = 5000;
};

struct PortalStart {
  std::shared_ptr<Session> session;
  // The token for the next start; empty when the portal gave none (before
  // version 2), and then the user is asked each time.
  std::string restore_token;
  // What the user allowed: 1 keyboard, 2 pointer. Without them the
  // session's input calls fail and say what the user must turn on; the
  // picture works all the same.
  uint32_t devices = 0;
};

// Starts a remote-desktop session through the portal: the keyboard and the
// pointer, one monitor's stream (cursor as metadata where the portal can)
// on the PipeWire remote it hands out, and its clipboard where it has one.
// The desktop may ask the user first. Fails with what the portal answered:
// declined, not answered in time, or refused.
Result<PortalStart> start_portal_session(const PortalOptions& options);
#endif

}  // namespace pointwell::remote
