// The session's inner workings, shared by the files that implement its
// message handlers (session.cpp and its companions). Only those files
// include this header; everyone else uses session.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/logging.h"
#include "base/text.h"
#include "pairing/approval.h"
#include "pairing/dialog_line.h"
#include "phone/session.h"

namespace pointwell::session_detail {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

inline logging::Logger& log() {
  static auto logger = logging::get("pointwell_server::server");
  return logger;
}

inline constexpr uint32_t kProtoVersion = 1;
// Screen frames are dropped when fewer places than this are free.
inline constexpr size_t kFrameHeadroom = 32;
// The most wheel notches one scroll record turns, each way.
inline constexpr int32_t kMaxScrollStep = 50;

#ifdef __APPLE__
inline constexpr const char* kOs = "macos";
#else
inline constexpr const char* kOs = "linux";
#endif

// Runs a blocking job on the pool and waits for it without holding a worker
// thread. A job that throws comes back as the exception.
template <class F>
auto on_pool(asio::thread_pool& pool, F job) -> asio::awaitable<decltype(job())> {
  using R = decltype(job());
  struct Slot {
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto slot = std::make_shared<Slot>();
  auto done = std::make_shared<Signal>(co_await asio::this_coro::executor);
  asio::post(pool, [slot, done, job = std::move(job)]() mutable {
    try {
      slot->value.emplace(job());
    } catch (...) {
      slot->error = std::current_exception();
    }
    done->notify();
  });
  co_await done->wait();
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(*slot->value);
}

inline std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("the job crashed: ") + ex.what();
  } catch (...) {
    return "the job crashed";
  }
}

// The answer of an approval dialog, filled in on the blocking pool.
struct ApprovalSlot {
  std::mutex mutex;
  bool done = false;
  std::optional<approval::Decision> decision;  // absent when the task failed
  std::string failure;
};

struct ApprovalInFlight {
  std::string device_id;
  std::shared_ptr<ApprovalSlot> slot;
  // The phone's place in the line for the dialog; cancelled when it leaves.
  std::shared_ptr<DialogLine::Turn> turn;
};

// The session's requests still being answered by tasks beside it. The tasks
// may outlive the session, so the count is shared.
struct Pending {
  std::atomic<size_t> count{0};
};

class Session {
 public:
  Session(std::shared_ptr<Shared> shared, std::shared_ptr<OutQueue> out, std::shared_ptr<InQueue> in,
          SessionLimits limits, asio::any_io_executor ex)
      : shared_(std::move(shared)),
        out_(std::move(out)),
        in_(std::move(in)),
        limits_(limits),
        ex_(ex),
        wake_(std::make_shared<Signal>(ex)),
        lane_(std::make_shared<input::Lane>(shared_->input)),
        admit_timer_(ex),
        rng_(std::random_device{}()) {}

  // Whatever ends the session, buttons the phone still holds are released,
  // its queued input is dropped and its macros stop.
  ~Session() {
    gone_->store(true);
    // Input the phone queued and the injector has not reached yet is
    // dropped: nobody is there to see it land.
    lane_->drop_queued();
    // A dialog still waiting or on screen is given up: nobody is left to
    // admit.
    if (approval_ && approval_->turn) approval_->turn->cancel();
    stop_watching();
    // Behind the phone's motion, and never dropped.
    for (Btn b : held_) {
      input::InputRequest req{input::ButtonDir{b, Dir::Up}, {}};
      lane_->send(std::move(req), {});
    }
  }

  asio::awaitable<Status> run();

 private:
  asio::awaitable<void> send(ServerMsg msg) {
    Outgoing item{std::move(msg)};
    co_await out_->push(std::move(item));
  }

  asio::awaitable<void> send_frame(std::shared_ptr<const std::vector<uint8_t>> bytes) {
    if (out_->room() < kFrameHeadroom) co_return;
    Outgoing item{std::move(bytes)};
    co_await out_->push(std::move(item));
  }

  asio::awaitable<void> send_error(std::string code, std::string msg) {
    ServerMsg m = server_msg::Error{std::move(code), std::move(msg)};
    co_await send(std::move(m));
  }

  asio::awaitable<void> send_pair_required() {
    std::string id;
    {
      std::lock_guard lock(shared_->config_mutex);
      id = shared_->config.server_id;
    }
    ServerMsg m = server_msg::PairRequired{std::move(id)};
    co_await send(std::move(m));
  }

  asio::awaitable<void> send_welcome();
  void begin_approval();
  asio::awaitable<bool> answer_approval();
  asio::awaitable<bool> take_inbound(bool& leave);
  asio::awaitable<bool> handle_text(std::string text);
  asio::awaitable<bool> handle(ClientMsg& msg);
  asio::awaitable<bool> handle_pair(const client::PairRequest& req);
  asio::awaitable<void> handle_media(const client::Media& m);
  asio::awaitable<void> handle_power(const client::Power& p);
  // Starts a macro run of its own (session_macros.cpp); does not wait for it.
  void handle_macro(client::MacroRun& m);
  asio::awaitable<void> inject(input::InputCmd cmd, std::optional<uint64_t> id);
  // Puts a request on the injector queue, waiting for room; false when the
  // injector has gone.
  asio::awaitable<bool> queue_input(input::InputRequest req);
  void run_blocking(std::function<Result<std::optional<ServerMsg>>()> job, std::optional<uint64_t> id);
  // Runs a task beside the session (a reply to send later, work on the pool,
  // a macro), counted among the pending requests until it ends.
  void spawn_pending(asio::awaitable<void> task);
  asio::awaitable<void> trusted_now(std::string_view how);
  // Screen watching (session_screen.cpp).
  void subscribe_screen(const std::function<void()>& notify);
  asio::awaitable<void> handle_screen_watch(const client::ScreenWatch& m);
  asio::awaitable<bool> forward_screen();
  asio::awaitable<bool> forward_cursor();
  void stop_watching();
  // Desktop context (session_context.cpp).
  asio::awaitable<void> handle_clip_get(const client::ClipGet& m);
  asio::awaitable<void> handle_clip_set(const client::ClipSet& m);
  asio::awaitable<void> handle_clip_set_image(const client::ClipSetImage& m);
  asio::awaitable<void> handle_clip_watch(const client::ClipWatch& m);
  void handle_apps_list(const client::AppsList& m);
  // The frontmost application now, asked on the pool; nothing when unknown.
  asio::awaitable<std::optional<AppInfo>> frontmost_app();

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<OutQueue> out_;
  std::shared_ptr<InQueue> in_;
  SessionLimits limits_;
  asio::any_io_executor ex_;
  std::shared_ptr<Signal> wake_;
  // The phone's way into the injector (pointer records, clicks, keys, and
  // its macros' keys), used on the session's executor only.
  std::shared_ptr<input::Lane> lane_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  // True once the session has ended; the phone's macro runs watch it.
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  // Wakes the session when an unadmitted phone's time is up.
  asio::steady_timer admit_timer_;
  std::mt19937 rng_;

  std::string device_name_;
  std::string device_id_;
  bool authed_ = false;
  bool clip_watch_ = false;
  std::optional<ApprovalInFlight> approval_;
  std::vector<Btn> held_;

  Broadcast<Clip>::Subscription clips_;
  Broadcast<std::string>::Subscription revoked_;
  Broadcast<AppInfo>::Subscription focus_;

  bool watching_ = false;
  bool tiles_ = false;
  bool need_keyframe_ = false;
  Broadcast<screen::ScreenPacket>::Subscription screen_rx_;
  Broadcast<screen::CursorPacket>::Subscription cursor_rx_;
};

}  // namespace pointwell::session_detail
