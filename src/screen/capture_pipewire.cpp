// The PipeWire screen backend: one video stream from a screen-cast node
// (mutter's ScreenCast session or the desktop portal's), read in memory
// buffers (MemFd or MemPtr, never DMA-BUF) as BGRx, BGRA, RGBx or RGBA, with
// the damage and cursor metadata asked for so that compositors that have
// them fill them in. Everything each buffer says goes to `StreamFrames`; the
// readers are its neutral `StreamCapturer` and `StreamPointer`.
//
// The stream runs on a `pw_thread_loop` of its own. Its callbacks run on
// that thread; everything else here takes the loop's lock.
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "screen/capture.h"
#include "screen/stream_frames.h"

namespace pointwell::screen {
namespace {

// Receives screen pictures, cursor positions and damage from one PipeWire node and passes them to
// a shared `StreamFrames`. `open` builds loop, context, core, registry and stream in that order
// and returns once the connection is requested. The negotiated format then arrives in
// `on_param_changed`, which stores it and answers with the buffers and metadata wanted;
// `on_process` drains buffers against that stored format. Later failures reach the readers through
// `frames.end`, not through `open`. The factories at the end hand out readers that each keep the
// whole stream alive.
const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::screen::pipewire");
  return log;
}

// Room for a cursor bitmap of a side of up to 1024 pixels: we read only the
// position, but the sizes must meet the producer's (mutter asks for exactly
// 384 × 384) or there is no cursor metadata at all.
constexpr size_t cursor_meta_size(uint32_t side) {
  // The side is widened to `size_t` before multiplying. A side of 384 gives 384 × 384 × 4 = 589824
  // bytes of pixels plus the two headers.
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(side) * side * 4;
}
// The damage rectangles a buffer may carry; a producer with more sends
// their bounding box.
constexpr size_t kDamageRects = 16;

const char* pixels_name(StreamPixels order) {
  switch (order) {
    case StreamPixels::Bgrx: return "BGRx";
    case StreamPixels::Bgra: return "BGRA";
    case StreamPixels::Rgbx: return "RGBx";
    case StreamPixels::Rgba: return "RGBA";
  }
  return "?";
}

// Accepts the same four formats that `open` offers; `nullopt` makes `on_param_changed` end the
// stream.
std::optional<StreamPixels> pixels_of(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx: return StreamPixels::Bgrx;
    case SPA_VIDEO_FORMAT_BGRA: return StreamPixels::Bgra;
    case SPA_VIDEO_FORMAT_RGBx: return StreamPixels::Rgbx;
    case SPA_VIDEO_FORMAT_RGBA: return StreamPixels::Rgba;
    default: return std::nullopt;
  }
}

}  // namespace

// Owns every PipeWire handle of one stream. The callbacks get a raw `this` and the hooks are
// linked into PipeWire's listener lists, so the object must stay at one address until `close` has
// run.
class PipeWireStream {
 public:
  explicit PipeWireStream(uint32_t node) : node_(node) {}
  // `close` runs before any member is destroyed, so `frames` still exists while the loop's thread
  // may be calling back.
  ~PipeWireStream() { close(); }

  Status open(int fd);

  // Public so that the factories below can point a `shared_ptr` at it while owning the whole
  // stream.
  StreamFrames frames;

 private:
  void close();

  static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param_changed(void* data, uint32_t id, const spa_pod* param);
  static void on_process(void* data);
  static void on_core_error(void* data, uint32_t id, int seq, int res, const char* message);
  static void on_global_remove(void* data, uint32_t id);

  // A buffer's cursor metadata goes to `frames`; whether it carries a
  // picture, and the damage it reports.
  void read_cursor(spa_buffer* buffer);
  bool has_picture(spa_buffer* buffer) const;
  Damage read_damage(spa_buffer* buffer) const;

  const uint32_t node_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  spa_hook stream_listener_{};
  // The negotiated format (the loop's thread only).
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  StreamPixels order_ = StreamPixels::Bgrx;
  // Until this is set, size and pixel order are unknown, and `on_process` returns pictures unread.
  bool have_format_ = false;
  // Whether a bad buffer was logged, so a stream of them logs once.
  bool told_bad_ = false;
};

