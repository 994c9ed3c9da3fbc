// Screen watching for a session: negotiating `screen_watch` with the hub and
// forwarding the hub's screen and cursor packets to the phone, dropping what
// a slow phone cannot take (JPEG frames, cursor packets, tile deltas) and
// asking for a keyframe when deltas were lost.
#include "phone/session_impl.h"

namespace pointwell {
namespace session_detail {
namespace {

constexpr uint32_t kMinWidth = 480;
constexpr uint32_t kMaxTileWidth = 2560;
constexpr uint32_t kMaxJpegWidth = 1920;
constexpr uint32_t kDefaultTileWidth = 1920;
constexpr uint32_t kDefaultJpegWidth = 1100;
constexpr uint32_t kMaxTileFps = 30;
constexpr uint32_t kMaxJpegFps = 15;
constexpr uint32_t kDefaultTileFps = 20;
constexpr uint32_t kDefaultJpegFps = 8;

uint32_t width_for(const std::optional<uint32_t>& asked, uint32_t most, uint32_t fallback) {
  if (!asked) return fallback;
  return std::min(std::max(*asked, kMinWidth), most);
}

uint32_t fps_for(const std::optional<uint32_t>& asked, uint32_t most, uint32_t fallback) {
  if (!asked) return fallback;
  return std::clamp<uint32_t>(*asked, 1, most);
}

server_msg::ScreenStatus unavailable(std::string reason) {
  server_msg::ScreenStatus st;
  st.available = false;
  st.reason = std::move(reason);
  return st;
}

server_msg::ScreenStatus available(uint32_t width, uint32_t height) {
  server_msg::ScreenStatus st;
  st.available = true;
  if (width) st.width = width;
  if (height) st.height = height;
  return st;
}

}  // namespace

void Session::subscribe_screen(const std::function<void()>& notify) {
  screen_rx_ = shared_->hub->screen_tx.subscribe();
  screen_rx_.on_send(notify);
  cursor_rx_ = shared_->hub->cursor_tx.subscribe();
  cursor_rx_.on_send(notify);
}

void Session::stop_watching() {
  if (!watching_) return;
  watching_ = false;
  shared_->hub->set_watching(false, tiles_, std::nullopt);
}

asio::awaitable<void> Session::handle_screen_watch(const client::ScreenWatch& m) {
  auto hub = shared_->hub;
  if (!m.on) {
    if (watching_) {
      stop_watching();
      log()->info("screen watch off device={}", escape_for_log(device_name_));
    }
    co_return;
  }
  if (!hub->capture_advertised()) {
    ServerMsg st = unavailable("no screen capture on this platform yet");
    co_await send(std::move(st));
    co_return;
  }
  const uint32_t tile_width = width_for(m.max_width, kMaxTileWidth, kDefaultTileWidth);
  const uint32_t jpeg_width = width_for(m.max_width, kMaxJpegWidth, kDefaultJpegWidth);
  const uint32_t tile_fps = fps_for(m.fps, kMaxTileFps, kDefaultTileFps);
  const uint32_t jpeg_fps = fps_for(m.fps, kMaxJpegFps, kDefaultJpegFps);

  // A tile watcher only changes its settings; the answer carries the size
  // the stream has now.
  if (watching_ && tiles_) {
    hub->update_settings(true, tile_width, tile_fps);
    hub->force_keyframe.store(true, std::memory_order_relaxed);
    ServerMsg st = available(hub->stream_width.load(std::memory_order_relaxed),
                             hub->stream_height.load(std::memory_order_relaxed));
    co_await send(std::move(st));
    co_return;
  }

  // A JPEG watcher stays one: only its settings change, after a new probe.
  const bool tiles = !watching_ && m.tiles.value_or(false);
  const uint32_t width = tiles ? tile_width : jpeg_width;
  const uint32_t fps = tiles ? tile_fps : jpeg_fps;
  std::optional<Result<std::pair<uint32_t, uint32_t>>> probed;
  // A named job: g++ 12 mishandles temporaries built inside co_await.
  std::function<Result<std::pair<uint32_t, uint32_t>>()> job = [hub, width] { return hub->probe(width); };
  try {
    auto result = co_await on_pool(*shared_->blocking, std::move(job));
    probed.emplace(std::move(result));
  } catch (...) {
    // The probe's worker ended abnormally.
  }
  if (!probed) {
    ServerMsg st = unavailable("screen capture crashed");
    co_await send(std::move(st));
    co_return;
  }
  if (!probed->ok()) {
    std::string reason = probed->error().render();
    log()->warn("screen watch refused: {}", reason);
    ServerMsg st = unavailable(std::move(reason));
    co_await send(std::move(st));
    co_return;
  }
  const uint32_t w = probed->value().first;
  const uint32_t h = probed->value().second;
  if (watching_) {
    hub->update_settings(false, width, fps);
  } else {
    watching_ = true;
    tiles_ = tiles;
    need_keyframe_ = false;
    if (tiles) {
      hub->stream_width.store(w, std::memory_order_relaxed);
      hub->stream_height.store(h, std::memory_order_relaxed);
    }
    screen::StreamSettings settings{width, fps};
    hub->set_watching(true, tiles, settings);
  }
  log()->info("screen watch on ({}x{}) device={} tiles={}", w, h, escape_for_log(device_name_), tiles_);
  ServerMsg st = available(w, h);
  co_await send(std::move(st));
}

asio::awaitable<bool> Session::forward_screen() {
  auto got = screen_rx_.try_recv();
  if (!got) co_return false;
  screen::Hub& hub = *shared_->hub;
  const bool tile_watch = watching_ && tiles_;
  if (!got->value) {
    // Packets were lost: deltas from now on would draw on a wrong picture.
    if (tile_watch) {
      if (!need_keyframe_)
        log()->debug("screen packets lost; waiting for a keyframe device={}", escape_for_log(device_name_));
      need_keyframe_ = true;
      hub.force_keyframe.store(true, std::memory_order_relaxed);
    }
    co_return true;
  }
  const screen::ScreenPacket& p = *got->value;
  switch (p.kind) {
    case screen::ScreenPacket::Kind::Size:
      if (tile_watch) {
        ServerMsg st = available(p.width, p.height);
        co_await send(std::move(st));
      }
      break;
    case screen::ScreenPacket::Kind::Tiles:
      if (!tile_watch) break;
      if (p.keyframe) {
        need_keyframe_ = false;
        Outgoing item{p.bytes};
        co_await out_->push(std::move(item));
      } else if (need_keyframe_) {
        // Waiting for the next keyframe.
      } else if (out_->room() < kFrameHeadroom) {
        log()->debug("phone too slow for tile deltas; waiting for a keyframe device={}", escape_for_log(device_name_));
        need_keyframe_ = true;
        hub.force_keyframe.store(true, std::memory_order_relaxed);
      } else {
        Outgoing item{p.bytes};
        co_await out_->push(std::move(item));
      }
      break;
    case screen::ScreenPacket::Kind::Jpeg:
      if (watching_ && !tiles_) co_await send_frame(p.bytes);
      break;
  }
  co_return true;
}

asio::awaitable<bool> Session::forward_cursor() {
  auto got = cursor_rx_.try_recv();
  if (!got) co_return false;
  if (got->value && watching_ && tiles_) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(got->value->begin(), got->value->end());
    co_await send_frame(std::move(bytes));
  }
  co_return true;
}

}  // namespace session_detail
}  // namespace pointwell
