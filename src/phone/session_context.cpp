// The session's desktop-context messages: the clipboard both ways and the
// running applications. Clipboard access can wait on another program (an X
// selection owner answers when it likes) and images take a while to scale, so
// all of it runs on the pool for blocking work; the session awaits it without
// holding a worker thread.
#include "desktop/clipboard.h"
#include "phone/session_impl.h"

namespace pointwell {
namespace session_detail {

namespace {

std::shared_ptr<clipboard::Pasteboard> pasteboard_of(const Shared& shared) {
  static const auto none = clipboard::headless_pasteboard();
  return shared.pasteboard ? shared.pasteboard : none;
}

}  // namespace

asio::awaitable<void> Session::handle_clip_get(const client::ClipGet& m) {
  auto pb = pasteboard_of(*shared_);
  Clip clip;
  try {
    auto job = [pb] { return clipboard::read(*pb); };
    clip = co_await on_pool(*shared_->blocking, std::move(job));
  } catch (...) {
    // Reading never fails; a crash answers as an empty clipboard.
    log()->warn("reading the clipboard crashed: {}", describe_exception(std::current_exception()));
  }
  ServerMsg reply = clipboard_msg(clip);
  co_await send(std::move(reply));
}

asio::awaitable<void> Session::handle_clip_set(const client::ClipSet& m) {
  auto pb = pasteboard_of(*shared_);
  ServerMsg reply = server_msg::Ack{m.id};
  try {
    // Jobs are named locals: g++ 12 mishandles temporaries with captured
    // strings built inside a co_await expression.
    auto job = [pb, text = m.text] { return clipboard::write(*pb, text); };
    auto written = co_await on_pool(*shared_->blocking, std::move(job));
    if (!written.ok()) reply = server_msg::Nack{m.id, "clipboard", written.error().render()};
  } catch (...) {
    reply = server_msg::Nack{m.id, "panic", describe_exception(std::current_exception())};
  }
  co_await send(std::move(reply));
}

asio::awaitable<void> Session::handle_clip_set_image(const client::ClipSetImage& m) {
  auto pb = pasteboard_of(*shared_);
  ServerMsg reply = server_msg::Ack{m.id};
  try {
    auto job = [pb, &text = m.png_base64]() -> Result<size_t> {
      auto bytes = decode_base64(text);
      PW_TRY(bytes);
      return clipboard::write_png(*pb, std::move(bytes).value());
    };
    auto placed = co_await on_pool(*shared_->blocking, std::move(job));
    if (placed.ok()) log()->info("image placed on the clipboard bytes={}", *placed);
    else reply = server_msg::Nack{m.id, "clipboard_image", placed.error().render()};
  } catch (...) {
    reply = server_msg::Nack{m.id, "panic", describe_exception(std::current_exception())};
  }
  co_await send(std::move(reply));
}

asio::awaitable<void> Session::handle_clip_watch(const client::ClipWatch& m) {
  clip_watch_ = m.on;
  log()->info("clipboard subscription device={} watching={}", escape_for_log(device_name_), m.on);
  ServerMsg ack = server_msg::Ack{m.id};
  co_await send(std::move(ack));
}

void Session::handle_apps_list(const client::AppsList& m) {
  spawn_pending([](std::shared_ptr<OutQueue> out, asio::thread_pool& pool,
                   std::function<Result<std::vector<AppInfo>>()> query, uint64_t id) -> asio::awaitable<void> {
    ServerMsg reply = server_msg::Nack{id, "apps", "no regular applications reported"};
    try {
      auto job = [query]() -> Result<std::vector<AppInfo>> {
        if (!query) return Error("no regular applications reported");
        return query();
      };
      auto apps = co_await on_pool(pool, std::move(job));
      if (apps.ok()) reply = server_msg::Apps{std::move(apps).value()};
      else reply = server_msg::Nack{id, "apps", apps.error().render()};
    } catch (...) {
      reply = server_msg::Nack{id, "panic", describe_exception(std::current_exception())};
    }
    Outgoing item{std::move(reply)};
    co_await out->push(std::move(item));
  }(out_, *shared_->blocking, shared_->running_apps, m.id));
}

asio::awaitable<std::optional<AppInfo>> Session::frontmost_app() {
  if (!shared_->frontmost) co_return std::nullopt;
  try {
    // A desktop that does not answer leaves the welcome without the
    // application rather than holding it up.
    auto job = shared_->frontmost;
    asio::steady_timer timer(ex_, std::chrono::seconds(2));
    auto first = co_await (on_pool(*shared_->blocking, std::move(job)) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace session_detail
}  // namespace pointwell
