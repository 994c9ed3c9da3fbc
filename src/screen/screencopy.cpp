/*
 * Keeps one tightly packed blue, green, red, X copy of the compositor's picture and works out
 * which parts of it changed. `copied` checks and numbers each new buffer, then either compares its
 * damaged boxes with the kept copy or copies the picture whole; `take` moves the copy out with the
 * damage gathered since the last take, and `recycle` brings the buffer back. Three numbers tie
 * this together: the newest copy, the copy the kept buffer holds and the copy last taken. Boxes
 * can be compared only when the kept buffer holds the copy just before the new one.
 */
#include "screen/screencopy.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace pointwell::screen {
namespace {

// `width` pixels of red, green, blue, X order as blue, green, red, X.
void swap_red_blue(const uint8_t* from, uint8_t* to, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) {
    // Bytes 10 20 30 40 load as 0x40302010 and become 0x40102030, stored as 30 20 10 40; the
    // second and fourth bytes stay in place.
    uint32_t p;
    std::memcpy(&p, from + size_t(i) * 4, 4);
    // Little-endian words: red is the low byte, blue the third.
    p = (p & 0xff00ff00u) | ((p & 0xffu) << 16) | ((p >> 16) & 0xffu);
    std::memcpy(to + size_t(i) * 4, &p, 4);
  }
}

}  // namespace

std::optional<StreamPixels> shm_pixels(uint32_t format) {
  switch (format) {
    case kShmXrgb8888: return StreamPixels::Bgrx;
    case kShmArgb8888: return StreamPixels::Bgra;
    case kShmXbgr8888: return StreamPixels::Rgbx;
    case kShmAbgr8888: return StreamPixels::Rgba;
    default: return std::nullopt;
  }
}

std::optional<FrameRect> clip_damage(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t frame_width,
                                     uint32_t frame_height) {
  if (x >= frame_width || y >= frame_height) return std::nullopt;
  // `x` is below `frame_width` here, so the subtraction cannot wrap, and `x + width` is never
  // formed. A box at 1900 of width 100 in a 1920 frame keeps min(100, 20) = 20.
  const uint32_t w = uint32_t(std::min<uint64_t>(width, frame_width - x));
  const uint32_t h = uint32_t(std::min<uint64_t>(height, frame_height - y));
  if (w == 0 || h == 0) return std::nullopt;
  return FrameRect{x, y, w, h};
}

void copy_rect(const ShmPicture& from, uint8_t* to, size_t to_stride, const FrameRect& rect) {
  auto r = clip_damage(rect.x, rect.y, rect.width, rect.height, from.width, from.height);
  if (!r) return;
  const bool swap = from.order == StreamPixels::Rgbx || from.order == StreamPixels::Rgba;
  // `to` is the origin of the whole frame, not of the rectangle, so source and destination get the
  // same left offset.
  const size_t bytes = size_t(r->width) * 4, left = size_t(r->x) * 4;
  for (uint32_t y = r->y; y < r->y + r->height; ++y) {
    const uint32_t source_row = from.y_invert ? from.height - 1 - y : y;
    const uint8_t* src = from.data + size_t(source_row) * from.stride + left;
    uint8_t* dst = to + size_t(y) * to_stride + left;
    if (swap) swap_red_blue(src, dst, r->width);
    else std::memcpy(dst, src, bytes);
  }
}

std::optional<size_t> main_output(const std::vector<OutputPlace>& outputs) {
  if (outputs.empty()) return std::nullopt;
  for (size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].x == 0 && outputs[i].y == 0) return i;
  return 0;
}

Status ScreencopyFrames::copied(const ShmPicture& p, const Damage& damage) {
  const size_t row = size_t(p.width) * 4;
  // The zero tests come first so that `height - 1` cannot wrap. The last row needs only its
  // pixels, not a full stride: 2x3 pixels with stride 12 need 12 * 2 + 8 = 32 bytes.
  if (p.width == 0 || p.height == 0 || !p.data || p.stride < row || p.size < p.stride * (p.height - 1) + row) {
    reset();
    return Error("a buffer of " + std::to_string(p.size) + " bytes is short of its " + std::to_string(p.width) + "x" +
                 std::to_string(p.height) + " picture (stride " + std::to_string(p.stride) + ")");
  }
  // Both flags must be worked out before the size and `seq_` are overwritten below.
  const bool same_size = seq_ > 0 && p.width == width_ && p.height == height_;
  const bool follows = same_size && kept_seq_ == seq_ && kept_.size() == row * p.height;
  width_ = p.width;
  height_ = p.height;
  ++seq_;
  if (follows && damage) {
    // What really changed inside the boxes the compositor named.
    std::vector<FrameRect> changed;
    // Each box updates the kept picture as it goes, so where two boxes overlap the second finds
    // equal pixels and reports nothing twice.
    for (const FrameRect& r : *damage) refresh(p, r, changed);
    add_damage(pending_, changed);
    kept_seq_ = seq_;
    return {};
  }
  if (same_size && damage) {
    std::vector<FrameRect> clipped;
    for (const FrameRect& r : *damage)
      if (auto c = clip_damage(r.x, r.y, r.width, r.height, width_, height_)) clipped.push_back(*c);
    // The kept buffer is away or older than the previous copy, so there is nothing to compare
    // with.
    add_damage(pending_, clipped);
  } else {
    pending_.reset();
  }
  copy_whole(p);
  return {};
}

