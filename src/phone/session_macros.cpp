// The session's `macro_run` handler: the run is a task of its own that
// reports to the phone through the session's outbound queue.
#include <cstdlib>

#include "desktop/macros.h"
#include "phone/session_impl.h"

namespace pointwell::session_detail {

void Session::handle_macro(client::MacroRun& m) {
  macros::MacroContext ctx;
  ctx.input = shared_->input;
  ctx.out = out_;
  ctx.allow_shell = shared_->allow_shell;
  ctx.dry_run = shared_->dry_run;
  ctx.blocking = shared_->blocking;
  ctx.actions = shared_->actions;
  if (const char* home = std::getenv("HOME")) ctx.home = home;
  auto run = macros::run(m.id, std::move(m.name), std::move(m.steps), std::move(ctx));
  spawn_pending(std::move(run));
}

}  // namespace pointwell::session_detail