// Only an error or a disconnect ends the frames; other states are just logged. `error` may be
// null.
void PipeWireStream::on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
  auto* self = static_cast<PipeWireStream*>(data);
  logger()->debug("screen stream {} -> {}", pw_stream_state_as_string(old), pw_stream_state_as_string(state));
  if (state == PW_STREAM_STATE_ERROR)
    self->frames.end(std::string("the screen stream failed: ") + (error ? error : "unknown error"));
  else if (state == PW_STREAM_STATE_UNCONNECTED) self->frames.end("the screen stream ended");
}

void PipeWireStream::on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireStream*>(data);
  // PipeWire passes a null param when a format is cleared; the last stored format then stays in
  // place.
  if (!param || id != SPA_PARAM_Format) return;
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  auto order = pixels_of(info.format);
  if (!order) {
    self->frames.end("the screen stream offered an unsupported pixel format (" + std::to_string(info.format) + ")");
    return;
  }
  // Plain fields are enough here: this callback and `on_process` run on the same thread.
  self->width_ = info.size.width;
  self->height_ = info.size.height;
  self->order_ = *order;
  self->have_format_ = true;
  logger()->info("screen stream format {}x{} {}", info.size.width, info.size.height, pixels_name(*order));

  // The three params are built one after another into this storage and point into it, so it must
  // live until `pw_stream_update_params` returns.
  uint8_t storage[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof(storage));
  const spa_pod* params[3];
  // The data type is negotiated as a mask with one bit per type, hence the shifts.
  const int memory = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);
  // Four buffers are preferred, 2 to 16 accepted. One block per buffer is what lets the readers
  // below look only at `datas[0]`.
  params[0] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                                 SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
                                 SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(memory)));
  // Sizes are counted in whole regions: room for 16 preferred and at most, for one at least.
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * kDamageRects), int(sizeof(spa_meta_region)),
                               int(sizeof(spa_meta_region) * kDamageRects))));
  // Preferred, smallest and largest size, for sides of 384, 1 and 1024; the range lets a producer
  // with another bitmap size still agree.
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(int(cursor_meta_size(384)), int(cursor_meta_size(1)), int(cursor_meta_size(1024)))));
  pw_stream_update_params(self->stream_, params, 3);
}

// A buffer without cursor metadata leaves `frames` untouched. The id is passed on unfiltered
// beside the position.
void PipeWireStream::read_cursor(spa_buffer* buffer) {
  auto* c = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
  if (c) frames.cursor({c->id, c->position.x, c->position.y});
}

