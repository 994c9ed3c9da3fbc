/*
 * Turns watcher counts into running threads, and captured screens and pointer samples into
 * broadcasts. set_watching changes the counts under mutex_ and starts a thread when its running
 * flag was clear; the thread builds its backend, then repeats CaptureLoop::tick or
 * CursorLoop::round until a step finds nobody watching. A tick grabs at most one frame, hands it
 * to the tile stream and the JPEG step as they fall due, and returns the pause before the next
 * tick. A loop clears its running flag under the same lock that showed it no watchers, so a new
 * watcher either keeps the old loop going or starts a new thread.
 */
#include "screen/hub.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/logging.h"
#include "base/remote_desktop.h"

namespace pointwell::screen {
namespace {

using namespace std::chrono_literals;

logging::Logger& log() {
  static auto logger = logging::get("pointwell_server::screen");
  return logger;
}

// Must run on the thread being named, since macOS can name only the calling thread. Linux limits a
// name to 15 characters, which "screen-capture" (14) just meets.
void name_this_thread(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// round() as a signed 64-bit integer, halves away from zero, saturating.
int64_t round_i64(double v) {
  // NaN compares false with both bounds below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  v = std::round(v);
  // The bound lies a little under INT64_MAX (about 9.223e18), so whatever passes both checks fits
  // the cast.
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

ScreenServices ScreenServices::platform() {
  ScreenServices s;
  // Left empty when capture is not advertised; Hub::capture_advertised and probe read the empty
  // function as "no capture".
  if (capture_advertised()) s.make_capturer = [] { return screen::make_capturer(); };
  s.make_pointer_reader = [] { return screen::make_pointer_reader(); };
  s.now = [] { return Clock::now(); };
  s.sleep = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

#if defined(POINTWELL_HAVE_PIPEWIRE)
ScreenServices ScreenServices::from_session(std::shared_ptr<remote::Session> session) {
  struct Open {
    std::mutex mutex;
    std::weak_ptr<PipeWireStream> stream;
  };
  // Both factories below share this slot. Its weak pointer lets them find a running stream without
  // keeping it open themselves.
  auto shared = std::make_shared<Open>();
  auto open = [session, shared]() -> Result<std::shared_ptr<PipeWireStream>> {
    // Held while opening, so a capturer and a pointer reader made at the same moment get one
    // stream instead of two.
    std::lock_guard lock(shared->mutex);
    if (auto running = shared->stream.lock()) return running;
    // Checked after the running stream: a session that has ended blocks a new opening, not the
    // reuse of a stream still held.
    if (auto why = session->ended(); !why.empty()) return Error(why);
    auto stream = session->stream();
    if (!stream) return Error("the remote-desktop session has no screen stream");
    auto opened = open_pipewire_stream(PipeWireSource{stream->fd, stream->node});
    PW_TRY(opened);
    shared->stream = *opened;
    return opened;
  };
  ScreenServices s = platform();
  s.make_capturer = [open]() -> Result<std::unique_ptr<Capturer>> {
    auto stream = open();
    PW_TRY(stream);
    return make_pipewire_capturer(std::move(stream).value());
  };
  s.make_pointer_reader = [open]() -> Result<std::unique_ptr<PointerReader>> {
    auto stream = open();
    PW_TRY(stream);
    return make_pipewire_pointer_reader(std::move(stream).value());
  };
  return s;
}
#endif

std::shared_ptr<Hub> Hub::create(ScreenServices services) {
  // Fills in the clock, sleep and thread starter when they are empty. The two factories stay as
  // given, because their emptiness carries meaning.
  if (!services.now) services.now = [] { return Clock::now(); };
  if (!services.sleep) services.sleep = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
  if (!services.start_thread) {
    services.start_thread = [](const char* name, std::function<void()> body) {
      // std::thread throws when the system refuses a thread; as false, the failure lets
      // Hub::start_thread undo its bookkeeping.
      try {
        std::thread([name, body = std::move(body)] {
          name_this_thread(name);
          body();
        }).detach();
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    };
  }
  return std::make_shared<Hub>(std::move(services));
}

// The 15 % slack lets a tick that comes slightly early still count. At 20 fps the interval is 50
// ms and the stream is due after 42.5 ms; at 30 fps it is 33 ms and 28.05 ms.
bool due(std::optional<Clock::time_point> last, uint32_t fps, Clock::time_point now) {
  if (!last) return true;
  const double interval_ms = double(1000 / std::max<uint32_t>(fps, 1));
  return ms_between(*last, now) >= 0.85 * interval_ms;
}

// The decision to start is made under the lock and carried out after it, because start_thread
// takes the same non-recursive mutex. Setting the running flag at once keeps a second caller from
// starting a second thread in between.
void Hub::set_watching(bool on, bool tiles, std::optional<StreamSettings> settings) {
  bool start_capture = false, start_cursor = false;
  {
    std::lock_guard lock(mutex_);
    if (on) {
      if (tiles) {
        ++inner_.tile_watchers;
        if (settings) {
          inner_.tile_width = settings->width;
          inner_.tile_fps = settings->fps;
        }
        force_keyframe.store(true, std::memory_order_relaxed);
        if (!inner_.cursor_running) start_cursor = inner_.cursor_running = true;
      } else {
        ++inner_.jpeg_watchers;
        if (settings) {
          inner_.jpeg_width = settings->width;
          inner_.jpeg_fps = settings->fps;
        }
      }
      if (!inner_.capture_running) start_capture = inner_.capture_running = true;
    } else {
      unsigned& count = tiles ? inner_.tile_watchers : inner_.jpeg_watchers;
      if (count > 0) --count;
    }
  }
  if (start_capture) start_thread("screen-capture", &Inner::capture_running, run_capture);
  if (start_cursor) start_thread("cursor-stream", &Inner::cursor_running, run_cursor);
}

// The loops copy or read these values under the lock, so a change takes hold at the next tick
// without restarting the capture.
void Hub::update_settings(bool tiles, uint32_t width, uint32_t fps) {
  std::lock_guard lock(mutex_);
  if (tiles && inner_.tile_watchers > 0) {
    inner_.tile_width = width;
    inner_.tile_fps = fps;
  } else if (!tiles && inner_.jpeg_watchers > 0) {
    inner_.jpeg_width = width;
    inner_.jpeg_fps = fps;
  }
}

// A thread that cannot be started clears its flag again, so that the next
// watch tries anew instead of waiting for a thread that never ran.
void Hub::start_thread(const char* name, bool Inner::*running, void (*body)(std::shared_ptr<Hub>)) {
  {
    std::lock_guard lock(mutex_);
    // Tested and counted under one lock with stop_for_exit: a thread is either refused here or
    // included in the count that exit waits for.
    if (exiting_) {
      inner_.*running = false;
      return;
    }
    ++live_threads_;
  }
  auto ended = [](Hub& hub) {
    {
      std::lock_guard lock(hub.mutex_);
      --hub.live_threads_;
    }
    hub.threads_ended_.notify_all();
  };
  // The thread's own reference keeps the hub alive until the body has returned and been counted
  // out. shared_from_this needs a hub owned by a shared_ptr, as create makes it.
  auto run = [hub = shared_from_this(), body, ended] {
    body(hub);
    ended(*hub);
  };
  if (services_.start_thread(name, std::move(run))) return;
  {
    std::lock_guard lock(mutex_);
    inner_.*running = false;
  }
  // Takes back the count added above; otherwise stop_for_exit would wait its full limit for a
  // thread that never ran.
  ended(*this);
}

// With the counts at zero, the loops end at their next step, so a sleeping thread is noticed only
// once its pause is over. The wait releases mutex_, which the loops need to see the zeros and to
// count themselves out.
bool Hub::stop_for_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  exiting_ = true;
  inner_.jpeg_watchers = 0;
  inner_.tile_watchers = 0;
  return threads_ended_.wait_for(lock, limit, [this] { return live_threads_ == 0; });
}

Result<std::pair<uint32_t, uint32_t>> Hub::probe(uint32_t max_width) const {
  if (!services_.make_capturer) return Error("no screen capture on this platform yet");
  // A capture already running knows the size: no display connection and
  // grab of our own.
  if (const uint64_t size = captured_size_.load(std::memory_order_relaxed)) {
    // Unpacks the size: the shift yields the width, and the narrowing cast drops the upper half
    // and leaves the height.
    return scaled_size(static_cast<uint32_t>(size >> 32), static_cast<uint32_t>(size), max_width);
  }
  auto capturer = services_.make_capturer();
  PW_TRY(capturer);
  auto frame = (*capturer)->frame();
  PW_TRY(frame);
  return scaled_size(frame->width, frame->height, max_width);
}

std::optional<std::chrono::microseconds> CaptureLoop::tick() {
  Hub& hub = *hub_;
  Hub::Inner in;
  bool nobody = false;
  {
    std::lock_guard lock(hub.mutex_);
    if (hub.inner_.jpeg_watchers == 0 && hub.inner_.tile_watchers == 0) {
      hub.inner_.capture_running = false;
      // Cleared with the flag, so that probe makes a capture of its own instead of answering with
      // the size of a capture that has ended.
      hub.captured_size_.store(0, std::memory_order_relaxed);
      nobody = true;
    }
    in = hub.inner_;
  }
  if (nobody) {
    log()->info("screen streaming stopped, nobody is watching");
    return std::nullopt;
  }
  const auto& services = hub.services();
  // Both streams are judged against this one start time, so they can share a single captured
  // frame.
  const Clock::time_point start = services.now();
  const bool tiles_due = in.tile_watchers > 0 && due(tiles_.last_frame_at(), in.tile_fps, start);
  const bool jpeg_due = in.jpeg_watchers > 0 && due(last_jpeg_at_, in.jpeg_fps, start);

  // A capturer that waited inside `frame` for a change that did not come
  // is asked again at once: it did the waiting.
  bool waited_for_nothing = false;
  if (tiles_due || jpeg_due) {
    capturer_->set_pointer_painted(in.jpeg_watchers > 0);
    auto frame = capturer_->frame();
    if (!frame.ok()) {
      log()->warn("screen capture failed: {}", frame.error().render());
      services.sleep(std::chrono::seconds(1));
    } else {
      hub.captured_size_.store(uint64_t(frame->width) << 32 | frame->height, std::memory_order_relaxed);
      // The fingerprint serves the JPEG stream, and the tile stream when the
      // capturer cannot tell what changed.
      const uint64_t fp = jpeg_due || !frame->damage ? fingerprint(*frame) : 0;
      if (tiles_due) tiles_.frame(hub, *frame, fp, {in.tile_width, in.tile_fps}, start);
      else if (in.tile_watchers > 0) tiles_.skipped(*frame);
      if (jpeg_due) jpeg_step(*frame, fp, start, {in.jpeg_width, in.jpeg_fps});
      // Read before recycle, which takes the frame away.
      waited_for_nothing = capturer_->waits_for_changes() && frame->damage && frame->damage->empty();
      capturer_->recycle(std::move(frame).value());
    }
  }

  // Pacing.
  if (in.tile_watchers == 0) tiles_.reset();
  uint32_t rate = in.tile_watchers == 0   ? in.jpeg_fps
                  : in.jpeg_watchers == 0 ? in.tile_fps
                                          : std::max(in.tile_fps, in.jpeg_fps);
  const double spent = ms_between(start, services.now());
  // Returns before the average is updated: time spent waiting for a change is not work and would
  // slow the pacing.
  if (waited_for_nothing) return std::chrono::microseconds(0);
  // Smoothed cost of a tick; the first measurement is taken whole. An average of 10 ms followed by
  // a tick of 20 ms gives 13 ms.
  work_ms_ = work_ms_ == 0 ? spent : 0.7 * work_ms_ + 0.3 * spent;
  // Aims at the frame interval, or at 1.2 times the average work when that is longer, less the
  // time already spent. At 20 fps with 10 ms of work the pause is 40 ms; with 60 ms it is 72 - 60
  // = 12 ms. The 5 ms floor keeps a slow capture from taking the whole core.
  const double pause = std::max(std::max(1000.0 / std::max<uint32_t>(rate, 1), 1.2 * work_ms_) - spent, 5.0);
  return std::chrono::microseconds(static_cast<int64_t>(pause * 1000));
}

void CaptureLoop::jpeg_step(const RawFrame& frame, uint64_t fp, Clock::time_point start, StreamSettings settings) {
  Hub& hub = *hub_;
  // Set before anything can fail, so a failed encode waits its interval like a sent frame.
  last_jpeg_at_ = start;

  // The pointer moving over a still screen counts as a change.
  if (!pointer_ && hub.services().make_pointer_reader) {
    auto made = hub.services().make_pointer_reader();
    if (made.ok()) pointer_ = std::move(made).value();
  }
  std::optional<PointerPosition> at;
  if (pointer_) at = position(frame, *pointer_);
  uint64_t h = fp;
  if (at) {
    constexpr uint64_t kPrime = 0x100000001b3ull;
    // Mixes in the position rounded to whole frame pixels, so movement within one pixel leaves the
    // hash alone.
    h = ((h ^ static_cast<uint64_t>(round_i64(at->x))) * kPrime) ^ static_cast<uint64_t>(round_i64(at->y));
    h *= kPrime;
  }

  if (h == last_jpeg_hash_ && ++unchanged_ <= 7) return;  // every 8th unchanged tick is sent anyway
  last_jpeg_hash_ = h;

  auto scaled = scale_frame(frame, settings.width);
  // Painting and encoding rely on three bytes per pixel; a shorter buffer would be read past its
  // end.
  if (scaled.ok() && scaled->pixels.size() < size_t(scaled->width) * scaled->height * 3)
    scaled = Error("scaled buffer did not match its geometry");
  if (!scaled.ok()) {
    log()->warn("frame encode failed: {}", scaled.error().render());
    return;
  }
  if (at) {
    // The width ratio serves both axes and the arrow's size: a 2200-pixel frame scaled to 1100
    // gives 0.5, and a pointer at (800, 400) is drawn at (400, 200).
    const double u = double(scaled->width) / std::max<uint32_t>(frame.width, 1);
    draw_rgb(*scaled, {at->x * u, at->y * u, at->scale * u});
  }
  auto jpeg = encode_region(*scaled, 0, 0, scaled->width, scaled->height, kJpegQuality);
  if (!jpeg.ok()) {
    log()->warn("frame encode failed: {}", jpeg.error().render());
    return;
  }
  auto message = std::make_shared<std::vector<uint8_t>>();
  message->reserve(jpeg->size() + 1);
  // One leading byte, 3, precedes the JPEG data, hence the extra byte reserved.
  message->push_back(3);
  message->insert(message->end(), jpeg->begin(), jpeg->end());
  ScreenPacket p;
  p.kind = ScreenPacket::Kind::Jpeg;
  p.bytes = std::move(message);
  hub.screen_tx.send(std::move(p));
  unchanged_ = 0;
}

bool CursorLoop::round() {
  Hub& hub = *hub_;
  bool nobody = false;
  {
    std::lock_guard lock(hub.mutex_);
    if (hub.inner_.tile_watchers == 0) {
      hub.inner_.cursor_running = false;
      nobody = true;
    }
  }
  if (nobody) {
    log()->info("cursor streaming stopped, nobody is watching tiles");
    return false;
  }
  const CursorSample s = poller_.sample();
  const Clock::time_point now = hub.services().now();
  const uint32_t sw = hub.stream_width.load(std::memory_order_relaxed);
  // The smallest move worth a packet, about one stream pixel in 0..65535 units: 34 for a width of
  // 1920, and 32 while the width is unknown.
  const int threshold = sw != 0 ? std::max<int>(65535 / sw, 1) : 32;
  // Compared with the last sample sent, not the last one taken, so a slow drift adds up until it
  // crosses the threshold.
  const bool changed = !last_ || s.visible != last_->visible || std::abs(int(s.x) - int(last_->x)) >= threshold ||
                       std::abs(int(s.y) - int(last_->y)) >= threshold;
  const auto since = now - last_at_;
  held_back_ = false;
  // The first sample goes at once, a change at most every 33 ms, and an unchanged position once a
  // second.
  if (!last_ || since >= 1s || (changed && since >= 33ms)) {
    hub.cursor_tx.send(cursor_packet(s.x, s.y, s.visible));
    last_ = s;
    last_at_ = now;
  } else if (changed) {
    held_back_ = true;
  }
  return true;
}

bool CursorLoop::wait_for_motion() {
  // The held-back position must go out even if the pointer now rests; waiting for another move
  // could delay it until the once-a-second packet.
  if (held_back_) return false;
  // Rounded up: a wait ending a little early would find the packet not yet
  // due and wait again for a millisecond, and again.
  const auto until_due = std::chrono::ceil<std::chrono::milliseconds>(last_at_ + 1s - hub_->services().now());
  // The lower bound covers a packet already overdue, whose remaining time is zero or negative.
  return poller_.wait_for_motion(std::clamp<std::chrono::milliseconds>(until_due, 1ms, 1s));
}

void run_capture(std::shared_ptr<Hub> hub) {
  Result<std::unique_ptr<Capturer>> made = Error("no screen capture on this platform yet");
  if (hub->services().make_capturer) made = hub->services().make_capturer();
  if (!made.ok()) {
    log()->warn("screen capture unavailable: {}", made.error().render());
    // Lets the next watch start a new thread and try the backend again.
    std::lock_guard lock(hub->mutex_);
    hub->inner_.capture_running = false;
    return;
  }
  log()->info("screen streaming started");
  CaptureLoop loop(hub, std::move(made).value());
  while (auto pause = loop.tick()) hub->services().sleep(*pause);
}

void run_cursor(std::shared_ptr<Hub> hub) {
  Result<std::unique_ptr<PointerReader>> made = Error("no pointer reader on this platform");
  if (hub->services().make_pointer_reader) made = hub->services().make_pointer_reader();
  if (!made.ok()) {
    log()->warn("cursor stream unavailable: {}",
                Error(made.error()).context("no event source to read the cursor from").render());
    std::lock_guard lock(hub->mutex_);
    hub->inner_.cursor_running = false;
    return;
  }
  log()->info("cursor streaming started");
  CursorLoop loop(hub, Poller(std::move(made).value()));
  // A reader that cannot wait is polled about every 16 ms; one that can goes straight to the next
  // round after its wait.
  while (loop.round())
    if (!loop.wait_for_motion()) hub->services().sleep(std::chrono::milliseconds(16));
}

}  // namespace pointwell::screen
