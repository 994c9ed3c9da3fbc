// Macros: a named list of steps sent by a phone in one `macro_run` message,
// executed strictly one after another as a task of its own, with a progress
// report to the phone for every step. The first failing step ends the run.
//
// The session dispatch starts `run` detached and never waits for it; a run
// owns a copy of the injector sender and a way to report to its phone
// (`Reporter`, the session's outbound queue in the server). When the phone
// has gone (its session ended, or it was unpaired) the run stops before its
// next step. Several
// runs may execute at once; the injector serialises their keyboard steps with
// all other input.
//
// Keyboard steps go through the injector queue; steps that run programs
// (addresses, applications, media, shell) go to the pool for blocking work;
// pauses are timers. No step ever blocks a runtime thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.h"
#include "desktop/actions.h"
#include "desktop/macro_step.h"
#include "input/injector.h"

namespace pointwell::macros {

namespace asio = boost::asio;

// What a run tells the phone that started it, in order: for each step
// "running", then "done" or "failed"; at the end whether the run succeeded,
// or the failing step's code and message.
namespace report {
struct Progress {
  uint64_t id = 0;
  uint64_t step = 0;
  uint64_t total = 0;
  std::string state;
  bool operator==(const Progress&) const = default;
};
struct Succeeded {
  uint64_t id = 0;
  bool operator==(const Succeeded&) const = default;
};
struct Failed {
  uint64_t id = 0;
  std::string code;
  std::string msg;
  bool operator==(const Failed&) const = default;
};
}  // namespace report
using Report = std::variant<report::Progress, report::Succeeded, report::Failed>;

// Delivers one report to the phone, waiting for room; a phone that has gone
// drops it. Called on the run's executor, one report at a time.
using Reporter = std::function<asio::awaitable<void>(Report)>;

// What a run needs besides its steps.
struct MacroContext {
  // The injector's queue (a copy owned by the run).
  input::Sender input;
  // The phone's own way into the injector, when the run is a phone's: its
  // keys then never overtake the pointer motion the phone sent before them.
  // Used on the run's executor only (the phone's session's). Unset: `input`.
  std::shared_ptr<input::Lane> lane;
  // Where the reports go (the starting session's outbound queue).
  Reporter report;
  // Turns true when the phone that started the run has gone; unset: never.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  // The server's --allow-shell setting.
  bool allow_shell = false;
  // The server's --dry-run setting: steps that reach outside the event stream
  // are logged and skipped.
  bool dry_run = false;
  // The pool for blocking work; must outlive the run.
  asio::thread_pool* blocking = nullptr;
  // Volume, media keys and openers.
  SystemActions actions;
  // Where shell steps run; "." when empty.
  std::string home;
};

// The longest pause a delay step makes; longer ones are cut to this.
inline constexpr std::chrono::milliseconds kMaxDelay{60000};
// How long a keyboard step waits for the injector's answer.
inline constexpr std::chrono::seconds kInjectLimit{5};
// How much of a failing shell command's standard error the step's error shows
// (in characters).
inline constexpr size_t kShellErrorChars = 200;

// Runs the macro: logs "running macro", then for each step i reports
// "running", executes it and reports "done"; after the last `Succeeded`. A
// failing step is logged at WARN, reported "failed" and then `Failed` with
// code "macro_step_{kind}", msg "step {i+1} ({kind}): {error}"; the rest is
// skipped. Reports that cannot be delivered are dropped. Once `cancelled`
// turns true the run logs "macro cancelled, its phone has gone" and ends
// before its next step (a pause in progress ends early), reporting nothing.
asio::awaitable<void> run(uint64_t id, std::string name, std::vector<MacroStep> steps, MacroContext ctx);

// Executes one step:
//   shortcut, text  `inject` a `Combo` or a `Text` (also in dry-run mode,
//                   where the dry-run backend counts them);
//   delay           a timer of at most `kMaxDelay`;
//   url             `check_url`, then `open_url` on the pool;
//   app             `open_app` on the pool;
//   media           `media_step` on the pool;
//   shell           refused unless allow-shell ("shell steps are disabled on
//                   this server (start it with --allow-shell)"), then
//                   `run_shell` in `home` on the pool.
// In dry-run mode url (after its check), app, media and shell (after the
// allow-shell check) are logged "dry-run: macro {kind} step suppressed" and
// succeed. A pool job that throws fails with "task panicked: {what}".
asio::awaitable<Status> exec_step(const MacroStep& step, const MacroContext& ctx);

// Puts `cmd` on the injector queue (waiting for room) and waits at most
// `limit` for its result. Fails with "injector unavailable" when the injector
// has gone, "injector timed out" after the limit, "injector dropped the
// request" when the request is discarded unanswered, or the command's own
// error.
asio::awaitable<Status> inject(const input::Sender& input, input::InputCmd cmd,
                               std::chrono::milliseconds limit = kInjectLimit);
// The same through a phone's lane.
asio::awaitable<Status> inject(input::Lane& lane, input::InputCmd cmd, std::chrono::milliseconds limit = kInjectLimit);

// The kind's name, as logs and error codes use it: "shortcut", "text",
// "delay", "url", "app", "media", "shell".
std::string_view kind_name(const MacroStep& step);

// Accepts an address containing "://" (any scheme); otherwise fails with
// "not a URL: {the address, quoted}".
Status check_url(std::string_view url);

// Runs `/bin/sh -c cmd` in `dir` and waits for it; its standard output is
// dropped. Fails with the system error when it cannot start, and with
// "exit {code}: {first 200 characters of its trimmed standard error}" when it
// ends unsuccessfully (code -1 when a signal ended it). Blocks.
Status run_shell(const std::string& cmd, const std::string& dir);

// The media action of a step: "mute" toggles, "vol_up"/"vol_down" move the
// volume by 6, "vol_set" sets `value` (50 when absent), anything else is a
// media key action. Blocks.
Status media_step(const SystemActions& actions, const step::Media& media);

}  // namespace pointwell::macros
