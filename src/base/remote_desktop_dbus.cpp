// The remote-desktop sessions over the session bus, with sd-bus (no GLib
// loop): what GNOME's interface and the portal's share (remote_desktop_bus.h),
// and GNOME's own session, org.gnome.Mutter.RemoteDesktop for input with a
// linked org.gnome.Mutter.ScreenCast stream of the primary monitor.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "base/logging.h"
#include "base/remote_desktop_bus.h"

namespace pointwell::remote {
namespace bus {
namespace {

// Writes the whole of `data`, going on after partial writes. EAGAIN and EINTR lead to a poll for
// what is left of `timeout`; any other error gives false. Empty `data` succeeds without touching
// the descriptor.
bool write_all(int fd, const std::string& data, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

// Appends to `out` until the other end closes the pipe, which is what marks the data as complete.
// An error can leave a part in `out`, so callers must look at the status first.
Status read_all(int fd, std::string& out, size_t max, std::chrono::milliseconds timeout) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {};
    if (n > 0) {
      // Checked before appending, so `out` stays within `max`: with max 10 and 8 bytes held, 2
      // more pass and 3 more fail.
      if (out.size() + static_cast<size_t>(n) > max) return Error("over " + std::to_string(max) + " bytes");
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (errno != EAGAIN && errno != EINTR) return Error("reading the clipboard: " + errno_text(errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return Error("the clipboard's owner did not answer within " + std::to_string(timeout.count()) + " ms");
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

// Reads a list of strings, bare (`as`) or inside a structure (`(as)`, as
// mutter sends its types), from a variant the message stands at.
void read_string_list(sd_bus_message* m, std::vector<std::string>& out) {
  char type = 0;
  const char* contents = nullptr;
  // Anything but the two known shapes is skipped whole, so that the caller can go on with the next
  // dictionary entry and `out` stays as it was.
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || !contents ||
      (std::strcmp(contents, "as") != 0 && std::strcmp(contents, "(as)") != 0) ||
      sd_bus_message_enter_container(m, 'v', contents) <= 0) {
    sd_bus_message_skip(m, "v");
    return;
  }
  const bool wrapped = contents[0] == '(';
  if (!wrapped || sd_bus_message_enter_container(m, 'r', "as") > 0) {
    if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
      const char* t = nullptr;
      while (sd_bus_message_read(m, "s", &t) > 0) out.emplace_back(t);
      sd_bus_message_exit_container(m);
    }
    if (wrapped) sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

// What one answer to a clipboard request needs, from on_transfer through the asynchronous call to
// the writing thread. It shares `data`, so a new offer meanwhile does not pull the bytes from
// under the writer. `session` is a bare pointer, which is why stop_loop waits for `writers_`.
struct WriteJob {
  BusSession* session;
  uint32_t serial;
  std::shared_ptr<const std::string> data;
};

}  // namespace

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::remote_desktop");
  return log;
}

std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

std::string call_error(const sd_bus_error& e, int r) {
  if (sd_bus_error_is_set(&e)) return std::string(e.name) + ": " + (e.message ? e.message : "");
  return errno_text(r);
}

// MutterSession's destructor has stopped the loop already; this second call then finds no writers
// and no joinable thread and returns. The slots go before the bus they are registered on, and the
// flush sends what is still queued, such as that destructor's Stop.
BusSession::~BusSession() {
  stop_loop();
  for (auto* slot : slots_) sd_bus_slot_unref(slot);
  if (bus_) sd_bus_flush_close_unref(bus_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Status BusSession::open(int timeout_ms) {
  int r = sd_bus_open_user(&bus_);
  if (r < 0) return Error("cannot connect to the session bus: " + errno_text(r));
  // sd-bus counts in microseconds: 5000 ms become 5000000. The calls below that pass a timeout of
  // 0 use this value.
  sd_bus_set_method_call_timeout(bus_, static_cast<uint64_t>(timeout_ms) * 1000);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return Error("eventfd: " + errno_text(errno));
  return {};
}

Status BusSession::watch_end(const std::string& path, const char* iface, const char* member) {
  sd_bus_slot* closed = nullptr;
  int r = sd_bus_match_signal(bus_, &closed, api_.service.c_str(), path.c_str(), iface, member, on_closed, this);
  if (r >= 0) slots_.push_back(closed);
  // A service that goes away says nothing more: its name's owner leaving
  // the bus is the end too.
  sd_bus_slot* gone = nullptr;
  const std::string rule =
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='" +
      api_.service + "'";
  if (r >= 0) r = sd_bus_add_match(bus_, &gone, rule.c_str(), on_name_owner, this);
  if (r >= 0) slots_.push_back(gone);
  if (r < 0) return Error("watching the session: " + errno_text(r));
  return {};
}

Status BusSession::watch_clipboard() {
  for (auto [member, handler] : {std::pair{"SelectionOwnerChanged", &BusSession::on_owner_changed},
                                 std::pair{"SelectionTransfer", &BusSession::on_transfer}}) {
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal(bus_, &slot, api_.service.c_str(), api_.clip_path.c_str(), api_.clip_iface.c_str(),
                                member, handler, this);
    if (r < 0) return Error("watching the clipboard: " + errno_text(r));
    slots_.push_back(slot);
  }
  return {};
}

// From here on `bus_` and the members under `mutex_` may be touched only with the lock held; the
// set-up before it runs on one thread and takes none.
void BusSession::start_loop() {
  loop_ = std::thread([this] { run(); });
}

void BusSession::stop_loop() {
  {
    // Writers give up at their deadline; none may outlive the session.
    std::unique_lock lock(mutex_);
    // The bus thread must still be running here: `writers_` also counts requests whose pipe has
    // not come yet, and that thread handles the replies.
    writers_done_.wait(lock, [this] { return writers_ == 0; });
  }
  if (loop_.joinable()) {
    stop_ = true;
    wake();
    loop_.join();
  }
}

void BusSession::keep(sd_bus_slot* slot) { slots_.push_back(slot); }

// Handlers run inside sd_bus_process, on the calling thread, and may change what `done` looks at.
// A session that has ended gives true as well, so callers must test `ended_` afterwards.
bool BusSession::process_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  while (!done() && ended_.empty()) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return false;
    if (r > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    sd_bus_wait(bus_, static_cast<uint64_t>(left.count()));
  }
  return true;
}

void BusSession::end_locked(const std::string& why) {
  // The first reason stands: when mutter closes the session and then leaves the bus, the text
  // keeps "mutter closed it".
  if (!ended_.empty()) return;
  ended_ = "the remote-desktop session has ended: " + why;
  logger()->warn("{}", ended_);
}

// Like the other handlers it is called from sd_bus_process, which runs with `mutex_` held once the
// loop has started, so locking it here would deadlock. Returning 0 lets other matches see the
// message too.
int BusSession::on_closed(sd_bus_message*, void* self, sd_bus_error*) {
  auto* s = static_cast<BusSession*>(self);
  s->end_locked(s->api_.owner + " closed it");
  return 0;
}

int BusSession::on_name_owner(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* s = static_cast<BusSession*>(self);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // An empty new owner means the name has been given up; a name that merely changes hands does not
  // end the session.
  if (s->api_.service != name || (new_owner && *new_owner)) return 0;
  s->end_locked(s->api_.owner + " left the session bus");
  return 0;
}

// Builds and sends the call under the lock, so events leave in the order in which callers got it.
// `append` runs before this returns, which is why callers can capture their arguments by
// reference.
Status BusSession::post_input(const char* method, const std::function<int(sd_bus_message*)>& append) {
  std::lock_guard lock(mutex_);
  if (!ended_.empty()) return Error(ended_);
  Message m;
  int r = sd_bus_message_new_method_call(bus_, &m.m, api_.service.c_str(), api_.input_path.c_str(),
                                         api_.input_iface.c_str(), method);
  if (r >= 0 && !api_.handle.empty()) r = sd_bus_message_append(m.m, "oa{sv}", api_.handle.c_str(), 0);
  if (r >= 0) r = append(m.m);
  if (r >= 0 && wait_for_answers_) {
    BusError err;
    Message reply;
    // Two seconds, in microseconds. The lock is held meanwhile, so other posts and the bus thread
    // wait too.
    r = sd_bus_call(bus_, m.m, 2'000'000, &err.e, &reply.m);
    // Signals read off the socket meanwhile are the bus thread's to handle.
    wake();
    if (r >= 0) return {};
    if (sd_bus_error_is_set(&err.e)) return Error(std::string(method) + ": " + call_error(err.e, r));
  }
  // The service is told not to answer, so an event it refuses goes unnoticed here; the failures
  // handled below come from building the message or from the connection.
  if (r >= 0 && !wait_for_answers_) r = sd_bus_message_set_expect_reply(m.m, 0);
  if (r >= 0 && !wait_for_answers_) r = sd_bus_send(bus_, m.m, nullptr);
  if (r < 0) {
    end_locked(std::string("the session bus connection broke (") + errno_text(r) + ")");
    return Error(ended_);
  }
  // What the socket did not take is written by the bus thread.
  if (sd_bus_get_events(bus_) & POLLOUT) wake();
  return {};
}

// Leaves the message open for the caller's own arguments; unlike post_input it adds no options
// after the handle. On failure `*m` may already be set, and the caller's Message frees it.
int BusSession::new_clip_call(sd_bus_message** m, const char* method) {
  int r = sd_bus_message_new_method_call(bus_, m, api_.service.c_str(), api_.clip_path.c_str(),
                                         api_.clip_iface.c_str(), method);
  if (r >= 0 && !api_.handle.empty()) r = sd_bus_message_append(*m, "o", api_.handle.c_str());
  return r;
}

Status BusSession::send_clip_locked(const char* method, uint32_t serial, bool ok) {
  if (!ended_.empty()) return Error(ended_);
  Message m;
  int r = new_clip_call(&m.m, method);
  if (r >= 0) r = sd_bus_message_append(m.m, "ub", serial, static_cast<int>(ok));
  if (r >= 0) r = sd_bus_message_set_expect_reply(m.m, 0);
  if (r >= 0) r = sd_bus_send(bus_, m.m, nullptr);
  if (r < 0) {
    end_locked(std::string("the session bus connection broke (") + errno_text(r) + ")");
    return Error(ended_);
  }
  // The bus thread may be asleep in a poll that did not ask for POLLOUT; waking it makes it look
  // at the wanted events again and finish the write.
  if (sd_bus_get_events(bus_) & POLLOUT) wake();
  return {};
}

bool BusSession::has_clipboard() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

uint64_t BusSession::selection_changes() {
  std::lock_guard lock(mutex_);
  return selection_changes_;
}

std::vector<std::string> BusSession::selection_types(bool* ours) {
  std::lock_guard lock(mutex_);
  if (ours) *ours = selection_ours_;
  return selection_types_;
}

// Asks for a pipe under the lock, then reads it without. That matters when this session owns the
// clipboard itself: the bus thread needs the lock to serve on_transfer and on_write_fd, and
// without them the pipe would stay empty until the timeout.
Result<std::string> BusSession::read_selection(const std::string& mime_type, size_t max,
                                               std::chrono::milliseconds timeout) {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (!clipboard_) return Error("the session has no clipboard");
    if (!ended_.empty()) return Error(ended_);
    BusError err;
    Message call, reply;
    int r = new_clip_call(&call.m, "SelectionRead");
    if (r >= 0) r = sd_bus_message_append(call.m, "s", mime_type.c_str());
    if (r >= 0) r = sd_bus_call(bus_, call.m, 0, &err.e, &reply.m);
    int got = -1;
    if (r >= 0) r = sd_bus_message_read(reply.m, "h", &got);
    if (r < 0) return Error("reading the clipboard as " + mime_type + ": " + call_error(err.e, r));
    // The descriptor in the reply belongs to the message and is closed with it at the end of this
    // block, so a copy is taken, numbered 3 or higher to stay clear of the standard streams.
    fd = ::fcntl(got, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return Error("reading the clipboard: " + errno_text(errno));
  }
  // Waiting for the reply may have read signals off the socket.
  wake();
  std::string data;
  Status read = read_all(fd, data, max, timeout);
  ::close(fd);
  PW_TRY(read);
  return data;
}

Status BusSession::offer_selection(std::vector<std::string> mime_types, std::shared_ptr<const std::string> data) {
  std::lock_guard lock(mutex_);
  if (!clipboard_) return Error("the session has no clipboard");
  if (!ended_.empty()) return Error(ended_);
  Message m;
  BusError err;
  Message reply;
  int r = new_clip_call(&m.m, "SetSelection");
  // The argument is a dictionary with one entry, the list of types, for example "mime-types" with
  // "text/plain". An error sticks in `r`, and the steps after it are skipped.
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m.m, "s", api_.mime_key.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'v', "as");
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "s");
  for (const auto& t : mime_types)
    if (r >= 0) r = sd_bus_message_append(m.m, "s", t.c_str());
  // Closes the four containers opened above, innermost first: string array, variant, entry,
  // dictionary.
  for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m.m);
  if (r >= 0) r = sd_bus_call(bus_, m.m, 0, &err.e, &reply.m);
  if (r < 0) return Error("setting the clipboard: " + call_error(err.e, r));
  // Set only after the call succeeded, so a refused one leaves the earlier offer in place. Signals
  // read during the call stay queued until sd_bus_process below, so on_transfer finds the new
  // offer.
  offer_types_ = std::move(mime_types);
  offer_ = std::move(data);
  // Signals that came before the answer (the compositor's own reads of a
  // new clipboard) are handled now, so they are counted before the caller
  // looks.
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
  wake();
  return {};
}

Session::Transfers BusSession::selection_transfers() {
  std::lock_guard lock(mutex_);
  return transfers_;
}

std::optional<Stream> BusSession::stream() {
  std::lock_guard lock(mutex_);
  if (!node_) return std::nullopt;
  Stream s = geometry_;
  s.node = *node_;
  return s;
}

std::string BusSession::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Reads into locals first, then replaces the stored state in one go. Options that are absent count
// as no types and not ours, so nothing of the previous owner is left behind.
int BusSession::on_owner_changed(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* s = static_cast<BusSession*>(self);
  if (!s->api_.handle.empty()) {
    const char* handle = nullptr;
    if (sd_bus_message_read(m, "o", &handle) < 0 || s->api_.handle != handle) return 0;
  }
  std::vector<std::string> types;
  int ours = 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) break;
    if (s->api_.mime_key == key) {
      read_string_list(m, types);
    } else if (s->api_.owner_key == key && sd_bus_message_enter_container(m, 'v', "b") > 0) {
      sd_bus_message_read(m, "b", &ours);
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  // Counted whoever the owner is, this session included; `selection_ours_` tells the two apart.
  ++s->selection_changes_;
  s->selection_types_ = std::move(types);
  s->selection_ours_ = ours != 0;
  if (!s->selection_ours_) {
    // Another owner: our offer will not be asked for again.
    s->offer_.reset();
    s->offer_types_.clear();
  }
  return 0;
}

// Someone reads our offer: the compositor hands out a pipe to write it to.
int BusSession::on_transfer(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* s = static_cast<BusSession*>(self);
  if (!s->api_.handle.empty()) {
    const char* handle = nullptr;
    if (sd_bus_message_read(m, "o", &handle) < 0 || s->api_.handle != handle) return 0;
  }
  const char* mime = nullptr;
  uint32_t serial = 0;
  if (sd_bus_message_read(m, "su", &mime, &serial) < 0) return 0;
  bool offered = s->offer_ && std::find(s->offer_types_.begin(), s->offer_types_.end(), mime) != s->offer_types_.end();
  if (!offered) {
    static_cast<void>(s->send_clip_locked("SelectionWriteDone", serial, false));
    return 0;
  }
  // Handed to the pending call as a raw pointer; on_write_fd takes it back. If the call cannot be
  // sent no callback comes, and it is deleted below.
  auto* job = new WriteJob{s, serial, s->offer_};
  Message call;
  int r = s->new_clip_call(&call.m, "SelectionWrite");
  if (r >= 0) r = sd_bus_message_append(call.m, "u", serial);
  if (r >= 0) r = sd_bus_call_async(s->bus_, nullptr, call.m, on_write_fd, job, 0);
  // Counted even when sending failed; the failure branch raises `finished` too, so that the two
  // numbers meet once nothing is pending.
  ++s->transfers_.asked;
  if (r < 0) {
    delete job;
    ++s->transfers_.finished;
    static_cast<void>(s->send_clip_locked("SelectionWriteDone", serial, false));
    return 0;
  }
  // Raised before the reply can be handled, since the lock is held, and lowered once by
  // on_write_fd or its thread. stop_loop thereby also waits for pipes still to come.
  ++s->writers_;
  return 0;
}

// The pipe has come: a thread of its own writes (the reader may be slow),
// at most five seconds, then says how it went.
int BusSession::on_write_fd(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::unique_ptr<WriteJob> job(static_cast<WriteJob*>(userdata));
  BusSession* s = job->session;
  int got = -1;
  int fd = -1;
  if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "h", &got) >= 0)
    fd = ::fcntl(got, F_DUPFD_CLOEXEC, 3);
  // An error reply or a failed copy of the descriptor ends up here. The request is reported as
  // failed and still counted off, or stop_loop would wait for ever.
  if (fd < 0) {
    static_cast<void>(s->send_clip_locked("SelectionWriteDone", job->serial, false));
    ++s->transfers_.finished;
    s->writer_done_locked();
    return 0;
  }
  // Detached, because stop_loop waits for `writers_` instead of joining. The thread needs its own
  // copy of the descriptor, as the message's is closed with the message.
  std::thread([job = std::move(job), fd] {
    bool ok = write_all(fd, *job->data, std::chrono::seconds(5));
    ::close(fd);
    // Taken only after the writing, so a slow reader holds up neither input nor the bus thread.
    // The pipe is closed by then, so the reader can reach the end of the data before the report
    // goes out.
    std::lock_guard lock(job->session->mutex_);
    static_cast<void>(job->session->send_clip_locked("SelectionWriteDone", job->serial, ok));
    ++job->session->transfers_.finished;
    job->session->wake();
    // The last use of the session: once the count is 0 and the lock is free, stop_loop may return
    // and the session be destroyed. Freeing the job afterwards touches just the shared data.
    job->session->writer_done_locked();
  }).detach();
  return 0;
}

void BusSession::writer_done_locked() {
  --writers_;
  writers_done_.notify_all();
}

// Adds 1 to the eventfd, which stays readable until `run` drains it. So a wake that comes before
// the poll is not lost, and several in a row count as one. A write that fails on a full counter
// finds it readable anyway.
void BusSession::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

// Each round handles what is queued, works out under the lock what to wait for, then polls without
// the lock so that callers can post. Signal and reply handlers run in here, inside sd_bus_process.
void BusSession::run() {
  while (!stop_) {
    pollfd fds[2] = {{-1, 0, 0}, {wake_fd_, POLLIN, 0}};
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
          end_locked(std::string("the session bus connection broke (") + errno_text(r) + ")");
          break;
        }
        if (r == 0) break;
      }
      // An ended session is still served while its connection is open, so that replies and
      // clipboard reports get through; a closed one leaves just the wake descriptor to poll.
      if (ended_.empty() || sd_bus_is_open(bus_) > 0) {
        fds[0].fd = sd_bus_get_fd(bus_);
        int ev = sd_bus_get_events(bus_);
        fds[0].events = static_cast<short>(ev < 0 ? 0 : ev);
        uint64_t usec = UINT64_MAX;
        // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, UINT64_MAX for none,
        // while poll wants milliseconds from now.
        if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
          timespec ts{};
          clock_gettime(CLOCK_MONOTONIC, &ts);
          uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
          // Rounded up, as rounding down would end the poll too early and spin: 1500 microseconds
          // ahead give (1500 + 999) / 1000 = 2 ms. The cap of a minute keeps the value within an
          // int and costs just an extra round.
          timeout = usec <= now ? 0 : static_cast<int>(std::min<uint64_t>((usec - now + 999) / 1000, 60000));
        }
      }
    }
    // A closed bus has nothing more to give: only the end is waited for.
    if (fds[0].fd < 0) timeout = -1;
    ::poll(fds, 2, timeout);
    uint64_t n = 0;
    // The first read resets the counter to 0 and the next fails, as the descriptor is
    // non-blocking. Draining comes before the next round's processing, so a wake during that round
    // still cuts its poll short.
    while (::read(wake_fd_, &n, sizeof n) > 0) {
    }
  }
}

}  // namespace bus

