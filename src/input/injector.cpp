#include "input/injector.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/text.h"
#include "input/dry_run.h"

namespace pointwell::input {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::input");
  return log;
}

// ---------------------------------------------------------------------------
// Debug rendering.

void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      code = static_cast<unsigned char>(s[++i]);  // C1 control, U+0080..U+009F
    } else {
      out += static_cast<char>(c);
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  }
  out += '"';
}

// Shortest exact form, decimal for 1e-4 <= |v| < 1e16 and with an exponent
// otherwise; always with a fraction or an exponent.
void append_real(std::string& out, double v) {
  if (v != v) {
    out += "NaN";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  if (v < 0) {
    out += '-';
    v = -v;
  }
  if (v == std::numeric_limits<double>::infinity()) {
    out += "inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  // "d[.ddd]e[+-]xx" into digits and exponent.
  auto e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits += ch;
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  auto whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

const char* btn_name(Btn b) {
  switch (b) {
    case Btn::Left: return "L";
    case Btn::Middle: return "M";
    case Btn::Right: return "R";
  }
  return "?";
}

const char* dir_name(Dir d) { return d == Dir::Down ? "Down" : "Up"; }

}  // namespace

std::string debug_string(const InputCmd& cmd) {
  std::string out;
  struct Visitor {
    std::string& out;
    void operator()(const MoveRel& c) {
      out += "MoveRel { dx: " + std::to_string(c.dx) + ", dy: " + std::to_string(c.dy) + " }";
    }
    void operator()(const MoveAbs& c) {
      out += "MoveAbs { x: ";
      append_real(out, c.x);
      out += ", y: ";
      append_real(out, c.y);
      out += " }";
    }
    void operator()(const Scroll& c) {
      out += "Scroll { dx: " + std::to_string(c.dx) + ", dy: " + std::to_string(c.dy) + " }";
    }
    void operator()(const Click& c) { out += std::string("Click { btn: ") + btn_name(c.btn) + " }"; }
    void operator()(const ButtonDir& c) {
      out += std::string("ButtonDir { btn: ") + btn_name(c.btn) + ", dir: " + dir_name(c.dir) + " }";
    }
    void operator()(const Text& c) {
      out += "Text { text: ";
      append_quoted(out, c.text);
      out += " }";
    }
    void operator()(const Combo& c) {
      out += "Combo { mods: [";
      for (size_t i = 0; i < c.mods.size(); ++i) {
        if (i) out += ", ";
        append_quoted(out, c.mods[i]);
      }
      out += "], key: ";
      append_quoted(out, c.key);
      out += " }";
    }
  };
  std::visit(Visitor{out}, cmd);
  return out;
}

std::string log_string(const InputCmd& cmd) {
  const auto* text = std::get_if<Text>(&cmd);
  if (!text) return debug_string(cmd);
  return "Text { chars: " + std::to_string(count_chars(text->text)) + " }";
}

// ---------------------------------------------------------------------------
// The queue.

namespace detail {

// A phone's merged motion waiting for room; see `Lane::send_motion`.
// Changed only under the queue's lock.
struct MotionSum {
  int64_t move_dx = 0, move_dy = 0;
  int64_t scroll_dx = 0, scroll_dy = 0;
  bool has_move = false;
  bool has_scroll = false;
  bool scroll_first = false;
  // Still in the waiting line, so more motion may join it.
  bool open = true;

  static int64_t add_clamped(int64_t sum, int32_t d) {
    return std::clamp<int64_t>(sum + d, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  }

  void add(const InputCmd& cmd) {
    if (const auto* m = std::get_if<MoveRel>(&cmd)) {
      move_dx = add_clamped(move_dx, m->dx);
      move_dy = add_clamped(move_dy, m->dy);
      has_move = true;
    } else if (const auto* sc = std::get_if<Scroll>(&cmd)) {
      if (!has_move && !has_scroll) scroll_first = true;
      scroll_dx = add_clamped(scroll_dx, sc->dx);
      scroll_dy = add_clamped(scroll_dy, sc->dy);
      has_scroll = true;
    }
  }

  size_t size() const { return (has_move ? 1 : 0) + (has_scroll ? 1 : 0); }
};

// A bounded queue of requests with a line of requests waiting for room.
// Invariant: requests wait in line only while the queue has no room for the
// first of them.
//
// Each producer (a phone's lane; everyone else shares owner 0) has a FIFO of
// its own, and the producers with requests take turns: one request each, in
// the order they came in. A phone that queued a thousand requests delays
// another phone's click by one of them, not by all. A long text is typed a
// slice at a time, its producer's turn passing on between slices.
class Queue {
 public:
  // What the injector takes in one step: the next request, and the `queued`
  // callbacks of the waiting requests that moved onto the queue in its place.
  struct Taken {
    InputRequest request;
    std::vector<std::function<void()>> moved;
    // The last request of the batch the injector found queued when it came
    // back for more.
    bool batch_end = false;
  };

  explicit Queue(size_t capacity) : capacity_(capacity) {}

  bool try_push(InputRequest& request) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || count_ >= capacity_ || !waiting_.empty()) return false;
      put(0, std::move(request));
    }
    ready_.notify_one();
    return true;
  }

  // Queues or lines up. `direct` tells the caller which. A lane's open
  // motion entry (`open`) takes no more motion afterwards.
  bool push_or_wait(uint64_t owner, InputRequest& request, std::function<void()>& queued, bool& direct,
                    std::shared_ptr<MotionSum>* open = nullptr) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (open) open->reset();
      direct = count_ < capacity_ && waiting_.empty();
      if (direct) {
        put(owner, std::move(request));
      } else {
        waiting_.push_back({owner, std::move(request), std::move(queued), nullptr});
        return true;
      }
    }
    ready_.notify_one();
    return true;
  }

  // See `Lane::send_motion`.
  bool push_motion(uint64_t owner, const InputCmd& cmd, std::shared_ptr<MotionSum>& open) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (open && open->open) {
        open->add(cmd);
        return true;
      }
      open.reset();
      if (!(count_ < capacity_ && waiting_.empty())) {
        auto sum = std::make_shared<MotionSum>();
        sum->add(cmd);
        waiting_.push_back({owner, InputRequest{}, nullptr, sum});
        open = std::move(sum);
        return true;
      }
      put(owner, InputRequest{cmd, nullptr});
    }
    ready_.notify_one();
    return true;
  }

  bool push_blocking(InputRequest& request) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return closed_ || (count_ < capacity_ && waiting_.empty()); });
      if (closed_) return false;
      put(0, std::move(request));
    }
    ready_.notify_one();
    return true;
  }

  // Blocks for the next request. False when the injector is to end: the
  // queue is closed and empty, or a stop was asked for.
  bool take(Taken& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return stopping_ || count_ > 0 || closed_; });
    if (stopping_ || count_ == 0) return false;
    if (batch_left_ == 0) batch_left_ = count_;
    const uint64_t owner = turns_.front();
    turns_.pop_front();
    auto& fifo = fifos_[owner];
    out.request = std::move(fifo.front());
    fifo.pop_front();
    --count_;
    if (auto rest = slice_text(out.request)) {
      fifo.push_front(std::move(*rest));
      ++count_;
    }
    if (fifo.empty()) fifos_.erase(owner);
    else turns_.push_back(owner);
    out.batch_end = --batch_left_ == 0;
    out.moved.clear();
    while (!waiting_.empty() && count_ + needs(waiting_.front()) <= capacity_) {
      move_in(waiting_.front(), &out.moved);
      waiting_.pop_front();
    }
    bool room = waiting_.empty() && count_ < capacity_;
    lock.unlock();
    if (room) room_.notify_all();
    return true;
  }

  // Drops what `owner` has queued or waiting: each dropped request is
  // answered with the error "dropped, its phone has gone", here on the
  // calling thread, after its `queued` has run.
  void drop(uint64_t owner) {
    std::vector<InputRequest> dropped;
    std::vector<std::function<void()>> queued;
    bool room = false;
    {
      std::lock_guard lock(mutex_);
      if (auto it = fifos_.find(owner); it != fifos_.end()) {
        count_ -= it->second.size();
        batch_left_ = std::min(batch_left_, count_);
        for (auto& r : it->second) dropped.push_back(std::move(r));
        fifos_.erase(it);
        std::erase(turns_, owner);
      }
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->owner != owner) {
          ++it;
          continue;
        }
        if (it->motion) it->motion->open = false;
        else {
          dropped.push_back(std::move(it->request));
          queued.push_back(std::move(it->queued));
        }
        it = waiting_.erase(it);
      }
      // Room freed here lets the requests behind in line move on.
      std::vector<std::function<void()>> moved;
      while (!waiting_.empty() && count_ + needs(waiting_.front()) <= capacity_) {
        move_in(waiting_.front(), &moved);
        waiting_.pop_front();
      }
      for (auto& q : moved) queued.push_back(std::move(q));
      room = waiting_.empty() && count_ < capacity_;
    }
    if (room) room_.notify_all();
    ready_.notify_one();
    for (auto& q : queued)
      if (q) q();
    for (auto& r : dropped)
      if (r.reply) r.reply(Error("dropped, its phone has gone"));
  }

  // Everything still queued or waiting, in order, once the injector stops;
  // waiting requests come with their `queued`.
  void take_rest(std::vector<InputRequest>& requests, std::vector<std::function<void()>>& queued) {
    std::lock_guard lock(mutex_);
    for (uint64_t owner : turns_) {
      for (auto& r : fifos_[owner]) requests.push_back(std::move(r));
    }
    fifos_.clear();
    turns_.clear();
    count_ = 0;
    for (auto& w : waiting_) {
      if (w.motion) {
        w.motion->open = false;  // nobody to answer
        continue;
      }
      requests.push_back(std::move(w.request));
      queued.push_back(std::move(w.queued));
    }
    waiting_.clear();
  }

  // No new requests; those accepted are still executed.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

  // No new requests, and the injector ends after the command at hand.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      stopping_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

  bool open() {
    std::lock_guard lock(mutex_);
    return !closed_;
  }

  void set_finished() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_cv_.notify_all();
  }

  void wait_finished() {
    std::unique_lock lock(mutex_);
    finished_cv_.wait(lock, [&] { return finished_; });
  }

  std::thread::id thread_id;

 private:
  struct Waiting {
    uint64_t owner;
    InputRequest request;
    std::function<void()> queued;
    // Set for a lane's motion entry, which has no request of its own.
    std::shared_ptr<MotionSum> motion;
  };

  static size_t needs(const Waiting& w) { return w.motion ? w.motion->size() : 1; }

  void put(uint64_t owner, InputRequest request) {
    auto& fifo = fifos_[owner];
    if (fifo.empty()) turns_.push_back(owner);
    fifo.push_back(std::move(request));
    ++count_;
  }

  // Cuts a long text to its first slice, leaving `request` with that slice
  // and returning the rest, which carries the reply (given the first error
  // of the slices before it). Nothing for any other request.
  static std::optional<InputRequest> slice_text(InputRequest& request) {
    auto* text = std::get_if<Text>(&request.cmd);
    if (!text) return std::nullopt;
    size_t chars = 0, cut = 0;
    for (; cut < text->text.size(); ++cut) {
      if ((static_cast<unsigned char>(text->text[cut]) & 0xc0) != 0x80 && chars++ == kTextSlice) break;
    }
    if (cut >= text->text.size()) return std::nullopt;
    InputRequest rest{Text{text->text.substr(cut)}, nullptr};
    text->text.resize(cut);
    if (request.reply) {
      auto failed = std::make_shared<Status>();
      rest.reply = [failed, reply = std::move(request.reply)](Status s) {
        reply(failed->ok() ? std::move(s) : *failed);
      };
      request.reply = [failed](Status s) {
        if (!s.ok() && failed->ok()) *failed = std::move(s);
      };
    }
    return rest;
  }

  void move_in(Waiting& w, std::vector<std::function<void()>>* moved) {
    if (!w.motion) {
      put(w.owner, std::move(w.request));
      moved->push_back(std::move(w.queued));
      return;
    }
    MotionSum& m = *w.motion;
    m.open = false;
    InputRequest move{MoveRel{static_cast<int32_t>(m.move_dx), static_cast<int32_t>(m.move_dy)}, nullptr};
    InputRequest scroll{Scroll{static_cast<int32_t>(m.scroll_dx), static_cast<int32_t>(m.scroll_dy)}, nullptr};
    if (m.has_scroll && m.scroll_first) put(w.owner, std::move(scroll));
    if (m.has_move) put(w.owner, std::move(move));
    if (m.has_scroll && !m.scroll_first) put(w.owner, std::move(scroll));
  }

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::condition_variable finished_cv_;
  // Each producer's requests, and the producers with requests in turn order.
  std::unordered_map<uint64_t, std::deque<InputRequest>> fifos_;
  std::deque<uint64_t> turns_;
  size_t count_ = 0;
  std::deque<Waiting> waiting_;
  // Requests of the current batch not taken yet.
  size_t batch_left_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  bool finished_ = false;
};

}  // namespace detail

