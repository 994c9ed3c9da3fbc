// The X11 input backend: the event services and the simulation facility on
// an X display, through the XTest extension. Pointer positions are root
// window coordinates; the displays are the XRandR monitors. Keys arrive as
// macOS virtual key codes (physical positions) and are pressed on the X key
// at the same position. Text is typed with raw XTest: characters on the
// keymap by their own key (with shift where needed), the others by binding
// them to spare key codes, all of a text at once, restored when the backend
// ends.
#include "base/display_x11.h"
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
// Xlib's names that clash with ours.
#undef Status

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/logging.h"
#include "base/text.h"
#include "input/evdev.h"
#include "input/event_injector.h"
#include "input/pointer_follow.h"

namespace pointwell::input {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::input::x11");
  return log;
}

// The X key at the position of macOS key code `mac_code`; 0 for none.
KeyCode x_keycode(uint16_t mac_code) {
  uint16_t code = evdev_code(mac_code);
  return code == 0 ? 0 : static_cast<KeyCode>(code + 8);
}

// The character a keysym types; 0 for none.
char32_t keysym_char(KeySym ks) {
  if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) return static_cast<char32_t>(ks);
  if (ks >= 0x01000100 && ks <= 0x0110ffff) return static_cast<char32_t>(ks - 0x01000000);
  if (ks == XK_EuroSign) return 0x20ac;
  return 0;
}