// The count is tested before `datas[0]` is touched, and `data` is null when the memory is not
// mapped. `on_process` dereferences both pointers relying on this check.
bool PipeWireStream::has_picture(spa_buffer* buffer) const {
  if (buffer->n_datas < 1 || !buffer->datas[0].data || !buffer->datas[0].chunk) return false;
  const spa_chunk* chunk = buffer->datas[0].chunk;
  // An empty chunk carries only a cursor move.
  return chunk->size != 0 && !(chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
}

// `nullopt` means the damage is unknown, which differs from an empty list. Missing metadata, or a
// list from which no rectangle survives, gives `nullopt`.
Damage PipeWireStream::read_damage(spa_buffer* buffer) const {
  spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
  if (!meta || !meta->data) return std::nullopt;
  std::vector<FrameRect> rects;
  const auto* r = static_cast<const spa_meta_region*>(meta->data);
  for (size_t i = 0; i < meta->size / sizeof(spa_meta_region); ++i, ++r) {
    // The list ends at the first empty region.
    if (!spa_meta_region_is_valid(r)) break;
    // A region for which `damage_region` gives no rectangle is skipped, and the scan goes on to
    // the next.
    if (auto rect =
            damage_region(r->region.position.x, r->region.position.y, r->region.size.width, r->region.size.height))
      rects.push_back(*rect);
  }
  // A picture that says nothing changed is not believed.
  if (rects.empty()) return std::nullopt;
  return rects;
}

// Drains every queued buffer: the cursor of each, the damage of all
// pictures together, and only the newest picture copied.
void PipeWireStream::on_process(void* data) {
  auto* self = static_cast<PipeWireStream*>(data);
  pw_buffer* latest = nullptr;
  // Starts as an empty list, meaning nothing changed so far; `nullopt` would already mean unknown.
  Damage damage = std::vector<FrameRect>{};
  // Each dequeued buffer is queued back exactly once, or the producer would run out. With picture
  // A, cursor move B and picture C: B goes back at once, A goes back when C is taken, and C goes
  // back at the end, with the damage of A and C joined.
  while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
    self->read_cursor(b->buffer);
    if (!self->has_picture(b->buffer)) {
      pw_stream_queue_buffer(self->stream_, b);
      continue;
    }
    // Skipped pictures count too: an area changed only in A is never copied from A, so the readers
    // must learn of it with C.
    add_damage(damage, self->read_damage(b->buffer));
    if (latest) pw_stream_queue_buffer(self->stream_, latest);
    latest = b;
  }
  if (!latest) return;
  if (self->have_format_) {
    const spa_data& d = latest->buffer->datas[0];
    // Clamping the offset first keeps `maxsize - offset` from wrapping below zero. With a maxsize
    // of 4096, an offset of 5000 becomes 4096 and leaves size 0; an offset of 1024 with size 4000
    // leaves 3072.
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    StreamPicture p;
    p.data = static_cast<const uint8_t*>(d.data) + offset;
    p.size = std::min(d.chunk->size, d.maxsize - offset);
    // Without a positive stride the rows are taken as packed, 4 bytes a pixel: a width of 1280
    // gives 5120.
    p.stride = d.chunk->stride > 0 ? size_t(d.chunk->stride) : size_t(self->width_) * 4;
    p.width = self->width_;
    p.height = self->height_;
    p.order = self->order_;
    p.damage = std::move(damage);
    // The picture must be taken before the buffer is queued again below, since the producer may
    // then overwrite it.
    if (auto took = self->frames.picture(p); !took.ok() && !self->told_bad_) {
      self->told_bad_ = true;
      logger()->warn("screen stream buffer dropped: {}", took.error().render());
    }
  }
  pw_stream_queue_buffer(self->stream_, latest);
}

// Errors on other objects are ignored here; the stream's own come through `on_state_changed`.
// `-EPIPE` means the connection is gone.
void PipeWireStream::on_core_error(void* data, uint32_t id, int seq, int res, const char* message) {
  auto* self = static_cast<PipeWireStream*>(data);
  if (id != PW_ID_CORE) return;
  if (res == -EPIPE) self->frames.end("PipeWire closed the connection");
  else self->frames.end(std::string("PipeWire: ") + (message ? message : spa_strerror(res)));
}

// The registry reports the removal of any global object, so only the captured node's id counts.
void PipeWireStream::on_global_remove(void* data, uint32_t id) {
  auto* self = static_cast<PipeWireStream*>(data);
  if (id == self->node_) self->frames.end("the screen stream's node went away");
}

