/*
 * Turns captured frames into tile packets holding only what changed. `TileStream::frame` gathers
 * damage, drops frames with nothing new, scales the picture if the stream is narrower, and has a
 * `TileGrid` compare tile hashes with those of the previous frame; it then sends either one JPEG
 * of the whole frame or one JPEG per changed tile. Hashing and encoding work on a `View`, so
 * scaled RGB and captured four-byte pixels share the same code. Large jobs are spread over the TBB
 * pool, with one JPEG encoder per thread.
 */
#include "screen/tiles.h"

#include <turbojpeg.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "base/logging.h"
#include "screen/hub.h"

namespace pointwell::screen {
namespace {

// The 64-bit FNV-1a start value and prime. Tiles are hashed eight bytes per step, so their values
// differ from bytewise FNV-1a and are only meant to be compared with each other.
constexpr uint64_t kFnvStart = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

logging::Logger& log() {
  static auto logger = logging::get("pointwell_server::screen");
  return logger;
}

// Reads the bytes as little-endian on any machine, so a tile hashes the same everywhere; `memcpy`
// allows unaligned addresses.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Low byte first: 0x1234 is written as 34 12. Higher bits are dropped, so callers check the range
// first with `check_packet_geometry`.
inline void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// The tile packet header.
void put_header(std::vector<uint8_t>& out, bool keyframe, uint32_t width, uint32_t height, uint32_t count) {
  // Ten bytes in all: two single bytes and four 16-bit fields. `keyframe_of` and `delta_of` count
  // on this length when they reserve space.
  out.push_back(4);
  out.push_back(keyframe ? 1 : 0);
  put16(out, width);
  put16(out, height);
  put16(out, kTileSize);
  put16(out, count);
}

// Tile packets carry sizes and counts in 16 bits.
Status check_packet_geometry(uint32_t width, uint32_t height, size_t count) {
  if (width > 0xffff || height > 0xffff || count > 0xffff) return Error("frame too large for a tile packet");
  return {};
}

// One TurboJPEG compressor and output buffer per thread.
struct Encoder {
  // Null when TurboJPEG could not start; that is checked at each encode, not here.
  tjhandle handle = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  std::vector<uint8_t> packed;
  ~Encoder() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }
  Encoder() = default;
  // The destructor frees the handle and buffer, so a copy would free them twice.
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
};

Encoder& encoder() {
  // Pool threads each get their own encoder, which lives until the thread ends, so no lock is
  // needed and the output buffer is reused from tile to tile.
  thread_local Encoder e;
  return e;
}

// Pixels to hash or encode: RGB rows (3 bytes a pixel) or captured rows
// (blue, green, red, X).
struct View {
  // Borrowed from the frame, which must outlive the view.
  const uint8_t* data = nullptr;
  size_t stride = 0;
  size_t size = 0;  // bytes behind `data`
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bpp = 3;
};

View view_of(const ScaledFrame& f) {
  return {f.pixels.data(), size_t(f.width) * 3, f.pixels.size(), f.width, f.height, 3};
}

View view_of(const RawFrame& f) { return {f.pixels.data(), f.stride, f.pixels.size(), f.width, f.height, 4}; }

// Encodes the rectangle into the thread's output buffer; the returned bytes
// stay valid until the thread's next encode.
Result<std::pair<const uint8_t*, size_t>> encode_into_thread_buffer(const View& f, uint32_t x, uint32_t y, uint32_t w,
                                                                    uint32_t h, int quality) {
  const size_t row = f.stride;
  // The sums are 64-bit so that a large `x + w` cannot wrap past the check. By the time `f.height
  // - 1` is formed, `h` is at least 1 and fits in the frame, so the height is not 0. The last row
  // may lack its padding.
  if (w == 0 || h == 0 || uint64_t(x) + w > f.width || uint64_t(y) + h > f.height || row < size_t(f.width) * f.bpp ||
      f.size < row * (f.height - 1) + size_t(f.width) * f.bpp)
    return Error("tile buffer did not match its geometry");
  Encoder& e = encoder();
  if (!e.handle) return Error("could not start the JPEG encoder");
  const uint8_t* src = f.data + size_t(y) * row + size_t(x) * f.bpp;
  // For four-byte pixels the pitch stays the frame's stride, so TurboJPEG steps over the rest of
  // each row by itself and a tile needs no copy.
  int pitch = static_cast<int>(row);
  if (f.bpp == 3 && w != f.width) {
    // RGB tiles are copied out; whole rows are used where they lie.
    e.packed.resize(size_t(w) * h * 3);
    for (uint32_t r = 0; r < h; ++r) std::memcpy(e.packed.data() + size_t(r) * w * 3, src + r * row, size_t(w) * 3);
    src = e.packed.data();
    pitch = static_cast<int>(w * 3);
  }
  // The largest size a JPEG of these dimensions can take with this subsampling. TJFLAG_NOREALLOC
  // forbids TurboJPEG to grow the buffer, so it must be large enough beforehand.
  unsigned long need = tjBufSize(static_cast<int>(w), static_cast<int>(h), TJSAMP_420);
  if (need > e.capacity) {
    // The old bytes are not needed, so the buffer is replaced rather than grown. The capacity
    // falls to 0 on failure, which makes the next encode try again.
    if (e.buffer) tjFree(e.buffer);
    e.buffer = tjAlloc(static_cast<int>(need));
    e.capacity = e.buffer ? need : 0;
    if (!e.buffer) return Error("could not allocate the JPEG buffer");
  }
  unsigned char* out = e.buffer;
  // Goes in as the room available and comes back as the length of the JPEG.
  unsigned long size = e.capacity;
  if (tjCompress2(e.handle, src, static_cast<int>(w), pitch, static_cast<int>(h), f.bpp == 4 ? TJPF_BGRX : TJPF_RGB,
                  &out, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0)
    return Error(tjGetErrorStr2(e.handle));
  return std::pair<const uint8_t*, size_t>(out, size);
}

// The frame's pixels to RGB, row padding and alpha dropped.
void bgra_to_rgb(const RawFrame& f, uint8_t* out) {
  for (uint32_t y = 0; y < f.height; ++y) {
    const uint8_t* s = f.pixels.data() + size_t(y) * f.stride;
    uint8_t* d = out + size_t(y) * f.width * 3;
    for (uint32_t x = 0; x < f.width; ++x, s += 4, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
}

// Exactly 2×2 smaller: each channel the rounded mean of four pixels.
void halve_bgra(const RawFrame& f, ScaledFrame& out) {
  for (uint32_t y = 0; y < out.height; ++y) {
    // Two input rows feed one output row, and each step of 8 bytes passes two input pixels.
    const uint8_t* a = f.pixels.data() + size_t(2 * y) * f.stride;
    const uint8_t* b = a + f.stride;
    uint8_t* d = out.pixels.data() + size_t(y) * out.width * 3;
    for (uint32_t x = 0; x < out.width; ++x, a += 8, b += 8, d += 3) {
      // Adding 2 before the shift rounds to nearest: 10, 11, 12 and 12 sum to 45, and 47 >> 2 =
      // 11.
      d[0] = static_cast<uint8_t>((a[2] + a[6] + b[2] + b[6] + 2) >> 2);
      d[1] = static_cast<uint8_t>((a[1] + a[5] + b[1] + b[5] + 2) >> 2);
      d[2] = static_cast<uint8_t>((a[0] + a[4] + b[0] + b[4] + 2) >> 2);
    }
  }
}

// Fixed-point weights of a triangle filter along one axis: for each output
// pixel a first input index and weights summing to 1 << kWeightBits.
constexpr int kWeightBits = 14;

// Output pixel i reads `count[i]` inputs from `first[i]` on, with weights starting at `i *
// stride`. Unused places hold 0, and the stride is even so that weights can be read in pairs.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<int32_t> weights;  // `stride` per output pixel
  uint32_t stride = 0;
};

// When shrinking, the triangle widens with the ratio so that all input pixels contribute; when
// enlarging, its radius stays 1, which is linear interpolation. For 1920 to 1280 the ratio is 1.5,
// and output 0 is centred at 0.75 and reaches from -0.75 to 2.25. Input -1 folds onto 0 and gives
// it 0.167 + 0.833 = 1, input 1 gets 0.5, and the scaled weights are 10923 and 5461. `in` and
// `out` must not be 0.
Taps triangle_taps(uint32_t in, uint32_t out) {
  Taps t;
  const double ratio = double(in) / out;
  const double radius = std::max(ratio, 1.0);
  // Room for the whole span from `lo` to `hi`, both rounded outwards; for a ratio of 1.5 that is 6
  // places.
  t.stride = static_cast<uint32_t>(std::ceil(radius) * 2 + 2);
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(size_t(out) * t.stride, 0);
  std::vector<double> w(t.stride);
  for (uint32_t i = 0; i < out; ++i) {
    // Pixel centres lie at half positions, hence the 0.5 here and in the distance below.
    const double center = (i + 0.5) * ratio;
    const int64_t lo = static_cast<int64_t>(std::floor(center - radius));
    const int64_t hi = static_cast<int64_t>(std::ceil(center + radius));
    const uint32_t first = static_cast<uint32_t>(std::clamp<int64_t>(lo, 0, in - 1));
    const uint32_t last = static_cast<uint32_t>(std::clamp<int64_t>(hi, 0, in - 1));
    std::fill(w.begin(), w.end(), 0.0);
    double total = 0;
    // Pixels beyond the edges repeat the edge pixel.
    for (int64_t j = lo; j <= hi; ++j) {
      const double d = std::abs(j + 0.5 - center) / radius;
      if (d >= 1) continue;
      // Several values of `j` can land on the same edge pixel, so the weights are added up, not
      // assigned.
      const uint32_t k = static_cast<uint32_t>(std::clamp<int64_t>(j, 0, in - 1)) - first;
      w[k] += 1 - d;
      total += 1 - d;
    }
    const uint32_t n = last - first + 1;
    int32_t* dst = &t.weights[size_t(i) * t.stride];
    int32_t sum = 0;
    uint32_t biggest = 0;
    for (uint32_t k = 0; k < n; ++k) {
      dst[k] = static_cast<int32_t>(std::lround(w[k] / total * (1 << kWeightBits)));
      sum += dst[k];
      if (dst[k] > dst[biggest]) biggest = k;
    }
    // Rounding can leave the sum slightly off: three equal weights round to 5461 each, 16383 in
    // all. The largest takes the difference, so a flat colour keeps its exact value.
    dst[biggest] += (1 << kWeightBits) - sum;
    // Taps of weight 0 at either end are left out.
    uint32_t skip = 0, used = n;
    while (used > 1 && dst[used - 1] == 0) --used;
    while (skip + 1 < used && dst[skip] == 0) ++skip;
    // The weights move to the front so that the first used one lies at an even place, where the
    // pairs begin.
    if (skip > 0) std::copy(dst + skip, dst + used, dst);
    // Clears what the move left behind; with an odd count, the second half of the last pair must
    // be 0.
    std::fill(dst + (used - skip), dst + t.stride, 0);
    t.first[i] = first + skip;
    t.count[i] = used - skip;
  }
  return t;
}

// The column pass keeps 7 fraction bits, so that intermediate values fit
// signed 16 bits (the SIMD path multiplies them in pairs).
constexpr int kMidBits = 7;
// 14 - 7 = 7 bits are dropped after the columns and the other 14 + 7 = 21 after the rows. A full
// 255 becomes 255 * 128 = 32640 in between, just below the signed 16-bit limit of 32767.
constexpr int kRowShift = kWeightBits - kMidBits;
constexpr uint32_t kFinalShift = kWeightBits + kMidBits;

// One output row of the vertical pass: `mid` = the weighted sum of the
// input rows, with kMidBits fraction bits.
void vertical_row(const uint8_t* src, size_t stride, size_t row_bytes, const Taps& ty, uint32_t oy,
                  std::vector<int32_t>& acc, int16_t* mid) {
  const int32_t* wy = &ty.weights[size_t(oy) * ty.stride];
  const uint32_t count = ty.count[oy];
  // Counts the bytes already written by the SIMD loop; the plain loops below finish from there.
  size_t done = 0;
#if defined(__SSE2__)
  // Two input rows at a time: their bytes interleaved as 16-bit pairs and
  // multiplied with the pair of weights (pmaddwd), eight bytes per step.
  constexpr uint32_t kMaxPairs = 16;
  const uint32_t pairs = (count + 1) / 2;
  // Up to 32 input rows fit the arrays. A stronger reduction uses more, and then the plain loops
  // do the whole row.
  if (pairs <= kMaxPairs) {
    const __m128i zero = _mm_setzero_si128();
    // Half of the last kept step, so that the shift rounds to nearest.
    const __m128i round = _mm_set1_epi32(1 << (kRowShift - 1));
    const uint8_t* ra[kMaxPairs];
    const uint8_t* rb[kMaxPairs];
    __m128i w[kMaxPairs];
    for (uint32_t p = 0; p < pairs; ++p) {
      const uint32_t k = 2 * p;
      const bool both = k + 1 < count;
      ra[p] = src + size_t(ty.first[oy] + k) * stride;
      // With an odd count the last row is paired with itself at weight 0, so no row past the taps
      // is read.
      rb[p] = both ? ra[p] + stride : ra[p];
      const int32_t wa = wy[k], wb = both ? wy[k + 1] : 0;
      // Both weights share one 32-bit lane, the first in the low half, to match the interleaving
      // of row a before row b. They fit 16 signed bits, since the largest possible weight is
      // 16384.
      w[p] = _mm_set1_epi32(int32_t(uint32_t(uint16_t(wa)) | uint32_t(uint16_t(wb)) << 16));
    }
    // Loads and stores cover whole groups of 16 bytes only, so neither passes the end of the row.
    for (; done + 16 <= row_bytes; done += 16) {
      __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
      for (uint32_t p = 0; p < pairs; ++p) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra[p] + done));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb[p] + done));
        // Interleaving with zero widens the bytes to 16 bits without a sign.
        const __m128i a0 = _mm_unpacklo_epi8(va, zero), a1 = _mm_unpackhi_epi8(va, zero);
        const __m128i b0 = _mm_unpacklo_epi8(vb, zero), b1 = _mm_unpackhi_epi8(vb, zero);
        s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi16(a0, b0), w[p]));
        s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi16(a0, b0), w[p]));
        s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi16(a1, b1), w[p]));
        s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi16(a1, b1), w[p]));
      }
      s0 = _mm_srai_epi32(_mm_add_epi32(s0, round), kRowShift);
      s1 = _mm_srai_epi32(_mm_add_epi32(s1, round), kRowShift);
      s2 = _mm_srai_epi32(_mm_add_epi32(s2, round), kRowShift);
      s3 = _mm_srai_epi32(_mm_add_epi32(s3, round), kRowShift);
      // s0 and s1 hold bytes 0 to 7, s2 and s3 bytes 8 to 15, so packing them in this order
      // restores the order of the row.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + done), _mm_packs_epi32(s0, s1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + done + 8), _mm_packs_epi32(s2, s3));
    }
  }
