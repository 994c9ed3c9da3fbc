// The screen of a wlroots compositor: screencopy (zwlr_screencopy_manager_v1)
// of the main output (the one at the layout's origin, else the first) into a
// shared-memory buffer of ours, and the pointer where this process last put
// it (pointer_memory), since screencopy frames carry no cursor position.
//
// Each picture is one screencopy frame object: the compositor describes the
// buffer it wants, we ask it to copy when something changed
// (`copy_with_damage`; a plain `copy` for the first picture of an output or
// a size), and it answers with the damaged box and "ready" once it has drawn
// a frame that changed. A still screen never answers, so `frame` waits for
// the answer at most `idle_wait` and then returns the picture it has with
// nothing changed, leaving the request outstanding for the next call (the
// capture loop asks again at once: `waits_for_changes`). A change is seen
// as soon as the compositor draws it, and a still screen costs a few
// wake-ups a second. Within the damaged box only what differs
// from the kept picture is copied and reported (ScreencopyFrames in
// screencopy.h: sway 1.7 often names the whole output); the request for the next
// picture is made as soon as one arrives, so the compositor's description of
// the buffer is there when the next frame is due.
//
// A new output size gives a new buffer and a frame of the new size with
// unknown damage; the main output going away switches to the new main
// output, or fails with "the compositor has no output to capture"; the
// compositor going away fails every frame with "the compositor closed the
// connection" until a compositor answers on the same display again.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/logging.h"
#include "base/pointer_memory.h"
#include "base/wayland_client.h"
#include "screen/capture.h"
#include "screen/cursor.h"
#include "screen/hub.h"
#include "screen/screencopy.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace pointwell::screen {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long the first picture of an output (or of a new size) may take.
constexpr auto kFirstPicture = 3000ms;
// How often a broken connection is tried again.
constexpr auto kReconnectEvery = 2s;

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::screen::wlr");
  return log;
}

std::string size_text(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// The main output among those the connection knows.
std::optional<wl::Output> pick_output(const wl::Connection& conn) {
  auto all = conn.outputs();
  std::vector<OutputPlace> places;
  for (const auto& o : all) places.push_back({o.x, o.y, o.width, o.height});
  auto i = main_output(places);
  if (!i) return std::nullopt;
  return all[*i];
}

// A wl_shm buffer of ours, mapped.
struct ShmBuffer {
  wl_buffer* buffer = nullptr;
  uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t format = 0, width = 0, height = 0, stride = 0;

  ShmBuffer() = default;
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;
  ~ShmBuffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (data) ::munmap(data, size);
  }
};

Result<std::unique_ptr<ShmBuffer>> make_buffer(wl_shm* shm, uint32_t format, uint32_t width, uint32_t height,
                                               uint32_t stride) {
  auto b = std::make_unique<ShmBuffer>();
  b->size = size_t(stride) * height;
  b->format = format;
  b->width = width;
  b->height = height;
  b->stride = stride;
  const int fd = ::memfd_create("pointwell-screencopy", MFD_CLOEXEC);
  if (fd < 0) return Error(std::string("memfd_create: ") + std::strerror(errno));
  if (::ftruncate(fd, off_t(b->size)) != 0) {
    const int e = errno;
    ::close(fd);
    return Error("sizing a " + std::to_string(b->size) + "-byte buffer: " + std::strerror(e));
  }
  void* mapped = ::mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    const int e = errno;
    ::close(fd);
    return Error(std::string("mapping the buffer: ") + std::strerror(e));
  }
  b->data = static_cast<uint8_t*>(mapped);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int32_t(b->size));
  b->buffer = wl_shm_pool_create_buffer(pool, 0, int32_t(width), int32_t(height), int32_t(stride), format);
  wl_shm_pool_destroy(pool);
  ::close(fd);
  return b;
}

