// The wlroots input backend: the event services and the simulation facility
// over the compositor's virtual pointer (zwlr_virtual_pointer_manager_v1) and
// virtual keyboard (zwp_virtual_keyboard_manager_v1), on one connection kept
// for the process's life (the devices vanish with their client). Only the
// injector thread uses it; the connection is read without waiting before
// each command (once per batch), so output changes and a new keymap of the
// seat are seen, and a compositor that went away fails the next command.
//
// The pointer: a wlroots compositor tells a client that has no surface under
// the pointer nothing about where it is, so the position is the one this
// process last put it at (remembered in base/pointer_memory.h for the
// screen's pointer reader); before the first motion it is taken to be the
// middle of the main display. Every motion, relative ones included, is sent
// as an absolute placement on the outputs' bounding box: the motion
// algorithm (pointer.h) decides the target with the same clamping rules as
// on X11, and the remembered position stays exact. The price: a motion from
// the phone after the local mouse moved starts from where the phone left
// the pointer, not from where the mouse did.
//
// Keys: the virtual keyboard carries the layout's keymap (the seat's keymap,
// else xkbcommon's default names), keys go by evdev code on it, and the
// modifier state is computed here with xkbcommon and sent explicitly (the
// compositor does not derive it from a virtual keyboard's keys). Text goes
// through keymaps made for it (text_keymap.h): each run of a text uploads a
// keymap of its own characters, the keys are tapped, then the layout's
// keymap is uploaded again. Every keymap is a fresh sealed memory file, and
// the compositor hands each client the keymaps in order with the keys, so a
// client that reads late still reads every key with the keymap it was typed
// on.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <virtual-keyboard-unstable-v1-client-protocol.h>
#include <wlr-virtual-pointer-unstable-v1-client-protocol.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <set>

#include "base/logging.h"
#include "base/pointer_memory.h"
#include "base/wayland_client.h"
#include "input/event_injector.h"
#include "input/evdev.h"
#include "input/remote_injector.h"
#include "input/text_keymap.h"

namespace pointwell::input {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::input::wlr");
  return log;
}

constexpr uint32_t kBtnLeft = 0x110;  // BTN_LEFT, BTN_RIGHT, BTN_MIDDLE
constexpr uint32_t kBtnRight = 0x111;
constexpr uint32_t kBtnMiddle = 0x112;
// A wheel click, in the units of wl_pointer.axis.
constexpr double kWheelStep = 15.0;
// More lines than this in one command are scrolled as this many.
constexpr int32_t kMaxScrollLines = 100000;
// Absolute positions are given in 1/2^31 of the layout box, and aimed a
// little (well below the 1/256 clients see) past the point, so that the
// compositor's floating-point mapping lands on the point and never just
// before it.
constexpr double kExtent = 2147483648.0;
constexpr double kAim = 1.0 / 1024;
// While typing, the requests are sent after this many keys: the client
// library's buffer is small and a full one ends the connection.
constexpr size_t kKeysPerFlush = 64;
// The marker of the keymaps this process makes for texts; it survives
// xkbcommon's writing the keymap out again.
constexpr const char* kTextMarker = "xkb_keycodes \"pointwell-text\"";
// How many layout keymaps are remembered as this process's own.
constexpr size_t kLayoutsKept = 4;

uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

uint32_t keysym_of(char32_t c) { return xkb_utf32_to_keysym(static_cast<uint32_t>(c)); }

// A keymap as xkbcommon writes it; empty when `map` is null.
std::string keymap_string(xkb_keymap* map) {
  if (!map) return {};
  char* text = xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) return {};
  std::string out(text);
  std::free(text);
  return out;
}

struct Mods {
  uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
  bool operator==(const Mods&) const = default;
};

class LayoutView final : public KeyLayout {
 public:
  explicit LayoutView(std::shared_ptr<const Keymap> map) : map_(std::move(map)) {}
  std::optional<std::u16string> translate(uint16_t code, bool shift) const override {
    return map_->layout().translate(code, shift);
  }

 private:
  std::shared_ptr<const Keymap> map_;
};