#endif
  if (done == row_bytes) return;
  // `acc` is shared by all output rows and still holds the previous row's sums.
  std::fill(acc.begin() + done, acc.begin() + row_bytes, 0);
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* s = src + size_t(ty.first[oy] + k) * stride;
    const int32_t wk = wy[k];
    for (size_t i = done; i < row_bytes; ++i) acc[i] += wk * s[i];
  }
  // The same rounding as the SIMD loop, so a byte comes out equal whichever loop handles it.
  for (size_t i = done; i < row_bytes; ++i)
    mid[i] = static_cast<int16_t>((acc[i] + (1 << (kRowShift - 1))) >> kRowShift);
}

inline uint8_t final_value(int32_t v) {
  // Rounds away the 21 fraction bits: 200 arrives as 200 * 128 * 16384 = 419430400 and comes back
  // as 200.
  constexpr int32_t kHalf = 1 << (kFinalShift - 1);
  return static_cast<uint8_t>(std::clamp<int32_t>((v + kHalf) >> kFinalShift, 0, 255));
}

// Triangle resize from any layout with `bpp` bytes per pixel (the red,
// green and blue bytes at the given offsets) to packed RGB. Columns first
// (whole rows weighted and summed), then along each row.
void resize_triangle(const uint8_t* src, size_t stride, uint32_t bpp, uint32_t r_off, uint32_t g_off, uint32_t b_off,
                     uint32_t width, uint32_t height, uint32_t out_w, uint32_t out_h, uint8_t* out) {
  const Taps ty = triangle_taps(height, out_h);
  const Taps tx = triangle_taps(width, out_w);
  const size_t row_bytes = size_t(width) * bpp;
  std::vector<int32_t> acc(row_bytes);
  // Room past the end for a zero-weighted extra tap.
  std::vector<int16_t> mid(row_bytes + 8 * bpp, 0);
  // The row weights as 16-bit pairs (w[k], w[k + 1]), for the SIMD path.
  std::vector<int32_t> pair_weights(tx.weights.size() / 2 + 1);
  // Since the stride is even, each output pixel's weights begin at a pair, and no pair mixes the
  // weights of two pixels.
  for (size_t i = 0; i + 1 < tx.weights.size(); i += 2)
    pair_weights[i / 2] = int32_t(uint32_t(uint16_t(tx.weights[i])) | uint32_t(uint16_t(tx.weights[i + 1])) << 16);
  for (uint32_t oy = 0; oy < out_h; ++oy) {
    // Columns are summed once per output row; all pixels of that row then read the same `mid`.
    vertical_row(src, stride, row_bytes, ty, oy, acc, mid.data());
    uint8_t* d = out + size_t(oy) * out_w * 3;
    uint32_t ox = 0;
#if defined(__SSE2__)
    // Each load takes two pixels of four 16-bit channels, so three-byte pixels go to the plain
    // loop below.
    if (bpp == 4 && tx.stride % 2 == 0) {
      // Two pixels per step: [c0 c1 c2 c3 | c0' c1' c2' c3'] regrouped into
      // channel pairs and multiplied with the pair of weights.
      for (; ox < out_w; ++ox, d += 3) {
        const int32_t* wx = &tx.weights[size_t(ox) * tx.stride];
        const int16_t* m = mid.data() + size_t(tx.first[ox]) * 4;
        __m128i sum = _mm_setzero_si128();
        // With an odd count the last step also loads the pixel after the taps, at weight 0. At the
        // right edge that pixel lies in the spare room behind `mid`.
        for (uint32_t k = 0; k < tx.count[ox]; k += 2, m += 8) {
          __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
          v = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));  // [c0c1 c0'c1' c2c3 c2'c3']
          v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));
          v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));  // [c0 c0' c1 c1' c2 c2' c3 c3']
          // With stride 6, output pixel 2 at k = 2 uses pair 6 + 1 = 7, which holds weights 14 and
          // 15, the same as 2 * 6 + 2 and the one after.
          sum = _mm_add_epi32(sum, _mm_madd_epi16(v, _mm_set1_epi32(pair_weights[size_t(ox) * tx.stride / 2 + k / 2])));
        }
        sum = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kFinalShift - 1))), kFinalShift);
        sum = _mm_packs_epi32(sum, sum);
        // The unsigned pack clamps to 0..255, as `final_value` does, and leaves the four channels
        // in the low 32 bits in memory order, so an offset of n is a shift by 8 * n.
        const uint32_t c = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum)));
        d[0] = static_cast<uint8_t>(c >> (8 * r_off));
        d[1] = static_cast<uint8_t>(c >> (8 * g_off));
        d[2] = static_cast<uint8_t>(c >> (8 * b_off));
      }
    }