// The keysym that types `c`.
KeySym char_keysym(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

// The connection and the keymap as this process last saw it.
struct Connection {
  Display* display = nullptr;
  std::string name;
  int screen = 0;
  Window root = 0;
  bool randr = false;  // the XRandR extension
  int rr_event_base = 0;
  bool monitors = false;  // XRandR 1.5 or later
  // Within a batch of commands (see `Backend::begin_batch`): events are
  // flushed at its end instead of after each command.
  bool in_batch = false;
  int min_code = 8;
  int max_code = 255;
  int per_code = 0;
  std::vector<KeySym> keymap;

  ~Connection() {
    if (display) XCloseDisplay(display);
  }

  void load_keymap() {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    per_code = syms ? per : 0;
    keymap.assign(syms, syms ? syms + static_cast<size_t>(per) * (max_code - min_code + 1) : syms);
    if (syms) XFree(syms);
  }

  KeySym sym(int code, int level) const {
    if (code < min_code || code > max_code || level >= per_code) return NoSymbol;
    return keymap[static_cast<size_t>(code - min_code) * per_code + level];
  }

  // The keysym a key gives without and with shift, as Xlib reads one-symbol
  // keys (the shifted one is the upper case).
  KeySym level_sym(int code, bool shift) const {
    KeySym base = sym(code, 0);
    KeySym shifted = sym(code, 1);
    if (shifted == NoSymbol) {
      KeySym lower = 0, upper = 0;
      XConvertCase(base, &lower, &upper);
      shifted = upper;
      base = lower;
    }
    return shift ? shifted : base;
  }
};

class X11Layout final : public KeyLayout {
 public:
  explicit X11Layout(std::shared_ptr<Connection> x) : x_(std::move(x)) {}
  std::optional<std::u16string> translate(uint16_t code, bool shift) const override {
    KeyCode kc = x_keycode(code);
    if (kc == 0) return std::nullopt;
    char32_t c = keysym_char(x_->level_sym(kc, shift));
    if (c == 0) return std::nullopt;
    if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
    c -= 0x10000;
    return std::u16string{static_cast<char16_t>(0xd800 + (c >> 10)), static_cast<char16_t>(0xdc00 + (c & 0x3ff))};
  }

 private:
  std::shared_ptr<Connection> x_;
};

// Pointer and monitors without a round trip per command: the monitor list
// is kept and fetched again only after the X server reports a layout change
// (RandR screen, CRTC and output changes; a monitor set by a client comes as
// a ConfigureNotify of the root window). The pointer is read once and then
// followed from our own motions (PointerFollower). XInput2 reports the
// motions of the other devices that move it (the user's mice: raw motion
// events, which come whoever holds a grab), and the next command reads it
// again. Our own XTest device is not watched: a report for each of our
// motions would double what the X server and we do per motion. Other
// clients' XTest motions and warps come with no report, so a reading is
// trusted for `kTrustReading` at most. Without XInput2 2.1 the pointer is
// read once per batch of commands and followed within it. The events are
// read without blocking when the pointer or the layout is next needed.
class X11Events final : public EventServices {
 public:
  static constexpr std::chrono::milliseconds kTrustReading{500};

  explicit X11Events(std::shared_ptr<Connection> x) : x_(std::move(x)), follower_(kTrustReading) {
    if (x_->randr)
      XRRSelectInput(x_->display, x_->root,
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XSelectInput(x_->display, x_->root, StructureNotifyMask);
    watching_ = watch_devices();
  }

  std::optional<Point> pointer_location() override {
    const auto now = PointerFollower::Clock::now();
    if (watching_ && !(x_->in_batch && motion_checked_)) {
      // Once per batch: motions after the first command of a batch are
      // seen by the next one.
      read_events(x_->in_batch && read_events_ ? QueuedAlready : QueuedAfterReading);
      motion_checked_ = x_->in_batch;
    }
    if (auto known = follower_.where(now)) return known;
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    bool on_screen = XQueryPointer(x_->display, x_->root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    read_events_ = true;
    // The motions reported before the reply are in Xlib's queue now, and
    // the reply is newer than all of them.
    read_events(QueuedAlready);
    std::optional<Point> p;
    if (on_screen) p = Point{static_cast<double>(rx), static_cast<double>(ry)};
    follower_.read(p, now);
    return p;
  }

  std::optional<std::vector<Rect>> active_displays() override {
    refresh_layout();
    if (!monitors_ || monitors_->empty()) return std::nullopt;
    return monitors_;
  }

  // The primary monitor, else the first, else the whole screen.
  Rect main_display() override {
    refresh_layout();
    if (monitors_ && !monitors_->empty()) return (*monitors_)[primary_];
    return screen_rect();
  }

  // The X server tracks the pressed buttons itself, so a motion while one
  // is held is a drag without more ado; it computes the motion too.
  Status post_motion(MotionType, Point at, int32_t, int64_t, int64_t) override {
    auto coord = [](double v) { return static_cast<int>(std::clamp(std::floor(v), -32768.0, 32767.0)); };
    int x = coord(at.x), y = coord(at.y);
    if (!XTestFakeMotionEvent(x_->display, x_->screen, x, y, CurrentTime)) {
      follower_.forget();
      return Error("could not create a mouse event");
    }
    // The server puts the pointer there when that is on a monitor (or on the
    // screen, without a list); elsewhere it confines the pointer its own way
    // and the next command reads where.
    Point p{static_cast<double>(x), static_cast<double>(y)};
    follower_.sent(p, on_layout(p));
    if (!x_->in_batch) XFlush(x_->display);
    return {};
  }

  void begin_batch() override {
    x_->in_batch = true;
    if (!watching_) follower_.forget();
    layout_checked_ = false;
    read_events_ = false;
    motion_checked_ = false;
  }

  // Flushes; events already read meanwhile are taken so that they do not
  // pile up while only clicks and keys come.
  void end_batch() override {
    XFlush(x_->display);
    read_events(QueuedAlready);
    x_->in_batch = false;
    if (!watching_) follower_.forget();
  }

  // Flags need no translation: the modifier keys themselves are pressed.
  Status post_key(uint16_t code, bool down, uint64_t) override {
    KeyCode kc = x_keycode(code);
    if (kc == 0) return Error("no X key at the position of key code " + std::to_string(code));
    if (!XTestFakeKeyEvent(x_->display, kc, down ? True : False, CurrentTime))
      return Error("could not create a key event");
    XFlush(x_->display);
    return {};
  }

  std::unique_ptr<KeyLayout> current_layout() override {
    x_->load_keymap();
    if (x_->per_code == 0) return nullptr;
    return std::make_unique<X11Layout>(x_);
  }

  // X has no symbolic-hotkey settings; the defaults apply.
  std::optional<std::string> symbolic_hotkeys() override { return std::nullopt; }

 private:
  Rect screen_rect() const {
    return Rect{0, 0, double(DisplayWidth(x_->display, x_->screen)), double(DisplayHeight(x_->display, x_->screen))};
  }

  bool on_layout(Point p) {
    auto inside = [&](const Rect& r) {
      return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
    };
    if (monitors_ && !monitors_->empty()) return std::any_of(monitors_->begin(), monitors_->end(), inside);
    return inside(screen_rect());
  }

  // Asks for XInput2's raw motion events of the devices that move the
  // pointer, but our XTest device, and for changes of the device list (a
  // mouse plugged in); false when XInput2 2.1 is not there.
  bool watch_devices() {
    int event = 0, error = 0;
    if (!XQueryExtension(x_->display, "XInputExtension", &xi_opcode_, &event, &error)) return false;
    int major = 2, minor = 2;
    if (XIQueryVersion(x_->display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return false;
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    XIEventMask all{XIAllDevices, static_cast<int>(sizeof hierarchy), hierarchy};
    if (XISelectEvents(x_->display, x_->root, &all, 1) != Success) return false;
    select_mice();
    return true;
  }

  // Raw motion of every pointer device attached to the pointer we move,
  // but its XTest device.
  void select_mice() {
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(x_->display, XIAllDevices, &n);
    // Ours is the client pointer, or while none is set, the first.
    int master = 0;
    if (!XIGetClientPointer(x_->display, None, &master) || master == 0)
      for (int i = 0; i < n && devices && master == 0; ++i)
        if (devices[i].use == XIMasterPointer) master = devices[i].deviceid;
    std::vector<int> mice;
    for (int i = 0; i < n && devices; ++i) {
      const auto& d = devices[i];
      std::string_view name = d.name ? d.name : "";
      if (d.use == XISlavePointer && d.attachment == master && !name.ends_with("XTEST pointer"))
        mice.push_back(d.deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
    unsigned char motion[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(motion, XI_RawMotion);
    std::vector<XIEventMask> masks;
    for (int id : mice) masks.push_back(XIEventMask{id, static_cast<int>(sizeof motion), motion});
    if (!masks.empty()) XISelectEvents(x_->display, x_->root, masks.data(), static_cast<int>(masks.size()));
  }

  // Takes the events in Xlib's queue (`QueuedAlready`), or also those
  // waiting on the connection (`QueuedAfterReading`, never blocking): notes
  // a layout change and the pointer's motions, and drops the rest (keymap
  // notifications of our own typing, among others).
  void read_events(int mode) {
    while (XEventsQueued(x_->display, mode) > 0) {
      XEvent ev;
      XNextEvent(x_->display, &ev);
      mode = QueuedAlready;
      if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
        // A mouse moved the pointer, or the devices changed: read it again.
        if (ev.xcookie.evtype == XI_HierarchyChanged) select_mice();
        follower_.forget();
        continue;
      }
      bool layout = (x_->randr && (ev.type == x_->rr_event_base + RRScreenChangeNotify ||
                                   ev.type == x_->rr_event_base + RRNotify)) ||
                    (ev.type == ConfigureNotify && ev.xconfigure.window == x_->root);
      if (!layout) continue;
      XRRUpdateConfiguration(&ev);
      stale_ = true;
      follower_.forget();
    }
  }

  // Reads the events that have come (without waiting) and fetches the
  // monitors again after a layout change; within a batch once.
  void refresh_layout() {
    if (x_->in_batch && layout_checked_) return;
    layout_checked_ = true;
    // A round trip in this batch has read every event sent before it.
    read_events(read_events_ ? QueuedAlready : QueuedAfterReading);
    if (!stale_) return;
    stale_ = false;
    monitors_.reset();
    primary_ = 0;
    if (!x_->monitors) return;
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(x_->display, x_->root, True, &n);
    read_events_ = true;
    if (!m) {
      stale_ = true;  // asked again next time
      return;
    }
    std::vector<Rect> rects;
    std::optional<size_t> primary;
    for (int i = 0; i < n; ++i) {
      rects.push_back(Rect{double(m[i].x), double(m[i].y), double(m[i].width), double(m[i].height)});
      if (m[i].primary && !primary) primary = static_cast<size_t>(i);
    }
    primary_ = primary.value_or(0);
    XRRFreeMonitors(m);
    monitors_ = std::move(rects);
  }

  std::shared_ptr<Connection> x_;
  // The monitors as last fetched (nothing when the list could not be read),
  // and the index of the primary one (else the first).
  std::optional<std::vector<Rect>> monitors_;
  size_t primary_ = 0;
  // The layout changed (or was never fetched).
  bool stale_ = true;
  // In this batch: the layout has been looked at; a reply has been read
  // (so the events before it are in Xlib's queue).
  bool layout_checked_ = false;
  bool read_events_ = false;
  // In this batch: the pointer's motions have been looked at.
  bool motion_checked_ = false;
  // XInput2's major opcode; whether the mice are watched.
  int xi_opcode_ = -1;
  bool watching_ = false;
  PointerFollower follower_;
};

// The pause between two rounds of bindings within one text.
constexpr auto kRoundPause = std::chrono::milliseconds(250);

class X11Simulator final : public Simulator {
 public:
  explicit X11Simulator(std::shared_ptr<Connection> x) : x_(std::move(x)) {
    x_->load_keymap();
    for (int code = x_->min_code; code <= x_->max_code; ++code) {
      bool empty = true;
      for (int l = 0; l < x_->per_code && empty; ++l) empty = x_->sym(code, l) == NoSymbol;
      if (!empty) continue;
      // Two characters on each: one without and one with shift.
      spares_.push_back(Spare{static_cast<KeyCode>(code), 0});
      spares_.push_back(Spare{static_cast<KeyCode>(code), 1});
    }
    shift_ = XKeysymToKeycode(x_->display, XK_Shift_L);
    logger()->debug("{} spare X key codes for characters not on the keymap", spares_.size() / 2);
  }

  // Leaves nothing pressed and gives the spare keys back their emptiness
  // (those still holding what we bound: a new keymap may have taken them).
  ~X11Simulator() override {
    for (unsigned b = 1; b <= 3; ++b)
      if (held_ & (1u << b)) XTestFakeButtonEvent(x_->display, b, False, CurrentTime);
    x_->load_keymap();
    refresh_spares();
    std::vector<size_t> restore;
    for (size_t i = 0; i < spares_.size(); ++i) {
      if (spares_[i].sym == NoSymbol) continue;
      restore.push_back(i);
      spares_[i].sym = NoSymbol;
    }
    rebind(restore);
    XSync(x_->display, False);
  }

  Status button(Btn btn, ButtonAction action) override {
    unsigned b = btn == Btn::Left ? 1 : btn == Btn::Middle ? 2 : 3;
    if (action != ButtonAction::Release) {
      XTestFakeButtonEvent(x_->display, b, True, CurrentTime);
      held_ |= 1u << b;
    }
    if (action != ButtonAction::Press) {
      XTestFakeButtonEvent(x_->display, b, False, CurrentTime);
      held_ &= ~(1u << b);
    }
    if (!x_->in_batch) XFlush(x_->display);
    return {};
  }

  // One click of the wheel button per line: 4 up, 5 down, 6 left, 7 right.
  Status scroll(int32_t lines, ScrollAxis axis) override {
    unsigned b = axis == ScrollAxis::Vertical ? (lines > 0 ? 5 : 4) : (lines > 0 ? 7 : 6);
    int64_t n = std::abs(static_cast<int64_t>(lines));
    for (int64_t i = 0; i < n; ++i) {
      XTestFakeButtonEvent(x_->display, b, True, CurrentTime);
      XTestFakeButtonEvent(x_->display, b, False, CurrentTime);
    }
    if (!x_->in_batch) XFlush(x_->display);
    return {};
  }

  // Characters that are not on the keymap are bound to spare key codes
  // before any of the text is typed, all in one keymap change, and the
  // change is synced: the server then sends every client the mapping
  // notification ahead of the first key event, so a client sees the new
  // keymap whenever it gets to the keys. A spare is never rebound while the
  // text still uses it; only a text with more such characters than there
  // are spares is typed in several rounds. The bindings stay until a later
  // text needs the spare (least recently used first) or the backend ends:
  // undoing them at once would reach a slow client before it read the keys.
  Status text(const std::string& text) override {
    std::u32string chars = decode_utf8(text);
    std::vector<KeySym> syms;
    syms.reserve(chars.size());
    for (char32_t c : chars) {
      if (c == '\n' || c == '\r') syms.push_back(XK_Return);
      else if (c == '\t') syms.push_back(XK_Tab);
      else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return Error("cannot type the control character U+" + hex(c));
      else syms.push_back(char_keysym(c));
    }
    if (syms.empty()) return {};
    // The keymap as the server has it now (the layout may have changed).
    x_->load_keymap();
    refresh_spares();
    read_keys();
    for (size_t from = 0; from < syms.size();) {
      size_t to = bind_round(syms, from);
      if (to == from) {
        logger()->warn("no spare X key code to type keysym {:#x}", syms[from]);
        ++from;
        continue;
      }
      for (size_t i = from; i < to; ++i) {
        auto key = keys_.find(syms[i]);
        if (key != keys_.end()) tap(key->second.code, key->second.shift);
      }
      from = to;
      XFlush(x_->display);
      const auto now = std::chrono::steady_clock::now();
      for (auto& spare : spares_)
        if (spare.used == round_) spare.typed_at = now;
      // Another round rebinds spares this one typed, and a client reading a
      // key after the change would see the new character: give the clients
      // time to read the keys first. Only texts with more distinct
      // characters off the keymap than there are spares pay this.
      if (from < syms.size()) {
        XSync(x_->display, False);
        std::this_thread::sleep_for(kRoundPause);
      }
    }
    XFlush(x_->display);
    return {};
  }

 private:
  struct Key {
    KeyCode code = 0;
    bool shift = false;
  };
  struct Spare {
    KeyCode code = 0;
    int level = 0;                                     // 1: typed with shift
    KeySym sym = NoSymbol;                             // what we bound to it
    uint64_t used = 0;                                 // the round that last typed it
    bool taken = false;                                // a new keymap gave the key code a key of its own
    std::chrono::steady_clock::time_point typed_at{};  // when a text last typed it
  };

  // What a spare key code is written as: the second level repeats the first
  // while it is free (a lone keysym would get a case partner of the
  // server's choosing).
  std::pair<KeySym, KeySym> written(size_t key) const {
    const Spare& s0 = spares_[2 * key];
    const Spare& s1 = spares_[2 * key + 1];
    return {s0.sym, s1.sym != NoSymbol ? s1.sym : s0.sym};
  }

  static std::string hex(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
    return buf;
  }

  // Which key types each keysym: the first key giving it without shift,
  // else the first giving it with shift.
  void read_keys() {
    keys_.clear();
    for (int pass = 0; pass < 2; ++pass)
      for (int code = x_->min_code; code <= x_->max_code; ++code)
        keys_.try_emplace(x_->level_sym(code, pass == 1), Key{static_cast<KeyCode>(code), pass == 1});
    keys_.erase(NoSymbol);
  }

  // After a new keymap (another layout), a spare key code holds our binding
  // still, or nothing (free again), or a key of the layout (taken: never
  // written while that lasts).
  void refresh_spares() {
    for (size_t key = 0; key < spares_.size() / 2; ++key) {
      Spare& s0 = spares_[2 * key];
      Spare& s1 = spares_[2 * key + 1];
      auto [w0, w1] = written(key);
      if (w0 != NoSymbol && x_->sym(s0.code, 0) == w0 && x_->sym(s0.code, 1) == w1) continue;
      bool taken = false;
      for (int l = 0; l < x_->per_code && !taken; ++l) taken = x_->sym(s0.code, l) != NoSymbol;
      s0.sym = s1.sym = NoSymbol;
      s0.taken = s1.taken = taken;
    }
  }

  // Binds the keysyms of syms[from..] that no key types, as many of them
  // as the spares allow, in one keymap change, synced. Returns where the
  // round ends: the text up to there can be typed now.
  size_t bind_round(const std::vector<KeySym>& syms, size_t from) {
    ++round_;
    std::unordered_map<KeyCode, size_t> spare_at;
    for (size_t i = 0; i < spares_.size(); i += 2) spare_at[spares_[i].code] = i;
    std::vector<KeySym> missing;
    size_t available = 0;
    for (const auto& s : spares_) available += !s.taken;
    size_t in_use = 0;  // spares whose binding this round types
    size_t to = from;
    for (; to < syms.size(); ++to) {
      KeySym ks = syms[to];
      if (auto key = keys_.find(ks); key != keys_.end()) {
        if (auto s = spare_at.find(key->second.code); s != spare_at.end()) {
          Spare& slot = spares_[s->second + (key->second.shift ? 1 : 0)];
          if (!slot.taken && slot.used != round_) {
            // Its spare must stay as it is, so it counts against the round.
            if (in_use + missing.size() >= available) break;
            slot.used = round_;
            ++in_use;
          }
        }
        continue;
      }
      if (std::find(missing.begin(), missing.end(), ks) != missing.end()) continue;
      if (in_use + missing.size() >= available) break;
      missing.push_back(ks);
    }
    if (missing.empty()) return to;
    // Empty spares first (without shift before with), then the ones typed
    // longest ago.
    std::vector<size_t> free;
    for (size_t i = 0; i < spares_.size(); ++i)
      if (spares_[i].used != round_ && !spares_[i].taken) free.push_back(i);
    std::stable_sort(free.begin(), free.end(), [&](size_t a, size_t b) {
      bool ea = spares_[a].sym == NoSymbol, eb = spares_[b].sym == NoSymbol;
      if (ea != eb) return ea;
      if (ea && spares_[a].level != spares_[b].level) return spares_[a].level < spares_[b].level;
      return spares_[a].used < spares_[b].used;
    });
    free.resize(missing.size());
    // A spare typed moments ago, by this text or the one before it (a long
    // text comes in slices), may not have been read yet: its client would
    // see the new character. Rebinding waits until the pause has passed.
    std::chrono::steady_clock::time_point latest{};
    for (size_t i : free)
      if (spares_[i].sym != NoSymbol) latest = std::max(latest, spares_[i].typed_at);
    if (const auto ready = latest + kRoundPause, now = std::chrono::steady_clock::now(); ready > now) {
      XSync(x_->display, False);
      std::this_thread::sleep_for(ready - now);
    }
    for (size_t k = 0; k < missing.size(); ++k) {
      Spare& s = spares_[free[k]];
      if (s.sym != NoSymbol) keys_.erase(s.sym);
      s.sym = missing[k];
      s.used = round_;
      keys_[s.sym] = Key{s.code, s.level == 1};
    }
    rebind(free);
    XSync(x_->display, False);
    return to;
  }

  // Writes the key codes of the spares `which` to the server: one keymap
  // change per run of adjacent spare key codes (the spares between them
  // rewritten as they are), usually a single change.
  void rebind(const std::vector<size_t>& which) {
    std::vector<size_t> keys;
    for (size_t i : which) keys.push_back(i / 2);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<KeySym> buf;
    size_t k = 0;
    while (k < keys.size()) {
      size_t first = keys[k], last = first;
      size_t end = k + 1;
      // spares_ is ordered by code, so adjacent codes are adjacent keys.
      while (end < keys.size()) {
        size_t next = keys[end];
        bool adjacent = true;
        for (size_t i = last; i < next && adjacent; ++i)
          adjacent = spares_[2 * i + 2].code == spares_[2 * i].code + 1 && !spares_[2 * i + 2].taken;
        if (!adjacent) break;
        last = next;
        ++end;
      }
      buf.clear();
      for (size_t i = first; i <= last; ++i) {
        auto [w0, w1] = written(i);
        buf.insert(buf.end(), {w0, w1});
      }
      XChangeKeyboardMapping(x_->display, spares_[2 * first].code, 2, buf.data(), static_cast<int>(last - first + 1));
      k = end;
    }
  }

  void tap(KeyCode kc, bool shift) {
    if (shift && shift_) XTestFakeKeyEvent(x_->display, shift_, True, CurrentTime);
    XTestFakeKeyEvent(x_->display, kc, True, CurrentTime);
    XTestFakeKeyEvent(x_->display, kc, False, CurrentTime);
    if (shift && shift_) XTestFakeKeyEvent(x_->display, shift_, False, CurrentTime);
  }

  std::shared_ptr<Connection> x_;
  std::vector<Spare> spares_;  // ordered by key code
  std::unordered_map<KeySym, Key> keys_;
  uint64_t round_ = 0;
  KeyCode shift_ = 0;
  unsigned held_ = 0;  // bit b: button b pressed by us
};

// Opens the display and checks for XTest; a connection or why not.
Result<std::shared_ptr<Connection>> connect() {
  auto x = std::make_shared<Connection>();
  x->name = x11::display_name("");
  std::string why;
  x->display = x11::open_display(x->name, &why);
  if (!x->display) return Error(why);
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x->display, &ev, &err, &major, &minor))
    return Error("the X display " + x->name + " has no XTest extension");
  x->screen = DefaultScreen(x->display);
  x->root = RootWindow(x->display, x->screen);
  int rr_major = 0, rr_minor = 0;
  x->randr = XRRQueryExtension(x->display, &x->rr_event_base, &err);
  x->monitors = x->randr && XRRQueryVersion(x->display, &rr_major, &rr_minor) &&
                (rr_major > 1 || (rr_major == 1 && rr_minor >= 5));
  XDisplayKeycodes(x->display, &x->min_code, &x->max_code);
  return x;
}

}  // namespace

Result<PlatformBackend> build_x11_backend(const std::string& session_warning) {
  auto x = connect();
  PW_TRY(x);
  PlatformBackend built;
  built.chosen = "X11 XTest events on display " + (*x)->name;
  // Real injection, but into fewer windows than the user expects.
  built.degraded = session_warning;
  built.backend = std::make_unique<EventInjector>(std::make_unique<X11Simulator>(*x), std::make_unique<X11Events>(*x));
  return built;
}

bool x11_injection_available(std::string& text) {
  auto x = connect();
  if (!x) {
    text = x.error().render();
    return false;
  }
  text = (*x)->name;
  return true;
}

}  // namespace pointwell::input
