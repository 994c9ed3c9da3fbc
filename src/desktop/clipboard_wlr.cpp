// The clipboard of a wlroots compositor, through its data-control protocol
// (zwlr_data_control_manager_v1): the selection other programs set, read by
// asking its owner to write into a pipe, and our own text or picture,
// offered as a data-control source and answered from memory.
//
// One connection of its own, dispatched by a thread of its own ("clipboard-wlr"):
// it follows the selection (its offer and the types on offer), makes our
// sources and answers requests for them with non-blocking writes, each with
// a bound and a time limit, so a slow reader never holds the thread. Other
// threads never touch the connection: they hand the thread a task and wait
// for it with a time limit. Reading happens on the caller's thread, from the
// pipe, with a bound and a time limit too, so an owner that never answers
// costs seconds, not a hang. When the compositor goes away the clipboard is
// empty and refuses every write. Contents never reach the log.
#include "base/wayland_client.h"
#include <wlr-data-control-unstable-v1-client-protocol.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "desktop/clipboard.h"

namespace pointwell::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Kept for the life of the process: the dispatching thread may still log
// while the process exits and static objects go.
const logging::Logger& logger() {
  static const auto* log = new logging::Logger(logging::get("pointwell_server::clipboard"));
  return *log;
}

// How long an owner may stay silent while we read from it, and how long a
// whole read may take.
constexpr std::chrono::milliseconds kReadStall{2000};
constexpr auto kReadTotal = 10s;
// How long a caller waits for the dispatching thread (a write includes the
// compositor's confirmation).
constexpr auto kCallLimit = 3s;
// A program reading our content that takes nothing for this long is cut
// off; at most this many are served at once.
constexpr std::chrono::milliseconds kSendStall{2000};
constexpr size_t kMaxSends = 32;
// Offers describe themselves with at most this many types of this length;
// more is ignored.
constexpr size_t kMaxTypes = 128;
constexpr size_t kMaxTypeLength = 256;

using typed::kMaxRead;

// A caller's wait for a task on the dispatching thread.
struct Call {
  std::mutex m;
  std::condition_variable cv;
  bool done = false, ok = false;
  void finish(bool result) {
    {
      std::lock_guard lock(m);
      if (done) return;
      done = true;
      ok = result;
    }
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return done; }) && ok;
  }
};

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

class WlrPasteboard final : public Pasteboard {
 public:
  static std::shared_ptr<Pasteboard> open() {
    auto conn = wl::Connection::open();
    if (!conn) {
      logger()->debug("no data-control clipboard: {}", conn.error().render());
      return nullptr;
    }
    if (!(*conn)->offered(zwlr_data_control_manager_v1_interface.name) || !(*conn)->offered(wl_seat_interface.name))
      return nullptr;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    std::shared_ptr<WlrPasteboard> pb(new WlrPasteboard(std::move(*conn), wake));
    // The selection there is now, so that its arrival is no change.
    if (auto s = pb->conn_->roundtrip(); !s) {
      logger()->warn("no clipboard: the compositor did not describe it ({})", s.error().render());
      return nullptr;
    }
    pb->start();
    return pb;
  }

