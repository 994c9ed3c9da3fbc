// Everything that turns a captured screen image into bytes for the phones:
// the captured frame, scaling, the frame fingerprint, the 128-pixel tile grid
// with its hashes, the JPEG encoders, the keyframe-or-delta decision of the
// tile stream and the binary message layouts.
//
// Binary messages to the phone (one WebSocket binary message each, integers
// little-endian):
//   3  JPEG frame:   [3][JPEG of the whole scaled screen, cursor painted in]
//   4  tile packet:  [4][keyframe u8][width u16][height u16][128 u16][count u16]
//                    then per entry [column u16][row u16][length u32][JPEG]
//   5  cursor:       [5][visible u8][x u16][y u16], x and y 0..65535 of the
//                    main display (0, 0 when not visible)
// A keyframe has one entry (0, 0) covering the whole frame; a delta lists the
// changed tiles in row-major order. Everything here except `TileStream` is a
// pure function of its arguments and safe on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pointwell::screen {

class Hub;

using Clock = std::chrono::steady_clock;

inline constexpr uint32_t kTileSize = 128;
inline constexpr int kTileQuality = 70;
inline constexpr int kJpegQuality = 55;

// A rectangle of a captured frame, in its pixels.
struct FrameRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FrameRect&) const = default;
};

// What changed between two frames: rectangles (they may overlap and reach
// past the frame), or unset for "unknown, anything may have changed".
using Damage = std::optional<std::vector<FrameRect>>;

// One captured screen image: rows of `stride` bytes, 4 bytes per pixel in the
// order blue, green, red, alpha (alpha is ignored; rows may carry padding).
struct RawFrame {
  std::vector<uint8_t> pixels;
  size_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // What changed since the previous frame of the same capturer: every pixel
  // outside these rectangles is as it was then; an empty list means nothing
  // changed. Unset when the capturer cannot tell (the first frame, a new
  // size, a backend without change tracking).
  Damage damage;
};

// Adds `more` to `into`: unknown stays or becomes unknown. Many rectangles
// are merged into their bounding box, so the list stays short.
void add_damage(Damage& into, const Damage& more);

// An RGB image ready for encoding: exactly width × height × 3 bytes.
struct ScaledFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The output size `scale_frame` gives a width × height frame for `max_width`:
// unchanged when it fits, else max_width wide with the height rounded (halves
// away from zero) and at least 1.
std::pair<uint32_t, uint32_t> scaled_size(uint32_t width, uint32_t height, uint32_t max_width);

// Converts a captured frame to RGB and shrinks it to at most `max_width`
// pixels wide: a straight channel copy when it fits, the exact 2×2 average
// when the frame is exactly twice the target in both directions, else a
// triangle filter widened by the shrink factor. Fails with "stride shorter
// than a row" or "frame shorter than its geometry".
Result<ScaledFrame> scale_frame(const RawFrame& frame, uint32_t max_width);

// The same into `out`, whose buffer is reused (not cleared) when the size
// stays the same.
Status scale_frame_into(const RawFrame& frame, uint32_t max_width, ScaledFrame& out);

// Fails with "stride shorter than a row" or "frame shorter than its
// geometry" when the frame's buffer does not hold its geometry.
Status check_frame(const RawFrame& frame);

// The triangle resize of an RGB image (3 bytes per pixel, no padding) to
// out_w × out_h, in fixed point; `scale_frame`'s general path.
std::vector<uint8_t> resize_triangle_rgb(const uint8_t* rgb, uint32_t width, uint32_t height, uint32_t out_w,
                                         uint32_t out_h);

// A 64-bit FNV-1a hash of about 4096 evenly spaced bytes of the frame
// (padding and alpha included). Used to skip frames where nothing changed.
uint64_t fingerprint(const RawFrame& frame);

// The hash of one tile of `frame`: FNV-1a over each row's slice of the tile,
// folding 8-byte little-endian words, then the remaining bytes one by one.
uint64_t tile_hash(const ScaledFrame& frame, uint32_t column, uint32_t row);

struct TilePos {
  uint16_t column = 0;
  uint16_t row = 0;
  bool operator==(const TilePos&) const = default;
};

// The hashes of the last frame of the tile stream.
struct TileGrid {
  std::vector<uint64_t> hashes;  // row-major
  uint32_t width = 0;
  uint32_t height = 0;

  struct Diff {
    std::vector<TilePos> changed;  // row-major
    bool resized = false;          // the size differed: every tile is listed
  };
  // Hashes `frame`, stores the hashes and returns the tiles whose hash
  // changed since the last call.
  Diff diff(const ScaledFrame& frame);

