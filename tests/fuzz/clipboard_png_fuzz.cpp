// The clipboard's picture path: decode, shrink, encode. Any bytes give a
// PNG or nothing; a PNG that comes out decodes again, is as wide as the
// input or the bound (whichever is smaller) and as tall as the aspect ratio
// makes it, and passing it through again without a bound keeps its size.
// Each input is tried with the clipboard's own bound, half its width and
// a width of one pixel, so that the shrinking runs on small pictures too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "desktop/clipboard.h"
#include "fuzz_check.h"

using namespace pointwell;

namespace {

struct Size {
  uint32_t width = 0, height = 0;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The size in a PNG's header: the signature, then the IHDR chunk first.
std::optional<Size> header_size(std::span<const uint8_t> png) {
  if (png.size() < 24 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return Size{be32(png.data() + 16), be32(png.data() + 20)};
}

void check(std::span<const uint8_t> bytes, uint32_t max_width) {
  auto out = clipboard::bounded_png(bytes, max_width);
  if (!out) return;
  auto in_size = header_size(bytes);
  FUZZ_CHECK(in_size);  // it decoded, so it was a PNG with its header first
  auto out_size = header_size(*out);
  FUZZ_CHECK(out_size);
  Size expect = *in_size;
  if (max_width > 0 && in_size->width > max_width) {
    expect.width = max_width;
    expect.height = uint32_t(std::max<uint64_t>(uint64_t(in_size->height) * max_width / in_size->width, 1));
  }
  FUZZ_CHECK(out_size->width == expect.width && out_size->height == expect.height);
  auto again = clipboard::bounded_png(*out, 0);
  FUZZ_CHECK(again);
  auto again_size = header_size(*again);
  FUZZ_CHECK(again_size && again_size->width == expect.width && again_size->height == expect.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  check(bytes, clipboard::kMaxWidth);
  if (auto s = header_size(bytes); s && s->width > 1) {
    check(bytes, s->width / 2);
    check(bytes, 1);
  }
  return 0;
}
