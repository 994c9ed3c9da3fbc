// The picture a wlroots compositor copies into our shared-memory buffer
// (screencopy, captured by capture_wlr.cpp), kept between frames without
// anything of Wayland: which of the compositor's pixel formats we read, its
// damage boxes clipped to the frame, rows stored bottom up (y-inverted), the
// main output of a layout, and `ScreencopyFrames`, which brings the picture
// handed to the capture loop up to date from each copy with only what
// changed, and says what changed since the previous frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "screen/stream_frames.h"
#include "screen/tiles.h"

namespace pointwell::screen {

// The wl_shm formats (wl_shm.format values) that screencopy may offer.
inline constexpr uint32_t kShmArgb8888 = 0;
inline constexpr uint32_t kShmXrgb8888 = 1;
inline constexpr uint32_t kShmAbgr8888 = 0x34324241;  // fourcc "AB24"
inline constexpr uint32_t kShmXbgr8888 = 0x34324258;  // fourcc "XB24"

// The byte order of a wl_shm format we read; nothing for any other.
std::optional<StreamPixels> shm_pixels(uint32_t format);

// One picture as the compositor left it in our buffer: `height` rows of
// `stride` bytes, the bottom row first when `y_invert`.
struct ShmPicture {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  StreamPixels order = StreamPixels::Bgrx;
  bool y_invert = false;
};

// A screencopy damage box (in the output's pixels, top left origin) clipped
// to a width × height frame; nothing when nothing of it is left.
std::optional<FrameRect> clip_damage(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t frame_width,
                                     uint32_t frame_height);

// Copies `rect` of the picture (frame coordinates, top row first, clipped
// to the picture) into `to`, rows of `to_stride` bytes in blue, green, red,
// X order.
void copy_rect(const ShmPicture& from, uint8_t* to, size_t to_stride, const FrameRect& rect);

// Where an output lies in the compositor's layout.
struct OutputPlace {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The index of the main output: the one whose top left corner is the
// layout's origin, else the first; nothing when there is none.
std::optional<size_t> main_output(const std::vector<OutputPlace>& outputs);

// The picture kept between the compositor's copies and the frames the
// capture thread takes. Not thread-safe: the capturer's thread alone uses it.
class ScreencopyFrames {
 public:
  // The compositor copied a new picture into its buffer; `damage` is what
  // changed since its previous copy (unset: unknown). When the kept picture
  // holds the previous copy, the damaged boxes are compared with it, tile
  // column by tile column and row by row, and only what differs is copied
  // and counted as changed (compositors name coarse boxes: sway 1.7 often
  // the whole output); else the whole picture is copied and the damage
  // counts as given. A new size makes the next frame's damage unknown.
  // Fails, keeping nothing, with "a buffer of N bytes is short of its WxH
  // picture (stride S)".
  Status copied(const ShmPicture& picture, const Damage& damage);

  // Whether there is a picture to take.
  bool has_picture() const { return seq_ > 0; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

  // The newest picture as a frame: its damage is what changed since the
  // previous `take` (an empty list when no copy came since), unknown for the
  // first frame and after a new size or `reset`. `latest` is the buffer that
  // holds the newest copy: it is read whole when the kept picture was not
  // handed back. Only when `has_picture`.
  RawFrame take(const ShmPicture& latest);

  // A frame from `take` comes back; its buffer holds the picture it showed.
  void recycle(RawFrame&& frame);

  // Forgets the picture (another output, a new buffer): nothing to take
  // until the next copy, whose damage is unknown.
  void reset();

 private:
  void copy_whole(const ShmPicture& picture);
  // Brings `rect` of the kept picture up to date from `picture`, adding what
  // differed: per tile of the 128-pixel grid, the tile's part of `rect` over
  // the rows that differed there.
  void refresh(const ShmPicture& picture, const FrameRect& rect, std::vector<FrameRect>& changed);

  // The number of copies so far (0: none since the last reset) and the
  // copy the kept buffer holds (0: none, or it is handed out).
  uint64_t seq_ = 0;
  uint64_t kept_seq_ = 0;
  // The copy the last frame showed.
  uint64_t taken_seq_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<uint8_t> kept_;
  // What changed since the last `take`; unset while unknown.
  Damage pending_;
  // One converted row, for the formats in red, green, blue order.
  std::vector<uint8_t> scratch_;
};

}  // namespace pointwell::screen
