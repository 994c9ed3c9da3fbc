// The injector: one thread, "input-injector", that owns the input backend and
// executes every input command of the server, one after another. Each
// phone's commands run in the order it queued them; the phones (and the
// server's other producers, together) take turns, one command each, and a
// long text is typed `kTextSlice` characters per turn.
//
// Startup calls `spawn` once with the value of `--dry-run` and keeps the
// returned `Sender` in the shared state; every session and macro run holds a
// copy. Producers put `InputRequest`s on a bounded queue of 1024 requests,
// either offering one without waiting (`try_send`, dropped when full) or
// waiting for room (`send` for asynchronous producers, `send_blocking` for
// plain threads). A phone's session goes through a `Lane`, which never
// drops the phone's pointer records: while the queue is full they add up in
// one waiting entry per phone. A producer that wants the outcome attaches a
// `reply`; how long it waits for it is its own decision.
//
// The injector takes the requests in batches, all it finds queued when it
// comes back for more, and tells the backend where each batch begins and
// ends (`Backend::begin_batch`); a request with a reply ends its batch, so
// its effect has reached the system when the reply runs.
//
// While it chooses its backend the injector publishes two texts for the
// pairing banner: what input goes through (`chosen_path`) and why input will
// not work (`degraded`).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "input/backend.h"

namespace pointwell::input {

// How many requests wait on the queue at most.
inline constexpr size_t kQueueCapacity = 1024;
// The characters of a text typed in one turn.
inline constexpr size_t kTextSlice = 32;

// What travels on the queue.
struct InputRequest {
  InputCmd cmd;
  // Empty for fire-and-forget. Otherwise called exactly once, on the injector
  // thread, with the command's result, or with the error "injector shut down"
  // when the injector stopped before executing it. It must not block.
  std::function<void(Status)> reply;
};

namespace detail {
class Queue;
struct MotionSum;
}  // namespace detail

class Lane;

// The sending end of the injector queue. Cheap to copy; all copies share one
// queue and may be used from any thread. When the last copy is dropped the
// injector executes everything already accepted, logs the backend's
// counters and ends.
//
// A send that returns false did not take the request: its `reply` and
// `queued` are never called.
class Sender {
 public:
  // A sender without an injector: every send fails.
  Sender() = default;

  // Offers the request without waiting. False when the queue is full (or
  // producers are waiting for room) or the injector has gone.
  bool try_send(InputRequest request) const;

  // Puts the request on the queue without blocking the calling thread. With
  // room, it is queued and `queued` runs at once on the calling thread.
  // Without, it joins a first-come-first-served line of waiting requests,
  // and `queued` runs later on the injector thread when the request leaves
  // that line: when it moves onto the queue, or when the injector shuts down
  // first (the request is then answered with an error instead of being
  // executed). Requests of one producer keep their order: while anyone
  // waits, new requests line up behind. True unless the injector has gone.
  bool send(InputRequest request, std::function<void()> queued) const;

  // Waits on the calling thread until there is room, then queues the
  // request. False when the injector has gone (also while waiting).
  bool send_blocking(InputRequest request) const;

  // False once the injector has been shut down (or for a default sender).
  bool alive() const;

  // Stops the injector at once for every copy: new sends fail, the command
  // being executed finishes, every request still queued or waiting is
  // answered with the error "injector shut down", the counters are logged
  // and the thread ends. Returns when it has ended, except when called on
  // the injector thread itself (from a reply), where it only starts the
  // stop.
  void shutdown() const;

 private:
  // Shared by the copies; closes the queue when the last copy goes.
  struct Link;
  explicit Sender(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  friend Result<Sender> spawn_with(std::function<std::unique_ptr<Backend>()> make);
  friend class Lane;

  std::shared_ptr<Link> link_;
};

// One phone's way into the injector. Its pointer records are never dropped,
// and its other requests never overtake the motion sent before them.
//
// Use a lane from one thread at a time (the session's own); other
// producers keep using the sender.
class Lane {
 public:
  Lane() = default;
  explicit Lane(Sender sender);

