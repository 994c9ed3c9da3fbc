/*
 * Turns raw pasteboard contents into a `Clip` and checks what is put back. A change count that
 * moved makes `ChangeWatch::poll` call `read`, which drops concealed content and empty text and
 * passes images through `bounded_png`: decode to RGBA, shrink if too wide, encode again. The
 * watcher thread repeats that step and broadcasts the result, holding its own reference to the
 * pasteboard. `system_pasteboard` picks the backend once, and callers then share that one object.
 * Backends that read one type at a time get their `Contents` from `typed::read_offered`.
 */
#include "desktop/clipboard.h"

#include <pthread.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/logging.h"

namespace pointwell::clipboard {

#if defined(__APPLE__)
// Declared outside the unnamed namespace below; inside it this would name a different function,
// local to this file, and would not link with the definition.
std::shared_ptr<Pasteboard> make_macos_pasteboard();
#endif

namespace {

// Kept for the life of the process: the watcher may still log while the
// process exits and static objects go.
const logging::Logger& logger() {
  static const auto* log = new logging::Logger(logging::get("pointwell_server::clipboard"));
  return *log;
}

// The constant change count means `ChangeWatch::poll` finds nothing new here, and the false
// results make `write` and `write_png` report a refusal. `wait_for_change` is inherited and
// answers false at once, so a watcher polls at its interval.
class Headless final : public Pasteboard {
 public:
  uint64_t change_count() override { return 0; }
  Contents contents() override { return {}; }
  bool set_text(const std::string&) override { return false; }
  bool set_png(std::vector<uint8_t>) override { return false; }
};

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// The length test comes first so that `memcmp` cannot read past the end of short or empty data.
bool has_png_signature(std::span<const uint8_t> bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0;
}

// Pixels are packed four bytes each, row after row without padding, so `rgba` holds width * height
// * 4 bytes. The resize and the encoder compute their offsets from that.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Frees the context on each early return of the decoder and encoder. `ctx` is null when it could
// not be allocated, so test it before use.
struct SpngCtx {
  explicit SpngCtx(int flags) : ctx(spng_ctx_new(flags)) {}
  ~SpngCtx() { spng_ctx_free(ctx); }
  spng_ctx* ctx;
};

std::optional<Image> decode_png(std::span<const uint8_t> bytes) {
  if (!has_png_signature(bytes)) return std::nullopt;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Fuzz builds only: mutated pictures get past the checksums to the decoder.
  SpngCtx c(SPNG_CTX_IGNORE_ADLER32);
  if (!c.ctx) return std::nullopt;
  spng_set_crc_action(c.ctx, SPNG_CRC_USE, SPNG_CRC_USE);
#else
  SpngCtx c(0);
  if (!c.ctx) return std::nullopt;
#endif
  // The limits have to be set before decoding starts. Sides are capped at 65536 pixels, a chunk at
  // 16 MiB and the stored chunks together at 64 MiB.
  spng_set_image_limits(c.ctx, 1u << 16, 1u << 16);
  spng_set_chunk_limits(c.ctx, 16u << 20, 64u << 20);
  if (spng_set_png_buffer(c.ctx, bytes.data(), bytes.size()) != 0) return std::nullopt;
  size_t size = 0;
  // Checked before the pixel buffer is allocated, so a small file that declares huge dimensions
  // costs no memory. The limit of 256 MiB is 67108864 pixels at four bytes: 8192x8192 just passes,
  // one more row does not.
  if (spng_decoded_image_size(c.ctx, SPNG_FMT_RGBA8, &size) != 0 || size > kMaxDecodedBytes) return std::nullopt;
  spng_ihdr ihdr;
  if (spng_get_ihdr(c.ctx, &ihdr) != 0) return std::nullopt;
  Image img;
  img.width = ihdr.width;
  img.height = ihdr.height;
  img.rgba.resize(size);
  if (spng_decode_image(c.ctx, img.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) return std::nullopt;
  return img;
}

// Where each output sample of a triangle-filtered resize takes its input:
// the first input index and fixed-point weights (sum 1 << kShift).
constexpr int kShift = 14;
struct Taps {
  std::vector<uint32_t> start;
  std::vector<uint32_t> count;
  std::vector<int32_t> weights;  // `count[i]` weights per output, packed, from offset[i]
  std::vector<uint32_t> offset;
};

// Example with in = 4, out = 2: scale and radius are 2, and output 0 has its center at 1. Inputs 0
// to 3 weigh 0.75, 0.75, 0.25 and 0; the last is dropped and the sum is 1.75. In fixed point that
// gives 7022, 7022 and 2341, one more than 16384, so the first becomes 7021.
Taps triangle_taps(uint32_t in, uint32_t out) {
  Taps t;
  const double scale = double(in) / out;
  const double radius = std::max(scale, 1.0);  // the filter widens when shrinking
  std::vector<double> w;
  for (uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    // The range is cut off at the image's edges. Dividing by the sum of the weights that remain
    // keeps border pixels at full brightness.
    int64_t lo = std::max<int64_t>(0, int64_t(std::floor(center - radius)));
    int64_t hi = std::min<int64_t>(in - 1, int64_t(std::ceil(center + radius)));
    w.clear();
    double sum = 0;
    for (int64_t i = lo; i <= hi; ++i) {
      double d = std::abs((i + 0.5) - center) / radius;
      double v = d < 1 ? 1 - d : 0;
      w.push_back(v);
      sum += v;
    }
    // Drop zero weights at both ends.
    size_t first = 0, last = w.size();
    while (first < last && w[first] == 0) ++first;
    while (last > first && w[last - 1] == 0) --last;
    if (first == last) {  // cannot happen with radius >= 1; keep the nearest pixel
      first = 0;
      last = 1;
      w[0] = sum = 1;
    }
    t.start.push_back(uint32_t(lo + first));
    t.count.push_back(uint32_t(last - first));
    t.offset.push_back(uint32_t(t.weights.size()));
    int32_t total = 0;
    for (size_t i = first; i < last; ++i) {
      int32_t q = int32_t(std::lround(w[i] / sum * (1 << kShift)));
      t.weights.push_back(q);
      total += q;
    }
    // Rounding may leave the sum a little off; the largest weight absorbs it.
    auto begin = t.weights.end() - (last - first);
    *std::max_element(begin, t.weights.end()) += (1 << kShift) - total;
  }
  return t;
}

// Adding half a unit before the shift rounds to nearest: 24576, which is 1.5, becomes 32768 >> 14
// = 2. A full sample of 255 * 16384 = 4177920 fits easily in `int32_t`.
inline uint8_t clamp_round(int32_t acc) {
  int32_t v = (acc + (1 << (kShift - 1))) >> kShift;
  return uint8_t(std::clamp(v, 0, 255));
}

// A separable triangle (bilinear) resize of RGBA pixels.
Image resize(const Image& src, uint32_t w, uint32_t h) {
  // The weights depend only on the column or the row, so they are worked out once here and reused
  // for the whole picture.
  const Taps tx = triangle_taps(src.width, w);
  const Taps ty = triangle_taps(src.height, h);
  // Horizontal pass: every source row to `w` pixels.
  std::vector<uint8_t> mid(size_t(w) * src.height * 4);
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* row = src.rgba.data() + size_t(y) * src.width * 4;
    uint8_t* out = mid.data() + size_t(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x) {
      const int32_t* wt = tx.weights.data() + tx.offset[x];
      const uint8_t* p = row + size_t(tx.start[x]) * 4;
      int32_t r = 0, g = 0, b = 0, a = 0;
      for (uint32_t k = 0; k < tx.count[x]; ++k, p += 4) {
        r += wt[k] * p[0];
        g += wt[k] * p[1];
        b += wt[k] * p[2];
        a += wt[k] * p[3];
      }
      out[x * 4 + 0] = clamp_round(r);
      out[x * 4 + 1] = clamp_round(g);
      out[x * 4 + 2] = clamp_round(b);
      out[x * 4 + 3] = clamp_round(a);
    }
  }
  // Vertical pass, a whole row at a time so memory is read in order.
  Image dst;
  dst.width = w;
  dst.height = h;
  dst.rgba.resize(size_t(w) * h * 4);
  // One running sum per output byte of a row; it is rounded only after all source rows are added,
  // so the vertical pass rounds once.
  std::vector<int32_t> acc(size_t(w) * 4);
  for (uint32_t y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const int32_t* wt = ty.weights.data() + ty.offset[y];
    for (uint32_t k = 0; k < ty.count[y]; ++k) {
      const uint8_t* row = mid.data() + size_t(ty.start[y] + k) * w * 4;
      const int32_t f = wt[k];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += f * row[i];
    }
    uint8_t* out = dst.rgba.data() + size_t(y) * w * 4;
    for (size_t i = 0; i < acc.size(); ++i) out[i] = clamp_round(acc[i]);
  }
  return dst;
}

std::optional<std::vector<uint8_t>> encode_png(const Image& img) {
  // Opaque images are written without the alpha channel: a quarter smaller.
  bool opaque = true;
  for (size_t i = 3; i < img.rgba.size() && opaque; i += 4) opaque = img.rgba[i] == 255;
  // Declared outside the `if` because `pixels` may point into it until the encoder has finished.
  std::vector<uint8_t> rgb;
  const uint8_t* pixels = img.rgba.data();
  size_t len = img.rgba.size();
  if (opaque) {
    rgb.resize(size_t(img.width) * img.height * 3);
    for (size_t i = 0, j = 0; i < img.rgba.size(); i += 4, j += 3) {
      rgb[j] = img.rgba[i];
      rgb[j + 1] = img.rgba[i + 1];
      rgb[j + 2] = img.rgba[i + 2];
    }
    pixels = rgb.data();
    len = rgb.size();
  }
  SpngCtx c(SPNG_CTX_ENCODER);
  if (!c.ctx) return std::nullopt;
  // Without this option there is no internal buffer for `spng_get_png_buffer` to hand over below.
  spng_set_option(c.ctx, SPNG_ENCODE_TO_BUFFER, 1);
  // The default level takes seconds on a large picture for a few percent;
  // trying two row filters instead of all five halves the rest (1400x933:
  // 89 ms -> 46 ms for 3% more bytes).
  spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL, 2);
  spng_set_option(c.ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP | SPNG_FILTER_CHOICE_SUB);
  spng_ihdr ihdr{};
  ihdr.width = img.width;
  ihdr.height = img.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(c.ctx, &ihdr) != 0) return std::nullopt;
  // `SPNG_FMT_PNG` means the pixels are already laid out as the header says, so `len` must match
  // the color type: three bytes a pixel when opaque, four otherwise.
  if (spng_encode_image(c.ctx, pixels, len, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) return std::nullopt;
  size_t out_len = 0;
  int err = 0;
  void* out = spng_get_png_buffer(c.ctx, &out_len, &err);
  if (!out || err) return std::nullopt;
  std::vector<uint8_t> png(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + out_len);
  // `spng_get_png_buffer` passes ownership to the caller; the bytes were copied into the vector
  // just above.
  std::free(out);
  return png;
}

}  // namespace