#endif
    // Starts at 0 when the SIMD loop did not run and has nothing left to do when it did.
    for (; ox < out_w; ++ox, d += 3) {
      const int32_t* wx = &tx.weights[size_t(ox) * tx.stride];
      const int16_t* m = mid.data() + size_t(tx.first[ox]) * bpp;
      int32_t r = 0, g = 0, b = 0;
      for (uint32_t k = 0; k < tx.count[ox]; ++k, m += bpp) {
        r += wx[k] * m[r_off];
        g += wx[k] * m[g_off];
        b += wx[k] * m[b_off];
      }
      d[0] = final_value(r);
      d[1] = final_value(g);
      d[2] = final_value(b);
    }
  }
}

}  // namespace

std::pair<uint32_t, uint32_t> scaled_size(uint32_t width, uint32_t height, uint32_t max_width) {
  max_width = std::max<uint32_t>(max_width, 1);
  if (max_width >= width) return {width, height};
  double h = std::round(double(max_width) / width * height);
  return {max_width, static_cast<uint32_t>(std::max(h, 1.0))};
}

std::vector<uint8_t> resize_triangle_rgb(const uint8_t* rgb, uint32_t width, uint32_t height, uint32_t out_w,
                                         uint32_t out_h) {
  std::vector<uint8_t> out(size_t(out_w) * out_h * 3);
  // A zero size would divide by zero in the taps, so it skips the filter.
  if (width && height && out_w && out_h)
    resize_triangle(rgb, size_t(width) * 3, 3, 0, 1, 2, width, height, out_w, out_h, out.data());
  return out;
}

