// The one place through which screen images reach phones. Sessions subscribe
// to its two broadcasts and tell it who watches what (`set_watching`,
// `update_settings`). While anybody watches, a "screen-capture" thread grabs
// the screen, feeds the tile stream and the JPEG stream and paces itself;
// while anybody watches tiles, a "cursor-stream" thread sends the pointer
// position. Both threads start on demand and end by themselves when nobody
// watches any more.
//
// The loops are written as classes with one step each (`CaptureLoop::tick`,
// `CursorLoop::round`) over injectable services, so tests drive them with a
// synthetic capturer and a fake clock; the threads just repeat the step.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/broadcast.h"
#include "base/error.h"
#include "screen/capture.h"
#include "screen/cursor.h"
#include "screen/tiles.h"

namespace pointwell::remote {
class Session;
}

namespace pointwell::screen {

// What the hub needs of the platform.
struct ScreenServices {
  // Makes a capturer; empty when this build has no capture backend.
  std::function<Result<std::unique_ptr<Capturer>>()> make_capturer;
  // Makes a pointer reader (the cursor thread and the JPEG arrow).
  std::function<Result<std::unique_ptr<PointerReader>>()> make_pointer_reader;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::microseconds)> sleep;
  // Starts a detached thread with a name running `body`; false when it could
  // not be started. Empty: a plain named thread.
  std::function<bool(const char* name, std::function<void()> body)> start_thread;

  // The real ones of this build.
  static ScreenServices platform();

#if defined(POINTWELL_HAVE_WLR)
  // The screen of a wlroots compositor: screencopy of its first output,
  // and the pointer where this process last put or read it.
  static ScreenServices wlroots();
#endif

#if defined(POINTWELL_HAVE_PIPEWIRE)
  // The screen of a compositor's remote-desktop session: its screen-cast
  // stream, opened when first needed and shared by the capturers and pointer
  // readers made meanwhile (closed when the last goes). Fails with the
  // session's end, "the remote-desktop session has no screen stream", or
  // PipeWire's error.
  static ScreenServices from_session(std::shared_ptr<remote::Session> session);
#endif
};

// A stream's target width and frame rate.
struct StreamSettings {
  uint32_t width = 0;
  uint32_t fps = 0;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  struct Inner {
    unsigned jpeg_watchers = 0;
    unsigned tile_watchers = 0;
    uint32_t jpeg_width = 1100;
    uint32_t jpeg_fps = 8;
    uint32_t tile_width = 1920;
    uint32_t tile_fps = 20;
    bool capture_running = false;
    bool cursor_running = false;
  };

  static std::shared_ptr<Hub> create(ScreenServices services = ScreenServices::platform());

  // JPEG frames, tile packets and size changes; cursor packets.
  Broadcast<ScreenPacket> screen_tx{16};
  Broadcast<CursorPacket> cursor_tx{32};
  // The tile stream's frame size (0 until known) and the request for a
  // keyframe at the next processed frame. Relaxed atomics.
  std::atomic<uint32_t> stream_width{0};
  std::atomic<uint32_t> stream_height{0};
  std::atomic<bool> force_keyframe{false};

  // One more (on) or one fewer (off) watcher of a kind. Turning on stores
  // the settings for that kind (the last value wins for every watcher),
  // requests a keyframe for tiles, and starts the capture and cursor threads
  // when they are not running. Off never goes below 0.
  void set_watching(bool on, bool tiles, std::optional<StreamSettings> settings);

  // For the process's exit: every watch ends, no thread starts any more,
  // and this waits at most `limit` until the capture and cursor threads
  // have ended (and let go of the display, which the exit's teardown must
  // not meet half closed). True when they have.
  bool stop_for_exit(std::chrono::milliseconds limit);

  // Stores a kind's settings, if anybody watches that kind.
  void update_settings(bool tiles, uint32_t width, uint32_t fps);

  // The frame size the stream will have for `max_width`: from the running
  // capture's latest frame, or else from one capture of its own. Blocks;
  // sessions run it on the blocking pool.
  Result<std::pair<uint32_t, uint32_t>> probe(uint32_t max_width) const;

  // Whether the screen is offered at all.
  bool capture_advertised() const { return static_cast<bool>(services_.make_capturer); }

  // A copy of the counts and settings.
  Inner snapshot() const {
    std::lock_guard lock(mutex_);
    return inner_;
  }

  const ScreenServices& services() const { return services_; }

  explicit Hub(ScreenServices services) : services_(std::move(services)) {}

 private:
  friend class CaptureLoop;
  friend class CursorLoop;
  friend void run_capture(std::shared_ptr<Hub> hub);
  friend void run_cursor(std::shared_ptr<Hub> hub);

  void start_thread(const char* name, bool Inner::*running, void (*body)(std::shared_ptr<Hub>));

  ScreenServices services_;
  mutable std::mutex mutex_;
  Inner inner_;
  // The size of the running capture's latest frame, width in the high half;
  // 0 while none runs.
  std::atomic<uint64_t> captured_size_{0};
  // Threads started and not ended yet; no new ones once exiting.
  int live_threads_ = 0;
  bool exiting_ = false;
  std::condition_variable threads_ended_;
};

// Whether a stream is due: it never took a frame, or at least 85 % of its
// interval (1000 / max(fps, 1) ms, integer division) has passed.
bool due(std::optional<Clock::time_point> last, uint32_t fps, Clock::time_point now);

// The capture loop, one tick at a time.
class CaptureLoop {
 public:
  CaptureLoop(std::shared_ptr<Hub> hub, std::unique_ptr<Capturer> capturer)
      : hub_(std::move(hub)), capturer_(std::move(capturer)) {}

  // One tick: captures when a stream is due, feeds the streams and returns
  // the pause before the next tick; nothing once nobody watches (the loop
  // has then cleared `capture_running` and must end).
  std::optional<std::chrono::microseconds> tick();

  double work_ms() const { return work_ms_; }
  const TileStream& tiles() const { return tiles_; }

 private:
  void jpeg_step(const RawFrame& frame, uint64_t fingerprint, Clock::time_point start, StreamSettings settings);

  std::shared_ptr<Hub> hub_;
  std::unique_ptr<Capturer> capturer_;
  std::unique_ptr<PointerReader> pointer_;
  TileStream tiles_;
  std::optional<Clock::time_point> last_jpeg_at_;
  uint64_t last_jpeg_hash_ = 0;
  unsigned unchanged_ = 0;
  double work_ms_ = 0;
};

// The cursor loop, one round at a time.
class CursorLoop {
 public:
  CursorLoop(std::shared_ptr<Hub> hub, Poller poller) : hub_(std::move(hub)), poller_(std::move(poller)) {}

  // One round: samples the pointer and sends a cursor packet when due.
  // False once nobody watches tiles (the loop has cleared `cursor_running`).
  bool round();
  // Between rounds: where the reader learns of moves, waits for one until
  // the next packet that is due anyway (the once-a-second one), and answers
  // true; false (poll again after a short pause) for a reader that cannot
  // wait, or while a move is held back by the packets' spacing.
  bool wait_for_motion();

 private:
  std::shared_ptr<Hub> hub_;
  Poller poller_;
  std::optional<CursorSample> last_;
  Clock::time_point last_at_{};
  bool held_back_ = false;
};

// The bodies of the two threads.
void run_capture(std::shared_ptr<Hub> hub);
void run_cursor(std::shared_ptr<Hub> hub);

}  // namespace pointwell::screen