namespace {

using namespace bus;

constexpr const char* kRdName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScStream = "org.gnome.Mutter.ScreenCast.Stream";

// Joins two mutter sessions: the remote-desktop one takes input, clipboard, start and stop, the
// screen-cast one supplies the stream, whose path absolute motion needs.
class MutterSession final : public bus::BusSession {
 public:
  // Also runs after a start that failed half-way: the path is stored as soon as the session
  // exists, so it is stopped then too. `ended_` is read without the lock, as the bus thread has
  // been joined.
  ~MutterSession() override {
    stop_loop();
    if (bus_ && !api_.input_path.empty() && ended_.empty()) {
      // Ends the session at once; closing the connection would end it too.
      sd_bus_call_method_async(bus_, nullptr, kRdName, api_.input_path.c_str(), kRdSession, "Stop", nullptr,
                               nullptr, "");
    }
  }

  // Mutter ties the stream to the session by its id, so the remote-desktop session is made first,
  // then the screen cast and its stream, and Start comes after both. A failure returns at once and
  // leaves the clean-up to the destructors.
  Status start(int timeout_ms) {
    api_.service = kRdName;
    api_.input_iface = kRdSession;
    api_.clip_iface = kRdSession;
    api_.mime_key = "mime-types";
    api_.owner_key = "session-is-owner";
    api_.owner = "mutter";
    PW_TRY(open(timeout_ms));

    BusError err;
    Message reply;
    const char* path = nullptr;
    int r = sd_bus_call_method(bus_, kRdName, kRdPath, kRdName, "CreateSession", &err.e, &reply.m, "");
    if (r < 0 || sd_bus_message_read(reply.m, "o", &path) < 0)
      return Error("creating a remote-desktop session: " + call_error(err.e, r));
    api_.input_path = api_.clip_path = path;

    char* id = nullptr;
    r = sd_bus_get_property_string(bus_, kRdName, path, kRdSession, "SessionId", &err.e, &id);
    if (r < 0) return Error("reading the remote-desktop session id: " + call_error(err.e, r));
    std::string session_id = id;
    free(id);
    PW_TRY(watch_end(api_.input_path, kRdSession, "Closed"));

    // A fresh Message for each reply: sd-bus would overwrite the pointer in a used one, and the
    // old reply would leak.
    Message sc_reply;
    r = sd_bus_call_method(bus_, kScName, kScPath, kScName, "CreateSession", &err.e, &sc_reply.m, "a{sv}", 1,
                           "remote-desktop-session-id", "s", session_id.c_str());
    if (r < 0 || sd_bus_message_read(sc_reply.m, "o", &path) < 0)
      return Error("creating a screen-cast session: " + call_error(err.e, r));
    std::string sc_path = path;

    // The primary monitor (an empty connector), the pointer as metadata
    // beside the picture (cursor mode 2).
    Message st_reply;
    r = sd_bus_call_method(bus_, kScName, sc_path.c_str(), kScSession, "RecordMonitor", &err.e, &st_reply.m,
                           "sa{sv}", "", 1, "cursor-mode", "u", uint32_t{2});
    if (r < 0 || sd_bus_message_read(st_reply.m, "o", &path) < 0)
      return Error("recording the primary monitor: " + call_error(err.e, r));
    stream_path_ = path;
    // Watched before Start, because the node may be announced as soon as the session runs, and a
    // signal without a match is not delivered.
    sd_bus_slot* slot = nullptr;
    r = sd_bus_match_signal(bus_, &slot, kScName, stream_path_.c_str(), kScStream, "PipeWireStreamAdded",
                            on_stream_added, this);
    if (r < 0) return Error("watching the stream: " + errno_text(r));
    keep(slot);

    Message started;
    r = sd_bus_call_method(bus_, kRdName, api_.input_path.c_str(), kRdSession, "Start", &err.e, &started.m, "");
    if (r < 0) return Error("starting the remote-desktop session: " + call_error(err.e, r));

    // The stream's node comes as a signal once the session runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!process_until([this] { return node_.has_value(); }, deadline)) {
      if (!ended_.empty()) return Error(ended_);
      return Error("mutter did not offer the screen-cast stream within " + std::to_string(timeout_ms) + " ms");
    }
    // process_until also returns true when the session has ended, so success is not certain until
    // here; past this line `node_` is set.
    if (!ended_.empty()) return Error(ended_);
    read_stream_parameters();
    enable_clipboard();
    // Last of all: the steps above make blocking calls and write members without the lock.
    start_loop();
    return {};
  }

