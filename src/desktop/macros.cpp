#include "desktop/macros.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_queue.h"
#include "base/logging.h"
#include "base/process.h"
#include "base/text.h"

namespace pointwell::macros {
namespace {

using namespace asio::experimental::awaitable_operators;
using actions::quote;

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::macros");
  return log;
}

// The most of a shell command's output kept in memory; its standard output
// is dropped anyway and only the start of its standard error is shown.
constexpr size_t kShellOutputKept = 64 * 1024;

// Runs a blocking job on the pool and waits for it without holding a runtime
// thread. A job that throws fails with "task panicked: {what}".
template <class F>
asio::awaitable<Status> on_pool(asio::thread_pool* pool, F job) {
  if (!pool) co_return Error("no pool for blocking work");
  struct Slot {
    std::mutex mutex;
    std::optional<Status> result;
  };
  auto slot = std::make_shared<Slot>();
  auto done = std::make_shared<Signal>(co_await asio::this_coro::executor);
  asio::post(*pool, [slot, done, job = std::move(job)]() mutable {
    Status result;
    try {
      result = job();
    } catch (const std::exception& e) {
      result = Error(std::string("task panicked: ") + e.what());
    } catch (...) {
      result = Error("task panicked: unknown exception");
    }
    {
      std::lock_guard lock(slot->mutex);
      slot->result = std::move(result);
    }
    done->notify();
  });
  co_await done->wait();
  std::lock_guard lock(slot->mutex);
  co_return std::move(*slot->result);
}

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(ws);
  return std::string(s.substr(first, last - first + 1));
}

// The first `n` characters of valid UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// How often a pause looks whether its run was cancelled.
constexpr auto kCancelSlice = std::chrono::milliseconds(100);

bool cancelled(const MacroContext& ctx) { return ctx.cancelled && ctx.cancelled->load(); }

asio::awaitable<void> deliver(const MacroContext& ctx, Report r) {
  if (ctx.report) co_await ctx.report(std::move(r));
}

asio::awaitable<void> progress(const MacroContext& ctx, uint64_t id, uint64_t step, uint64_t total, const char* state) {
  Report r = report::Progress{id, step, total, state};
  co_await deliver(ctx, std::move(r));
}

}  // namespace

std::string_view kind_name(const MacroStep& step) {
  static constexpr std::string_view kNames[] = {"shortcut", "text", "delay", "url", "app", "media", "shell"};
  return kNames[step.index()];
}

Status check_url(std::string_view url) {
  if (url.find("://") == std::string_view::npos) return Error("not a URL: " + quote(url));
  return {};
}

Status run_shell(const std::string& cmd, const std::string& dir) {
  RunOptions options;
  options.cwd = dir.empty() ? "." : dir;
  options.output_limit = kShellOutputKept;
  auto out = run_capture({"/bin/sh", "-c", cmd}, options);
  if (!out.ok()) return std::move(out).error();
  if (out->success()) return {};
  const int code = out->signal ? -1 : out->status;
  return Error("exit " + std::to_string(code) + ": " + first_chars(trim(lossy_utf8(out->err)), kShellErrorChars));
}

Status media_step(const SystemActions& actions, const step::Media& media) {
  if (media.act == "mute") return actions.mute_toggle();
  if (media.act == "vol_up" || media.act == "vol_down") {
    auto level = actions.volume_get();
    PW_TRY(level);
    // Bounded first, so that no reading can overflow the step.
    int64_t target = std::clamp<int64_t>(*level, -1000, 1000) + (media.act == "vol_up" ? 6 : -6);
    return actions.volume_set(std::clamp<int64_t>(target, 0, 100));
  }
  if (media.act == "vol_set") return actions.volume_set(media.value.value_or(50));
  return actions.media(media.act);
}

namespace {

// `send` puts a request on the queue the way `Sender::send` does.
template <class Send>
asio::awaitable<Status> inject_with(Send send, input::InputCmd cmd, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& ex) : answered(ex), queued_signal(ex) {}
    std::mutex mutex;
    std::optional<Status> result;
    bool dropped = false;
    Signal answered;
    std::atomic<bool> queued{false};
    Signal queued_signal;
  };
  // Notices a request that is thrown away without its reply being called.
  struct Guard {
    explicit Guard(std::shared_ptr<State> s) : state(std::move(s)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (replied) return;
      {
        std::lock_guard lock(state->mutex);
        state->dropped = true;
      }
      state->answered.notify();
    }
    std::shared_ptr<State> state;
    bool replied = false;
  };
  auto state = std::make_shared<State>(ex);
  input::InputRequest req{std::move(cmd), [guard = std::make_shared<Guard>(state)](Status s) {
                            guard->replied = true;
                            {
                              std::lock_guard lock(guard->state->mutex);
                              guard->state->result = std::move(s);
                            }
                            guard->state->answered.notify();
                          }};
  const bool sent = send(std::move(req), [state] {
    state->queued = true;
    state->queued_signal.notify();
  });
  if (!sent) co_return Error("injector unavailable");
  if (!state->queued) co_await state->queued_signal.wait();

  asio::steady_timer timer(ex, limit);
  co_await (state->answered.wait() || timer.async_wait(asio::use_awaitable));
  std::lock_guard lock(state->mutex);
  if (state->result) co_return std::move(*state->result);
  if (state->dropped) co_return Error("injector dropped the request");
  co_return Error("injector timed out");
}

}  // namespace