struct Sender::Link {
  std::shared_ptr<detail::Queue> queue;
  ~Link() { queue->close(); }
};

bool Sender::try_send(InputRequest request) const { return link_ && link_->queue->try_push(request); }

bool Sender::send(InputRequest request, std::function<void()> queued) const {
  if (!link_) return false;
  bool direct = false;
  if (!link_->queue->push_or_wait(0, request, queued, direct)) return false;
  if (direct && queued) queued();
  return true;
}

bool Lane::send_motion(const InputCmd& cmd) {
  if (!sender_.link_ || !(std::holds_alternative<MoveRel>(cmd) || std::holds_alternative<Scroll>(cmd))) return false;
  return sender_.link_->queue->push_motion(owner_, cmd, open_);
}

bool Lane::send(InputRequest request, std::function<void()> queued) {
  if (!sender_.link_) return false;
  bool direct = false;
  if (!sender_.link_->queue->push_or_wait(owner_, request, queued, direct, &open_)) return false;
  if (direct && queued) queued();
  return true;
}

Lane::Lane(Sender sender) : sender_(std::move(sender)) {
  static std::atomic<uint64_t> next{1};
  owner_ = next++;
}

void Lane::drop_queued() {
  if (!sender_.link_) return;
  sender_.link_->queue->drop(owner_);
  open_.reset();
}