  ~WlrPasteboard() override {
    {
      std::lock_guard lock(tasks_mutex_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& t : sends_) close_fd(t.fd);
    for (auto& [cb, call] : syncs_) {
      wl_callback_destroy(cb);
      call->finish(false);
    }
    for (auto& o : offers_) zwlr_data_control_offer_v1_destroy(o->obj);
    if (current_) zwlr_data_control_offer_v1_destroy(current_->obj);
    for (auto& s : sources_) zwlr_data_control_source_v1_destroy(s->obj);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    (void)conn_->flush();
    close_fd(wake_);
  }

  uint64_t change_count() override { return changes_.load(); }

  Contents contents() override;

  bool set_text(const std::string& text) override {
    return offer({std::begin(typed::kTextTypes), std::end(typed::kTextTypes)},
                 std::make_shared<const std::string>(text));
  }

  bool set_png(std::vector<uint8_t> png) override {
    return offer({typed::kPng}, std::make_shared<const std::string>(png.begin(), png.end()));
  }

 private:
  using Task = std::function<void(bool alive)>;
  using Blob = std::shared_ptr<const std::string>;

  struct Offer {
    zwlr_data_control_offer_v1* obj = nullptr;
    std::vector<std::string> types;
  };
  struct Source {
    WlrPasteboard* owner = nullptr;
    zwlr_data_control_source_v1* obj = nullptr;
    std::vector<std::string> types;
    Blob data;
  };
  // Our content on its way to a program that asked for it.
  struct Send {
    int fd;
    Blob data;
    size_t offset = 0;
    Clock::time_point last;
  };

  WlrPasteboard(std::unique_ptr<wl::Connection> conn, int wake) : conn_(std::move(conn)), wake_(wake) {
    static const zwlr_data_control_device_v1_listener listener = {on_data_offer, on_selection, on_finished,
                                                                  on_primary_selection};
    manager_ = conn_->bind<zwlr_data_control_manager_v1>(&zwlr_data_control_manager_v1_interface, 2);
    seat_ = conn_->bind<wl_seat>(&wl_seat_interface, 1);
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    zwlr_data_control_device_v1_add_listener(device_, &listener, this);
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Runs `task` on the dispatching thread; `alive` false when the
  // connection is gone (or the thread ended) and the task can only give up.
  void post(Task task) {
    {
      std::lock_guard lock(tasks_mutex_);
      if (!ended_) {
        tasks_.push_back(std::move(task));
        task = nullptr;
      }
    }
    if (task) task(false);
    else wake();
  }

  bool offer(std::vector<std::string> types, Blob data) {
    auto call = std::make_shared<Call>();
    post([this, types = std::move(types), data = std::move(data), call](bool alive) mutable {
      if (!alive || !device_) return call->finish(false);
      static const zwlr_data_control_source_v1_listener listener = {on_send, on_cancelled};
      auto s = std::make_unique<Source>();
      s->owner = this;
      s->obj = zwlr_data_control_manager_v1_create_data_source(manager_);
      s->types = std::move(types);
      s->data = std::move(data);
      for (const auto& t : s->types) zwlr_data_control_source_v1_offer(s->obj, t.c_str());
      zwlr_data_control_source_v1_add_listener(s->obj, &listener, s.get());
      zwlr_data_control_device_v1_set_selection(device_, s->obj);
      sources_.push_back(std::move(s));
      // Done once the compositor has taken it (and told us of the new
      // selection, which comes before).
      static const wl_callback_listener sync_listener = {[](void* data, wl_callback* cb, uint32_t) {
        auto* self = static_cast<WlrPasteboard*>(data);
        auto it = std::find_if(self->syncs_.begin(), self->syncs_.end(), [&](auto& p) { return p.first == cb; });
        if (it != self->syncs_.end()) {
          it->second->finish(!self->gone_);
          self->syncs_.erase(it);
        }
        wl_callback_destroy(cb);
      }};
      wl_callback* cb = wl_display_sync(conn_->display());
      wl_callback_add_listener(cb, &sync_listener, this);
      syncs_.emplace_back(cb, call);
    });
    const bool ok = call->wait(kCallLimit);
    if (!ok) logger()->warn("the clipboard refused our content ({})", gone_ ? "the compositor is gone" : "no answer");
    return ok;
  }

  // One type of the current selection, as its owner writes it; nothing when
  // it cannot be read, and then `stalled` says whether the owner rather
  // stopped answering.
  std::optional<std::string> read_type(uint64_t generation, const std::string& type, size_t max, bool& stalled);

  void run();
  void serve_sends(const std::vector<pollfd>& polled);
  bool write_some(Send& s);
  void lose(const std::string& why);

  static void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* obj) {
    static const zwlr_data_control_offer_v1_listener listener = {on_offer_type};
    auto* self = static_cast<WlrPasteboard*>(data);
    auto o = std::make_unique<Offer>();
    o->obj = obj;
    zwlr_data_control_offer_v1_add_listener(obj, &listener, o.get());
    self->offers_.push_back(std::move(o));
    // Every offer is followed by the event that places it; a compositor
    // that left some unplaced would not make us keep them all.
    if (self->offers_.size() > 8) {
      zwlr_data_control_offer_v1_destroy(self->offers_.front()->obj);
      self->offers_.pop_front();
    }
  }

  static void on_offer_type(void* data, zwlr_data_control_offer_v1*, const char* type) {
    auto* o = static_cast<Offer*>(data);
    if (type && o->types.size() < kMaxTypes && std::strlen(type) <= kMaxTypeLength) o->types.emplace_back(type);
  }

  // The offer placed by a selection event, out of the unplaced ones.
  std::unique_ptr<Offer> take_offer(zwlr_data_control_offer_v1* obj) {
    if (!obj) return nullptr;
    auto it = std::find_if(offers_.begin(), offers_.end(), [&](auto& o) { return o->obj == obj; });
    if (it == offers_.end()) {
      // Not announced (or dropped above): nothing on offer that we know of.
      auto o = std::make_unique<Offer>();
      o->obj = obj;
      return o;
    }
    auto o = std::move(*it);
    offers_.erase(it);
    return o;
  }

  static void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* obj) {
    auto* self = static_cast<WlrPasteboard*>(data);
    if (self->current_) zwlr_data_control_offer_v1_destroy(self->current_->obj);
    self->current_ = self->take_offer(obj);
    std::lock_guard lock(self->state_mutex_);
    self->types_ = self->current_ ? self->current_->types : std::vector<std::string>{};
    self->generation_ = ++self->changes_;
  }