Status check_frame(const RawFrame& f) {
  if (f.stride < size_t(f.width) * 4) return Error("stride shorter than a row");
  // Asks for the full stride on the last row too, which is stricter than the check in
  // `encode_into_thread_buffer`.
  if (f.pixels.size() < f.stride * f.height) return Error("frame shorter than its geometry");
  return {};
}

Status scale_frame_into(const RawFrame& f, uint32_t max_width, ScaledFrame& out) {
  PW_TRY(check_frame(f));
  // The new size picks one of three ways: same width, only the conversion to RGB; exactly half in
  // both directions, such as 1920x1080 to 960x540, a mean of four pixels; anything else, the
  // triangle filter.
  auto [w, h] = scaled_size(f.width, f.height, max_width);
  out.width = w;
  out.height = h;
  // Every byte is written below: a buffer of the same size is reused as it is.
  out.pixels.resize(size_t(w) * h * 3);
  if (w == f.width) {
    bgra_to_rgb(f, out.pixels.data());
  } else if (f.width == 2 * w && f.height == 2 * h) {
    halve_bgra(f, out);
  } else {
    // Same pixels as converting to RGB first and resizing that: the filter
    // reads the red, green and blue bytes where they lie.
    resize_triangle(f.pixels.data(), f.stride, 4, 2, 1, 0, f.width, f.height, w, h, out.pixels.data());
  }
  return {};
}