bool Sender::send_blocking(InputRequest request) const { return link_ && link_->queue->push_blocking(request); }

bool Sender::alive() const { return link_ && link_->queue->open(); }

void Sender::shutdown() const {
  if (!link_) return;
  link_->queue->stop();
  if (std::this_thread::get_id() != link_->queue->thread_id) link_->queue->wait_finished();
}

// ---------------------------------------------------------------------------
// The injector thread.

namespace {

// Callbacks belong to producers; whatever they do wrong must not end the
// injector.
template <class Fn>
void call_guarded(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger()->warn("{} threw: {}", what, e.what());
  } catch (...) {
    logger()->warn("{} threw", what);
  }
}

Status exec_guarded(Backend& backend, const InputCmd& cmd) {
  try {
    return backend.exec(cmd);
  } catch (const std::exception& e) {
    return Error(std::string("the input backend threw: ") + e.what());
  } catch (...) {
    return Error("the input backend threw");
  }
}

void run_injector(detail::Queue& queue, const std::function<std::unique_ptr<Backend>()>& make) {
  std::unique_ptr<Backend> backend = make();
  uint64_t pointer_events = 0;
  detail::Queue::Taken taken;
  bool in_batch = false;
  while (queue.take(taken)) {
    if (!in_batch) {
      call_guarded("the input backend", [&] { backend->begin_batch(); });
      in_batch = true;
    }
    for (auto& queued : taken.moved)
      if (queued) call_guarded("a queued handler", queued);
    const InputCmd& cmd = taken.request.cmd;
    if (is_pointer(cmd)) {
      ++pointer_events;
      if (pointer_events == 1)
        logger()->info("the phone is moving the pointer, first event received and handed to the backend");
      else if (pointer_events % 1000 == 0)
        logger()->info("still receiving pointer events pointer_events={}", pointer_events);
      if (logger()->should_log(spdlog::level::debug)) logger()->debug("inject cmd={}", log_string(cmd));
    } else {
      logger()->info("inject cmd={}", log_string(cmd));
    }
    Status result = exec_guarded(*backend, cmd);
    if (!result.ok()) logger()->warn("injection failed: {} cmd={}", result.error().render(), log_string(cmd));
    // A requester hears about a command once its effect has been handed on.
    if (taken.batch_end || taken.request.reply) {
      call_guarded("the input backend", [&] { backend->end_batch(); });
      in_batch = false;
    }
    if (taken.request.reply) {
      call_guarded("a reply handler", [&] { taken.request.reply(std::move(result)); });
    }
    taken.request = InputRequest{};
  }

  if (in_batch) call_guarded("the input backend", [&] { backend->end_batch(); });

  // A stop leaves requests behind; each requester still hears about its own.
  std::vector<InputRequest> rest;
  std::vector<std::function<void()>> queued;
  queue.take_rest(rest, queued);
  for (auto& q : queued)
    if (q) call_guarded("a queued handler", q);
  for (auto& r : rest)
    if (r.reply) call_guarded("a reply handler", [&] { r.reply(Error("injector shut down")); });
  rest.clear();

  if (auto text = backend->counters()) logger()->info("injector shutting down; {}", *text);
  backend.reset();
}

