// The X11 screen backend: captures the primary monitor (the RandR primary,
// else the first monitor, else the whole screen) of the display named by
// DISPLAY through a shared-memory image, falling back to XGetImage where
// shared memory is refused; reads the pointer with XQueryPointer and learns
// of its moves from XInput2 events.
//
// What changed comes from the DAMAGE extension: a damage object on the root
// window reports (once) that something was drawn, and each frame takes the
// damaged region and reads only those rectangles into the frame it keeps.
// The first frame, a frame after a size change and a frame whose buffer was
// not handed back are read whole (their damage unknown); every two seconds a
// sparse sample of the screen is compared with the kept frame, so that
// drawing the extension missed still arrives (check_sample). While nothing
// is drawn, `frame` sleeps on the connection until the damage event comes
// (at most its idle wait). Without the extension every frame is read whole.
#include "base/display_x11.h"
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// Xlib's names that clash with ours.
#undef Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "screen/capture.h"
#include "screen/cursor.h"

namespace pointwell::screen {
namespace {

using namespace std::chrono_literals;

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::screen::x11");
  return log;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

struct Connection {
  Display* display = nullptr;
  std::string name;
  int screen = 0;
  Window root = 0;
  bool monitors = false;  // RandR 1.5 or later
  int rr_event = 0;

  ~Connection() {
    if (display) XCloseDisplay(display);
  }