Result<ScaledFrame> scale_frame(const RawFrame& f, uint32_t max_width) {
  ScaledFrame out;
  PW_TRY(scale_frame_into(f, max_width, out));
  return out;
}

uint64_t fingerprint(const RawFrame& frame) {
  const size_t len = frame.pixels.size();
  // Samples large frames instead of reading them whole: 1920x1080 at four bytes is 8294400 bytes,
  // so every 2025th byte is read, 4096 in all. Up to 8191 bytes, each one counts.
  const size_t step = len > 8191 ? len / 4096 : 1;
  const uint8_t* p = frame.pixels.data();
  uint64_t h = kFnvStart;
  for (size_t i = 0; i < len; i += step) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

namespace {

uint64_t hash_tile(const View& f, uint32_t column, uint32_t row) {
  const uint32_t x0 = column * kTileSize, y0 = row * kTileSize;
  // Tiles at the right and bottom edges are cut to the frame: in a width of 1366, column 10 starts
  // at 1280 and is 86 pixels wide. The tile must lie inside the grid, or the subtraction wraps.
  const uint32_t w = std::min(kTileSize, f.width - x0), h = std::min(kTileSize, f.height - y0);
  const size_t slice = size_t(w) * f.bpp;
  uint64_t hash = kFnvStart;
  for (uint32_t y = y0; y < y0 + h; ++y) {
    const uint8_t* p = f.data + size_t(y) * f.stride + size_t(x0) * f.bpp;
    size_t i = 0;
    // Must mix the bytes exactly as `hash_full_tiles` does, because the grid compares hashes
    // without knowing which of the two made them.
    for (; i + 8 <= slice; i += 8) hash = (hash ^ load64(p + i)) * kFnvPrime;
    for (; i < slice; ++i) hash = (hash ^ p[i]) * kFnvPrime;
  }
  return hash;
}

// Hashes N full-width tiles of one height side by side, wherever they lie
// in the frame: N independent multiply chains keep the multiplier busy where
// one chain would wait on each product.
template <int N, uint32_t Bpp>
void hash_full_tiles(const View& f, const TilePos* tiles, uint32_t h, uint64_t* out) {
  // 384 or 512 bytes for 128-pixel tiles, both multiples of 8, so the loop needs no bytewise tail.
  constexpr size_t kSlice = size_t(kTileSize) * Bpp;
  const uint8_t* p[N];
  uint64_t hs[N];
  for (int k = 0; k < N; ++k) {
    p[k] = f.data + size_t(tiles[k].row) * kTileSize * f.stride + size_t(tiles[k].column) * kSlice;
    hs[k] = kFnvStart;
  }
  for (uint32_t y = 0; y < h; ++y) {
    // Each step advances all N chains by one word; the products do not depend on each other and
    // can overlap in the processor.
    for (size_t i = 0; i < kSlice; i += 8)
      for (int k = 0; k < N; ++k) hs[k] = (hs[k] ^ load64(p[k] + i)) * kFnvPrime;
    for (int k = 0; k < N; ++k) p[k] += f.stride;
  }
  for (int k = 0; k < N; ++k) out[k] = hs[k];
}

template <int N>
void hash_full_tiles(const View& f, const TilePos* tiles, uint32_t h, uint64_t* out) {
  // Makes the pixel size a compile-time constant, so the inner loop has a fixed length.
  if (f.bpp == 4) hash_full_tiles<N, 4>(f, tiles, h, out);
  else hash_full_tiles<N, 3>(f, tiles, h, out);
}

// The hashes of n tiles of the grid into `out`, one each. Full-width tiles
// that follow each other with the same height (any columns and rows: a
// moving box touches two or four tiles in two rows) go eight, four or two at
// a time; the rest one by one.
void hash_tiles(const View& f, const TilePos* tiles, size_t n, uint64_t* out) {
  auto height_of = [&](const TilePos& t) { return std::min(kTileSize, f.height - uint32_t(t.row) * kTileSize); };
  auto full_width = [&](const TilePos& t) { return (uint32_t(t.column) + 1) * kTileSize <= f.width; };
  size_t i = 0;
  while (i < n) {
    // The first tile's height sets the group's, since all tiles in a group share one row loop.
    const uint32_t h = height_of(tiles[i]);
    size_t same = 0;
    while (i + same < n && same < 8 && full_width(tiles[i + same]) && height_of(tiles[i + same]) == h) ++same;
    // A run shorter than eight is split: seven alike tiles go as 4, then 2, then 1, as the outer
    // loop counts again from the next tile.
    if (same == 8) {
      hash_full_tiles<8>(f, tiles + i, h, out + i);
    } else if (same >= 4) {
      hash_full_tiles<4>(f, tiles + i, h, out + i);
      same = 4;
    } else if (same >= 2) {
      hash_full_tiles<2>(f, tiles + i, h, out + i);
      same = 2;
    } else {
      out[i] = hash_tile(f, tiles[i].column, tiles[i].row);
      same = 1;
    }
    i += same;
  }
}

// Compares tiles with the stored hashes and stores the new ones in the same pass, so a change is
// reported once. With `dirty`, other tiles keep their old hash unread, so the list must cover
// everything that changed since the last call.
TileGrid::Diff diff_view(TileGrid& grid, bool& raw, const View& f, bool as_raw, const std::vector<TilePos>* dirty) {
  TileGrid::Diff d;
  const uint32_t cols = tile_columns(f.width), rows = tile_rows(f.height);
  // Hashes of three-byte and four-byte pixels cannot be compared, so a switch between scaled and
  // captured frames starts over like a new size.
  if (f.width != grid.width || f.height != grid.height || raw != as_raw) {
    grid.width = f.width;
    grid.height = f.height;
    raw = as_raw;
    grid.hashes.assign(size_t(cols) * rows, 0);
    d.resized = true;
    dirty = nullptr;  // every tile
  }
  if (f.size < f.stride * f.height || f.stride < size_t(f.width) * f.bpp) return d;
  std::vector<TilePos> look;
  if (dirty) {
    look.reserve(dirty->size());
    for (const TilePos& t : *dirty)
      if (t.column < cols && t.row < rows) look.push_back(t);
  } else {
    look.reserve(size_t(cols) * rows);
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < cols; ++c) look.push_back({static_cast<uint16_t>(c), static_cast<uint16_t>(r)});
  }
  std::vector<uint64_t> now(look.size());
  // Many tiles spread over the pool, in pieces of whole groups of eight.
  constexpr size_t kPiece = 16;
  // Each piece writes only its own range of `now`, so no lock is needed. 100 tiles make (100 + 15)
  // / 16 = 7 pieces, the last with 4 tiles.
  if (look.size() >= 64) {
    tbb::parallel_for(size_t(0), (look.size() + kPiece - 1) / kPiece, [&](size_t p) {
      const size_t at = p * kPiece;
      hash_tiles(f, look.data() + at, std::min(kPiece, look.size() - at), now.data() + at);
    });
  } else {
    hash_tiles(f, look.data(), look.size(), now.data());
  }
  for (size_t k = 0; k < look.size(); ++k) {
    const size_t i = size_t(look[k].row) * cols + look[k].column;
    // After a resize the stored 0 is only a filler, so tiles count as changed without looking at
    // it.
    if (d.resized || grid.hashes[i] != now[k]) d.changed.push_back(look[k]);
    grid.hashes[i] = now[k];
  }
  return d;
}

}  // namespace

