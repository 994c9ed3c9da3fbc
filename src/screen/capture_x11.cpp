// The X11 screen backend: captures the primary monitor (the RandR primary,
// else the first monitor, else the whole screen) of the display named by
// DISPLAY through a shared-memory image, falling back to XGetImage where
// shared memory is refused; reads the pointer with XQueryPointer.
//
// What changed comes from the DAMAGE extension: a damage object on the root
// window reports (once) that something was drawn, and each frame takes the
// damaged region and reads only those rectangles into the frame it keeps.
// The first frame, a frame after a size change and a frame whose buffer was
// not handed back are read whole (their damage unknown); every two seconds a
// whole read is compared with the kept frame, so that drawing the extension
// missed still arrives. Without the extension every frame is read whole.
#include "base/display_x11.h"
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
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
  explicit X11Capturer(std::unique_ptr<Connection> x) : x_(std::move(x)) {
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
    const bool verify = !whole && now - last_whole_ >= 2s;

    // The damage is taken before reading, so that drawing during the read
    // is reported again next time.
    std::vector<FrameRect> rects;
    if (damage_ && (damaged_ || whole || verify)) {
      damaged_ = false;
      if (whole || verify) {
        XDamageSubtract(d, damage_, None, None);
      } else {
        rects = take_damage();
      }
    }

    RawFrame f;
    if (whole || verify) {
      auto grabbed = read_whole(verify);
      if (!grabbed.ok()) {
        have_kept_ = false;
        return std::move(grabbed).error();
      }
      last_whole_ = now;
      if (verify) f.damage = std::move(grabbed).value();
    } else {
      for (const FrameRect& r : rects) {
        // A part not read leaves the kept frame behind the screen.
        if (auto got = read_into_kept(r); !got.ok()) {
          have_kept_ = false;
          return std::move(got).error();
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
  std::chrono::steady_clock::time_point last_whole_{};
};

class X11PointerReader final : public PointerReader {
 public:
  explicit X11PointerReader(std::unique_ptr<Connection> x) : x_(std::move(x)) {}

  std::optional<Point> location() override {
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(x_->display, x_->root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return Point{double(rx), double(ry)};
  }

  DisplayRect main_display() override {
    Geometry g = x_->main_monitor();
    return {double(g.x), double(g.y), double(g.width), double(g.height)};
  }

 private:
  std::unique_ptr<Connection> x_;
};

}  // namespace

Result<std::unique_ptr<Capturer>> make_x11_capturer() {
  auto x = connect();
  PW_TRY(x);
  auto c = std::make_unique<X11Capturer>(std::move(x).value());
  return std::unique_ptr<Capturer>(std::move(c));
}

Result<std::unique_ptr<PointerReader>> make_x11_pointer_reader() {
  auto x = connect();
  PW_TRY(x);
  return std::unique_ptr<PointerReader>(std::make_unique<X11PointerReader>(std::move(x).value()));
}

}  // namespace pointwell::screen