  // The primary monitor, else the first, else the whole screen.
  Geometry main_monitor() const {
    if (monitors) {
      int n = 0;
      XRRMonitorInfo* m = XRRGetMonitors(display, root, True, &n);
      if (m) {
        int pick = -1;
        for (int i = 0; i < n && pick < 0; ++i)
          if (m[i].primary) pick = i;
        if (pick < 0 && n > 0) pick = 0;
        Geometry g;
        if (pick >= 0) g = {m[pick].x, m[pick].y, m[pick].width, m[pick].height};
        XRRFreeMonitors(m);
        if (g.width > 0 && g.height > 0) return g;
      }
    }
    return {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  }
};

Result<std::unique_ptr<Connection>> connect() {
  auto x = std::make_unique<Connection>();
  x->name = x11::display_name("");
  std::string why;
  x->display = x11::open_display(x->name, &why);
  if (!x->display) return Error(why);
  x->screen = DefaultScreen(x->display);
  x->root = RootWindow(x->display, x->screen);
  int err = 0, major = 0, minor = 0;
  x->monitors = XRRQueryExtension(x->display, &x->rr_event, &err) && XRRQueryVersion(x->display, &major, &minor) &&
                (major > 1 || (major == 1 && minor >= 5));
  return x;
}

bool supported(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
         img->green_mask == 0xff00 && img->blue_mask == 0xff;
}

// Whole-width bands of rows that differ between two images, copied from
// `now` into `kept` on the way.
std::vector<FrameRect> refresh_changed_rows(const uint8_t* now, size_t now_stride, uint8_t* kept, size_t kept_stride,
                                            uint32_t width, uint32_t height) {
  std::vector<FrameRect> bands;
  const size_t row = size_t(width) * 4;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* a = now + y * now_stride;
    uint8_t* b = kept + y * kept_stride;
    if (std::memcmp(a, b, row) == 0) continue;
    std::memcpy(b, a, row);
    if (!bands.empty() && bands.back().y + bands.back().height == y) ++bands.back().height;
    else bands.push_back({0, y, width, 1});
  }
  return bands;
}

class X11Capturer final : public Capturer {
 public:
  X11Capturer(std::unique_ptr<Connection> x, std::chrono::milliseconds idle_wait)
      : x_(std::move(x)), idle_wait_(idle_wait) {
    Display* d = x_->display;
    // Size changes of the screen arrive as events on our connection.
    XSelectInput(d, x_->root, StructureNotifyMask);
    if (x_->monitors) XRRSelectInput(d, x_->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
    geometry_ = x_->main_monitor();
    use_shm_ = XShmQueryExtension(d);
    int fixes_event = 0, fixes_error = 0, damage_error = 0, major = 0, minor = 0;
    if (XFixesQueryExtension(d, &fixes_event, &fixes_error) && XFixesQueryVersion(d, &major, &minor) && major >= 2 &&
        XDamageQueryExtension(d, &damage_event_, &damage_error) && XDamageQueryVersion(d, &major, &minor)) {
      x11::ErrorTrap trap;
      damage_ = XDamageCreate(d, x_->root, XDamageReportNonEmpty);
      region_ = XFixesCreateRegion(d, nullptr, 0);
      XSync(d, False);
      if (trap.count() != 0) forget_damage();
    }
    if (!damage_) logger()->info("no DAMAGE extension on {}; capturing whole frames", x_->name);
  }

  ~X11Capturer() override {
    if (damage_) XDamageDestroy(x_->display, damage_);
    if (region_) XFixesDestroyRegion(x_->display, region_);
    drop_shm();
  }

  Result<RawFrame> frame() override {
    Display* d = x_->display;
    bool reconfigured = take_events();
    // Nothing drawn yet: wait for the damage event (or a size change) a
    // little, rather than the capture loop asking again and again.
    if (damage_ && have_kept_ && !damaged_ && !reconfigured && !pointer_painted_) {
      const auto deadline = std::min(std::chrono::steady_clock::now() + idle_wait_, last_check_ + kCheckEvery);
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      while (!damaged_ && !reconfigured) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int n = ::poll(&p, 1, int(left.count()));
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
        reconfigured = take_events();
      }
    }
    if (reconfigured) {
      Geometry g = x_->main_monitor();
      if (!(g == geometry_)) {
        geometry_ = g;
        drop_shm();
        have_kept_ = false;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    const bool whole = !damage_ || !have_kept_;
    const bool check = !whole && now - last_check_ >= kCheckEvery;

    // The damage is taken before reading, so that drawing during the read
    // is reported again next time.
    std::vector<FrameRect> rects;
    if (damage_ && (damaged_ || whole)) {
      damaged_ = false;
      if (whole) {
        XDamageSubtract(d, damage_, None, None);
      } else {
        rects = take_damage();
      }
    }

    RawFrame f;
    if (whole) {
      auto grabbed = read_whole(false);
      if (!grabbed.ok()) {
        have_kept_ = false;
        return std::move(grabbed).error();
      }
      last_check_ = now;
    } else {
      for (const FrameRect& r : rects) {
        // A part not read leaves the kept frame behind the screen.
        if (auto got = read_into_kept(r); !got.ok()) {
          have_kept_ = false;
          return std::move(got).error();
        }
      }
      if (check) {
        last_check_ = now;
        auto missed = check_sample();
        if (!missed.ok()) {
          have_kept_ = false;
          return std::move(missed).error();
        }
        if (!missed->empty()) {
          rects.insert(rects.end(), missed->begin(), missed->end());
          // Drawing the extension did not report: the whole monitor is
          // compared now, which finds the rest of it.
          logger()->debug("drawing on {} that DAMAGE did not report; comparing the whole screen", x_->name);
          auto bands = read_whole(true);
          if (!bands.ok()) {
            have_kept_ = false;
            return std::move(bands).error();
          }
          rects.insert(rects.end(), bands->begin(), bands->end());
        }
      }
      f.damage = std::move(rects);
    }
    f.width = uint32_t(geometry_.width);
    f.height = uint32_t(geometry_.height);
    f.stride = kept_stride_;
    f.pixels = std::move(kept_);
    have_kept_ = false;
    return f;
  }

  // The pointer is no part of the pictures here: its moves draw nothing.
  bool waits_for_changes() const override { return damage_ != 0 && !pointer_painted_; }
  void set_pointer_painted(bool painted) override { pointer_painted_ = painted; }

  // The frame comes back: its pixels are the screen as last read, which the
  // next frame brings up to date.
  void recycle(RawFrame&& frame) override {
    if (frame.width == uint32_t(geometry_.width) && frame.height == uint32_t(geometry_.height) &&
        frame.stride == kept_stride_ && frame.pixels.size() == kept_stride_ * frame.height) {
      kept_ = std::move(frame.pixels);
      have_kept_ = true;
    } else {
      kept_ = std::move(frame.pixels);
      have_kept_ = false;
    }
  }

 private:
  void forget_damage() {
    damage_ = 0;
    region_ = 0;
  }

  // Takes the events that arrived, without waiting: damage marks the frame
  // as drawn on; true when anything else (a size or monitor change) came.
  bool take_events() {
    Display* d = x_->display;
    bool reconfigured = false;
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (damage_ && ev.type == damage_event_ + XDamageNotify) {
        damaged_ = true;
        continue;
      }
      if (x_->monitors) XRRUpdateConfiguration(&ev);
      reconfigured = true;
    }
    return reconfigured;
  }

  // The safety net under DAMAGE, which some drawing never reaches (direct
  // rendering by some GL drivers, video overlays, clients writing to the
  // front buffer behind the server's back): every kCheckEvery a sparse
  // sample of the monitor, kSampleBands whole-width bands spread evenly over
  // its height, is compared with the kept frame. The bands move down by
  // their own height each time, so that every row is compared once in
  // kSampleBands checks: missed drawing taller than a band's spacing (an
  // eighth of the height) is found at the next check, anything smaller
  // within kSampleBands checks. Differing rows are taken into the kept
  // frame and returned.
  Result<std::vector<FrameRect>> check_sample() {
    const uint32_t height = uint32_t(geometry_.height), width = uint32_t(geometry_.width);
    const uint32_t spacing = (height + kSampleBands - 1) / kSampleBands;
    const uint32_t band = (spacing + kSampleBands - 1) / kSampleBands;
    const uint32_t offset = sample_phase_ * band;
    sample_phase_ = (sample_phase_ + 1) % kSampleBands;
    std::vector<FrameRect> missed;
    if (offset >= spacing) return missed;
    for (uint32_t y0 = offset; y0 < height; y0 += spacing) {
      const uint32_t h = std::min({band, height - y0, spacing - offset});
      bool shared = false;
      auto got = read(0, int(y0), int(width), int(h), &shared);
      PW_TRY(got);
      XImage* img = *got;
      if (!supported(img)) {
        done(img, shared);
        return Error("unsupported X pixel format");
      }
      auto rows = refresh_changed_rows(reinterpret_cast<uint8_t*>(img->data), size_t(img->bytes_per_line),
                                       kept_.data() + size_t(y0) * kept_stride_, kept_stride_, width, h);
      done(img, shared);
      for (FrameRect& r : rows) {
        r.y += y0;
        missed.push_back(r);
      }
    }
    return missed;
  }

  // The damaged rectangles inside the monitor, in frame coordinates; many
  // are merged into their bounding box (one read each).
  std::vector<FrameRect> take_damage() {
    Display* d = x_->display;
    XDamageSubtract(d, damage_, None, region_);
    int n = 0;
    XRectangle* xr = XFixesFetchRegion(d, region_, &n);
    std::vector<FrameRect> out;
    for (int i = 0; i < n; ++i) {
      const int x0 = std::max<int>(xr[i].x, geometry_.x), y0 = std::max<int>(xr[i].y, geometry_.y);
      const int x1 = std::min<int>(xr[i].x + xr[i].width, geometry_.x + geometry_.width);
      const int y1 = std::min<int>(xr[i].y + xr[i].height, geometry_.y + geometry_.height);
      if (x1 <= x0 || y1 <= y0) continue;
      out.push_back({uint32_t(x0 - geometry_.x), uint32_t(y0 - geometry_.y), uint32_t(x1 - x0), uint32_t(y1 - y0)});
    }
    if (xr) XFree(xr);
    // Each rectangle is a round trip: many, or few close together (a box
    // moving a little), are read as their bounding box.
    constexpr size_t kMaxReads = 24;
    if (out.size() > 1) {
      uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
      uint64_t area = 0;
      for (const auto& r : out) {
        x0 = std::min(x0, r.x);
        y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.width);
        y1 = std::max(y1, r.y + r.height);
        area += uint64_t(r.width) * r.height;
      }
      if (out.size() > kMaxReads || uint64_t(x1 - x0) * (y1 - y0) <= 2 * area) out = {{x0, y0, x1 - x0, y1 - y0}};
    }
    return out;
  }