  static void on_primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* obj) {
    // Only the clipboard is shared, not the primary selection.
    if (auto o = static_cast<WlrPasteboard*>(data)->take_offer(obj)) zwlr_data_control_offer_v1_destroy(o->obj);
  }

  static void on_finished(void* data, zwlr_data_control_device_v1* device) {
    auto* self = static_cast<WlrPasteboard*>(data);
    zwlr_data_control_device_v1_destroy(device);
    self->device_ = nullptr;
    self->lose("the compositor no longer shares the seat's clipboard");
  }

  static void on_send(void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
    auto* s = static_cast<Source*>(data);
    auto* self = s->owner;
    const bool ours = type && std::find(s->types.begin(), s->types.end(), type) != s->types.end();
    if (!ours || self->sends_.size() >= kMaxSends || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
      if (ours) logger()->info("clipboard: too many programs reading our content at once; one refused");
      ::close(fd);
      return;
    }
    Send send{fd, s->data, 0, Clock::now()};
    if (self->write_some(send)) self->sends_.push_back(std::move(send));
  }

  static void on_cancelled(void* data, zwlr_data_control_source_v1* obj) {
    // Another selection replaced ours; transfers under way keep their data.
    auto* self = static_cast<Source*>(data)->owner;
    zwlr_data_control_source_v1_destroy(obj);
    std::erase_if(self->sources_, [&](auto& s) { return s->obj == obj; });
  }

  std::unique_ptr<wl::Connection> conn_;
  int wake_;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  std::thread thread_;
  std::atomic<uint64_t> changes_{0};
  std::atomic<bool> gone_{false};

  // Tasks for the dispatching thread.
  std::mutex tasks_mutex_;
  std::deque<Task> tasks_;
  bool stop_ = false, ended_ = false;

  // The dispatching thread's own.
  std::deque<std::unique_ptr<Offer>> offers_;  // announced, not yet placed
  std::unique_ptr<Offer> current_;             // the selection
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<Send> sends_;
  std::vector<std::pair<wl_callback*, std::shared_ptr<Call>>> syncs_;

  // What readers see of the selection.
  std::mutex state_mutex_;
  std::vector<std::string> types_;
  uint64_t generation_ = 0;

  std::mutex read_mutex_;
};

void WlrPasteboard::lose(const std::string& why) {
  if (gone_.exchange(true)) return;
  logger()->warn("clipboard: {}; it is empty from here on", why);
  for (auto& [cb, call] : syncs_) call->finish(false);
  {
    std::lock_guard lock(state_mutex_);
    types_.clear();
  }
}