uint64_t tile_hash(const ScaledFrame& f, uint32_t column, uint32_t row) { return hash_tile(view_of(f), column, row); }

TileGrid::Diff TileGrid::diff(const ScaledFrame& f) {
  View v = view_of(f);
  // An RGB buffer shorter than its geometry is not hashed.
  if (f.pixels.size() < size_t(f.width) * f.height * 3) v.size = 0;
  return diff_view(*this, raw_, v, false, nullptr);
}

TileGrid::Diff TileGrid::diff(const RawFrame& f, const std::vector<TilePos>* dirty) {
  return diff_view(*this, raw_, view_of(f), true, dirty);
}

void add_damage(Damage& into, const Damage& more) {
  // Unknown wins: once either side is unset the sum stays unset, whatever is added later, until
  // the caller starts a new list.
  if (!into || !more) {
    into.reset();
    return;
  }
  into->insert(into->end(), more->begin(), more->end());
  // Past 64 rectangles the list becomes one box around them all, which bounds its length but may
  // cover unchanged pixels between them. Rectangles at 0,0 of 10x10 and at 100,50 of 20x20 would
  // give 0,0 of 120x70.
  constexpr size_t kMaxRects = 64;
  if (into->size() <= kMaxRects) return;
  uint64_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
  for (const FrameRect& r : *into) {
    // An empty rectangle must not stretch the box to its position.
    if (r.width == 0 || r.height == 0) continue;
    x0 = std::min<uint64_t>(x0, r.x);
    y0 = std::min<uint64_t>(y0, r.y);
    x1 = std::max<uint64_t>(x1, uint64_t(r.x) + r.width);
    y1 = std::max<uint64_t>(y1, uint64_t(r.y) + r.height);
  }
  into->clear();
  // Fails when all rectangles were empty; the list then stays empty, which means no change rather
  // than unknown.
  if (x1 > x0 && y1 > y0)
    into->push_back({uint32_t(x0), uint32_t(y0), uint32_t(std::min<uint64_t>(x1 - x0, UINT32_MAX)),
                     uint32_t(std::min<uint64_t>(y1 - y0, UINT32_MAX))});
}

std::vector<TilePos> tiles_touching(const std::vector<FrameRect>& rects, uint32_t width, uint32_t height) {
  const uint32_t cols = tile_columns(width), rows = tile_rows(height);
  // One mark per tile, so rectangles that overlap yield a tile once, and the result comes out row
  // by row.
  std::vector<uint8_t> hit(size_t(cols) * rows, 0);
  for (const FrameRect& r : rects) {
    if (r.width == 0 || r.height == 0 || r.x >= width || r.y >= height) continue;
    // Clipped to the frame, with a 64-bit sum that cannot wrap. The end is exclusive, hence the -
    // 1 below: x 120 with width 10 ends at 130 and touches columns 0 and 1, while one ending at
    // 128 touches only column 0.
    const uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(r.x) + r.width, width));
    const uint32_t y1 = uint32_t(std::min<uint64_t>(uint64_t(r.y) + r.height, height));
    for (uint32_t row = r.y / kTileSize; row <= (y1 - 1) / kTileSize; ++row)
      for (uint32_t c = r.x / kTileSize; c <= (x1 - 1) / kTileSize; ++c) hit[size_t(row) * cols + c] = 1;
  }
  std::vector<TilePos> out;
  for (uint32_t row = 0; row < rows; ++row)
    for (uint32_t c = 0; c < cols; ++c)
      if (hit[size_t(row) * cols + c]) out.push_back({static_cast<uint16_t>(c), static_cast<uint16_t>(row)});
  return out;
}