  // An image of w × h at x, y of the monitor (shared memory, else a plain
  // request); `done` hands it back.
  Result<XImage*> read(int x, int y, int w, int h, bool* shared) {
    Display* d = x_->display;
    if (use_shm_ && !image_ && !make_shm()) use_shm_ = false;
    if (use_shm_) {
      XImage* img = XShmCreateImage(d, DefaultVisual(d, x_->screen), unsigned(DefaultDepth(d, x_->screen)), ZPixmap,
                                    shm_.shmaddr, &shm_, unsigned(w), unsigned(h));
      if (img && XShmGetImage(d, x_->root, img, geometry_.x + x, geometry_.y + y, AllPlanes)) {
        *shared = true;
        return img;
      }
      if (img) {
        img->data = nullptr;
        XDestroyImage(img);
      }
      // Refused after all: plain requests from now on.
      drop_shm();
      use_shm_ = false;
    }
    XImage* img =
        XGetImage(d, x_->root, geometry_.x + x, geometry_.y + y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!img) return Error("XGetImage failed").context("capturing the screen");
    *shared = false;
    return img;
  }

  static void done(XImage* img, bool shared) {
    if (shared) img->data = nullptr;
    XDestroyImage(img);
  }

  // Reads the whole monitor into the kept frame. With `compare`, returns the
  // bands of rows that differ from what was kept.
  Result<std::vector<FrameRect>> read_whole(bool compare) {
    bool shared = false;
    auto got = read(0, 0, geometry_.width, geometry_.height, &shared);
    PW_TRY(got);
    XImage* img = *got;
    if (!supported(img)) {
      const int bpp = img->bits_per_pixel;
      done(img, shared);
      return Error("unsupported X pixel format (" + std::to_string(bpp) + " bits per pixel)");
    }
    const size_t stride = size_t(img->bytes_per_line), height = size_t(img->height);
    std::vector<FrameRect> bands;
    if (compare && stride == kept_stride_ && kept_.size() == stride * height) {
      bands = refresh_changed_rows(reinterpret_cast<uint8_t*>(img->data), stride, kept_.data(), stride,
                                   uint32_t(img->width), uint32_t(height));
    } else {
      kept_stride_ = stride;
      // Grown once; every byte is written below.
      if (kept_.size() != stride * height) kept_.resize(stride * height);
      std::memcpy(kept_.data(), img->data, stride * height);
      bands.push_back({0, 0, uint32_t(img->width), uint32_t(height)});
    }
    done(img, shared);
    return bands;
  }

