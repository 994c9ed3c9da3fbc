#include "input/pointer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pointwell::input {
namespace {

struct MotionKind {
  MotionType type;
  int32_t button;
};

// Indexed by held button + 1.
constexpr MotionKind kMotionByHeld[] = {
    {MotionType::Moved, 0},
    {MotionType::LeftDragged, 0},
    {MotionType::RightDragged, 1},
    {MotionType::OtherDragged, 2},
};

bool contains(const Rect& r, Point p) {
  return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
}

// Truncation toward zero, saturating instead of overflowing.
int64_t to_delta(double d) {
  if (std::isnan(d)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<int64_t>::min());
  constexpr double hi = 9223372036854774784.0;  // the largest double below 2^63
  return static_cast<int64_t>(std::clamp(std::trunc(d), lo, hi));
}

}  // namespace

Status warp_to(EventServices& events, int32_t held, double x, double y, double dx, double dy) {
  const MotionKind& kind = kMotionByHeld[std::clamp(held, kNoButton, 2) + 1];
  return events.post_motion(kind.type, Point{x, y}, kind.button, to_delta(dx), to_delta(dy));
}

Status PointerInjector::move_relative(double dx, double dy) {
  auto c = events_.pointer_location();
  if (!c) return Error("could not read the pointer location");
  Point t{c->x + dx, c->y + dy};

  Rect clamp_to;
  if (auto displays = events_.active_displays(); displays && !displays->empty()) {
    for (const Rect& r : *displays)
      if (contains(r, t)) return warp_to(events_, held_, t.x, t.y, dx, dy);
    auto home = std::find_if(displays->begin(), displays->end(), [&](const Rect& r) { return contains(r, *c); });
    clamp_to = home != displays->end() ? *home : displays->front();
  } else {
    clamp_to = events_.main_display();
  }
  // max before min: a display narrower than one point keeps its origin.
  double x = std::max(std::min(t.x, clamp_to.x + clamp_to.width - 1), clamp_to.x);
  double y = std::max(std::min(t.y, clamp_to.y + clamp_to.height - 1), clamp_to.y);
  return warp_to(events_, held_, x, y, dx, dy);
}

Status PointerInjector::move_absolute(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return Error("invalid pointer position");
  Rect main = events_.main_display();
  x = std::clamp(x, 0.0, 1.0);
  y = std::clamp(y, 0.0, 1.0);
  auto c = events_.pointer_location();
  if (!c) return Error("could not read the pointer location");
  double tx = main.x + x * main.width;
  double ty = main.y + y * main.height;
  return warp_to(events_, held_, tx, ty, tx - c->x, ty - c->y);
}

}  // namespace pointwell::input
