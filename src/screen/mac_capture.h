// Screen capture on macOS, above ScreenCaptureKit.
//
// ScreenCaptureKit answers every request through a completion handler,
// possibly on another thread, possibly late or never. `MacCapturer` turns
// each request into a blocking call with a 5-second limit through a
// one-slot hand-over, chooses the first shareable display once, and starts
// the Screen Recording permission flow (app/permission.h, handed in by
// start-up through `set_permission_flow`) when the system
// refuses to list the displays. The system calls themselves sit behind
// `CaptureKit`, which capture_macos.mm implements by converting types only;
// everything here is tested with a fake kit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "screen/capture.h"
#include "screen/tiles.h"

namespace pointwell::screen {

// One shareable display, as the system reports its size.
struct DisplayInfo {
  int64_t width = 0;
  int64_t height = 0;
};

// What a shareable-content query gives: the displays in the system's order,
// and when asked for, a content filter for the first one (the whole display,
// no window excluded), kept alive by the handle.
struct ShareableContent {
  std::vector<DisplayInfo> displays;
  std::shared_ptr<void> first_filter;
};

// The ScreenCaptureKit calls. Each `done` is called at most once, from any
// thread, at any time (also after the caller stopped waiting); an error is
// the system's text ("no content and no error", a localized description).
class CaptureKit {
 public:
  virtual ~CaptureKit() = default;
  virtual void shareable_content(bool make_filter, std::function<void(Result<ShareableContent>)> done) = 0;
  // A stream configuration for width × height that leaves the pointer out
  // of the image (the streams draw their own).
  virtual std::shared_ptr<void> configuration(int64_t width, int64_t height) = 0;
  // One screenshot: B, G, R, A pixels with the image's own row length.
  virtual void screenshot(const std::shared_ptr<void>& filter, const std::shared_ptr<void>& configuration,
                          std::function<void(Result<RawFrame>)> done) = 0;
};

// A one-slot hand-over between a completion handler and the thread waiting
// for it: the first value put is kept, later ones are dropped; `wait`
// gives up after its limit. Shared by both sides, so a late handler puts
// into a slot nobody reads any more.
template <class T>
class OneSlot {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_.emplace(std::move(value));
    ready_.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

// What `MacCapturer` needs besides the kit: the permission flow to start
// when capture is refused, and the limit of every wait.
struct MacServices {
  std::shared_ptr<CaptureKit> kit;
  // Starts the Screen Recording watch (at most once per process).
  std::function<void()> watch_permission;
  // Starts a detached thread; false when it cannot start.
  std::function<bool(const std::string& name, std::function<void()> body)> start_thread;
  // Shows the Screen Recording request dialog (on the thread above).
  std::function<void()> ask_permission;
  std::chrono::milliseconds limit{5000};
};

class MacCapturer final : public Capturer {
 public:
  // Chooses the first shareable display and prepares its filter and
  // configuration. Fails with "ScreenCaptureKit did not answer; the live
  // screen cannot start" after the limit (starting nothing else), or, for
  // any error of the query, starts the permission watch and the
  // "screen-permission-ask" thread and fails with "this computer has not
  // allowed Pointwell Server to see the screen yet ({error}). Turn Pointwell
  // Server on under Screen Recording and it starts working by itself".
  static Result<std::unique_ptr<MacCapturer>> make(const MacServices& services);

  // One screenshot. Fails with "capturing the screen" over the system's
  // text, or "the screen capture did not come back in time".
  Result<RawFrame> frame() override;

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }

 private:
  MacCapturer(MacServices services, std::shared_ptr<void> filter, std::shared_ptr<void> configuration, int64_t width,
              int64_t height);

  MacServices services_;
  std::shared_ptr<void> filter_;
  std::shared_ptr<void> configuration_;
  int64_t width_;
  int64_t height_;
};

// The shareable displays, or "ScreenCaptureKit did not answer within 5s"
// after the limit, or the system's error text.
Result<std::vector<DisplayInfo>> shareable_displays(const MacServices& services);

// The Screen Recording permission flow (its watch and its request dialog)
// that `macos_capture_services` hands to the capturers. Start-up sets it on
// macOS before anything captures; until then a refusal starts neither.
// Callable from any thread.
struct PermissionFlow {
  std::function<void()> watch;
  std::function<void()> ask;
};
void set_permission_flow(PermissionFlow flow);
PermissionFlow permission_flow();

#if defined(__APPLE__)
// The services of this Mac (capture_macos.mm).
MacServices macos_capture_services();
#endif

}  // namespace pointwell::screen
