// The X11 screen backend: captures the primary monitor (the RandR primary,
// else the first monitor, else the whole screen) of the display named by
// DISPLAY through a shared-memory image, falling back to XGetImage where
// shared memory is refused; reads the pointer with XQueryPointer.
#include "display_x11.h"
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// Xlib's names that clash with ours.
#undef Status

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "logging.h"
#include "screen/capture.h"
#include "screen/cursor.h"

namespace pointwell::screen {
namespace {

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

class X11Capturer final : public Capturer {
 public:
  explicit X11Capturer(std::unique_ptr<Connection> x) : x_(std::move(x)) {
    // Size changes of the screen arrive as events on our connection.
    XSelectInput(x_->display, x_->root, StructureNotifyMask);
    if (x_->monitors) XRRSelectInput(x_->display, x_->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
    geometry_ = x_->main_monitor();
    use_shm_ = XShmQueryExtension(x_->display);
  }

  ~X11Capturer() override { drop_shm(); }

  Result<RawFrame> frame() override {
    bool changed = false;
    while (XPending(x_->display)) {
      XEvent ev;
      XNextEvent(x_->display, &ev);
      if (x_->monitors) XRRUpdateConfiguration(&ev);
      changed = true;
    }
    if (changed) {
      Geometry g = x_->main_monitor();
      if (!(g == geometry_)) {
        geometry_ = g;
        drop_shm();
      }
    }
    if (use_shm_ && !image_ && !make_shm()) use_shm_ = false;
    if (use_shm_) {
      if (XShmGetImage(x_->display, x_->root, image_, geometry_.x, geometry_.y, AllPlanes)) return copy(image_);
      // Refused after all: plain requests from now on.
      drop_shm();
      use_shm_ = false;
    }
    XImage* img = XGetImage(x_->display, x_->root, geometry_.x, geometry_.y, static_cast<unsigned>(geometry_.width),
                            static_cast<unsigned>(geometry_.height), AllPlanes, ZPixmap);
    if (!img) return Error("XGetImage failed").context("capturing the screen");
    auto out = copy(img);
    XDestroyImage(img);
    return out;
  }

  void recycle(RawFrame&& frame) override { spare_ = std::move(frame.pixels); }

 private:
  Result<RawFrame> copy(XImage* img) {
    if (img->bits_per_pixel != 32 || img->byte_order != LSBFirst || img->red_mask != 0xff0000 ||
        img->green_mask != 0xff00 || img->blue_mask != 0xff)
      return Error("unsupported X pixel format (" + std::to_string(img->bits_per_pixel) + " bits per pixel)");
    RawFrame f;
    f.width = static_cast<uint32_t>(img->width);
    f.height = static_cast<uint32_t>(img->height);
    f.stride = static_cast<size_t>(img->bytes_per_line);
    f.pixels = std::move(spare_);
    f.pixels.resize(f.stride * f.height);
    std::memcpy(f.pixels.data(), img->data, f.pixels.size());
    return f;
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
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  std::vector<uint8_t> spare_;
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