Result<std::vector<uint8_t>> encode_region(const ScaledFrame& f, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                           int quality) {
  auto jpeg = encode_into_thread_buffer(view_of(f), x, y, w, h, quality);
  PW_TRY(jpeg);
  // Copied out because the thread's next encode overwrites the buffer.
  return std::vector<uint8_t>(jpeg->first, jpeg->first + jpeg->second);
}

namespace {

Result<std::vector<uint8_t>> keyframe_of(const View& f, int quality) {
  // A keyframe is a packet with a single tile at column 0, row 0 that covers the whole frame.
  PW_TRY(check_packet_geometry(f.width, f.height, 1));
  auto jpeg = encode_into_thread_buffer(f, 0, 0, f.width, f.height, quality);
  PW_TRY(jpeg);
  std::vector<uint8_t> out;
  // 10 bytes of header plus 8 for the tile's column, row and length.
  out.reserve(18 + jpeg->second);
  put_header(out, true, f.width, f.height, 1);
  put16(out, 0);
  put16(out, 0);
  put32(out, static_cast<uint32_t>(jpeg->second));
  out.insert(out.end(), jpeg->first, jpeg->first + jpeg->second);
  return out;
}

Result<std::vector<uint8_t>> delta_of(const View& f, const std::vector<TilePos>& tiles, int quality) {
  PW_TRY(check_packet_geometry(f.width, f.height, tiles.size()));
  // One slot per tile: threads may finish in any order, yet the packet keeps the order of `tiles`.
  std::vector<std::vector<uint8_t>> parts(tiles.size());
  // A few tiles are encoded here: waking the pool costs more than they do.
  constexpr size_t kSerialTiles = 8;
  if (tiles.size() < kSerialTiles) {
    for (size_t i = 0; i < tiles.size(); ++i) {
      const uint32_t x = uint32_t(tiles[i].column) * kTileSize, y = uint32_t(tiles[i].row) * kTileSize;
      // A tile outside the frame gets size 0, which the encoder refuses, so the whole delta fails
      // rather than going out without that tile.
      const uint32_t w = x < f.width ? std::min(kTileSize, f.width - x) : 0;
      const uint32_t h = y < f.height ? std::min(kTileSize, f.height - y) : 0;
      auto jpeg = encode_into_thread_buffer(f, x, y, w, h, quality);
      PW_TRY(jpeg);
      parts[i].assign(jpeg->first, jpeg->first + jpeg->second);
    }
  }
  std::mutex failed_mutex;
  std::optional<Error> failed;
  // A context of its own, so that cancelling stops the remaining tiles of this loop.
  tbb::task_group_context group;
  if (tiles.size() >= kSerialTiles)
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, tiles.size(), 1),
        [&](const tbb::blocked_range<size_t>& range) {
          for (size_t i = range.begin(); i != range.end(); ++i) {
            // Skips tiles not yet begun once another one has failed.
            if (group.is_group_execution_cancelled()) return;
            const uint32_t x = uint32_t(tiles[i].column) * kTileSize, y = uint32_t(tiles[i].row) * kTileSize;
            const uint32_t w = x < f.width ? std::min(kTileSize, f.width - x) : 0;
            const uint32_t h = y < f.height ? std::min(kTileSize, f.height - y) : 0;
            auto jpeg = encode_into_thread_buffer(f, x, y, w, h, quality);
            if (!jpeg.ok()) {
              std::lock_guard lock(failed_mutex);
              // Only the first failure to arrive is kept, and with several it need not be the
              // lowest tile.
              if (!failed) failed.emplace(std::move(jpeg).error());
              group.cancel_group_execution();
              return;
            }
            parts[i].assign(jpeg->first, jpeg->first + jpeg->second);
          }
        },
        tbb::simple_partitioner(), group);
  // `parallel_for` has returned and its tasks are done, so `failed` can be read without the lock.
  if (failed) return std::move(*failed);
  // The header's 10 bytes, then 8 bytes in front of each JPEG: two tiles of 500 and 700 bytes make
  // 1226.
  size_t total = 10;
  for (const auto& p : parts) total += 8 + p.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  put_header(out, false, f.width, f.height, static_cast<uint32_t>(tiles.size()));
  for (size_t i = 0; i < tiles.size(); ++i) {
    put16(out, tiles[i].column);
    put16(out, tiles[i].row);
    put32(out, static_cast<uint32_t>(parts[i].size()));
    out.insert(out.end(), parts[i].begin(), parts[i].end());
  }
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> encode_keyframe(const ScaledFrame& f, int quality) {
  return keyframe_of(view_of(f), quality);
}

Result<std::vector<uint8_t>> encode_delta(const ScaledFrame& f, const std::vector<TilePos>& tiles, int quality) {
  return delta_of(view_of(f), tiles, quality);
}

Result<std::vector<uint8_t>> encode_keyframe(const RawFrame& f, int quality) {
  // The stride and buffer are checked before a view is made, because the view itself checks
  // nothing.
  PW_TRY(check_frame(f));
  return keyframe_of(view_of(f), quality);
}