bool WlrPasteboard::write_some(Send& s) {
  while (s.offset < s.data->size()) {
    const size_t n = std::min<size_t>(s.data->size() - s.offset, 1 << 16);
    ssize_t w = ::write(s.fd, s.data->data() + s.offset, n);
    if (w > 0) {
      s.offset += size_t(w);
      s.last = Clock::now();
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return true;
    if (w < 0 && errno == EPIPE) {
      // The reader left; the signal this raised is blocked on this thread
      // and taken back here.
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec none{0, 0};
      sigtimedwait(&pipe_only, nullptr, &none);
    }
    break;
  }
  ::close(s.fd);
  return false;
}

void WlrPasteboard::serve_sends(const std::vector<pollfd>& polled) {
  const auto now = Clock::now();
  for (auto it = sends_.begin(); it != sends_.end();) {
    auto p = std::find_if(polled.begin(), polled.end(), [&](const pollfd& f) { return f.fd == it->fd; });
    bool keep = true;
    if (p != polled.end() && p->revents) keep = write_some(*it);
    else if (now - it->last > kSendStall) {
      logger()->debug("clipboard: a reader took nothing for {} ms; cut off", kSendStall.count());
      ::close(it->fd);
      keep = false;
    }
    it = keep ? it + 1 : sends_.erase(it);
  }
}

void WlrPasteboard::run() {
  pthread_setname_np(pthread_self(), "clipboard-wlr");
  // A reader that leaves early must not end the process.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  wl_display* display = conn_->display();
  auto broke = [&] { lose(conn_->error().empty() ? "the compositor closed the connection" : conn_->error()); };
  for (;;) {
    std::deque<Task> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      if (stop_) break;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t(!gone_);

    bool prepared = false, want_out = false;
    if (!gone_) {
      if (wl_display_dispatch_pending(display) < 0) broke();
    }
    if (!gone_ && wl_display_flush(display) < 0) {
      if (errno == EAGAIN) want_out = true;
      else broke();
    }
    if (!gone_) {
      while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) {
          broke();
          break;
        }
      }
      prepared = !gone_;
    }

    std::vector<pollfd> fds;
    fds.push_back({wake_, POLLIN, 0});
    if (prepared) fds.push_back({conn_->fd(), short(POLLIN | (want_out ? POLLOUT : 0)), 0});
    for (const auto& s : sends_) fds.push_back({s.fd, POLLOUT, 0});
    const int timeout = sends_.empty() && !want_out ? 1000 : 200;
    const int ready = ::poll(fds.data(), fds.size(), timeout);

    if (prepared) {
      if (ready > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
        if (wl_display_read_events(display) < 0) broke();
      } else {
        wl_display_cancel_read(display);
      }
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t n;
      [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
    }
    if (!sends_.empty()) serve_sends(fds);
  }

  std::deque<Task> left;
  {
    std::lock_guard lock(tasks_mutex_);
    ended_ = true;
    left.swap(tasks_);
  }
  for (auto& t : left) t(false);
}

std::optional<std::string> WlrPasteboard::read_type(uint64_t generation, const std::string& type, size_t max,
                                                    bool& stalled) {
  stalled = false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const int rfd = fds[0];
  ::fcntl(rfd, F_SETFL, O_NONBLOCK);
  auto call = std::make_shared<Call>();
  post([this, generation, type, wfd = fds[1], call](bool alive) {
    // Only from the selection the caller saw: a newer one is read after
    // its own change.
    bool ok = false;
    {
      std::lock_guard lock(state_mutex_);
      ok = alive && current_ && generation_ == generation;
    }
    if (ok) zwlr_data_control_offer_v1_receive(current_->obj, type.c_str(), wfd);  // sends a copy of wfd
    ::close(wfd);
    call->finish(ok);
  });
  if (!call->wait(kCallLimit)) {
    ::close(rfd);
    return std::nullopt;
  }

  std::string data;
  const auto end = Clock::now() + kReadTotal;
  auto last = Clock::now();
  bool too_large = false;
  char buf[1 << 16];
  for (;;) {
    const auto now = Clock::now();
    const auto deadline = std::min(end, last + kReadStall);
    if (now >= deadline) {
      stalled = true;
      break;
    }
    pollfd p{rfd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int ready = ::poll(&p, 1, int(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(rfd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {  // the owner is done (or failed)
      ::close(rfd);
      if (n < 0) return std::nullopt;
      return data;
    }
    last = Clock::now();
    if (data.size() + size_t(n) > max) {
      too_large = true;
      break;
    }
    data.append(buf, size_t(n));
  }
  ::close(rfd);
  if (too_large && max == kMaxRead) logger()->info("clipboard content over {} bytes ignored", kMaxRead);
  if (stalled) logger()->info("clipboard: its owner did not answer within {} ms", kReadStall.count());
  return std::nullopt;
}

Contents WlrPasteboard::contents() {
  std::lock_guard read_lock(read_mutex_);
  Contents c;
  std::vector<std::string> types;
  uint64_t generation;
  {
    std::lock_guard lock(state_mutex_);
    types = types_;
    generation = generation_;
  }
  if (gone_ || types.empty()) return c;
  if (logger()->should_log(spdlog::level::debug)) {
    std::string list;
    for (const auto& t : types) list += (list.empty() ? "" : ", ") + t;
    logger()->debug("clipboard types=[{}]", list);
  }
  return typed::read_offered(types, [&](const std::string& type, size_t max) {
    typed::Read r;
    r.data = read_type(generation, type, max, r.stalled);
    return r;
  });
}

}  // namespace

std::shared_ptr<Pasteboard> make_wlr_pasteboard() { return WlrPasteboard::open(); }

}  // namespace pointwell::clipboard