// One screencopy frame object and what the compositor said about it.
struct Request {
  zwlr_screencopy_frame_v1* frame = nullptr;
  uint32_t output_global = 0;
  uint64_t output_changes = 0;  // the connection's count when it was made
  bool shm_offered = false;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool described = false;  // every buffer type told (buffer_done, or the shm buffer before v3)
  bool copying = false;
  bool with_damage = false;
  bool ready = false;
  bool failed = false;
  uint32_t flags = 0;
  std::vector<FrameRect> damage;
  bool damage_sent = false;
  uint32_t version = 0;

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    if (frame) zwlr_screencopy_frame_v1_destroy(frame);
  }

  static void on_buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
                        uint32_t stride) {
    auto* r = static_cast<Request*>(data);
    // The first format we read, among those offered.
    if (!r->shm_offered || !shm_pixels(r->format)) {
      r->shm_offered = true;
      r->format = format;
      r->width = width;
      r->height = height;
      r->stride = stride;
    }
    if (r->version < 3) r->described = true;
  }
  static void on_flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    static_cast<Request*>(data)->flags = flags;
  }
  static void on_ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<Request*>(data)->ready = true;
  }
  static void on_failed(void* data, zwlr_screencopy_frame_v1*) { static_cast<Request*>(data)->failed = true; }
  static void on_damage(void* data, zwlr_screencopy_frame_v1*, uint32_t x, uint32_t y, uint32_t width,
                        uint32_t height) {
    auto* r = static_cast<Request*>(data);
    r->damage_sent = true;
    // Bounded: many boxes become their bounding box.
    Damage d = std::move(r->damage);
    add_damage(d, std::vector<FrameRect>{{x, y, width, height}});
    r->damage = std::move(*d);
  }
  static void on_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
  static void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) { static_cast<Request*>(data)->described = true; }
};

const zwlr_screencopy_frame_v1_listener kFrameListener = {
    Request::on_buffer, Request::on_flags,  Request::on_ready,       Request::on_failed,
    Request::on_damage, Request::on_dmabuf, Request::on_buffer_done,
};

class WlrCapturer final : public Capturer {
 public:
  explicit WlrCapturer(std::chrono::milliseconds idle_wait) : idle_wait_(idle_wait) {}
  ~WlrCapturer() override { drop_connection(); }

  // Connects and binds screencopy and wl_shm.
  Status connect() {
    auto conn = wl::Connection::open();
    PW_TRY(conn);
    conn_ = std::move(conn).value();
    version_ = conn_->offered(zwlr_screencopy_manager_v1_interface.name);
    if (version_ == 0) {
      conn_.reset();
      return Error("the compositor offers no screencopy (zwlr_screencopy_manager_v1)");
    }
    version_ = std::min<uint32_t>(version_, 3);
    manager_ = conn_->bind<zwlr_screencopy_manager_v1>(&zwlr_screencopy_manager_v1_interface, version_);
    shm_ = conn_->bind<wl_shm>(&wl_shm_interface, 1);
    if (!manager_ || !shm_) {
      drop_connection();
      return Error("the compositor offers no shared-memory buffers (wl_shm)");
    }
    broken_.clear();
    return {};
  }

  bool waits_for_changes() const override { return true; }

  Result<RawFrame> frame() override {
    if (!conn_) {
      if (auto s = reconnect(); !s) return std::move(s).error();
    }
    if (auto s = conn_->dispatch(0ms); !s) return broke();
    if (auto s = follow_main_output(); !s) return std::move(s).error();

    auto deadline = SteadyClock::now() + (frames_.has_picture() ? idle_wait_ : kFirstPicture);
    for (int switches = 0;;) {
      if (!request_ && !start_request()) return Error("the compositor has no output to capture");
      // A description made before the outputs changed may be stale.
      if (!request_->copying && request_->output_changes != conn_->output_changes()) {
        request_.reset();
        continue;
      }
      if (!request_->copying) {
        auto described = wait([&] { return request_->described || request_->failed; }, deadline);
        if (!described) return std::move(described).error();
        if (!*described) break;
        if (!request_->failed) {
          if (auto s = start_copy(&deadline); !s) return std::move(s).error();
        }
      }
      if (!request_->failed) {
        auto done = wait([&] { return request_->ready || request_->failed; }, deadline);
        if (!done) return std::move(done).error();
        if (!*done) break;
      }
      if (request_->failed) {
        auto next = after_failure();
        if (!next) return std::move(next).error();
        if (++switches > 3) return Error("the compositor keeps failing to copy output " + output_name_);
        deadline = SteadyClock::now() + kFirstPicture;
        continue;
      }
      return picture_arrived();
    }
    // Nothing changed within the wait.
    if (frames_.has_picture()) return frames_.take(latest());
    return Error("no picture of output " + output_name_ + " from the compositor within " +
                 std::to_string(kFirstPicture.count()) + " ms");
  }

  void recycle(RawFrame&& frame) override { frames_.recycle(std::move(frame)); }