asio::awaitable<Status> inject(const input::Sender& input, input::InputCmd cmd, std::chrono::milliseconds limit) {
  return inject_with([&input](input::InputRequest req,
                              std::function<void()> queued) { return input.send(std::move(req), std::move(queued)); },
                     std::move(cmd), limit);
}

asio::awaitable<Status> inject(input::Lane& lane, input::InputCmd cmd, std::chrono::milliseconds limit) {
  return inject_with([&lane](input::InputRequest req,
                             std::function<void()> queued) { return lane.send(std::move(req), std::move(queued)); },
                     std::move(cmd), limit);
}

asio::awaitable<Status> exec_step(const MacroStep& step, const MacroContext& ctx) {
  if (auto* s = std::get_if<step::Shortcut>(&step)) {
    input::InputCmd cmd = input::Combo{s->mods, s->key};
    if (ctx.lane) co_return co_await inject(*ctx.lane, std::move(cmd));
    co_return co_await inject(ctx.input, std::move(cmd));
  }
  if (auto* s = std::get_if<step::Text>(&step)) {
    input::InputCmd cmd = input::Text{s->text};
    if (ctx.lane) co_return co_await inject(*ctx.lane, std::move(cmd));
    co_return co_await inject(ctx.input, std::move(cmd));
  }
  if (auto* s = std::get_if<step::Delay>(&step)) {
    const auto ms = std::min<uint64_t>(s->ms, static_cast<uint64_t>(kMaxDelay.count()));
    // In slices, so that a run whose phone has gone does not sit out a long
    // pause.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!cancelled(ctx) && end - std::chrono::steady_clock::now() > kCancelSlice) {
      timer.expires_after(kCancelSlice);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (cancelled(ctx)) co_return Status{};
    timer.expires_at(end);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Status{};
  }
  if (auto* s = std::get_if<step::Url>(&step)) {
    Status checked = check_url(s->url);
    if (!checked.ok()) co_return checked;
    if (ctx.dry_run) {
      logger()->info("dry-run: macro url step suppressed url={}", quote(s->url));
      co_return Status{};
    }
    // Jobs are named locals: g++ 12 miscompiles captures built inside a
    // co_await expression.
    auto job = [open = ctx.actions.open_url, url = s->url] { return open(url); };
    co_return co_await on_pool(ctx.blocking, std::move(job));
  }
  if (auto* s = std::get_if<step::App>(&step)) {
    if (ctx.dry_run) {
      logger()->info("dry-run: macro app step suppressed app={}", quote(s->app));
      co_return Status{};
    }
    auto job = [open = ctx.actions.open_app, app = s->app] { return open(app); };
    co_return co_await on_pool(ctx.blocking, std::move(job));
  }
  if (auto* s = std::get_if<step::Media>(&step)) {
    if (ctx.dry_run) {
      logger()->info("dry-run: macro media step suppressed act={}", quote(s->act));
      co_return Status{};
    }
    auto job = [actions = ctx.actions, media = *s] { return media_step(actions, media); };
    co_return co_await on_pool(ctx.blocking, std::move(job));
  }
  const auto& shell = std::get<step::Shell>(step);
  if (!ctx.allow_shell) co_return Error("shell steps are disabled on this server (start it with --allow-shell)");
  if (ctx.dry_run) {
    logger()->info("dry-run: macro shell step suppressed cmd={}", quote(shell.cmd));
    co_return Status{};
  }
  auto job = [cmd = shell.cmd, home = ctx.home] { return run_shell(cmd, home); };
  co_return co_await on_pool(ctx.blocking, std::move(job));
}

asio::awaitable<void> run(uint64_t id, std::string name, std::vector<MacroStep> steps, MacroContext ctx) {
  const uint64_t total = steps.size();
  logger()->info("running macro macro_name={} steps={}", quote(name), total);
  auto ex = co_await asio::this_coro::executor;
  for (uint64_t i = 0; i < total; ++i) {
    // One step per turn, so a long macro of quick steps shares its thread.
    co_await asio::post(ex, asio::use_awaitable);
    if (cancelled(ctx)) {
      logger()->info("macro cancelled, its phone has gone macro_name={} step={} steps={}", quote(name), i, total);
      co_return;
    }
    co_await progress(ctx, id, i, total, "running");
    std::optional<Status> result;
    try {
      result = co_await exec_step(steps[i], ctx);
    } catch (const std::exception& e) {
      result = Error(std::string("task panicked: ") + e.what());
    }
    if (result->ok()) {
      co_await progress(ctx, id, i, total, "done");
      continue;
    }
    const std::string kind(kind_name(steps[i]));
    const std::string error = result->error().render();
    logger()->warn("macro step failed: {} macro_name={} step={} kind={}", error, quote(name), i, kind);
    co_await progress(ctx, id, i, total, "failed");
    std::string msg = "step " + std::to_string(i + 1) + " (" + kind + "): " + error;
    Report failed = report::Failed{id, "macro_step_" + kind, std::move(msg)};
    co_await deliver(ctx, std::move(failed));
    co_return;
  }
  Report succeeded = report::Succeeded{id};
  co_await deliver(ctx, std::move(succeeded));
}

}  // namespace pointwell::macros
