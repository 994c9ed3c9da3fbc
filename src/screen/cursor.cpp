/*
 * Reads where the pointer is and paints an arrow there. A PointerReader supplies the pointer's
 * location and the main display's rectangle; from these the sampler makes a position relative to
 * that display, and `position` makes one in frame pixels. `draw_rgb` takes such a position and
 * blends the arrow into an RGB picture, testing points against the polygon in arrow units. The
 * factory at the end picks the reader for the platform at build time.
 */
#include "screen/cursor.h"

#include <algorithm>
#include <cmath>

namespace pointwell::screen {
namespace {

// The arrow in arrow units, tip (the hot spot) at the origin, y downwards.
struct Corner {
  double x, y;
};
constexpr Corner kArrow[7] = {{0, 0}, {0, 16.2}, {4, 12.4}, {6.6, 18.6}, {9, 17.6}, {6.4, 11.6}, {11.4, 11.6}};
// Reach of the dark rim in arrow units, so it grows with the arrow's scale.
constexpr double kOutline = 1.15;

// Even-odd rule: a ray to the right crossing the non-horizontal edges.
bool inside_arrow(double u, double v) {
  bool inside = false;
  for (int i = 0; i < 7; ++i) {
    const Corner a = kArrow[i], b = kArrow[(i + 1) % 7];
    if (a.y == b.y) continue;
    // Counting only one end of an edge keeps a ray through a corner from toggling twice. For (2,
    // 5) only the last edge, crossed at x = 4.9, lies to the right: one toggle, inside.
    if ((a.y > v) != (b.y > v)) {
      const double xi = a.x + (v - a.y) * (b.x - a.x) / (b.y - a.y);
      if (u < xi) inside = !inside;
    }
  }
  return inside;
}

double distance_to_outline(double u, double v) {
  double best = INFINITY;
  for (int i = 0; i < 7; ++i) {
    const Corner a = kArrow[i], b = kArrow[(i + 1) % 7];
    const double ex = b.x - a.x, ey = b.y - a.y;
    const double len2 = ex * ex + ey * ey;
    double t = len2 > 0 ? ((u - a.x) * ex + (v - a.y) * ey) / len2 : 0;
    // Keeps the nearest point on the segment itself, not on the endless line through it.
    t = std::clamp(t, 0.0, 1.0);
    const double dx = u - (a.x + t * ex), dy = v - (a.y + t * ey);
    best = std::min(best, std::sqrt(dx * dx + dy * dy));
  }
  return best;
}

// Rounds to the nearest integer, halves away from zero, clamped to u16.
uint16_t to_u16(double v) { return static_cast<uint16_t>(std::clamp(std::round(v), 0.0, 65535.0)); }

int64_t clamp_bound(double v, int64_t hi) {
  if (!(v > 0)) return 0;  // also NaN
  // Checked before the cast, since converting a double that int64_t cannot hold is undefined.
  if (v > double(hi)) return hi;
  return static_cast<int64_t>(v);
}

}  // namespace

CursorSample Poller::sample() {
  if (!reader_) return {};
  auto at = reader_->location();
  if (!at) return {};
  const DisplayRect d = reader_->main_display();
  if (!(d.width > 0) || !(d.height > 0)) return {};
  const double dx = at->x - d.x, dy = at->y - d.y;
  if (dx < 0 || dy < 0 || dx > d.width || dy > d.height) return {};
  // Both edges count as inside, so 0 to 65535 spans the display: 960 of 1920 gives 32767.5, stored
  // as 32768.
  return {to_u16(dx / d.width * 65535), to_u16(dy / d.height * 65535), true};
}

std::optional<PointerPosition> position(const RawFrame& frame, PointerReader& reader) {
  auto at = reader.location();
  if (!at) return std::nullopt;
  const DisplayRect d = reader.main_display();
  // The width ratio serves both axes: a 1280-pixel frame of a 2560-wide display gives 0.5. The
  // result may lie outside the frame; `draw_rgb` clips it.
  const double scale = double(frame.width) / std::max(d.width, 1.0);
  return PointerPosition{(at->x - d.x) * scale, (at->y - d.y) * scale, scale};
}

void draw_rgb(ScaledFrame& frame, PointerPosition at) {
  const int64_t W = frame.width, H = frame.height;
  // At height 1080 and scale 1 the height term wins, 1.59 over 1.05, so the arrow stays legible in
  // large pictures.
  const double s = std::clamp(std::max(at.scale * 1.05, double(H) * 0.028 / 19), 1.0, 6.0);
  const double m = kOutline * s + 1;
  const int64_t c0 = clamp_bound(std::floor(at.x - m), W), c1 = clamp_bound(std::ceil(at.x + 12 * s + m), W);
  const int64_t r0 = clamp_bound(std::floor(at.y - m), H), r1 = clamp_bound(std::ceil(at.y + 19 * s + m), H);
  if (c0 >= c1 || r0 >= r1) return;
  for (int64_t r = r0; r < r1; ++r) {
    for (int64_t c = c0; c < c1; ++c) {
      int fill = 0, ink = 0;
      for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
          const double u = (c + (b + 0.5) * 0.25 - at.x) / s;
          const double v = (r + (a + 0.5) * 0.25 - at.y) / s;
          if (inside_arrow(u, v)) {
            ++fill;
            ++ink;
          } else if (distance_to_outline(u, v) <= kOutline) {
            ++ink;
          }
        }
      }
      const size_t i = (size_t(r) * W + size_t(c)) * 3;
      if (ink == 0 || i + 3 > frame.pixels.size()) continue;
      uint8_t* p = frame.pixels.data() + i;
      const float ai = std::min(float(ink) / 16.0f, 1.0f);
      // Dark goes down first over rim and body, then white by body coverage: with ink 16 and fill
      // 8 a channel becomes 24, then 139.
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(std::min(ai * 24.0f + (1.0f - ai) * p[k], 255.0f));
      if (fill > 0) {
        const float af = std::min(float(fill) / 16.0f, 1.0f);
        for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(std::min(af * 255.0f + (1.0f - af) * p[k], 255.0f));
      }
    }
  }
}

Result<std::unique_ptr<PointerReader>> make_pointer_reader() {
#if defined(__APPLE__)
  return make_macos_pointer_reader();
#elif defined(POINTWELL_HAVE_X11)
  return make_x11_pointer_reader();
#else
  return Error("no pointer reader on this platform");
#endif
}

}  // namespace pointwell::screen