// A negative `fd` connects to the default PipeWire daemon. An early return leaves the handles made
// so far in the members, and `close` releases them.
Status PipeWireStream::open(int fd) {
  static std::once_flag init;
  std::call_once(init, [] { pw_init(nullptr, nullptr); });

  loop_ = pw_thread_loop_new("pw-screen", nullptr);
  if (!loop_) return errno_error(errno).context("connecting to PipeWire: creating a loop");
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!context_) return errno_error(errno).context("connecting to PipeWire: creating a context");
  // The context is made before the thread runs, so it needs no lock; from here on the lock is
  // required.
  if (pw_thread_loop_start(loop_) < 0) return Error("connecting to PipeWire: the loop's thread did not start");

  pw_thread_loop_lock(loop_);
  // Releases the lock on every return path; the thread could not run its callbacks otherwise.
  struct Unlock {
    pw_thread_loop* loop;
    ~Unlock() { pw_thread_loop_unlock(loop); }
  } unlock{loop_};

  if (fd >= 0) {
    // `pw_context_connect_fd` takes over the descriptor it is given, so it gets a duplicate and
    // the caller keeps its own. The lower bound of 3 stays clear of the standard streams.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return errno_error(errno).context("connecting to PipeWire: duplicating the portal's remote");
    core_ = pw_context_connect_fd(context_, own, nullptr, 0);
  } else {
    core_ = pw_context_connect(context_, nullptr, 0);
  }
  if (!core_) return errno_error(errno).context("connecting to PipeWire");

  // PipeWire keeps a pointer to the event table rather than a copy, so it must be static. Events
  // left null are skipped.
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
  }();
  pw_core_add_listener(core_, &core_listener_, &core_events, this);
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = on_global_remove;
    return e;
  }();
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  // A missing registry is not fatal: only the notice that the node went away is lost.
  if (registry_) pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);

  const std::string where = "connecting to the screen stream (node " + std::to_string(node_) + ")";
  stream_ = pw_stream_new(core_, "pointwell-screen",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!stream_) return errno_error(errno).context(where);
  static const pw_stream_events stream_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.process = on_process;
    return e;
  }();
  // Added before connecting, so that the first state changes and the format are not missed.
  pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

  uint8_t storage[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof(storage));
  spa_rectangle size_default{1280, 800}, size_min{1, 1}, size_max{16384, 16384};
  // A minimum rate of 0/1 admits producers with a variable frame rate.
  spa_fraction rate_default{30, 1}, rate_min{0, 1}, rate_max{1000, 1};
  // In an enum choice the first value is the default and is listed again among the alternatives,
  // hence five values for four formats.
  const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
  // `MAP_BUFFERS` has PipeWire map the MemFd memory, which gives `datas[0].data` an address to
  // read.
  const int connected = pw_stream_connect(
      stream_, PW_DIRECTION_INPUT, node_,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), &format, 1);
  if (connected < 0) return Error(spa_strerror(connected)).context(where);
  return {};
}

// Copes with a partly opened stream and does nothing on a second call. It joins the loop's thread,
// so the last owner must not let go of the stream from a callback.
void PipeWireStream::close() {
  if (!loop_) return;
  pw_thread_loop_lock(loop_);
  if (stream_) {
    // The listener goes first, so that destroying the stream does not report an end to `frames`.
    spa_hook_remove(&stream_listener_);
    pw_stream_destroy(stream_);
  }
  if (registry_) {
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (core_) {
    spa_hook_remove(&core_listener_);
    pw_core_disconnect(core_);
  }
  // Stopping waits for the thread, which may need the lock to finish, so holding it here would
  // deadlock.
  pw_thread_loop_unlock(loop_);
  pw_thread_loop_stop(loop_);
  // The context uses the loop, so it goes after the thread has stopped but before the loop is
  // destroyed.
  if (context_) pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
}

// When `open` fails, the only owner is dropped here and the destructor cleans up.
Result<std::shared_ptr<PipeWireStream>> open_pipewire_stream(const PipeWireSource& source) {
  auto stream = std::make_shared<PipeWireStream>(source.node);
  PW_TRY(stream->open(source.fd));
  return stream;
}

std::unique_ptr<Capturer> make_pipewire_capturer(std::shared_ptr<PipeWireStream> stream) {
  PipeWireStream* raw = stream.get();
  // The aliasing `shared_ptr` points at `frames` but owns the whole stream. `raw` is taken
  // beforehand because `stream` is moved from in the same expression.
  return std::make_unique<StreamCapturer>(std::shared_ptr<StreamFrames>(std::move(stream), &raw->frames));
}

// Given the same stream as a capturer, it shares one connection and one `StreamFrames`; the stream
// closes when its last owner is gone.
std::unique_ptr<PointerReader> make_pipewire_pointer_reader(std::shared_ptr<PipeWireStream> stream) {
  PipeWireStream* raw = stream.get();
  return std::make_unique<StreamPointer>(std::shared_ptr<StreamFrames>(std::move(stream), &raw->frames));
}

}  // namespace pointwell::screen