  // Reads one rectangle into its place in the kept frame.
  Result<bool> read_into_kept(const FrameRect& r) {
    bool shared = false;
    auto got = read(int(r.x), int(r.y), int(r.width), int(r.height), &shared);
    PW_TRY(got);
    XImage* img = *got;
    if (!supported(img)) {
      done(img, shared);
      return Error("unsupported X pixel format");
    }
    const size_t row = size_t(r.width) * 4;
    for (uint32_t y = 0; y < r.height; ++y)
      std::memcpy(kept_.data() + (r.y + y) * kept_stride_ + size_t(r.x) * 4,
                  img->data + size_t(y) * img->bytes_per_line, row);
    done(img, shared);
    return true;
  }

  bool make_shm() {
    Display* d = x_->display;
    image_ = XShmCreateImage(d, DefaultVisual(d, x_->screen), static_cast<unsigned>(DefaultDepth(d, x_->screen)),
                             ZPixmap, nullptr, &shm_, static_cast<unsigned>(geometry_.width),
                             static_cast<unsigned>(geometry_.height));
    if (!image_) return false;
    shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    bool attached = false;
    if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
      // An attach the server refuses (BadAccess) shows only after a sync.
      XSync(d, False);
      x11::ErrorTrap trap;
      attached = XShmAttach(d, &shm_) && (XSync(d, False), trap.count() == 0);
    }
    // Removed now, so the segment goes away with the last process using it.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
      logger()->info("shared-memory capture refused; using XGetImage");
      return false;
    }
    attached_ = true;
    return true;
  }