void name_this_thread() {
#if defined(__APPLE__)
  pthread_setname_np("input-injector");
#else
  pthread_setname_np(pthread_self(), "input-injector");
#endif
}

}  // namespace

Result<Sender> spawn_with(std::function<std::unique_ptr<Backend>()> make) {
  auto queue = std::make_shared<detail::Queue>(kQueueCapacity);
  try {
    std::thread thread([queue, make = std::move(make)] {
      name_this_thread();
      run_injector(*queue, make);
      queue->set_finished();
    });
    queue->thread_id = thread.get_id();
    thread.detach();
  } catch (const std::system_error& e) {
    return system_error(e.code()).context("spawn injector thread");
  }
  return Sender(std::shared_ptr<Sender::Link>(new Sender::Link{queue}));
}

Result<Sender> spawn(bool dry_run, std::string session_warning) {
  return spawn_with([dry_run, warning = std::move(session_warning)] {
    return make_backend(dry_run, [&warning] { return build_platform_backend(warning); });
  });
}

Result<Sender> spawn(std::unique_ptr<Backend> backend) {
  auto holder = std::make_shared<std::unique_ptr<Backend>>(std::move(backend));
  return spawn_with([holder] { return std::move(*holder); });
}

// ---------------------------------------------------------------------------
// Backend choice and the published texts.