 private:
  // Waits until `done` or the deadline: true when done, false at the
  // deadline, an error when the connection broke.
  Result<bool> wait(const std::function<bool()>& done, SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (done()) return true;
    auto s = conn_->dispatch_until(done, std::max(left, 0ms));
    if (!conn_->error().empty()) return broke();
    (void)s;
    return done();
  }

  // The connection broke: everything on it goes.
  Error broke() {
    std::string why = conn_ && !conn_->error().empty() ? conn_->error() : "the compositor closed the connection";
    logger()->warn("screencopy stopped: {}", why);
    broken_ = why;
    drop_connection();
    last_reconnect_ = SteadyClock::now();
    return Error(why);
  }

  Status reconnect() {
    if (SteadyClock::now() - last_reconnect_ < kReconnectEvery) return Error(broken_);
    last_reconnect_ = SteadyClock::now();
    const std::string why = broken_;
    if (auto s = connect(); !s) return Error(why);
    logger()->info("screencopy: connected to the compositor again");
    return {};
  }

  void drop_connection() {
    request_.reset();
    buffer_.reset();
    frames_.reset();
    if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
    if (shm_) wl_shm_destroy(shm_);
    manager_ = nullptr;
    shm_ = nullptr;
    output_global_ = 0;
    conn_.reset();
  }

  // Switches to the main output when another one is the main output now.
  Status follow_main_output() {
    auto main = pick_output(*conn_);
    if (!main) {
      if (output_global_ != 0) logger()->warn("screencopy: output {} went away, and no other is left", output_name_);
      request_.reset();
      frames_.reset();
      output_global_ = 0;
      return Error("the compositor has no output to capture");
    }
    if (main->global == output_global_) return {};
    if (output_global_ != 0) logger()->info("screencopy: the main output is now {}", main->name);
    else logger()->info("screencopy of output {} ({}x{} at {},{})", main->name, main->width, main->height, main->x,
                        main->y);
    output_global_ = main->global;
    output_name_ = main->name.empty() ? "#" + std::to_string(main->global) : main->name;
    request_.reset();
    frames_.reset();
    return {};
  }

  // Asks for the next picture's description; false without an output.
  bool start_request() {
    wl_output* output = nullptr;
    for (const auto& o : conn_->outputs())
      if (o.global == output_global_) output = o.output;
    if (!output) return false;
    auto r = std::make_unique<Request>();
    r->version = version_;
    r->output_global = output_global_;
    r->output_changes = conn_->output_changes();
    r->frame = zwlr_screencopy_manager_v1_capture_output(manager_, 0, output);
    zwlr_screencopy_frame_v1_add_listener(r->frame, &kFrameListener, r.get());
    request_ = std::move(r);
    (void)conn_->flush();
    return true;
  }

  // The buffer the description asks for, then the copy.
  Status start_copy(SteadyClock::time_point* deadline) {
    Request& r = *request_;
    if (!r.shm_offered) return Error("the compositor offers no shared-memory buffer for output " + output_name_);
    if (!shm_pixels(r.format))
      return Error("the compositor offers the picture of output " + output_name_ + " only in pixel format " +
                   std::to_string(r.format) + ", which is not read here");
    if (r.width == 0 || r.height == 0 || r.stride < r.width * 4)
      return Error("the compositor described a buffer of " + size_text(r.width, r.height) + " with stride " +
                   std::to_string(r.stride));
    if (!buffer_ || buffer_->format != r.format || buffer_->width != r.width || buffer_->height != r.height ||
        buffer_->stride != r.stride) {
      if (buffer_ && frames_.has_picture())
        logger()->info("screencopy: output {} is now {}", output_name_, size_text(r.width, r.height));
      buffer_.reset();
      frames_.reset();
      auto made = make_buffer(shm_, r.format, r.width, r.height, r.stride);
      if (!made) return std::move(made).error().context("making the screencopy buffer");
      buffer_ = std::move(made).value();
      *deadline = std::max(*deadline, SteadyClock::now() + kFirstPicture);
    }
    // The first picture of a buffer is copied at once; later ones when
    // something changed.
    r.with_damage = version_ >= 2 && frames_.has_picture();
    if (r.with_damage) zwlr_screencopy_frame_v1_copy_with_damage(r.frame, buffer_->buffer);
    else zwlr_screencopy_frame_v1_copy(r.frame, buffer_->buffer);
    r.copying = true;
    return conn_->flush();
  }