  void drop_shm() {
    if (!image_) return;
    if (attached_) {
      XShmDetach(x_->display, &shm_);
      XSync(x_->display, False);
    }
    shmdt(shm_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    attached_ = false;
  }

  std::unique_ptr<Connection> x_;
  Geometry geometry_;
  bool use_shm_ = false;
  // The shared segment, as large as the monitor; reads of parts use its
  // start.
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  // The damage object on the root, the region its damage is moved into, and
  // whether it reported drawing since the last frame.
  ::Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damage_event_ = 0;
  bool damaged_ = false;
  // The screen as last read, while it is here (between `recycle` and the
  // next `frame`); `have_kept_` when it is complete and current.
  std::vector<uint8_t> kept_;
  size_t kept_stride_ = 0;
  bool have_kept_ = false;
  // The last whole read or sample check (check_sample), and where the next
  // sample's bands lie.
  static constexpr auto kCheckEvery = std::chrono::seconds(2);
  static constexpr uint32_t kSampleBands = 8;
  std::chrono::steady_clock::time_point last_check_{};
  uint32_t sample_phase_ = 0;
  // How long `frame` waits for drawing, unless the frames also carry the
  // pointer.
  std::chrono::milliseconds idle_wait_;
  bool pointer_painted_ = false;
};

// The pointer of the X display. `location` asks the server (one round trip);
// the main display's rectangle is kept and read again only after a RandR
// event on this connection, or when a second has passed (a change of the
// primary monitor alone sends no event).
//
// `wait_for_motion` sleeps on the connection until the pointer moves. The
// first wait selects, on the root window, XInput2 raw motion (sent for every
// move of a pointer device, physical or XTest, whichever window the pointer
// is over and whoever grabbed it), XInput2 motion (a warp, XWarpPointer as
// xdotool's mousemove does, has no raw motion; its motion reaches the root
// when no window under the pointer takes motion events) and XFixes
// cursor-image notifications (the pointer entering a window with another
// cursor, after a warp too). A warp over a window that takes motion events
// itself is seen only at the wait's end (at most a second later in the
// cursor stream). Readers that never wait (the JPEG stream's) select
// nothing, so no events pile up on their connection. Without XInput2 2.0 the
// reader is polled.
class X11PointerReader final : public PointerReader {
 public:
  explicit X11PointerReader(std::unique_ptr<Connection> x) : x_(std::move(x)) {
    Display* d = x_->display;
    if (x_->monitors) XRRSelectInput(d, x_->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
    XSelectInput(d, x_->root, StructureNotifyMask);
    XFlush(d);
  }

  std::optional<Point> location() override {
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // A move reported from here on is one after this reading.
    drain_events(QueuedAlready);
    moved_ = false;
    sampled_at_ = std::chrono::steady_clock::now();
    if (!XQueryPointer(x_->display, x_->root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return Point{double(rx), double(ry)};
  }

  DisplayRect main_display() override {
    drain_events(QueuedAlready);
    const auto now = std::chrono::steady_clock::now();
    if (!display_known_ || now - display_read_at_ >= std::chrono::seconds(1)) {
      const Geometry g = x_->main_monitor();
      display_ = {double(g.x), double(g.y), double(g.width), double(g.height)};
      display_known_ = true;
      display_read_at_ = now;
    }
    return display_;
  }

  bool wait_for_motion(std::chrono::milliseconds most) override {
    if (!events_selected_ && !select_motion()) return false;
    Display* d = x_->display;
    const auto deadline = std::chrono::steady_clock::now() + most;
    for (;;) {
      drain_events(QueuedAfterFlush);
      if (moved_) {
        // A pointer moving fast sends hundreds of events a second: it is
        // sampled at most every kMinGap.
        const auto early = sampled_at_ + kMinGap - std::chrono::steady_clock::now();
        if (early > std::chrono::steady_clock::duration::zero())
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(early, kMinGap));
        return true;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return true;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      const int n = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
      if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        // The display went away: `location` fails from now on, and the
        // caller's pause keeps this from spinning.
        return false;
      }
    }
  }

 private:
  // Selects the events that tell of moves; false when XInput2 is missing
  // (the reader is then polled).
  bool select_motion() {
    if (tried_select_) return false;
    tried_select_ = true;
    Display* d = x_->display;
    int event = 0, error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success || major < 2) {
      logger()->info("no XInput2 on {}; the pointer is polled", x_->name);
      return false;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_Motion);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    x11::ErrorTrap trap;
    XISelectEvents(d, x_->root, &mask, 1);
    if (XFixesQueryExtension(d, &fixes_event_, &error)) {
      XFixesSelectCursorInput(d, x_->root, XFixesDisplayCursorNotifyMask);
      fixes_ = true;
    }
    XSync(d, False);
    if (trap.count() != 0) {
      logger()->info("XInput2 motion refused on {}; the pointer is polled", x_->name);
      return false;
    }
    events_selected_ = true;
    return true;
  }

  // Takes the events that arrived (`mode` as for XEventsQueued), without
  // waiting: motion marks a move, a RandR event makes the main display be
  // read again.
  void drain_events(int mode) {
    Display* d = x_->display;
    while (XEventsQueued(d, mode) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_ && events_selected_) {
        moved_ = true;
        continue;
      }
      if (fixes_ && ev.type == fixes_event_ + XFixesCursorNotify) {
        moved_ = true;
        continue;
      }
      if (x_->monitors) XRRUpdateConfiguration(&ev);
      // The screen or a monitor changed: where the pointer counts as
      // visible may have too.
      display_known_ = false;
      moved_ = true;
    }
  }

  static constexpr auto kMinGap = std::chrono::milliseconds(15);

  std::unique_ptr<Connection> x_;
  bool tried_select_ = false, events_selected_ = false, fixes_ = false;
  int xi_opcode_ = -1, fixes_event_ = 0;
  // An event since the last `location`, and when that was.
  bool moved_ = false;
  std::chrono::steady_clock::time_point sampled_at_{};
  DisplayRect display_;
  bool display_known_ = false;
  std::chrono::steady_clock::time_point display_read_at_{};
};

}  // namespace

Result<std::unique_ptr<Capturer>> make_x11_capturer(std::chrono::milliseconds idle_wait) {
  auto x = connect();
  PW_TRY(x);
  auto c = std::make_unique<X11Capturer>(std::move(x).value(), idle_wait);
  return std::unique_ptr<Capturer>(std::move(c));
}

Result<std::unique_ptr<PointerReader>> make_x11_pointer_reader() {
  auto x = connect();
  PW_TRY(x);
  return std::unique_ptr<PointerReader>(std::make_unique<X11PointerReader>(std::move(x).value()));
}

}  // namespace pointwell::screen