  // The same over a captured frame's own pixels (all four bytes of each
  // pixel are hashed), looking only at the `dirty` tiles (row-major) or, with
  // no list, at every tile. Tiles not looked at keep their hashes, so the
  // list must hold every tile that may have changed. A grid that last hashed
  // another size or an RGB frame lists every tile, as resized.
  Diff diff(const RawFrame& frame, const std::vector<TilePos>* dirty);

 private:
  bool raw_ = false;  // the hashes are of captured (4-byte) pixels
};

// Columns and rows of the tile grid of a width × height frame.
inline uint32_t tile_columns(uint32_t width) { return (width + kTileSize - 1) / kTileSize; }
inline uint32_t tile_rows(uint32_t height) { return (height + kTileSize - 1) / kTileSize; }

// The tiles of the grid of a width × height frame that any of `rects`
// touches (clipped to the frame), row-major, each once.
std::vector<TilePos> tiles_touching(const std::vector<FrameRect>& rects, uint32_t width, uint32_t height);

// The JPEG (RGB, 4:2:0) of the rectangle x, y, w, h of the frame. Fails with
// "tile buffer did not match its geometry" or the encoder's message.
Result<std::vector<uint8_t>> encode_region(const ScaledFrame& frame, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                           int quality);

// A tile packet holding the whole frame as one entry.
Result<std::vector<uint8_t>> encode_keyframe(const ScaledFrame& frame, int quality);

// A tile packet with one entry per listed tile, in list order. The tiles are
// encoded in parallel; the first failure is returned for the whole packet.
Result<std::vector<uint8_t>> encode_delta(const ScaledFrame& frame, const std::vector<TilePos>& tiles, int quality);

// The same two from a captured frame at its own size: the encoder reads its
// blue, green, red, X pixels where they lie (no conversion, no copy). The
// JPEGs are the ones the RGB frame of the same pixels gives.
Result<std::vector<uint8_t>> encode_keyframe(const RawFrame& frame, int quality);
Result<std::vector<uint8_t>> encode_delta(const RawFrame& frame, const std::vector<TilePos>& tiles, int quality);

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// What the capture loop broadcasts to the sessions. Bytes are shared, so one
// encoding serves every phone.
struct ScreenPacket {
  enum class Kind { Jpeg, Tiles, Size };
  Kind kind = Kind::Jpeg;
  // Jpeg: the complete type-3 message (the type byte, then the JPEG).
  // Tiles: the complete type-4 message.
  Bytes bytes;
  bool keyframe = false;  // Tiles
  uint32_t width = 0;     // Size
  uint32_t height = 0;    // Size
};

using CursorPacket = std::array<uint8_t, 6>;

// The type-5 message for a pointer sample.
CursorPacket cursor_packet(uint16_t x, uint16_t y, bool visible);

// Tile-stream settings: target width and frame rate.
struct TileSettings {
  uint32_t width = 0;
  uint32_t fps = 0;
  bool operator==(const TileSettings&) const = default;
};

// The tile stream between frames; owned by the capture thread.
class TileStream {
 public:
  // Processes one captured frame: decides between nothing, a keyframe and a
  // delta, broadcasts the result on the hub and announces size changes. Reads
  // and clears the hub's keyframe request. Where the frames tell what changed
  // (`RawFrame::damage`, gathered since the last processed frame), nothing
  // changed means nothing to do and only the tiles it touches are looked at;
  // otherwise an unchanged `fingerprint` means nothing to do and every tile is
  // hashed. At the stream's own size the tiles are hashed and encoded from the
  // captured pixels; a smaller stream scales the frame first.
  void frame(Hub& hub, const RawFrame& raw, uint64_t fingerprint, TileSettings settings, Clock::time_point now);

  // Notes what changed in a frame the stream was not due for, so that the
  // next processed frame looks at it too.
  void skipped(const RawFrame& raw) { add_damage(pending_, raw.damage); }

  // Forgets the settings and fingerprint (nobody watches tiles any more), so
  // that the next watcher gets a keyframe at once. The grid keeps its hashes;
  // what changed meanwhile is unknown.
  void reset() {
    settings_.reset();
    last_fingerprint_.reset();
    pending_.reset();
  }

  std::optional<Clock::time_point> last_frame_at() const { return last_frame_at_; }
  const TileGrid& grid() const { return grid_; }

 private:
  TileGrid grid_;
  std::optional<uint64_t> last_fingerprint_;
  std::optional<TileSettings> settings_;
  std::optional<Clock::time_point> last_frame_at_;
  std::optional<Clock::time_point> last_keyframe_at_;
  // What changed since the last processed frame; starts unknown.
  Damage pending_;
  // The scaled frame's buffer, kept between frames.
  ScaledFrame scaled_;
};

}  // namespace pointwell::screen