std::shared_ptr<Pasteboard> headless_pasteboard() { return std::make_shared<Headless>(); }

std::shared_ptr<Pasteboard> system_pasteboard() {
  static std::once_flag once;
  static std::shared_ptr<Pasteboard> pb;
  // Concurrent first callers wait here for the same result. The choice is final: if the display
  // cannot be reached now, the headless pasteboard stays for the rest of the process.
  std::call_once(once, [] {
#if defined(__APPLE__)
    pb = make_macos_pasteboard();
#elif defined(POINTWELL_HAVE_X11)
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
      pb = make_x11_pasteboard();
      if (!pb) logger()->warn("no clipboard: the X display {} cannot be reached", display);
    }
#endif
    if (!pb) pb = headless_pasteboard();
  });
  return pb;
}

// An image that is already narrow enough is still decoded and encoded again, so what comes out is
// always a fresh PNG. A `max_width` of 0 means no limit.
std::optional<std::vector<uint8_t>> bounded_png(std::span<const uint8_t> bytes, uint32_t max_width) {
  auto img = decode_png(bytes);
  if (!img || img->width == 0 || img->height == 0) return std::nullopt;
  if (max_width > 0 && img->width > max_width) {
    // 2800x1866 at a limit of 1400 gives 1866 * 1400 / 2800 = 933. A very wide strip such as
    // 65536x10 would round down to 0 rows, hence the minimum of 1.
    uint64_t h = std::max<uint64_t>(uint64_t(img->height) * max_width / img->width, 1);
    *img = resize(*img, max_width, uint32_t(h));
  }
  return encode_png(*img);
}