namespace {

struct Slot {
  std::mutex mutex;
  std::string text;

  void set(std::string t) {
    std::string old;
    {
      std::lock_guard lock(mutex);
      old = std::exchange(text, std::move(t));
    }
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

Slot& chosen_slot() {
  static Slot* s = new Slot;
  return *s;
}
Slot& degraded_slot() {
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

void set_chosen(std::string text) {
  logger()->info("input: {}", text);
  chosen_slot().set(std::move(text));
}

void set_degraded(std::string text) { degraded_slot().set(std::move(text)); }

std::string chosen_path() { return chosen_slot().get(); }
std::string degraded() { return degraded_slot().get(); }

void reset_texts_for_testing() {
  chosen_slot().set({});
  degraded_slot().set({});
}

// Platform backends, each built under the condition its build rule defines
// (also declared in input/event_injector.h).
#if defined(__APPLE__)
Result<PlatformBackend> build_macos_backend();
#elif defined(POINTWELL_HAVE_X11)
Result<PlatformBackend> build_x11_backend(const std::string& session_warning);
#endif

Result<PlatformBackend> build_platform_backend(const std::string& session_warning) {
#if defined(__APPLE__)
  return build_macos_backend();
#elif defined(POINTWELL_HAVE_X11)
  return build_x11_backend(session_warning);
#else
  return Error("no input backend for this platform in this build");
#endif
}

std::unique_ptr<Backend> make_backend(bool dry_run, const PlatformFactory& platform) {
  if (dry_run) {
    set_chosen("nothing, dry-run counts events instead of injecting them");
    return std::make_unique<DryRun>();
  }
  Result<PlatformBackend> built = Error("no platform backend factory");
  try {
    if (platform) built = platform();
  } catch (const std::exception& e) {
    built = Error(std::string("building the input backend threw: ") + e.what());
  }
  if (!built.ok()) {
    logger()->error("input backend unavailable ({}); falling back to dry-run", built.error().render());
    set_degraded(built.error().message());
    set_chosen("nothing, the cursor will not move");
    return std::make_unique<DryRun>();
  }
  if (!built->degraded.empty()) set_degraded(std::move(built->degraded));
  set_chosen(std::move(built->chosen));
  return std::move(built->backend);
}

}  // namespace pointwell::input