  // Queues a `MoveRel` or `Scroll` without waiting. With room on the queue
  // and nobody waiting, it goes onto the queue at once. Otherwise it joins
  // the waiting line as this lane's motion entry, or, while this lane's
  // latest entry in the line is that motion entry, adds to it: the moves of
  // an entry sum up into one move and its scrolls into one scroll (executed
  // in the order of their first records; each sum stops at the int32
  // range). The entry moves onto the queue as soon as there is room, so a
  // flood costs the line one entry per phone however long it lasts. False
  // when the injector has gone, or for any other command.
  bool send_motion(const InputCmd& cmd);

  // `Sender::send` for this lane: behind the lane's motion, which stops
  // taking more (motion after this request lines up after it).
  bool send(InputRequest request, std::function<void()> queued);

  // Drops what this lane has queued or waiting (its phone has gone): each
  // dropped request's `queued` runs and its `reply` gets the error
  // "dropped, its phone has gone", both on the calling thread. Later sends
  // are served as usual.
  void drop_queued();

  const Sender& sender() const { return sender_; }

 private:
  Sender sender_;
  // The lane's place among the producers that take turns (0: no lane).
  uint64_t owner_ = 0;
  // The lane's motion entry while it waits in line.
  std::shared_ptr<detail::MotionSum> open_;
};

// Starts the injector thread with the backend `make_backend(dry_run)`
// chooses (on that thread), and returns the sending end. `session_warning`
// is what the desktop session says input will not reach (XWayland's limits,
// app/desktop_session.h); the platform backend publishes it as its degraded
// text. Fails only when the thread cannot be started ("spawn injector
// thread"), which ends startup.
Result<Sender> spawn(bool dry_run, std::string session_warning = {});

// The same with a backend built by the caller, for tests and benchmarks.
// Nothing is published to the text slots.
Result<Sender> spawn(std::unique_ptr<Backend> backend);

// The same with a backend built by `make` on the injector thread.
Result<Sender> spawn_with(std::function<std::unique_ptr<Backend>()> make);

// ---------------------------------------------------------------------------
// Backend choice.

// A platform backend as its constructor hands it over.
struct PlatformBackend {
  std::unique_ptr<Backend> backend;
  // What input goes through, for the chosen-path text, for example
  // "CoreGraphics events (Accessibility granted)".
  std::string chosen;
  // Why input will not work although the backend was built (permissions),
  // or reaches less than the user expects (XWayland); empty when it will.
  std::string degraded;
};

// Builds a platform backend, or says why it cannot be built on this machine.
using PlatformFactory = std::function<Result<PlatformBackend>()>;

// The platform backend of this build, given the desktop session's warning
// (see `spawn`). This is the one place a platform backend plugs in; a build
// without one fails with "no input backend for this platform in this build".
Result<PlatformBackend> build_platform_backend(const std::string& session_warning = {});

// Chooses the backend and publishes the texts; runs on the injector thread.
//   - `dry_run`: chosen "nothing, dry-run counts events instead of injecting
//     them", a `DryRun`; `platform` is not called.
//   - `platform` fails (or throws): logs at ERROR "input backend unavailable
//     ({}); falling back to dry-run", degraded = the error's message, chosen
//     "nothing, the cursor will not move", a `DryRun`.
//   - `platform` succeeds: its degraded text (when it has one) and its
//     chosen text, its backend.
// The degraded text is always published before the chosen-path text.
std::unique_ptr<Backend> make_backend(
    bool dry_run, const PlatformFactory& platform = [] { return build_platform_backend(); });

// ---------------------------------------------------------------------------
// The two process-wide texts, each behind its own lock. Empty until set.

// Stores the chosen-path text and logs "input: {}" at INFO.
void set_chosen(std::string text);
// Stores the degraded text.
void set_degraded(std::string text);
// Copies of the texts; empty while unset.
std::string chosen_path();
std::string degraded();
// Empties both slots, so that each test starts as the process does.
void reset_texts_for_testing();

}  // namespace pointwell::input