// The connection, the virtual devices and what this process knows of them.
class Session {
 public:
  ~Session() {
    if (conn_ && conn_->error().empty()) {
      // Nothing stays pressed.
      for (uint32_t b : {kBtnLeft, kBtnRight, kBtnMiddle})
        if (held_.count(b)) static_cast<void>(button(b, false));
      for (uint32_t key : std::set<uint32_t>(pressed_)) static_cast<void>(key_event(key, false));
      static_cast<void>(conn_->flush());
    }
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (pointer_manager_) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (keyboard_manager_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard_manager_));
    if (seat_keyboard_) release_keyboard(seat_keyboard_);
    if (seat_) wl_seat_destroy(seat_);
    if (conn_) static_cast<void>(conn_->flush());
    conn_.reset();
    if (mods_) xkb_state_unref(mods_);
    if (layout_) xkb_keymap_unref(layout_);
    if (xkb_) xkb_context_unref(xkb_);
  }

  // Connects, reads the seat's keymap (when it has a keyboard) and creates
  // the virtual devices with the layout's keymap.
  Status open() {
    xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!xkb_) return Error("xkbcommon: cannot create a context");
    auto conn = wl::Connection::open();
    PW_TRY(conn);
    conn_ = std::move(*conn);
    seat_ = conn_->bind<wl_seat>(&wl_seat_interface, 5);
    if (!seat_) return Error("the compositor has no seat");
    static const wl_seat_listener seat_listener = {&Session::on_capabilities, &Session::on_seat_name};
    wl_seat_add_listener(seat_, &seat_listener, this);
    // The seat's capabilities, then the keymap its keyboard sends at once.
    PW_TRY(conn_->roundtrip());
    PW_TRY(conn_->roundtrip());
    if (!layout_) {
      // No keyboard on the seat (a headless session): xkbcommon's default
      // names, from XKB_DEFAULT_* or "us".
      xkb_keymap* map = xkb_keymap_new_from_names(xkb_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
      if (!map) return Error("xkbcommon cannot make the default keymap (are the XKB data files installed?)");
      adopt(map, "xkbcommon's default names");
    }
    pointer_manager_ = conn_->bind<zwlr_virtual_pointer_manager_v1>(&zwlr_virtual_pointer_manager_v1_interface, 2);
    if (pointer_manager_) pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager_, seat_);
    keyboard_manager_ =
        conn_->bind<zwp_virtual_keyboard_manager_v1>(&zwp_virtual_keyboard_manager_v1_interface, 1);
    if (keyboard_manager_) {
      keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager_, seat_);
      PW_TRY(upload_layout());
    }
    if (!pointer_ && !keyboard_) return Error("the compositor offers neither a virtual pointer nor a virtual keyboard");
    PW_TRY(conn_->roundtrip());
    return {};
  }

  bool has_pointer() const { return pointer_ != nullptr; }
  bool has_keyboard() const { return keyboard_ != nullptr; }

  // Reads what the compositor sent, without waiting; the connection's
  // error when it broke. A compositor that went away leaves its last
  // events before the end of the stream: reading goes on while there is
  // more (a few rounds at most), so the end is seen now.
  Status pump() {
    if (auto e = conn_->error(); !e.empty()) return Error(e);
    for (int round = 0; round < 8; ++round) {
      PW_TRY(conn_->dispatch(std::chrono::milliseconds(0)));
      pollfd p{conn_->fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
    }
    return {};
  }
  Status flush() { return conn_->flush(); }

  // Batches (see `Backend::begin_batch`): the connection is read once per
  // batch and the requests are sent at its end.
  bool in_batch = false;
  bool pumped = false;

  std::vector<wl::Output> outputs() const { return conn_->outputs(); }

  // Where the pointer is, as far as this process knows.
  std::optional<Point> known;

  Status place(double x, double y) {
    if (!pointer_) return Error("the compositor offers no virtual pointer");
    auto box = conn_->layout();
    if (box.width <= 0 || box.height <= 0) return Error("the compositor reports no outputs");
    auto coord = [](double v, int32_t origin, int32_t size) {
      double at = (v - origin + kAim) * kExtent / size;
      return static_cast<uint32_t>(std::clamp(std::round(at), 0.0, 4294967295.0));
    };
    zwlr_virtual_pointer_v1_motion_absolute(pointer_, now_ms(), coord(x, box.x, box.width), coord(y, box.y, box.height),
                                            static_cast<uint32_t>(kExtent), static_cast<uint32_t>(kExtent));
    zwlr_virtual_pointer_v1_frame(pointer_);
    return {};
  }

  Status button(uint32_t code, bool pressed) {
    if (!pointer_) return Error("the compositor offers no virtual pointer");
    zwlr_virtual_pointer_v1_button(pointer_, now_ms(), code,
                                   pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_);
    if (pressed) held_.insert(code);
    else held_.erase(code);
    return {};
  }

  Status scroll(int32_t lines, bool vertical) {
    if (!pointer_) return Error("the compositor offers no virtual pointer");
    lines = std::clamp(lines, -kMaxScrollLines, kMaxScrollLines);
    uint32_t axis = vertical ? WL_POINTER_AXIS_VERTICAL_SCROLL : WL_POINTER_AXIS_HORIZONTAL_SCROLL;
    // The source after the axis: the compositor files it under the axis
    // named last.
    zwlr_virtual_pointer_v1_axis_discrete(pointer_, now_ms(), axis, wl_fixed_from_double(kWheelStep * lines), lines);
    zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
    zwlr_virtual_pointer_v1_frame(pointer_);
    return {};
  }

  // One key of the layout, by evdev code, and the modifier state after it.
  Status key_event(uint32_t key, bool down) {
    if (!keyboard_) return Error("the compositor offers no virtual keyboard");
    if (layout_pending_) PW_TRY(upload_layout());
    xkb_state_update_key(mods_, key + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), key,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (down) pressed_.insert(key);
    else pressed_.erase(key);
    send_mods(false);
    return {};
  }

  // Types `text` through keymaps of its own characters, then puts the
  // layout's keymap back.
  Status type(const std::string& text) {
    auto syms = text_keymap::text_keysyms(text, keysym_of);
    PW_TRY(syms);
    if (syms->empty()) return {};
    if (!keyboard_) return Error("the compositor offers no virtual keyboard");
    // Keys left down would come up on the wrong keymap.
    for (uint32_t key : std::set<uint32_t>(pressed_)) PW_TRY(key_event(key, false));
    auto runs = text_keymap::plan_runs(*syms);
    size_t since_flush = 0;
    for (const auto& run : runs) {
      std::string keymap = text_keymap::keymap_text(run.keysyms);
      // A keymap the compositor cannot read ends the connection: it is
      // read here first.
      xkb_keymap* check = xkb_keymap_new_from_string(xkb_, keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                     XKB_KEYMAP_COMPILE_NO_FLAGS);
      if (!check) return Error("xkbcommon refused the keymap made for the text");
      xkb_keymap_unref(check);
      PW_TRY(upload(keymap));
      // Nothing held: the characters come out as they are.
      zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
      for (uint32_t key : run.taps) {
        uint32_t t = now_ms();
        zwp_virtual_keyboard_v1_key(keyboard_, t, key, WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_key(keyboard_, t, key, WL_KEYBOARD_KEY_STATE_RELEASED);
        if (++since_flush == kKeysPerFlush) {
          since_flush = 0;
          PW_TRY(conn_->flush());
        }
      }
    }
    PW_TRY(upload_layout());
    return conn_->flush();
  }

  std::unique_ptr<KeyLayout> current_layout() const {
    if (!layout_view_) return nullptr;
    return std::make_unique<LayoutView>(layout_view_);
  }

 private:
  // Sends the modifier state of the layout's keys when it changed (or
  // always).
  void send_mods(bool always) {
    Mods m{xkb_state_serialize_mods(mods_, XKB_STATE_MODS_DEPRESSED),
           xkb_state_serialize_mods(mods_, XKB_STATE_MODS_LATCHED),
           xkb_state_serialize_mods(mods_, XKB_STATE_MODS_LOCKED),
           xkb_state_serialize_layout(mods_, XKB_STATE_LAYOUT_EFFECTIVE)};
    if (!always && m == sent_) return;
    zwp_virtual_keyboard_v1_modifiers(keyboard_, m.depressed, m.latched, m.locked, m.group);
    sent_ = m;
  }

  // Uploads `text` (a keymap) as a fresh memory file sealed against any
  // change, so that whoever reads it, however late, reads this keymap.
  Status upload(const std::string& text) {
    int fd = memfd_create("pointwell-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return Error(std::string("cannot make a keymap file: ") + std::strerror(errno));
    const char* p = text.c_str();
    size_t left = text.size() + 1;  // with its NUL: the compositor reads a C string
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = errno;
        ::close(fd);
        return Error(std::string("cannot write a keymap file: ") + std::strerror(err));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      int err = errno;
      ::close(fd);
      return Error(std::string("cannot seal a keymap file: ") + std::strerror(err));
    }
    // The request carries a copy of the descriptor.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(text.size() + 1));
    ::close(fd);
    return {};
  }

  // The layout's keymap on the virtual keyboard again, its keys up, its
  // locks kept.
  Status upload_layout() {
    PW_TRY(upload(layout_text_));
    layout_pending_ = false;
    xkb_mod_mask_t locked = mods_ ? xkb_state_serialize_mods(mods_, XKB_STATE_MODS_LOCKED) : 0;
    if (mods_) xkb_state_unref(mods_);
    mods_ = xkb_state_new(layout_);
    xkb_state_update_mask(mods_, 0, 0, locked, 0, 0, 0);
    pressed_.clear();
    send_mods(true);
    return {};
  }

  // A layout keymap this process uploaded (the seat's echo of one may come
  // after a newer one).
  bool ours(const std::string& text) const {
    return std::find(layouts_.begin(), layouts_.end(), text) != layouts_.end();
  }

  // `map` (owned) becomes the layout; uploaded before the next key.
  void adopt(xkb_keymap* map, const char* from) {
    if (layout_) xkb_keymap_unref(layout_);
    layout_ = map;
    layout_text_ = keymap_string(map);
    if (!ours(layout_text_)) {
      if (layouts_.size() == kLayoutsKept) layouts_.pop_front();
      layouts_.push_back(layout_text_);
    }
    layout_view_ = keymap_from_xkb(map);
    layout_pending_ = true;
    const char* name = xkb_keymap_layout_get_name(map, 0);
    logger()->info("keyboard layout \"{}\" from {}", name ? name : "", from);
  }

  void on_keymap(uint32_t format, int32_t fd, uint32_t size) {
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
      ::close(fd);
      return;
    }
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) return;
    std::string text(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
    ::munmap(data, size);
    // Once the virtual keyboard has typed, the seat hands every client its
    // keymap, this process included: those are not the user's layout.
    if (text.find(kTextMarker) != std::string::npos || ours(text)) return;
    xkb_keymap* map = xkb_keymap_new_from_string(xkb_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!map) {
      logger()->warn("the seat's keymap could not be read");
      return;
    }
    if (ours(keymap_string(map))) {
      xkb_keymap_unref(map);
      return;
    }
    adopt(map, "the seat's keyboard");
  }

  static void on_capabilities(void* data, wl_seat* seat, uint32_t caps) {
    auto* s = static_cast<Session*>(data);
    // A keyboard that went is given up (it would hear nothing more), and
    // asked for again when one comes.
    if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD)) {
      if (s->seat_keyboard_) release_keyboard(s->seat_keyboard_);
      s->seat_keyboard_ = nullptr;
      return;
    }
    if (s->seat_keyboard_) return;
    static const wl_keyboard_listener listener = {
        [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
          static_cast<Session*>(data)->on_keymap(format, fd, size);
        },
        [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
        [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
        [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
        [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
        [](void*, wl_keyboard*, int32_t, int32_t) {},
    };
    s->seat_keyboard_ = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(s->seat_keyboard_, &listener, s);
  }
  static void on_seat_name(void*, wl_seat*, const char*) {}
  static void release_keyboard(wl_keyboard* k) {
    if (wl_keyboard_get_version(k) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) wl_keyboard_release(k);
    else wl_keyboard_destroy(k);
  }

  std::unique_ptr<wl::Connection> conn_;
  xkb_context* xkb_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* seat_keyboard_ = nullptr;  // to hear the seat's keymap
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  // The layout: its keymap, as xkbcommon writes it (what is uploaded), as
  // the key injector reads it; uploaded before the next key when it came
  // from the seat.
  xkb_keymap* layout_ = nullptr;
  std::string layout_text_;
  std::deque<std::string> layouts_;  // the last few layouts uploaded, this one included
  std::shared_ptr<const Keymap> layout_view_;
  bool layout_pending_ = false;
  // The modifier state of our keys on the layout, and what was last sent.
  xkb_state* mods_ = nullptr;
  Mods sent_;
  std::set<uint32_t> pressed_;  // evdev codes down on the layout
  std::set<uint32_t> held_;     // buttons down
};

// Displays are the outputs' logical rectangles; the main display is the
// output at 0,0, else the first.
class WlrEvents final : public EventServices {
 public:
  explicit WlrEvents(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  std::optional<Point> pointer_location() override {
    if (s_->known) return s_->known;
    Rect main = main_display();
    return Point{main.x + std::floor(main.width / 2), main.y + std::floor(main.height / 2)};
  }

  std::optional<std::vector<Rect>> active_displays() override {
    std::vector<Rect> rects;
    for (const auto& o : s_->outputs()) rects.push_back(rect(o));
    if (rects.empty()) return std::nullopt;
    return rects;
  }

  Rect main_display() override {
    auto all = s_->outputs();
    if (all.empty()) return {};
    for (const auto& o : all)
      if (o.x == 0 && o.y == 0) return rect(o);
    return rect(all.front());
  }

  // The compositor tracks the buttons itself (a motion while one is held is
  // a drag) and computes the relative motion from the placements.
  Status post_motion(MotionType, Point at, int32_t, int64_t, int64_t) override {
    auto coord = [](double v) { return std::clamp(std::floor(v), -1e9, 1e9); };
    Point p{coord(at.x), coord(at.y)};
    PW_TRY(s_->place(p.x, p.y));
    p = landing(p);
    s_->known = p;
    pointer_memory::remember({p.x, p.y});
    return {};
  }

  // Flags need no translation: the modifier keys themselves are pressed.
  Status post_key(uint16_t code, bool down, uint64_t) override {
    uint16_t key = evdev_code(code);
    if (key == 0) return Error("no key at the position of key code " + std::to_string(code));
    return s_->key_event(key, down);
  }

  std::unique_ptr<KeyLayout> current_layout() override { return s_->current_layout(); }

  std::optional<std::string> symbolic_hotkeys() override { return std::nullopt; }

 private:
  static Rect rect(const wl::Output& o) { return Rect{double(o.x), double(o.y), double(o.width), double(o.height)}; }

  // Where the compositor puts a pointer sent to `p`: there when it is on an
  // output, else the nearest point of the nearest output.
  Point landing(Point p) const {
    auto all = s_->outputs();
    std::optional<Point> best;
    double best_d = 0;
    for (const auto& o : all) {
      Rect r = rect(o);
      if (p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height) return p;
      Point c{std::clamp(p.x, r.x, r.x + r.width - 1), std::clamp(p.y, r.y, r.y + r.height - 1)};
      double d = (c.x - p.x) * (c.x - p.x) + (c.y - p.y) * (c.y - p.y);
      if (!best || d < best_d) {
        best = c;
        best_d = d;
      }
    }
    return best.value_or(p);
  }

  std::shared_ptr<Session> s_;
};

class WlrSimulator final : public Simulator {
 public:
  explicit WlrSimulator(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  Status button(Btn btn, ButtonAction action) override {
    uint32_t code = btn == Btn::Left ? kBtnLeft : btn == Btn::Middle ? kBtnMiddle : kBtnRight;
    if (action != ButtonAction::Release) PW_TRY(s_->button(code, true));
    if (action != ButtonAction::Press) PW_TRY(s_->button(code, false));
    return {};
  }

  Status scroll(int32_t lines, ScrollAxis axis) override { return s_->scroll(lines, axis == ScrollAxis::Vertical); }

  Status text(const std::string& text) override { return s_->type(text); }

 private:
  std::shared_ptr<Session> s_;
};

// The event injector over the session: the connection is read before each
// command (once per batch) and the requests are sent after it (at the end
// of the batch).
class WlrBackend final : public Backend {
 public:
  explicit WlrBackend(std::shared_ptr<Session> s)
      : s_(s), injector_(std::make_unique<WlrSimulator>(s), std::make_unique<WlrEvents>(s)) {}

  Status exec(const InputCmd& cmd) override {
    if (!s_->in_batch || !s_->pumped) {
      PW_TRY(s_->pump());
      s_->pumped = true;
    }
    Status done = injector_.exec(cmd);
    if (!s_->in_batch) {
      Status sent = s_->flush();
      if (done && !sent) return sent;
    }
    return done;
  }

  std::optional<std::string> counters() const override { return std::nullopt; }

  void begin_batch() override {
    s_->in_batch = true;
    s_->pumped = false;
  }
  void end_batch() override {
    s_->in_batch = false;
    if (auto sent = s_->flush(); !sent) logger()->warn("sending the batch's input: {}", sent.error().render());
  }

 private:
  std::shared_ptr<Session> s_;
  EventInjector injector_;
};

}  // namespace

Result<PlatformBackend> build_wlr_backend() {
  auto session = std::make_shared<Session>();
  PW_TRY(session->open());
  PlatformBackend built;
  built.chosen = "the compositor's virtual pointer and keyboard (wlroots protocols)";
  if (!session->has_pointer()) built.degraded = "the compositor offers no virtual pointer: the pointer will not move";
  if (!session->has_keyboard()) built.degraded = "the compositor offers no virtual keyboard: no keys or text";
  built.backend = std::make_unique<WlrBackend>(std::move(session));
  return built;
}

}  // namespace pointwell::input