Result<std::vector<uint8_t>> encode_delta(const RawFrame& f, const std::vector<TilePos>& tiles, int quality) {
  PW_TRY(check_frame(f));
  return delta_of(view_of(f), tiles, quality);
}

CursorPacket cursor_packet(uint16_t x, uint16_t y, bool visible) {
  // All hidden cursors give the same packet, wherever the pointer is.
  if (!visible) x = y = 0;
  return {5,
          static_cast<uint8_t>(visible ? 1 : 0),
          static_cast<uint8_t>(x),
          static_cast<uint8_t>(x >> 8),
          static_cast<uint8_t>(y),
          static_cast<uint8_t>(y >> 8)};
}

// Runs in a fixed order: add the damage, decide whether anything is due, scale, announce a new
// size, compare tiles, send. `pending_` is cleared only after the tiles were compared, so a frame
// dropped earlier leaves its damage for the next one.
void TileStream::frame(Hub& hub, const RawFrame& raw, uint64_t fp, TileSettings settings, Clock::time_point now) {
  using namespace std::chrono_literals;
  // Also true for the first frame, when no settings are stored yet, so a stream starts with a
  // keyframe.
  const bool settings_changed = !settings_ || *settings_ != settings;
  settings_ = settings;
  last_frame_at_ = now;
  add_damage(pending_, raw.damage);

  bool force = false;
  // Requests are answered at most every 500 ms. One that comes sooner leaves the flag set, so a
  // later frame picks it up.
  if (hub.force_keyframe.load(std::memory_order_relaxed) && (!last_keyframe_at_ || now - *last_keyframe_at_ >= 500ms)) {
    hub.force_keyframe.store(false, std::memory_order_relaxed);
    last_keyframe_at_ = now;
    force = true;
  } else {
    force = settings_changed;
  }
  // Known changes decide alone; without them, the fingerprint.
  if (!force && (pending_ ? pending_->empty() : last_fingerprint_ == fp)) return;

  if (auto bad = check_frame(raw); !bad.ok()) {
    log()->warn("tile scale failed: {}", bad.error().render());
    return;
  }
  // At the frame's own size the captured pixels are hashed and encoded as
  // they are; a smaller stream works on the scaled frame.
  const bool direct = scaled_size(raw.width, raw.height, settings.width).first == raw.width;
  if (!direct) {
    // `scaled_` is a member so that its buffer is reused from frame to frame.
    if (auto scaled = scale_frame_into(raw, settings.width, scaled_); !scaled.ok()) {
      log()->warn("tile scale failed: {}", scaled.error().render());
      return;
    }
  }
  const uint32_t width = direct ? raw.width : scaled_.width, height = direct ? raw.height : scaled_.height;
  if (width != hub.stream_width.load(std::memory_order_relaxed) ||
      height != hub.stream_height.load(std::memory_order_relaxed)) {
    hub.stream_width.store(width, std::memory_order_relaxed);
    hub.stream_height.store(height, std::memory_order_relaxed);
    ScreenPacket size;
    size.kind = ScreenPacket::Kind::Size;
    size.width = width;
    size.height = height;
    // Sent before any tiles of the new size, and followed by a keyframe because `force` is set.
    hub.screen_tx.send(std::move(size));
    force = true;
  }

  TileGrid::Diff diff;
  if (direct) {
    std::vector<TilePos> dirty;
    if (pending_) dirty = tiles_touching(*pending_, raw.width, raw.height);
    // Unknown damage passes no list, so all tiles are hashed.
    diff = grid_.diff(raw, pending_ ? &dirty : nullptr);
  } else {
    // Scaling spreads a change over its neighbours: every tile is hashed.
    diff = grid_.diff(scaled_);
  }
  // The fingerprint counts only while changes are unknown.
  if (pending_) last_fingerprint_.reset();
  else last_fingerprint_ = fp;
  // The grid now holds this frame's hashes, so gathering starts again from "nothing changed".
  pending_.emplace();

  const size_t total = size_t(tile_columns(width)) * tile_rows(height);
  // Above 60 percent changed tiles, one JPEG of the whole frame is sent instead. With 135 tiles,
  // 82 changed give 820 > 810 and a keyframe, while 81 give 810 and a delta.
  if (force || diff.resized || (total > 0 && 10 * diff.changed.size() > 6 * total)) {
    auto packet = direct ? encode_keyframe(raw, kTileQuality) : encode_keyframe(scaled_, kTileQuality);
    if (packet.ok()) {
      ScreenPacket p;
      p.kind = ScreenPacket::Kind::Tiles;
      p.keyframe = true;
      // The bytes are constant behind a shared pointer, so copies of the packet share them.
      p.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(packet).value());
      hub.screen_tx.send(std::move(p));
      // Any keyframe answers a waiting request, whatever caused it, and the 500 ms count from
      // here.
      hub.force_keyframe.store(false, std::memory_order_relaxed);
      last_keyframe_at_ = now;
    } else {
      log()->warn("keyframe encode failed: {}", packet.error().render());
    }
  } else if (!diff.changed.empty()) {
    // Reached only when some hash differs; damage that left the pixels the same sends nothing.
    auto packet =
        direct ? encode_delta(raw, diff.changed, kTileQuality) : encode_delta(scaled_, diff.changed, kTileQuality);
    if (packet.ok()) {
      ScreenPacket p;
      p.kind = ScreenPacket::Kind::Tiles;
      p.keyframe = false;
      p.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(packet).value());
      hub.screen_tx.send(std::move(p));
    } else {
      log()->warn("delta encode failed: {}", packet.error().render());
    }
  }
}

}  // namespace pointwell::screen