void ScreencopyFrames::refresh(const ShmPicture& p, const FrameRect& rect, std::vector<FrameRect>& changed) {
  auto r = clip_damage(rect.x, rect.y, rect.width, rect.height, p.width, p.height);
  if (!r) return;
  const size_t row = size_t(width_) * 4;
  const bool swap = p.order == StreamPixels::Rgbx || p.order == StreamPixels::Rgba;
  // With 128-pixel tiles, a box from x 100 to 300 covers columns 0 to 299 / 128 = 2.
  const uint32_t x_end = r->x + r->width, c0 = r->x / kTileSize, c1 = (x_end - 1) / kTileSize;
  // Per tile column of this band of rows: the first and last row that
  // changed.
  std::vector<std::pair<uint32_t, uint32_t>> rows(c1 - c0 + 1, {UINT32_MAX, 0});
  auto flush = [&] {
    for (uint32_t c = c0; c <= c1; ++c) {
      auto& span = rows[c - c0];
      if (span.first == UINT32_MAX) continue;
      const uint32_t x0 = std::max(r->x, c * kTileSize), x1 = std::min(x_end, (c + 1) * kTileSize);
      // Rows between the first and last difference count as changed even if they were equal.
      changed.push_back({x0, span.first, x1 - x0, span.second - span.first + 1});
      span = {UINT32_MAX, 0};
    }
  };
  if (swap) scratch_.resize(size_t(r->width) * 4);
  for (uint32_t y = r->y; y < r->y + r->height; ++y) {
    // Closing the spans at each tile row keeps a reported rectangle inside one tile.
    if (y != r->y && y % kTileSize == 0) flush();
    const uint8_t* src = p.data + size_t(p.y_invert ? p.height - 1 - y : y) * p.stride + size_t(r->x) * 4;
    if (swap) {
      // The kept picture is in blue, green, red order, so the row must be swapped before it can be
      // compared.
      swap_red_blue(src, scratch_.data(), r->width);
      src = scratch_.data();
    }
    uint8_t* dst = kept_.data() + size_t(y) * row + size_t(r->x) * 4;
    for (uint32_t c = c0; c <= c1; ++c) {
      const uint32_t x0 = std::max(r->x, c * kTileSize), x1 = std::min(x_end, (c + 1) * kTileSize);
      const size_t off = size_t(x0 - r->x) * 4, n = size_t(x1 - x0) * 4;
      if (std::memcmp(dst + off, src + off, n) == 0) continue;
      std::memcpy(dst + off, src + off, n);
      auto& span = rows[c - c0];
      span.first = std::min(span.first, y);
      span.second = y;
    }
  }
  flush();
}

void ScreencopyFrames::copy_whole(const ShmPicture& p) {
  const size_t row = size_t(p.width) * 4;
  // Grown once per size; every byte is written below.
  if (kept_.size() != row * p.height) kept_.resize(row * p.height);
  copy_rect(p, kept_.data(), row, {0, 0, p.width, p.height});
  kept_seq_ = seq_;
}

RawFrame ScreencopyFrames::take(const ShmPicture& latest) {
  // The last frame was not handed back, or came back holding an older copy.
  if (kept_seq_ != seq_) copy_whole(latest);
  RawFrame f;
  f.width = width_;
  f.height = height_;
  f.stride = size_t(width_) * 4;
  f.pixels = std::move(kept_);
  f.damage = std::move(pending_);
  kept_ = {};
  // Marks the buffer as handed out, so the next copy is not compared with an empty one.
  kept_seq_ = 0;
  taken_seq_ = seq_;
  // An empty list, unlike an unset one, says that nothing has changed yet.
  pending_.emplace();
  return f;
}

void ScreencopyFrames::recycle(RawFrame&& frame) {
  const bool fits = seq_ > 0 && frame.width == width_ && frame.height == height_ &&
                    frame.stride == size_t(width_) * 4 && frame.pixels.size() == frame.stride * height_;
  kept_ = std::move(frame.pixels);
  // Copies may have arrived while the frame was out, so the buffer is numbered by the copy it
  // showed, not the newest. After `reset` that number is 0, so an older frame's pixels are never
  // compared. A buffer that does not fit is still kept for its storage.
  kept_seq_ = fits ? taken_seq_ : 0;
}

void ScreencopyFrames::reset() {
  seq_ = 0;
  kept_seq_ = 0;
  taken_seq_ = 0;
  width_ = height_ = 0;
  pending_.reset();
}

}  // namespace pointwell::screen
