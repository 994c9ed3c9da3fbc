/*
 * Passes pictures from a stream's thread to readers that ask for them at their own pace. `picture`
 * converts each buffer outside the lock and swaps it in as the newest, with a number and its
 * damage; a `StreamCapturer` remembers the number it last saw and asks `damage_since` for all that
 * changed after it. `cursor` and `end` leave state that the readers pick up under the same mutex.
 * Frames given back through `recycle` let the capturer copy only the damaged rectangles.
 */
#include "screen/stream_frames.h"

#include <algorithm>
#include <cstring>

namespace pointwell::screen {
namespace {

// How many pictures' damage is kept for readers that fell behind; further
// back, what changed is unknown.
constexpr size_t kHistory = 32;

std::string size_text(uint32_t width, uint32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// One row of `width` pixels into blue, green, red, X order.
void convert_row(const uint8_t* from, uint8_t* to, uint32_t width, StreamPixels order) {
  if (order == StreamPixels::Bgrx || order == StreamPixels::Bgra) {
    std::memcpy(to, from, size_t(width) * 4);
    return;
  }
  for (uint32_t x = 0; x < width; ++x) {
    uint32_t p;
    std::memcpy(&p, from + size_t(x) * 4, 4);
    // Little-endian words: red is the low byte, blue the third.
    p = (p & 0xff00ff00u) | ((p & 0xffu) << 16) | ((p >> 16) & 0xffu);
    std::memcpy(to + size_t(x) * 4, &p, 4);
  }
}

// Copies the rectangles (clipped to the frame) from one picture to another
// of the same geometry (width × 4 bytes per row).
void copy_rects(const std::vector<FrameRect>& rects, const uint8_t* from, uint8_t* to, uint32_t width,
                uint32_t height) {
  const size_t stride = size_t(width) * 4;
  for (const FrameRect& r : rects) {
    if (r.x >= width || r.y >= height) continue;
    const uint32_t w = std::min(r.width, width - r.x), h = std::min(r.height, height - r.y);
    for (uint32_t y = r.y; y < r.y + h; ++y)
      std::memcpy(to + y * stride + size_t(r.x) * 4, from + y * stride + size_t(r.x) * 4, size_t(w) * 4);
  }
}

}  // namespace

std::optional<FrameRect> damage_region(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  // 64-bit ends keep `x + width` from overflowing. A region at x -10 of width 50 spans -10 to 40
  // and becomes x 0, width 40. The right and bottom are not clipped here; `copy_rects` does that.
  int64_t x0 = x, y0 = y, x1 = int64_t(x) + width, y1 = int64_t(y) + height;
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return FrameRect{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

Status StreamFrames::picture(const StreamPicture& p) {
  if (p.width == 0 || p.height == 0 || !p.data) return Error("empty picture");
  const size_t row = size_t(p.width) * 4;
  if (p.stride < row || p.size < p.stride * (p.height - 1) + row) {
    return Error("a buffer of " + std::to_string(p.size) + " bytes is short of its " + size_text(p.width, p.height) +
                 " picture (stride " + std::to_string(p.stride) + ")");
  }
  std::vector<uint8_t> buffer;
  {
    std::lock_guard lock(mutex_);
    // Taking the spare buffer out lets the slow conversion below run without holding up readers.
    buffer = std::move(spare_);
  }
  // Grown once per size; every byte is written below.
  if (buffer.size() != row * p.height) buffer.resize(row * p.height);
  for (uint32_t y = 0; y < p.height; ++y) convert_row(p.data + y * p.stride, buffer.data() + y * row, p.width, p.order);
  {
    std::lock_guard lock(mutex_);
    // Must be read before the size and `seq_` are overwritten.
    const bool same_size = seq_ > 0 && p.width == width_ && p.height == height_;
    // Readers copy from `newest_` only under the lock, so the buffer swapped out has no reader
    // left and can become the spare.
    newest_.swap(buffer);
    spare_ = std::move(buffer);
    width_ = p.width;
    height_ = p.height;
    ++seq_;
    // A new size is stored as unknown damage, which makes every `damage_since` that spans it
    // unknown too.
    history_.emplace_back(seq_, same_size ? p.damage : Damage());
    if (history_.size() > kHistory) history_.pop_front();
  }
  arrived_.notify_all();
  return {};
}

void StreamFrames::cursor(StreamCursor cursor) {
  std::lock_guard lock(mutex_);
  cursor_ = cursor;
}

void StreamFrames::end(std::string why) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) ended_ = std::move(why);
  }
  arrived_.notify_all();
}

uint64_t StreamFrames::pictures() const {
  std::lock_guard lock(mutex_);
  return seq_;
}

Damage StreamFrames::damage_since(uint64_t seen) const {
  if (seen == 0) return std::nullopt;
  Damage all = std::vector<FrameRect>{};
  if (seen >= seq_) return all;
  // Numbers in the history have no gaps. With pictures 9 to 40 kept, a reader that saw 8 still
  // gets a full answer; one that saw 7 misses picture 8 and gets unknown.
  if (history_.empty() || history_.front().first > seen + 1) return std::nullopt;
  for (const auto& [seq, damage] : history_)
    if (seq > seen) add_damage(all, damage);
  return all;
}

Result<RawFrame> StreamCapturer::frame() {
  StreamFrames& s = *frames_;
  std::unique_lock lock(s.mutex_);
  // The wait releases the mutex, so `picture` and `end` can get in; either one ends it early.
  if (s.seq_ == 0) s.arrived_.wait_for(lock, s.first_picture_, [&] { return s.seq_ > 0 || s.ended_; });
  // The end is reported even when a picture is still stored.
  if (s.ended_) return Error(*s.ended_);
  if (s.seq_ == 0)
    return Error("no picture from the screen stream in " + std::to_string(s.first_picture_.count()) + " ms");
  if (seen_ != 0 && (s.width_ != width_ || s.height_ != height_)) {
    std::string why =
        "the screen stream's size changed from " + size_text(width_, height_) + " to " + size_text(s.width_, s.height_);
    // With `seen_` at 0 the next call skips this check and returns the new size with unknown
    // damage.
    seen_ = 0;
    width_ = s.width_;
    height_ = s.height_;
    kept_valid_ = false;
    return Error(std::move(why));
  }

  RawFrame f;
  f.width = s.width_;
  f.height = s.height_;
  f.stride = size_t(f.width) * 4;
  const size_t bytes = f.stride * f.height;
  // No new picture: a kept buffer that is still valid already shows it and needs no copying.
  if (seen_ == s.seq_) {
    f.damage = std::vector<FrameRect>{};
    if (!kept_valid_) kept_.assign(s.newest_.begin(), s.newest_.end());
  } else {
    f.damage = s.damage_since(seen_);
    // The kept buffer holds picture `seen_`, so the damage since then is all it lacks.
    if (kept_valid_ && f.damage) {
      copy_rects(*f.damage, s.newest_.data(), kept_.data(), f.width, f.height);
    } else {
      if (kept_.size() != bytes) kept_.resize(bytes);
      std::memcpy(kept_.data(), s.newest_.data(), bytes);
    }
  }
  seen_ = s.seq_;
  width_ = f.width;
  height_ = f.height;
  // What follows touches only the capturer's own members.
  lock.unlock();
  f.pixels = std::move(kept_);
  kept_ = {};
  kept_valid_ = false;
  return f;
}

void StreamCapturer::recycle(RawFrame&& frame) {
  // After a size change was reported `seen_` is 0, so a frame from before it gives only its
  // storage.
  kept_valid_ = seen_ != 0 && frame.width == width_ && frame.height == height_ && frame.stride == size_t(width_) * 4 &&
                frame.pixels.size() == frame.stride * height_;
  kept_ = std::move(frame.pixels);
}

std::optional<Point> StreamPointer::location() {
  std::lock_guard lock(frames_->mutex_);
  const auto& c = frames_->cursor_;
  if (frames_->ended_ || !c || c->id == 0) return std::nullopt;
  return Point{double(c->x), double(c->y)};
}

DisplayRect StreamPointer::main_display() {
  std::lock_guard lock(frames_->mutex_);
  // The size is 0 by 0 until the first picture arrives.
  return {0, 0, double(frames_->width_), double(frames_->height_)};
}

}  // namespace pointwell::screen
