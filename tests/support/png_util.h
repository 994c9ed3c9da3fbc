// PNG helpers for tests: make an image, encode it, decode one back.
#pragma once

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

namespace pointwell::testing {

struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // RGBA rows
  const uint8_t* at(uint32_t x, uint32_t y) const { return &pixels[(size_t(y) * width + x) * 4]; }
};

// An image whose pixel (x, y) is `pixel(x, y)` as 0xRRGGBBAA.
inline Rgba make_image(uint32_t w, uint32_t h, const std::function<uint32_t(uint32_t, uint32_t)>& pixel) {
  Rgba img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t v = pixel(x, y);
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 4];
      p[0] = v >> 24;
      p[1] = v >> 16;
      p[2] = v >> 8;
      p[3] = v;
    }
  return img;
}

inline std::vector<uint8_t> encode_png(const Rgba& img, int level = 1) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  spng_ihdr ihdr{};
  ihdr.width = img.width;
  ihdr.height = img.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, img.pixels.data(), img.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  int err = 0;
  auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

// Decodes to RGBA; nothing when the bytes are not a PNG. `color_type` gets
// the file's colour type.
inline std::optional<Rgba> decode_png(const std::vector<uint8_t>& png, int* color_type = nullptr) {
  spng_ctx* ctx = spng_ctx_new(0);
  std::optional<Rgba> out;
  spng_ihdr ihdr;
  size_t size = 0;
  if (spng_set_png_buffer(ctx, png.data(), png.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    Rgba img{ihdr.width, ihdr.height, std::vector<uint8_t>(size)};
    if (spng_decode_image(ctx, img.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) == 0) out = std::move(img);
    if (color_type) *color_type = ihdr.color_type;
  }
  spng_ctx_free(ctx);
  return out;
}

}  // namespace pointwell::testing
