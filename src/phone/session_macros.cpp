// The session's `macro_run` handler: the run is a task of its own that
// reports to the phone through the session's outbound queue.
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "desktop/macros.h"
#include "phone/session_impl.h"

namespace pointwell {

namespace {

asio::awaitable<void> send_report(std::shared_ptr<OutQueue> out, macros::Report report) {
  ServerMsg msg = std::visit(
      [](auto& r) -> ServerMsg {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, macros::report::Progress>) {
          return server_msg::MacroProgress{r.id, r.step, r.total, std::move(r.state)};
        } else if constexpr (std::is_same_v<T, macros::report::Succeeded>) {
          return server_msg::Ack{r.id};
        } else {
          return server_msg::Nack{r.id, std::move(r.code), std::move(r.msg)};
        }
      },
      report);
  // A closed queue (the session has ended) drops the report.
  Outgoing item{std::move(msg)};
  co_await out->push(std::move(item));
}

}  // namespace

macros::Reporter macro_reporter(std::shared_ptr<OutQueue> out) {
  return [out = std::move(out)](macros::Report report) { return send_report(out, std::move(report)); };
}

namespace session_detail {

void Session::handle_macro(client::MacroRun& m) {
  macros::MacroContext ctx;
  ctx.input = shared_->input;
  // Its keys keep their place among the phone's own input.
  ctx.lane = lane_;
  ctx.report = macro_reporter(out_);
  ctx.cancelled = gone_;
  ctx.allow_shell = shared_->allow_shell;
  ctx.dry_run = shared_->dry_run;
  ctx.blocking = shared_->blocking;
  ctx.actions = shared_->actions;
  if (const char* home = std::getenv("HOME")) ctx.home = home;
  auto run = macros::run(m.id, std::move(m.name), std::move(m.steps), std::move(ctx));
  spawn_pending(std::move(run));
}

}  // namespace session_detail
}  // namespace pointwell