  ShmPicture latest() const {
    ShmPicture p;
    if (!buffer_) return p;
    p.data = buffer_->data;
    p.size = buffer_->size;
    p.stride = buffer_->stride;
    p.width = buffer_->width;
    p.height = buffer_->height;
    p.order = *shm_pixels(buffer_->format);
    p.y_invert = y_invert_;
    return p;
  }

  Result<RawFrame> picture_arrived() {
    y_invert_ = (request_->flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    // A copy with damage that names none is taken as unknown.
    Damage damage;
    if (request_->with_damage && request_->damage_sent) damage = request_->damage;
    if (logger()->should_log(spdlog::level::debug)) {
      std::string boxes = damage ? "" : " unknown";
      if (damage)
        for (const FrameRect& r : *damage)
          boxes += " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + size_text(r.width, r.height);
      logger()->debug("screencopy picture {} damage{}", size_text(request_->width, request_->height), boxes);
    }
    request_.reset();
    auto s = frames_.copied(latest(), damage);
    // The next picture's description is on its way meanwhile.
    start_request();
    if (!s) return std::move(s).error();
    return frames_.take(latest());
  }

  // A request failed: the output may be gone (its events come with a round
  // trip), or be another now. Fails when there is nothing to capture, or
  // the same output failed.
  Status after_failure() {
    request_.reset();
    if (auto s = conn_->roundtrip(1s); !s) {
      if (!conn_->error().empty()) return broke();
      return s;
    }
    const uint32_t before = output_global_;
    if (auto s = follow_main_output(); !s) return s;
    if (output_global_ == before) return Error("the compositor could not copy output " + output_name_);
    return {};
  }

  const std::chrono::milliseconds idle_wait_;
  std::unique_ptr<wl::Connection> conn_;
  zwlr_screencopy_manager_v1* manager_ = nullptr;
  wl_shm* shm_ = nullptr;
  uint32_t version_ = 0;
  // The output captured: its registry name (0: none yet) and its name.
  uint32_t output_global_ = 0;
  std::string output_name_;
  std::unique_ptr<Request> request_;
  std::unique_ptr<ShmBuffer> buffer_;
  bool y_invert_ = false;
  ScreencopyFrames frames_;
  std::string broken_;
  SteadyClock::time_point last_reconnect_{};
};

// The pointer as this process last put it; the main output's logical
// rectangle from a connection of its own.
class WlrPointerReader final : public PointerReader {
 public:
  explicit WlrPointerReader(std::unique_ptr<wl::Connection> conn) : conn_(std::move(conn)) { refresh(); }

  bool wait_for_motion(std::chrono::milliseconds most) override {
    pointer_memory::wait_for_change(seen_, most);
    return true;
  }

  std::optional<Point> location() override {
    seen_ = pointer_memory::changes();
    auto at = pointer_memory::last();
    if (!at) return std::nullopt;
    return Point{at->x, at->y};
  }

  DisplayRect main_display() override {
    refresh();
    return rect_;
  }

 private:
  void refresh() {
    if (!conn_ || !conn_->error().empty()) return;
    if (auto s = conn_->dispatch(0ms); !s) return;
    if (auto main = pick_output(*conn_))
      rect_ = {double(main->x), double(main->y), double(main->width), double(main->height)};
  }

  std::unique_ptr<wl::Connection> conn_;
  DisplayRect rect_;
  uint64_t seen_ = 0;
};

}  // namespace

Result<std::unique_ptr<Capturer>> make_wlr_capturer(std::chrono::milliseconds idle_wait) {
  auto c = std::make_unique<WlrCapturer>(idle_wait);
  if (auto s = c->connect(); !s) return std::move(s).error();
  return std::unique_ptr<Capturer>(std::move(c));
}

Result<std::unique_ptr<PointerReader>> make_wlr_pointer_reader() {
  auto conn = wl::Connection::open();
  PW_TRY(conn);
  return std::unique_ptr<PointerReader>(std::make_unique<WlrPointerReader>(std::move(conn).value()));
}

ScreenServices ScreenServices::wlroots() {
  ScreenServices s = platform();
  s.make_capturer = [] { return make_wlr_capturer(); };
  s.make_pointer_reader = [] { return make_wlr_pointer_reader(); };
  return s;
}

}  // namespace pointwell::screen