Clip read(Pasteboard& pb) {
  Contents c = pb.contents();
  Clip clip;
  if (c.concealed) {
    clip.concealed = true;
    return clip;
  }
  if (c.text && !c.text->empty()) clip.text = std::move(c.text);
  // An image that cannot be decoded does not end the search; the next one is tried, and the clip
  // goes without a PNG only if none works.
  for (const auto& data : c.images) {
    if (data.empty()) continue;
    if (auto png = bounded_png(data, kMaxWidth)) {
      clip.png = std::make_shared<const std::vector<uint8_t>>(std::move(*png));
      break;
    }
  }
  return clip;
}

Status write(Pasteboard& pb, const std::string& text) {
  if (!pb.set_text(text)) return Error("the pasteboard refused the text");
  return {};
}

// Only the signature is checked; the rest of the data goes to the pasteboard undecoded and at its
// original size.
Result<size_t> write_png(Pasteboard& pb, std::vector<uint8_t> bytes) {
  if (!has_png_signature(bytes)) return Error("not a PNG");
  // Taken before the move below, after which `bytes` no longer has a dependable size.
  const size_t n = bytes.size();
  if (!pb.set_png(std::move(bytes))) return Error("the pasteboard refused the image");
  return n;
}

// The mark is asked for first because its answer decides whether the content may be read at all. A
// stall at the mark or at a text type returns what has been gathered so far, without trying the
// PNG.
Contents typed::read_offered(const std::vector<std::string>& types, const Reader& read) {
  Contents c;
  auto offered = [&](const char* t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  if (offered(kPasswordHint)) {
    auto hint = read(kPasswordHint, 64);
    if (hint.data && *hint.data == "secret") {
      c.concealed = true;
      return c;
    }
    if (hint.stalled) return c;
  }
  for (const char* t : kTextTypes) {
    if (!offered(t)) continue;
    auto got = read(t, kMaxRead);
    if (got.stalled) return c;
    // Empty data counts as read and ends the search through the text types; `read` later turns it
    // into absent text.
    if (got.data) {
      // Logs the type and size but not the text itself, which may be private.
      logger()->debug("clipboard text type={} bytes={}", t, got.data->size());
      c.text = std::move(got.data);
      break;
    }
  }
  if (offered(kPng)) {
    auto got = read(kPng, kMaxRead);
    if (got.data && !got.data->empty()) c.images.emplace_back(got.data->begin(), got.data->end());
  }
  return c;
}

std::optional<Clip> ChangeWatch::poll() {
  uint64_t now = pb_.change_count();
  if (now == last_) return std::nullopt;
  // Stored before the content is read: a change that arrives during the read moves the count
  // again, so the next poll picks it up instead of missing it.
  last_ = now;
  return read(pb_);
}

Status spawn_watcher(std::shared_ptr<Pasteboard> pb, Broadcast<Clip> tx, std::chrono::milliseconds interval) {
  try {
    std::thread([pb = std::move(pb), tx = std::move(tx), interval] {
#if defined(__APPLE__)
      pthread_setname_np("clipboard-watcher");
#else
      pthread_setname_np(pthread_self(), "clipboard-watch");  // Linux allows 15 characters
#endif
      // The starting count is taken on the new thread, so a change made before this point is not
      // reported. The reference stays valid because the lambda holds `pb`.
      ChangeWatch watch(*pb);
      // The longest wait for a change before the count is looked at anyway.
      constexpr auto kLongestWait = std::chrono::seconds(30);
      // Set one interval back so that the first change waits only for the settling pause.
      auto last_read = std::chrono::steady_clock::now() - interval;
      for (;;) {
        if (pb->wait_for_change(watch.seen(), kLongestWait)) {
          // A true answer can also mean that the wait ran out, so an unchanged count goes straight
          // back to waiting.
          if (pb->change_count() == watch.seen()) continue;
          // With an interval of 700 ms and the last read at 0, a change at 100 is read at 700,
          // while one at 5000 is read at 5040. Further changes during the sleep are covered by the
          // same read.
          std::this_thread::sleep_until(
              std::max(std::chrono::steady_clock::now() + kChangeSettle, last_read + interval));
        } else {
          // The backend answered false without waiting, so this sleep is what keeps the loop from
          // spinning.
          std::this_thread::sleep_for(interval);
        }
        if (auto clip = watch.poll()) {
          // Taken after the read has finished, so a slow read does not use up the pause before the
          // next one.
          last_read = std::chrono::steady_clock::now();
          tx.send(std::move(*clip));
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    // `std::thread` throws `std::system_error` when the system cannot start a thread; it becomes
    // an ordinary error for the caller.
    return Error(e.what()).context("spawn clipboard watcher");
  }
  return {};
}

}  // namespace pointwell::clipboard
