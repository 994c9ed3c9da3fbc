// The pictures and the cursor of a screen stream that a compositor pushes to
// us (PipeWire on Wayland: capture_pipewire.cpp), kept for readers that pull.
// The stream's thread hands each buffer to `StreamFrames` as it arrives; the
// capture thread reads the newest picture through a `StreamCapturer` (a
// `Capturer`) and the cursor threads read the pointer through a
// `StreamPointer` (a `PointerReader`). Nothing here knows PipeWire: the
// backend only translates its buffers and states into these calls.
//
// Only the newest picture is kept, copied out of the stream's buffer in the
// stream's thread into a buffer that is reused. What changed comes from the
// buffers' damage where the compositor reports it (KWin does; mutter before
// 44.1 does not) and is unknown otherwise; a buffer that carries only a
// cursor move changes no picture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "screen/capture.h"
#include "screen/cursor.h"
#include "screen/tiles.h"

namespace pointwell::screen {

// The order of a stream pixel's four bytes in memory.
enum class StreamPixels { Bgrx, Bgra, Rgbx, Rgba };

// One buffer's picture as the stream delivered it; `data` is only read
// during the call it is passed to.
struct StreamPicture {
  const uint8_t* data = nullptr;
  size_t size = 0;    // bytes readable from `data`
  size_t stride = 0;  // bytes from one row to the next
  uint32_t width = 0;
  uint32_t height = 0;
  StreamPixels order = StreamPixels::Bgrx;
  // What changed since the stream's previous picture, or unset when the
  // buffer did not say.
  Damage damage;
};

// The cursor as a buffer's metadata describes it: `id` 0 when there is none
// on the stream (hidden, or over another monitor); x, y the pointer's hot
// spot in stream pixels.
struct StreamCursor {
  uint32_t id = 0;
  int32_t x = 0;
  int32_t y = 0;
};

// A damage region of a buffer (position and size as the stream gives them)
// as a rectangle of the frame: the part left of or above the origin is cut
// off; nothing when nothing is left.
std::optional<FrameRect> damage_region(int32_t x, int32_t y, uint32_t width, uint32_t height);

// What the stream's thread feeds and the readers read; shared by both.
// Every member is safe to call from any thread.
class StreamFrames {
 public:
  // `first_picture` bounds how long `StreamCapturer::frame` waits while the
  // stream has not delivered any picture yet.
  explicit StreamFrames(std::chrono::milliseconds first_picture = std::chrono::seconds(5))
      : first_picture_(first_picture) {}

  // The stream's thread: a buffer with a picture. Copies it in as blue,
  // green, red, X rows and adds its damage (unknown when the size differs
  // from the previous picture's). Fails, keeping the previous picture, with
  // "empty picture" or "a buffer of N bytes is short of its WxH picture
  // (stride S)".
  Status picture(const StreamPicture& picture);

  // The stream's thread: the cursor metadata of a buffer.
  void cursor(StreamCursor cursor);

  // The stream ended or failed: every later `frame` fails with `why` and the
  // pointer is no longer known. The first reason stays.
  void end(std::string why);

  // The number of pictures taken in so far.
  uint64_t pictures() const;

 private:
  friend class StreamCapturer;
  friend class StreamPointer;

  // Everything changed since picture `seen` (0: none seen) up to the newest.
  Damage damage_since(uint64_t seen) const;

  const std::chrono::milliseconds first_picture_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  // The newest picture, width × 4 bytes per row, and its number (0: none).
  std::vector<uint8_t> newest_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint64_t seq_ = 0;
  // The buffer the next picture is copied into (outside the lock).
  std::vector<uint8_t> spare_;
  // The damage of the latest pictures, by number, oldest first.
  std::deque<std::pair<uint64_t, Damage>> history_;
  std::optional<StreamCursor> cursor_;
  std::optional<std::string> ended_;
};

// The newest picture of a stream as a `Capturer`. `frame` waits (up to the
// stream's first-picture limit) until there is a picture, then returns the
// newest at once: its damage is what changed since this capturer's previous
// frame (an empty list when no picture arrived since), unknown for the first
// frame, after a size change and when the stream did not say. Errors:
//   - "no picture from the screen stream in N ms" while none has come;
//   - the stream's end (`StreamFrames::end`), from then on;
//   - "the screen stream's size changed from AxB to CxD", once per change;
//     the next frame has the new size.
// A returned frame handed back through `recycle` is brought up to date with
// only the damaged rectangles copied.
class StreamCapturer final : public Capturer {
 public:
  // `frames` may share ownership with the stream that feeds it (an
  // aliasing pointer), which then lives as long as the capturer.
  explicit StreamCapturer(std::shared_ptr<StreamFrames> frames) : frames_(std::move(frames)) {}

  Result<RawFrame> frame() override;
  void recycle(RawFrame&& frame) override;

 private:
  std::shared_ptr<StreamFrames> frames_;
  // The number and size of the picture last returned.
  uint64_t seen_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  // A returned frame's buffer, back through `recycle`; `kept_valid_` when
  // it still holds picture `seen_`.
  std::vector<uint8_t> kept_;
  bool kept_valid_ = false;
};

// The pointer of a stream's cursor metadata: the location in stream pixels,
// the main display the stream's rectangle (0, 0, width, height). Nothing
// while the stream sent no cursor, a cursor with id 0, or after it ended.
class StreamPointer final : public PointerReader {
 public:
  explicit StreamPointer(std::shared_ptr<StreamFrames> frames) : frames_(std::move(frames)) {}

  std::optional<Point> location() override;
  DisplayRect main_display() override;

 private:
  std::shared_ptr<StreamFrames> frames_;
};

}  // namespace pointwell::screen
