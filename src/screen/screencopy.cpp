#include "screen/screencopy.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace pointwell::screen {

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
  const uint32_t w = uint32_t(std::min<uint64_t>(width, frame_width - x));
  const uint32_t h = uint32_t(std::min<uint64_t>(height, frame_height - y));
  if (w == 0 || h == 0) return std::nullopt;
  return FrameRect{x, y, w, h};
}

void copy_rect(const ShmPicture& from, uint8_t* to, size_t to_stride, const FrameRect& rect) {
  auto r = clip_damage(rect.x, rect.y, rect.width, rect.height, from.width, from.height);
  if (!r) return;
  const bool swap = from.order == StreamPixels::Rgbx || from.order == StreamPixels::Rgba;
  const size_t bytes = size_t(r->width) * 4, left = size_t(r->x) * 4;
  for (uint32_t y = r->y; y < r->y + r->height; ++y) {
    const uint32_t source_row = from.y_invert ? from.height - 1 - y : y;
    const uint8_t* src = from.data + size_t(source_row) * from.stride + left;
    uint8_t* dst = to + size_t(y) * to_stride + left;
    if (!swap) {
      std::memcpy(dst, src, bytes);
      continue;
    }
    for (uint32_t i = 0; i < r->width; ++i) {
      uint32_t p;
      std::memcpy(&p, src + size_t(i) * 4, 4);
      // Little-endian words: red is the low byte, blue the third.
      p = (p & 0xff00ff00u) | ((p & 0xffu) << 16) | ((p >> 16) & 0xffu);
      std::memcpy(dst + size_t(i) * 4, &p, 4);
    }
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
  if (p.width == 0 || p.height == 0 || !p.data || p.stride < row || p.size < p.stride * (p.height - 1) + row) {
    reset();
    return Error("a buffer of " + std::to_string(p.size) + " bytes is short of its " + std::to_string(p.width) + "x" +
                 std::to_string(p.height) + " picture (stride " + std::to_string(p.stride) + ")");
  }
  const bool same_size = seq_ > 0 && p.width == width_ && p.height == height_;
  const bool follows = same_size && kept_seq_ == seq_ && kept_.size() == row * p.height;
  width_ = p.width;
  height_ = p.height;
  ++seq_;
  if (!same_size) {
    pending_.reset();
  } else if (damage) {
    std::vector<FrameRect> clipped;
    for (const FrameRect& r : *damage)
      if (auto c = clip_damage(r.x, r.y, r.width, r.height, width_, height_)) clipped.push_back(*c);
    add_damage(pending_, clipped);
  } else {
    pending_.reset();
  }
  if (follows && damage) {
    for (const FrameRect& r : *damage) copy_rect(p, kept_.data(), row, r);
    kept_seq_ = seq_;
  } else {
    copy_whole(p);
  }
  return {};
}

void ScreencopyFrames::copy_whole(const ShmPicture& p) {
  const size_t row = size_t(p.width) * 4;
  // Grown once per size; every byte is written below.
  if (kept_.size() != row * p.height) kept_.resize(row * p.height);
  copy_rect(p, kept_.data(), row, {0, 0, p.width, p.height});
  kept_seq_ = seq_;
}

RawFrame ScreencopyFrames::take(const ShmPicture& latest) {
  if (kept_seq_ != seq_) copy_whole(latest);
  RawFrame f;
  f.width = width_;
  f.height = height_;
  f.stride = size_t(width_) * 4;
  f.pixels = std::move(kept_);
  f.damage = std::move(pending_);
  kept_ = {};
  kept_seq_ = 0;
  taken_seq_ = seq_;
  pending_.emplace();
  return f;
}

void ScreencopyFrames::recycle(RawFrame&& frame) {
  const bool fits = seq_ > 0 && frame.width == width_ && frame.height == height_ &&
                    frame.stride == size_t(width_) * 4 && frame.pixels.size() == frame.stride * height_;
  kept_ = std::move(frame.pixels);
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