  Status pointer_motion(double dx, double dy) override {
    return post_input("NotifyPointerMotionRelative",
                      [&](sd_bus_message* m) { return sd_bus_message_append(m, "dd", dx, dy); });
  }

  Status pointer_motion_absolute(double x, double y) override {
    return post_input("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "sdd", stream_path_.c_str(), x, y);
    });
  }

  Status pointer_button(uint32_t code, bool pressed) override {
    return post_input("NotifyPointerButton", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "ib", static_cast<int32_t>(code), static_cast<int>(pressed));
    });
  }

  Status pointer_axis_discrete(Axis axis, int32_t steps) override {
    return post_input("NotifyPointerAxisDiscrete", [&](sd_bus_message* m) {
      // The enumerators are the values sent: Horizontal with steps -2 goes out as 1, -2.
      return sd_bus_message_append(m, "ui", static_cast<uint32_t>(axis), steps);
    });
  }

  Status keyboard_keycode(uint32_t code, bool pressed) override {
    return post_input("NotifyKeyboardKeycode", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "ub", code, static_cast<int>(pressed));
    });
  }

  Status keyboard_keysym(uint32_t keysym, bool pressed) override {
    return post_input("NotifyKeyboardKeysym", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "ub", keysym, static_cast<int>(pressed));
    });
  }

  std::string description() const override { return "GNOME remote desktop (org.gnome.Mutter.RemoteDesktop)"; }

 private:
  static int on_stream_added(sd_bus_message* m, void* self, sd_bus_error*) {
    uint32_t node = 0;
    if (sd_bus_message_read(m, "u", &node) >= 0) static_cast<MutterSession*>(self)->node_ = node;
    return 0;
  }

  // Shares the clipboard with the session; without it the clipboard stays
  // with XWayland or nowhere.
  void enable_clipboard() {
    BusError err;
    Message reply;
    // Watched before enabling, so that an owner announced in response is not missed. A failure
    // here or in the call is logged and the start goes on; `clipboard_` stays false, and reading
    // or offering then returns an error.
    Status watched = watch_clipboard();
    int r = 0;
    if (watched.ok())
      r = sd_bus_call_method(bus_, kRdName, api_.input_path.c_str(), kRdSession, "EnableClipboard", &err.e,
                             &reply.m, "a{sv}", 0);
    if (!watched.ok() || r < 0) {
      logger()->warn("the session's clipboard is not available: {}",
                     watched.ok() ? call_error(err.e, r) : watched.error().render());
      return;
    }
    clipboard_ = true;
  }

  // The stream's position and size on the desktop; the monitor's when the
  // property cannot be read (the pointer's absolute motion then clamps).
  void read_stream_parameters() {
    // On a failed read, and for a key that does not come, `geometry_` keeps its zeros; the session
    // starts all the same.
    BusError err;
    Message reply;
    int r = sd_bus_get_property(bus_, kScName, stream_path_.c_str(), kScStream, "Parameters", &err.e, &reply.m,
                                "a{sv}");
    if (r < 0) {
      logger()->warn("cannot read the stream's parameters: {}", call_error(err.e, r));
      return;
    }
    if (sd_bus_message_enter_container(reply.m, 'a', "{sv}") < 0) return;
    while (sd_bus_message_enter_container(reply.m, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(reply.m, "s", &key) < 0) break;
      std::string k = key;
      int32_t a = 0, b = 0;
      // A value that is not a pair of ints is not entered and goes to the skip below. For size
      // (2560, 1440) the width becomes 2560 and the height 1440.
      if ((k == "position" || k == "size") && sd_bus_message_enter_container(reply.m, 'v', "(ii)") > 0) {
        if (sd_bus_message_read(reply.m, "(ii)", &a, &b) >= 0) {
          if (k == "position") geometry_.x = a, geometry_.y = b;
          else geometry_.width = a, geometry_.height = b;
        }
        sd_bus_message_exit_container(reply.m);
      } else {
        sd_bus_message_skip(reply.m, "v");
      }
      sd_bus_message_exit_container(reply.m);
    }
  }

  std::string stream_path_;
};

}  // namespace

bool mutter_available(std::string& text, int timeout_ms) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    text = "cannot connect to the session bus: " + errno_text(r);
    return false;
  }
  sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(timeout_ms) * 1000);
  BusError err;
  int32_t version = 0;
  r = sd_bus_get_property_trivial(bus, kRdName, kRdPath, kRdName, "Version", &err.e, 'i', &version);
  // Closed before the result is looked at; `err` holds its own error text, so it can still be read
  // afterwards.
  sd_bus_flush_close_unref(bus);
  if (r < 0) {
    text = kRdName + std::string(" does not answer: ") + call_error(err.e, r);
    return false;
  }
  text = kRdName + std::string(" version ") + std::to_string(version);
  return true;
}

// When start fails, `s` goes out of scope and the destructors stop whatever session had been
// created and close the bus.
Result<std::shared_ptr<Session>> start_mutter_session(int timeout_ms) {
  auto s = std::make_shared<MutterSession>();
  PW_TRY(s->start(timeout_ms));
  logger()->info("remote-desktop session started node={}", s->stream() ? s->stream()->node : 0);
  return std::shared_ptr<Session>(std::move(s));
}

}  // namespace pointwell::remote
