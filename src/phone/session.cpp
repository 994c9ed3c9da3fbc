/*
 * Serves one phone from its first message to its end, as a coroutine that takes messages from the
 * inbound queue and pushes answers to the outbound one. The phone is admitted by a stored token,
 * by the dialog at the computer or by a PIN, and until then it can do little more than pair and
 * ping. After that a single loop serves the phone's messages, the broadcasts and the screen, one
 * item a round, and sleeps on `wake_` when nothing is ready. Slow work runs on the pool or the
 * injector thread and reports through shared objects and small pending tasks, whose number limits
 * how many further messages are taken. Code that may run after the session has ended therefore
 * holds shared pointers to what it needs, not the session itself.
 */
#include "phone/session_impl.h"

#include "pairing/approval.h"
#if defined(__APPLE__)
#include "input/event_injector.h"
#endif
#include "base/logging.h"
#include "discovery/netiface.h"
#include "pairing/pairing_page.h"

namespace pointwell {
namespace session_detail {

// Goes through hello, subscription, admission and the serving loop in that order. A timeout or a
// close before hello, and a phone not paired in time, end it with an error; refusals that were
// already told to the phone end it with success.
asio::awaitable<Status> Session::run() {
  // The first message must come within the time limit and must be hello.
  asio::steady_timer timer(ex_, limits_.hello_timeout);
  // Whichever finishes first wins and the other is cancelled: index 0 is the queue's item, index 1
  // the timer.
  auto first = co_await (in_->pop() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return Error("hello timeout");
  auto item = std::get<0>(std::move(first));
  // An empty item means that the queue was closed with nothing left to take.
  if (!item) co_return Error("closed before hello");
  if (item->binary) co_return Status{};

  auto parsed = parse_client_msg(item->data);
  // `hello` points into `parsed`, so `parsed` has to stay alive and unmoved for as long as `hello`
  // is used, down to the token check.
  auto* hello = parsed.ok() ? std::get_if<client::Hello>(&*parsed) : nullptr;
  if (!hello) {
    co_await send_error("expected_hello", "first message must be hello");
    co_return Status{};
  }
  device_id_ = hello->device_id;
  device_name_ = hello->device_name;
  // A version mismatch is only reported; the session goes on with the phone as it is.
  if (hello->proto != kProtoVersion) co_await send_error("proto", "server speaks v" + std::to_string(kProtoVersion));

  // Subscribe before anything is sent, so that a change made right after
  // the phone's welcome is never lost; nothing from before this hello is
  // seen.
  auto wake = wake_;
  // Holds the signal by shared pointer instead of `this`, because a sender on another thread may
  // still call it while the session is ending.
  auto notify = [wake] { wake->notify(); };
  clips_ = shared_->clip_tx.subscribe();
  clips_.on_send(notify);
  revoked_ = shared_->revoked_tx.subscribe();
  revoked_.on_send(notify);
  focus_ = shared_->focus_tx.subscribe();
  focus_.on_send(notify);
  subscribe_screen(notify);
  in_->on_item(notify);

  bool trusted = false;
  if (hello->token) {
    // The configuration is shared by all sessions, so the lock covers just the lookup and is
    // released before the next `co_await`: a coroutine suspended with the mutex held would block
    // the others.
    std::lock_guard lock(shared_->config_mutex);
    trusted = shared_->config.is_trusted(device_id_, *hello->token);
  }
  // Checked before `begin_approval`, so a connection that is here for tokens only cannot put a
  // dialog in the line.
  if (!trusted && limits_.tokens_only) {
    co_await send_error("busy", "too many phones are waiting to pair; try again in a minute");
    co_return Status{};
  }
  if (trusted) {
    // Set before the callback and the welcome; the loop below serves clips, revocations, focus and
    // screen only while this is true.
    authed_ = true;
    if (limits_.on_admitted) limits_.on_admitted();
    log()->info("authenticated with token device={}", escape_for_log(device_name_));
    co_await send_welcome();
  } else {
    std::string name;
    {
      std::lock_guard lock(shared_->config_mutex);
      name = shared_->config.name;
    }
    ServerMsg pending = server_msg::ApprovalPending{std::move(name)};
    co_await send(std::move(pending));
    begin_approval();
    // The timer does two jobs: its expiry is the deadline the loop compares with the clock, and
    // its handler wakes the loop so that the comparison happens even if the phone stays silent.
    admit_timer_.expires_after(limits_.unadmitted_limit);
    admit_timer_.async_wait([wake = wake_](error_code) { wake->notify(); });
  }

  // Each round serves one ready source; which is looked at first is chosen
  // at random so that none starves the others.
  constexpr int kSources = 7;
  bool leave = false;
  while (!leave) {
    // Tested at the start of each round, so a phone that keeps sending pings or wrong PINs cannot
    // put off the deadline.
    if (!authed_ && admit_timer_.expiry() <= asio::steady_timer::clock_type::now())
      co_return Error("not paired in time");
    bool served = false;
    // With a start of 5 the sources are tried in the order 5, 6, 0, 1, 2, 3, 4, and the round
    // stops at the first one that had something.
    const int start = static_cast<int>(rng_() % kSources);
    for (int k = 0; k < kSources && !served && !leave; ++k) {
      switch ((start + k) % kSources) {
        // A dialog still open yields false here, and the round moves on to the other sources.
        case 0: served = approval_ && co_await answer_approval(); break;
        case 1: served = co_await take_inbound(leave); break;
        case 2:
          if (authed_) {
            if (auto got = clips_.try_recv()) {
              served = true;
              // A clip is taken off the subscription even when the phone is not watching, so
              // turning the watch on later does not bring up old clips.
              if (got->value && clip_watch_) {
                ServerMsg m = clipboard_msg(*got->value);
                co_await send(std::move(m));
              }
            }
          }
          break;
        case 3:
          if (authed_) {
            if (auto got = revoked_.try_recv()) {
              served = true;
              // The broadcast reaches every session; an id other than this phone's is consumed and
              // ignored.
              if (got->value && *got->value == device_id_) {
                log()->info("unpaired, closing the session device={}", escape_for_log(device_name_));
                co_await send_error("unpaired", "this computer no longer trusts this phone");
                leave = true;
              }
            }
          }
          break;
        case 4:
          if (authed_) {
            if (auto got = focus_.try_recv()) {
              served = true;
              if (got->value) {
                ServerMsg m = server_msg::Focus{got->value->name, got->value->bundle};
                co_await send(std::move(m));
              }
            }
          }
          break;
        case 5: served = authed_ && co_await forward_screen(); break;
        case 6: served = authed_ && co_await forward_cursor(); break;
      }
    }
    // Reached without a served item only after all seven sources came up empty. Each source must
    // therefore notify `wake_` when it gets something new, or its item waits until another one
    // does.
    if (!served && !leave) co_await wake_->wait();
  }
  co_return Status{};
}

// Returns whether the round was used up, and sets `leave` when the session should end. At most one
// message is taken per call, so a busy phone does not hold back the broadcasts.
asio::awaitable<bool> Session::take_inbound(bool& leave) {
  // With too many answers still owed, the phone's next message waits: the
  // inbound queue fills up and the reader stops reading from the phone.
  if (pending_->count >= limits_.max_pending) {
    // Returning false while the limit holds lets the round try the other sources and then sleep;
    // returning true would make the loop spin. The end of a pending task wakes it again.
    if (in_->closed()) leave = true;
    co_return leave;
  }
  auto item = in_->try_pop();
  if (!item) {
    // Looked at only after `try_pop` found nothing, so messages queued before the close are still
    // served.
    if (in_->closed()) {
      leave = true;
      co_return true;
    }
    co_return false;
  }
  if (item->binary) {
    // Pointer data from a phone that is not admitted is dropped without an answer, but counts as
    // served.
    if (!authed_) co_return true;
    if (item->data.size() > kMessageMax) {
      co_await send_error("too_large", "a binary message may be at most " + std::to_string(kMessageMax) +
                                           " bytes; this one has " + std::to_string(item->data.size()));
      co_return true;
    }
    // Pointer records never wait and are never dropped: while the injector
    // queue is full they add up in the phone's one waiting motion entry,
    // without holding up the phone's other messages.
    for_each_pointer_record(
        std::span(reinterpret_cast<const uint8_t*>(item->data.data()), item->data.size()), [&](PointerRecord r) {
          // A scroll record turns the wheel at most `kMaxScrollStep` notches
          // each way: one record must not keep the injector (and every other
          // phone's input) busy for seconds.
          input::InputCmd cmd = r.kind == PointerKind::MoveRel
                                    ? input::InputCmd(input::MoveRel{r.dx, r.dy})
                                    : input::InputCmd(input::Scroll{std::clamp(r.dx, -kMaxScrollStep, kMaxScrollStep),
                                                                    std::clamp(r.dy, -kMaxScrollStep, kMaxScrollStep)});
          lane_->send_motion(cmd);
        });
    co_return true;
  }
  if (!co_await handle_text(std::move(item->data))) leave = true;
  co_return true;
}

// Parses one text message and hands it to the pairing or the admitted side. A false result ends
// the session; malformed, oversized and unauthorized messages are answered with an error and keep
// it open.
asio::awaitable<bool> Session::handle_text(std::string text) {
  // Only a picture for the clipboard may be large; whatever else is large is
  // refused unread. A large message is parsed on the pool, so the other
  // phones served by this loop do not wait for it.
  std::optional<Result<ClientMsg>> large;
  if (text.size() > kMessageMax) {
    auto kind = peek_message_kind(text);
    // A kind that could not be found compares unequal too, so such a message is refused as well.
    if (kind != "clip_set_image") {
      // The kind comes from the phone, so it is escaped, and one longer than 32 characters is
      // replaced by the word "message" to keep the error short.
      std::string what = kind && kind->size() <= 32 ? escape_for_log(*kind) : "message";
      co_await send_error("too_large", "a " + what + " message may be at most " + std::to_string(kMessageMax) +
                                           " bytes; this one has " + std::to_string(text.size()));
      co_return true;
    }
    // `std::function` needs a copyable callable, and through the shared pointer a copy of the job
    // does not copy the large text. `text` is moved from here on, which is why the parse below
    // uses it only when `large` is empty.
    std::function<Result<ClientMsg>()> job = [whole = std::make_shared<const std::string>(std::move(text))] {
      return parse_client_msg(*whole);
    };
    auto result = co_await on_pool(*shared_->blocking, std::move(job));
    large.emplace(std::move(result));
  }
  auto parsed = large ? std::move(*large) : parse_client_msg(text);
  if (!parsed.ok()) {
    co_await send_error("bad_json", parsed.error().render());
    co_return true;
  }
  ClientMsg& msg = *parsed;
  // Before admission only a pairing request and a ping are acted on; the rest, a second hello
  // included, gets "unauthorized".
  if (!authed_) {
    if (auto* pair = std::get_if<client::PairRequest>(&msg)) co_return co_await handle_pair(*pair);
    if (auto* ping = std::get_if<client::Ping>(&msg)) {
      ServerMsg m = server_msg::Pong{ping->id};
      co_await send(std::move(m));
      co_return true;
    }
    co_await send_error("unauthorized", "pair first");
    co_return true;
  }
  co_return co_await handle(msg);
}

// Puts this phone in the line for the dialog and returns at once. The answer arrives later through
// the slot, which the callback and the session share, so an answer after the session's end still
// has somewhere to go.
void Session::begin_approval() {
  std::string computer;
  {
    std::lock_guard lock(shared_->config_mutex);
    computer = shared_->config.name;
  }
  auto slot = std::make_shared<ApprovalSlot>();
  auto wake = wake_;
  auto turn = shared_->dialogs->enqueue(*shared_->blocking, shared_->ask_approval, device_name_, computer,
                                        [slot, wake](std::optional<approval::Decision> d, std::string failure) {
                                          {
                                            std::lock_guard lock(slot->mutex);
                                            slot->done = true;
                                            slot->decision = d;
                                            slot->failure = std::move(failure);
                                          }
                                          // Notified after the lock is released and `done` is set,
                                          // so the woken session finds the finished answer.
                                          wake->notify();
                                        });
  approval_ = ApprovalInFlight{device_id_, std::move(slot), std::move(turn)};
}

// Takes the dialog's answer if there is one and acts on it once. Returns false while the dialog is
// undecided.
asio::awaitable<bool> Session::answer_approval() {
  std::optional<approval::Decision> decision;
  std::string failure;
  {
    std::lock_guard lock(approval_->slot->mutex);
    if (!approval_->slot->done) co_return false;
    decision = approval_->slot->decision;
    failure = approval_->slot->failure;
  }
  // Copied out first, because the reset below destroys the record it is read from. The reset also
  // keeps later rounds from handling the same answer again.
  const std::string approved_id = approval_->device_id;
  approval_.reset();

  if (!decision) {
    log()->warn("the approval dialog task failed ({}); the PIN takes over", failure);
    if (!authed_) co_await send_pair_required();
    co_return true;
  }
  // The PIN path cancels the turn but leaves `approval_` in place, so an answer can still turn up
  // here after admission; acting on it would issue a second token.
  if (authed_) {
    log()->info("the PIN got there first; the dialog's answer is moot device={}", escape_for_log(device_name_));
    co_return true;
  }
  switch (*decision) {
    case approval::Decision::Allow: {
      // Starts as an error only so that it can be declared outside the lock's scope; the call
      // below replaces it.
      Result<std::string> token = Error("");
      {
        std::lock_guard lock(shared_->config_mutex);
        token = shared_->config.trust_device(approved_id, device_name_);
      }
      if (!token.ok()) {
        log()->error("persisting trusted device failed: {}", token.error().render());
        // Without a saved token the phone stays unadmitted, but it can still pair by PIN until the
        // deadline.
        co_await send_error("persist", "could not save pairing");
        co_return true;
      }
      authed_ = true;
      if (limits_.on_admitted) limits_.on_admitted();
      log()->info("approved at the computer device={}", escape_for_log(device_name_));
      // A phone paired: PIN pairing's pause after wrong guesses ends.
      bool was_paused;
      {
        std::lock_guard lock(shared_->pairing_mutex);
        // Must be read before `paired()`, which ends the pause; the banner is printed again only
        // if there was one.
        was_paused = shared_->pairing.paused_for().count() > 0;
        shared_->pairing.paired();
      }
      if (was_paused && shared_->print_banner) shared_->print_banner();
      ServerMsg ok = server_msg::PairOk{std::move(token).value()};
      co_await send(std::move(ok));
      co_await send_welcome();
      break;
    }
    case approval::Decision::Deny: {
      log()->info("denied at the computer device={}", escape_for_log(device_name_));
      // The full number of attempts is reported because a refusal at the dialog uses up no PIN
      // guess: the phone may still pair by PIN.
      ServerMsg fail = server_msg::PairFail{"denied", PairingState::kAttempts};
      co_await send(std::move(fail));
      co_await send_pair_required();
      break;
    }
    case approval::Decision::NoAnswer: {
      log()->info("no answer at the computer; PIN it is device={}", escape_for_log(device_name_));
      // Once a minute at most, however many strangers nobody answered.
      if (shared_->dialogs->page_due()) {
        uint16_t port;
        {
          std::lock_guard lock(shared_->config_mutex);
          port = shared_->config.port;
        }
        // The job gets its own copies of the function and the port. This session waits for it,
        // while the other sessions on the same loop carry on.
        auto opened =
            co_await on_pool(*shared_->blocking, [open = shared_->open_pairing_page, port] { return open(port); });
        if (!opened.ok())
          log()->info("could not open the pairing page ({}); the PIN is above", opened.error().render());
      }
      co_await send_pair_required();
      break;
    }
  }
  co_return true;
}

// Collects the computer's state and sends it as one message. The volume and the frontmost
// application are optional: if either cannot be read, its field is left out and the welcome goes
// out anyway.
asio::awaitable<void> Session::send_welcome() {
  server_msg::Welcome w;
  {
    std::lock_guard lock(shared_->config_mutex);
    w.server_id = shared_->config.server_id;
    w.server_name = shared_->config.name;
  }
  if (shared_->dry_run) {
    std::lock_guard lock(shared_->volume_mutex);
    w.volume = shared_->volume;
  } else {
    try {
      auto level = co_await on_pool(*shared_->blocking, shared_->actions.volume_get);
      if (level.ok()) w.volume = *level;
    } catch (...) {
      // No volume in the welcome, then.
    }
  }
  if (auto app = co_await frontmost_app()) {
    w.focused_app = std::move(app->name);
    w.focused_bundle = std::move(app->bundle);
  }
  w.mac = netiface::hardware_address();
  // Input that will not reach the desktop is worth a warning on the phone.
#if defined(__APPLE__)
  // Accessibility may be granted while the server runs: asked at each welcome.
  if (!input::macos_accessibility_trusted())
    w.input_warning =
        "This Mac has not granted Accessibility to Pointwell Server, so it cannot move the cursor. System Settings "
        "-> Privacy & Security -> Accessibility.";
#else
  if (auto degraded = input::degraded(); !degraded.empty()) w.input_warning = std::move(degraded);
#endif
  w.os = kOs;
  w.ver = POINTWELL_VERSION;
  w.caps = welcome_caps(shared_->hub->capture_advertised(), shared_->allow_shell);
  ServerMsg m = std::move(w);
  co_await send(std::move(m));
}

// Checks a PIN and, if it is right, stores the phone and admits it. Only a lockout or a running
// cooldown returns false and so ends the session; a wrong PIN or a failed save leaves the phone
// connected.
asio::awaitable<bool> Session::handle_pair(const client::PairRequest& req) {
  PairingState::Verdict verdict;
  {
    std::lock_guard lock(shared_->pairing_mutex);
    // Guesses are counted by the peer's address in state shared by all sessions, so reconnecting
    // does not start a fresh count.
    verdict = shared_->pairing.verify(req.pin, limits_.peer);
  }
  switch (verdict.outcome) {
    case PairingState::Outcome::LockedOut:
    case PairingState::Outcome::CoolingDown: {
      ServerMsg fail = server_msg::PairFail{"locked_out", 0};
      co_await send(std::move(fail));
      // One line for each cooldown, none for the guesses it refuses.
      const std::string peer = limits_.peer.to_string();
      if (verdict.outcome == PairingState::Outcome::LockedOut) {
        log()->warn("pairing locked out; PIN rotated peer={} cooldown_seconds={}", peer, verdict.refused_for.count());
        if (verdict.all_closed_for.count() > 0)
          log()->warn("{} lockouts within an hour; PIN pairing closed for every phone seconds={}",
                      PairingState::kCeiling, verdict.all_closed_for.count());
        if (shared_->print_banner) shared_->print_banner();
      } else if (verdict.first_refused) {
        log()->debug("PIN guesses refused during the cooldown peer={} seconds_left={}", peer,
                     verdict.refused_for.count());
      }
      co_return false;
    }
    case PairingState::Outcome::Wrong: {
      ServerMsg fail = server_msg::PairFail{"wrong_pin", verdict.attempts_left};
      co_await send(std::move(fail));
      co_return true;
    }
    case PairingState::Outcome::Correct: break;
  }
  Result<std::string> token = Error("");
  {
    std::lock_guard lock(shared_->config_mutex);
    token = shared_->config.trust_device(req.device_id, req.device_name);
  }
  if (!token.ok()) {
    log()->error("persisting trusted device failed: {}", token.error().render());
    co_await send_error("persist", "could not save pairing");
    co_return true;
  }
  authed_ = true;
  if (limits_.on_admitted) limits_.on_admitted();
  // The dialog is moot now; others may be waiting for their turn.
  if (approval_ && approval_->turn) approval_->turn->cancel();
  device_name_ = req.device_name;
  log()->info("paired device={}", escape_for_log(device_name_));
  ServerMsg ok = server_msg::PairOk{std::move(token).value()};
  co_await send(std::move(ok));
  co_await send_welcome();
  if (shared_->print_banner) shared_->print_banner();
  co_return true;
}

// Dispatches one message of an admitted phone. It returns true for each kind, so no message ends
// the session this way; failures go back as answers to the message's id.
asio::awaitable<bool> Session::handle(ClientMsg& msg) {
  using namespace client;
  if (auto* m = std::get_if<Click>(&msg)) {
    input::InputCmd cmd = input::Click{m->btn};
    co_await inject(std::move(cmd), m->id);
  } else if (auto* m = std::get_if<Button>(&msg)) {
    if (m->dir == Dir::Down) {
      // A button is listed once however often its press is repeated, so a single release clears
      // it. The repeated press itself still goes to the injector.
      if (std::find(held_.begin(), held_.end(), m->btn) == held_.end()) held_.push_back(m->btn);
    } else {
      std::erase(held_, m->btn);
    }
    input::InputCmd cmd = input::ButtonDir{m->btn, m->dir};
    co_await inject(std::move(cmd), m->id);
  } else if (auto* m = std::get_if<MoveAbs>(&msg)) {
    input::InputCmd cmd = input::MoveAbs{m->x, m->y};
    co_await inject(std::move(cmd), m->id);
  } else if (auto* m = std::get_if<KeyText>(&msg)) {
    input::InputCmd cmd = input::Text{m->text};
    co_await inject(std::move(cmd), m->id);
  } else if (auto* m = std::get_if<KeyCombo>(&msg)) {
    input::InputCmd cmd = input::Combo{m->mods, m->key};
    co_await inject(std::move(cmd), m->id);
  } else if (auto* m = std::get_if<client::Media>(&msg)) {
    co_await handle_media(*m);
  } else if (auto* m = std::get_if<Power>(&msg)) {
    co_await handle_power(*m);
  } else if (auto* m = std::get_if<Ping>(&msg)) {
    ServerMsg pong = server_msg::Pong{m->id};
    co_await send(std::move(pong));
  } else if (std::holds_alternative<Hello>(msg) || std::holds_alternative<PairRequest>(msg)) {
    // Already admitted: nothing to do.
  } else if (auto* m = std::get_if<ScreenWatch>(&msg)) {
    co_await handle_screen_watch(*m);
  } else if (auto* m = std::get_if<ClipGet>(&msg)) {
    co_await handle_clip_get(*m);
  } else if (auto* m = std::get_if<ClipSet>(&msg)) {
    co_await handle_clip_set(*m);
  } else if (auto* m = std::get_if<ClipSetImage>(&msg)) {
    co_await handle_clip_set_image(*m);
  } else if (auto* m = std::get_if<ClipWatch>(&msg)) {
    co_await handle_clip_watch(*m);
  } else if (auto* m = std::get_if<AppsList>(&msg)) {
    handle_apps_list(*m);
  } else if (auto* m = std::get_if<MacroRun>(&msg)) {
    handle_macro(*m);
  }
  co_return true;
}

// Hands a request to the phone's lane and returns once it has its place in the queue, or false if
// the lane refused it. Waiting here holds back the phone's next message while the injector is
// behind.
asio::awaitable<bool> Session::queue_input(input::InputRequest req) {
  // `queued` runs at once when there is room, or later on the injector
  // thread once the request has its place in the queue.
  struct Queued {
    explicit Queued(asio::any_io_executor ex) : signal(std::move(ex)) {}
    std::atomic<bool> done{false};
    Signal signal;
  };
  auto queued = std::make_shared<Queued>(ex_);
  // Through the phone's lane: never ahead of the motion it sent before.
  bool sent = lane_->send(std::move(req), [queued] {
    // The flag is set before the signal, and the caller tests the flag first: when the callback
    // has already run inside `send`, there is nothing to wait for.
    queued->done = true;
    queued->signal.notify();
  });
  if (sent && !queued->done) co_await queued->signal.wait();
  co_return sent;
}

// Sends one input command. There are two separate waits: for a place in the queue, which holds up
// the session, and for the result, which a pending task takes over.
asio::awaitable<void> Session::inject(input::InputCmd cmd, std::optional<uint64_t> id) {
  // Without an id the phone has no way to match an answer, so the request carries an empty
  // callback and a failure is not reported.
  if (!id) {
    input::InputRequest req{std::move(cmd), {}};
    co_await queue_input(std::move(req));
    co_return;
  }

  // With an id the phone gets exactly one answer, within the time limit.
  struct Reply {
    std::mutex mutex;
    std::optional<Status> result;
  };
  auto reply = std::make_shared<Reply>();
  auto replied = std::make_shared<Signal>(ex_);
  input::InputRequest req{std::move(cmd), [reply, replied](Status s) {
                            {
                              std::lock_guard lock(reply->mutex);
                              reply->result = std::move(s);
                            }
                            replied->notify();
                          }};
  // Refused requests are answered here and no task is started, so there is no second answer.
  if (!co_await queue_input(std::move(req))) {
    ServerMsg m = server_msg::Nack{*id, "injector", "injector unavailable"};
    co_await send(std::move(m));
    co_return;
  }

  // The session goes on; a small task waits for the injector's answer.
  spawn_pending([](std::shared_ptr<OutQueue> out, std::shared_ptr<Reply> reply, std::shared_ptr<Signal> replied,
                   uint64_t id, std::chrono::milliseconds limit, asio::any_io_executor ex) -> asio::awaitable<void> {
    // The limit starts once the request is in the queue, so time spent waiting for a place does
    // not count against it.
    asio::steady_timer timer(ex, limit);
    co_await (replied->wait() || timer.async_wait(asio::use_awaitable));
    // The stored result decides, not which wait ended first: a result that arrives just as the
    // timer fires is still reported. After a "timeout" answer the input may still be carried out,
    // since nothing withdraws it.
    std::optional<Status> result;
    {
      std::lock_guard lock(reply->mutex);
      result = reply->result;
    }
    ServerMsg answer = server_msg::Ack{id};
    if (!result) answer = server_msg::Nack{id, "timeout", "no result from injector"};
    else if (!result->ok()) answer = server_msg::Nack{id, "inject", result->error().render()};
    Outgoing item{std::move(answer)};
    co_await out->push(std::move(item));
  }(out_, reply, replied, *id, limits_.input_reply, ex_));
}

// Runs a task beside the session and counts it until it ends. The count goes up before the start,
// so the limit in `take_inbound` already sees it when the next message is looked at.
void Session::spawn_pending(asio::awaitable<void> task) {
  ++pending_->count;
  asio::co_spawn(ex_, std::move(task), [pending = pending_, wake = wake_](std::exception_ptr) {
    // Runs whether the task returned or threw, so the count cannot stay too high. The wake-up
    // matters at the limit, where the loop may be asleep with messages waiting.
    --pending->count;
    wake->notify();
  });
}

// Runs a job on the pool and sends its outcome from a pending task. On success the `ack` goes
// first, then the job's own message if it has one; without an id a failure is silent.
void Session::run_blocking(std::function<Result<std::optional<ServerMsg>>()> job, std::optional<uint64_t> id) {
  // What the coroutine needs is passed as parameters, which are kept in its frame. Captures would
  // live in the lambda object, which is gone before the task finishes.
  spawn_pending([](std::shared_ptr<OutQueue> out, asio::thread_pool& pool,
                   std::function<Result<std::optional<ServerMsg>>()> job,
                   std::optional<uint64_t> id) -> asio::awaitable<void> {
    // Answers are collected first and sent after the `try` block, because `co_await` is not
    // allowed inside a catch handler.
    std::vector<ServerMsg> replies;
    try {
      auto result = co_await on_pool(pool, job);
      if (result.ok()) {
        if (id) replies.push_back(server_msg::Ack{*id});
        if (*result) replies.push_back(std::move(**result));
      } else if (id) {
        replies.push_back(server_msg::Nack{*id, "action", result.error().render()});
      }
    } catch (...) {
      if (id) replies.push_back(server_msg::Nack{*id, "panic", describe_exception(std::current_exception())});
    }
    for (auto& r : replies) {
      Outgoing item{std::move(r)};
      co_await out->push(std::move(item));
    }
  }(out_, *shared_->blocking, std::move(job), id));
}

// In dry-run mode volume changes act on the simulated level and other actions are only logged.
// Otherwise each action becomes a job on the pool, as the system calls may block.
asio::awaitable<void> Session::handle_media(const client::Media& m) {
  const bool volume_act = m.act == "vol_up" || m.act == "vol_down" || m.act == "vol_set";
  if (shared_->dry_run) {
    if (volume_act) {
      int64_t level;
      {
        // Held from the read to the write, so that steps from two phones both count. The result is
        // kept in range: 97 with "vol_up" gives 103, stored as 100. A "vol_set" without a value
        // leaves the level as it was.
        std::lock_guard lock(shared_->volume_mutex);
        level = shared_->volume;
        if (m.act == "vol_up") level += 6;
        else if (m.act == "vol_down") level -= 6;
        else if (m.value) level = *m.value;
        level = std::clamp<int64_t>(level, 0, 100);
        shared_->volume = level;
      }
      if (m.id) {
        ServerMsg ack = server_msg::Ack{*m.id};
        co_await send(std::move(ack));
      }
      ServerMsg vol = server_msg::Volume{level};
      co_await send(std::move(vol));
      co_return;
    }
    log()->info("dry-run: media action suppressed act={}", escape_for_log(m.act));
    if (m.id) {
      ServerMsg ack = server_msg::Ack{*m.id};
      co_await send(std::move(ack));
    }
    co_return;
  }
  const SystemActions& actions = shared_->actions;
  if (volume_act) {
    // The job may run after this method has returned, so it owns copies of the actions and of the
    // message's fields.
    run_blocking(
        [actions, act = m.act, value = m.value]() -> Result<std::optional<ServerMsg>> {
          auto current = actions.volume_get();
          PW_TRY(current);
          // A reading far outside 0..100 must not overflow the step.
          const int64_t level = std::clamp<int64_t>(*current, -1000, 1000);
          // The step down is the starting value and the other two acts replace it. A reading of 3
          // with "vol_down" gives -3 and is set to 0; a reading of 5000 is first cut to 1000, and
          // "vol_up" then gives 1006, set to 100.
          int64_t target = level - 6;
          if (act == "vol_up") target = level + 6;
          else if (act == "vol_set") target = value.value_or(level);
          target = std::clamp<int64_t>(target, 0, 100);
          PW_TRY(actions.volume_set(target));
          return std::optional<ServerMsg>(server_msg::Volume{target});
        },
        m.id);
  } else if (m.act == "mute") {
    run_blocking(
        [actions]() -> Result<std::optional<ServerMsg>> {
          PW_TRY(actions.mute_toggle());
          return std::optional<ServerMsg>();
        },
        m.id);
  } else {
    // Whatever act is left, an unknown name included, goes to `media`, and its error becomes the
    // `nack`.
    run_blocking(
        [actions, act = m.act]() -> Result<std::optional<ServerMsg>> {
          PW_TRY(actions.media(act));
          return std::optional<ServerMsg>();
        },
        m.id);
  }
  co_return;
}

// Dry-run mode acknowledges the request without doing anything, so the phone behaves as if it had
// worked.
asio::awaitable<void> Session::handle_power(const client::Power& p) {
  if (shared_->dry_run) {
    log()->info("dry-run: power action suppressed act={}", escape_for_log(p.act));
    if (p.id) {
      ServerMsg ack = server_msg::Ack{*p.id};
      co_await send(std::move(ack));
    }
    co_return;
  }
#ifdef __APPLE__
  // Control-Command-Q is the system's own lock shortcut, so this goes through the injector, and
  // the phone's answer comes from there and not from the pool.
  if (p.act == "lock") {
    input::InputCmd combo = input::Combo{{"ctrl", "cmd"}, "q"};
    co_await inject(std::move(combo), p.id);
    co_return;
  }
#endif
  // Elsewhere no key combination locks every desktop: the system actions
  // ask the session manager.
  run_blocking(
      [power = shared_->actions.power, act = p.act]() -> Result<std::optional<ServerMsg>> {
        PW_TRY(power(act));
        return std::optional<ServerMsg>();
      },
      p.id);
}

}  // namespace session_detail

using session_detail::Session;

// The session lives in this coroutine's frame, so `run` has to be awaited here: returning its
// awaitable unstarted would destroy the session first.
asio::awaitable<Status> run_session(std::shared_ptr<Shared> shared, std::shared_ptr<OutQueue> out,
                                    std::shared_ptr<InQueue> in, SessionLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  Session session(std::move(shared), std::move(out), std::move(in), limits, ex);
  co_return co_await session.run();
}

// The first seven are offered by every server. With screen capture and no shell the list has nine
// entries, with both it has ten.
std::vector<std::string> welcome_caps(bool screen, bool allow_shell) {
  std::vector<std::string> caps{"input", "media", "power", "focus", "macros", "apps", "clipboard"};
  if (screen) {
    caps.emplace_back("screen");
    caps.emplace_back("screen2");
  }
  if (allow_shell) caps.emplace_back("macro_shell");
  return caps;
}

// JSON cannot carry raw bytes, so the picture is sent as base64, four characters for every three
// bytes. Without a picture the field stays unset.
server_msg::Clipboard clipboard_msg(const Clip& clip) {
  server_msg::Clipboard m;
  m.text = clip.text;
  if (clip.png) m.png_base64 = encode_base64(*clip.png);
  m.concealed = clip.concealed;
  return m;
}

}  // namespace pointwell
