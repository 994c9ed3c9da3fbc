// The clipboard bridge: reads the computer's clipboard into a `Clip`, puts
// text or a PNG on it, and watches it so that every change reaches the
// sessions through the clip broadcast.
//
// The clipboard itself is a `Pasteboard`, a small interface with one backend
// per platform (X11 in clipboard_x11.cpp, AppKit in clipboard_macos.mm,
// wlroots' data-control in clipboard_wlr.cpp, a remote-desktop session's in
// remote_clipboard.cpp) and a headless one that holds nothing. Everything
// that decides what a clip is (secrets, empty text, image bounds) lives
// here, above the interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/broadcast.h"
#include "base/error.h"
#include "desktop/clip.h"

namespace pointwell::remote {
class Session;
}

namespace pointwell::clipboard {

// Images go to the phone at most this wide.
inline constexpr uint32_t kMaxWidth = 1400;

// What a pasteboard holds, as its backend read it.
struct Contents {
  // The content is marked secret or transient (a password manager's copy);
  // a backend that sees the mark need not read anything else.
  bool concealed = false;
  std::optional<std::string> text;
  // Image data in the order it is worth trying (PNG before TIFF).
  std::vector<std::vector<uint8_t>> images;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // A number that changes whenever the clipboard's content changes.
  virtual uint64_t change_count() = 0;
  // Where the backend is told of changes: waits at most `most` until the
  // change count differs from `seen`, and answers true (changed or not).
  // Backends that can only be polled answer false at once.
  virtual bool wait_for_change(uint64_t seen, std::chrono::milliseconds most) { return false; }
  // The current content. Never fails: whatever cannot be read is absent.
  virtual Contents contents() = 0;
  // Replace the content with text, or with PNG data. False when the
  // clipboard refused (the old content may then be gone).
  virtual bool set_text(const std::string& text) = 0;
  virtual bool set_png(std::vector<uint8_t> png) = 0;
};

// Clipboards whose owner is asked for one type at a time (Wayland's
// data-control, a remote-desktop session's): the types they use and how
// their backends read them.
namespace typed {

// Text types in the order they are read; our own text is offered under all
// of them, as wl-copy and the X11 backend do. (Plain constants: a backend's
// thread may still read them while the process exits.)
inline constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                                             "TEXT"};
inline constexpr const char* kPng = "image/png";
// A password manager's mark: the value "secret" conceals the content.
inline constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";
// Content larger than this is not read, as on X11.
inline constexpr size_t kMaxRead = size_t(64) << 20;

// One type's data as its owner gave it: nothing when it could not be read,
// and then `stalled` when the owner rather stopped answering.
struct Read {
  std::optional<std::string> data;
  bool stalled = false;
};
// Reads one type, at most `max_bytes` of it.
using Reader = std::function<Read(const std::string& type, size_t max_bytes)>;

// The content offered as `types`: the password manager's mark, when it
// says "secret", conceals it and nothing else is read; else the first text
// type on offer that can be read and the PNG. An owner that stalls is asked
// nothing more.
Contents read_offered(const std::vector<std::string>& types, const Reader& read);

}  // namespace typed

// A clipboard that holds nothing, never changes and refuses every write: the
// clipboard where the platform has none (no display).
std::shared_ptr<Pasteboard> headless_pasteboard();

// The computer's clipboard: the platform backend when it can be reached, else
// the headless one. Made on first use and kept for the life of the process.
std::shared_ptr<Pasteboard> system_pasteboard();

#if defined(POINTWELL_HAVE_X11)
// The X11 backend on the display named `display` (empty: $DISPLAY); nothing
// when the display cannot be opened or lacks the XFixes extension.
std::shared_ptr<Pasteboard> make_x11_pasteboard(const std::string& display = "");
#endif

// The clipboard of a compositor's remote-desktop session (GNOME Wayland):
// text in the usual text types and PNG pictures, both ways; a password
// manager's mark conceals. Our own offer is answered from memory.
std::shared_ptr<Pasteboard> make_remote_pasteboard(std::shared_ptr<remote::Session> session);

#if defined(POINTWELL_HAVE_WLR)
// The clipboard of a wlroots compositor through its data-control protocol:
// text in the usual text types and PNG pictures, both ways; a password
// manager's mark conceals. Safe to use from any thread; when the compositor
// goes away it is empty and refuses writes. Nothing when the compositor
// cannot be reached or does not offer data-control.
std::shared_ptr<Pasteboard> make_wlr_pasteboard();
#endif

// The clipboard as a `Clip`: concealed content is only marked; empty text is
// absent; the first image that `bounded_png` can make is the clip's PNG.
Clip read(Pasteboard& pb);

// Puts text on the clipboard; fails with "the pasteboard refused the text".
Status write(Pasteboard& pb, const std::string& text);

// Puts PNG bytes on the clipboard and returns how many were placed. Bytes
// that do not begin with the PNG signature fail with "not a PNG" and leave
// the clipboard untouched; a refusal fails with "the pasteboard refused the
// image".
Result<size_t> write_png(Pasteboard& pb, std::vector<uint8_t> bytes);

// Decodes an image (PNG; the format is recognised from the data), shrinks it
// with a triangle filter to at most `max_width` pixels wide keeping its
// aspect ratio (the height is not bounded), and encodes it as PNG. Nothing
// when the data cannot be decoded, is larger than the decoder accepts
// (see kMaxDecodedBytes), or cannot be encoded.
std::optional<std::vector<uint8_t>> bounded_png(std::span<const uint8_t> bytes, uint32_t max_width = kMaxWidth);

// The most memory a decoded image may take (RGBA): larger images are dropped
// rather than risk the process on a hostile or absurd file.
inline constexpr size_t kMaxDecodedBytes = size_t(256) << 20;

// The watcher's one step, kept apart from its thread for tests: remembers the
// change count when made; `poll` returns the clip after a change, nothing
// while the count stays the same.
class ChangeWatch {
 public:
  explicit ChangeWatch(Pasteboard& pb) : pb_(pb), last_(pb.change_count()) {}
  std::optional<Clip> poll();
  // The change count last seen.
  uint64_t seen() const { return last_; }

 private:
  Pasteboard& pb_;
  uint64_t last_;
};

// Starts the "clipboard-watcher" thread, which broadcasts the new clip after
// each change (nothing is sent at start). Where the pasteboard tells of
// changes (`wait_for_change`) the thread sleeps until one comes and reads
// the clipboard kChangeSettle later, and never sooner than `interval` after
// its last read; elsewhere it checks the change count every `interval`.
// Either way changes close together (within the settling pause, or within
// one interval of the last read) make one clip. Returns at once; fails with
// "spawn clipboard watcher" when the thread cannot be started.
inline constexpr std::chrono::milliseconds kChangeSettle{40};

Status spawn_watcher(std::shared_ptr<Pasteboard> pb, Broadcast<Clip> tx,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(700));

}  // namespace pointwell::clipboard
