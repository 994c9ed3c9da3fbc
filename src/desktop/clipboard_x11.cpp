// The X11 clipboard: the CLIPBOARD selection.
//
// Two connections to the display. The serving one belongs to a thread of its
// own: it owns CLIPBOARD through a hidden window whenever we put something on
// the clipboard, answers other programs' requests for it (TARGETS, text and
// image/png, large data by INCR), and counts changes of the selection's owner
// from XFixes events, waking whoever waits for one (the watcher sleeps until
// then instead of polling). The reading one is used by `contents` on the caller's
// thread: it asks the owner for TARGETS and then for the best text and image
// targets, with a time limit on every answer, so an owner that never answers
// or abandons a transfer costs a second, not a hang.
#include "base/display_x11.h"
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
// Xlib's names that clash with ours.
#undef Status
#undef None

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "desktop/clipboard.h"

namespace pointwell::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned long kNone = 0L;

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::clipboard::x11");
  return log;
}

// How long an owner may take to answer one request, and how long an INCR
// transfer may stall between two chunks (in both directions).
constexpr auto kAnswerLimit = std::chrono::milliseconds(1000);
constexpr auto kStallLimit = std::chrono::milliseconds(2000);
// Clipboard data larger than this is not read.
constexpr size_t kMaxRead = size_t(64) << 20;
// How long a write waits for the serving thread to take the selection.
constexpr auto kOwnLimit = std::chrono::milliseconds(3000);

struct Atoms {
  Atom clipboard, targets, timestamp, multiple, utf8, text_plain_utf8, text, png, incr, property, time_probe,
      password_hint;
};

Atoms intern_atoms(Display* d) {
  const char* names[] = {"CLIPBOARD",
                         "TARGETS",
                         "TIMESTAMP",
                         "MULTIPLE",
                         "UTF8_STRING",
                         "text/plain;charset=utf-8",
                         "TEXT",
                         "image/png",
                         "INCR",
                         "POINTWELL_SELECTION",
                         "POINTWELL_TIMESTAMP",
                         "x-kde-passwordManagerHint"};
  Atom a[std::size(names)];
  XInternAtoms(d, const_cast<char**>(names), std::size(names), False, a);
  return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]};
}

Window make_window(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  return w;
}

// Latin-1 (the STRING target) to UTF-8.
std::string latin1_to_utf8(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t c : bytes) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Waits until `fd` is readable or `deadline` passes; false on the deadline.
bool wait_readable(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(std::min<long long>(left, INT_MAX))) > 0;
}

class X11Pasteboard final : public Pasteboard {
 public:
  static std::shared_ptr<Pasteboard> open(const std::string& name) {
    Display* serve = x11::open_display(name);
    if (!serve) return nullptr;
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(serve, &event_base, &error_base)) {
      logger()->warn("the X server lacks the XFixes extension; no clipboard");
      XCloseDisplay(serve);
      return nullptr;
    }
    Display* reader = x11::open_display(name);
    if (!reader) {
      XCloseDisplay(serve);
      return nullptr;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      XCloseDisplay(serve);
      XCloseDisplay(reader);
      return nullptr;
    }
    return std::shared_ptr<Pasteboard>(new X11Pasteboard(serve, reader, event_base, fds));
  }

  ~X11Pasteboard() override {
    {
      std::lock_guard lock(cmd_mutex_);
      stop_ = true;
    }
    wake_loop();
    if (loop_.joinable()) loop_.join();
    XDestroyWindow(serve_, serve_win_);
    XCloseDisplay(serve_);
    XDestroyWindow(reader_, reader_win_);
    XCloseDisplay(reader_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  uint64_t change_count() override { return changes_.load(); }

  // Changes come as XFixes events to the serving thread, which wakes this.
  bool wait_for_change(uint64_t seen, std::chrono::milliseconds most) override {
    std::unique_lock lock(change_mutex_);
    change_cv_.wait_for(lock, most, [&] { return changes_.load() != seen; });
    return true;
  }

  Contents contents() override;

  bool set_text(const std::string& text) override {
    Owned o;
    o.text = std::make_shared<const std::string>(text);
    return own(std::move(o));
  }

  bool set_png(std::vector<uint8_t> png) override {
    Owned o;
    o.png = std::make_shared<const std::vector<uint8_t>>(std::move(png));
    return own(std::move(o));
  }

 private:
  struct Owned {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::vector<uint8_t>> png;
    Time since = CurrentTime;
  };

  // An INCR transfer to another program, one chunk per property deletion.
  struct Outgoing {
    Window requestor;
    Atom property, type;
    std::shared_ptr<const void> keep;  // owns `data`
    const uint8_t* data;
    size_t size, offset = 0;
    Clock::time_point last;
  };

  X11Pasteboard(Display* serve, Display* reader, int event_base, int fds[2])
      : serve_(serve), reader_(reader), event_base_(event_base) {
    pipe_[0] = fds[0];
    pipe_[1] = fds[1];
    atoms_ = intern_atoms(serve_);
    serve_win_ = make_window(serve_);
    reader_win_ = make_window(reader_);
    XFixesSelectSelectionInput(serve_, DefaultRootWindow(serve_), atoms_.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    long max_units = XExtendedMaxRequestSize(serve_);
    if (max_units == 0) max_units = XMaxRequestSize(serve_);
    // Chunks well inside the largest request the server takes.
    chunk_ = std::min<size_t>(size_t(max_units) * 4 - 1024, 256 * 1024);
    XFlush(serve_);
    XFlush(reader_);
    loop_ = std::thread([this] { run_loop(); });
  }

  void wake_loop() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(pipe_[1], &b, 1);
  }

  // Hands new content to the serving thread and waits until it owns the
  // selection with it.
  bool own(Owned o) {
    std::unique_lock lock(cmd_mutex_);
    const uint64_t ticket = ++own_requested_;
    pending_ = std::move(o);
    lock.unlock();
    wake_loop();
    lock.lock();
    bool done = cmd_cv_.wait_for(lock, kOwnLimit, [&] { return own_answered_ >= ticket || stop_; });
    // A write overtaken by a later one counts as done: its content was
    // placed and replaced at once.
    return done && (own_answered_ > ticket || (own_answered_ == ticket && own_result_));
  }

  void run_loop();
  void handle(XEvent& ev);
  void serve_request(const XSelectionRequestEvent& req);
  void send_data(Window requestor, Atom property, Atom type, std::shared_ptr<const void> keep, const uint8_t* data,
                 size_t size);
  void answer_own(bool ok);

  // Reading side (caller's thread, under read_mutex_).
  struct Got {
    Atom type = kNone;
    int format = 8;
    std::vector<uint8_t> bytes;
  };
  // One target's data; nothing when the owner refused it, and then
  // `stalled` says whether it rather stopped answering (reading ends there).
  std::optional<Got> convert(Atom target, bool& stalled);
  std::optional<XEvent> next_reader_event(Clock::time_point deadline);

  Display* serve_;
  Display* reader_;
  int event_base_;
  int pipe_[2];
  Atoms atoms_;
  Window serve_win_, reader_win_;
  size_t chunk_ = 64 * 1024;
  std::thread loop_;
  std::atomic<uint64_t> changes_{0};
  // Changed under `change_mutex_`, so that a waiter cannot miss it.
  std::mutex change_mutex_;
  std::condition_variable change_cv_;

  // Commands to the serving thread.
  std::mutex cmd_mutex_;
  std::condition_variable cmd_cv_;
  bool stop_ = false;
  std::optional<Owned> pending_;
  uint64_t own_requested_ = 0, own_answered_ = 0;
  bool own_result_ = false;

  // The serving thread's own state.
  Owned owned_;
  std::optional<Owned> taking_;  // waiting for a server time stamp
  uint64_t taking_ticket_ = 0;
  std::vector<Outgoing> transfers_;

  std::mutex read_mutex_;
};

void X11Pasteboard::answer_own(bool ok) {
  {
    std::lock_guard lock(cmd_mutex_);
    own_answered_ = taking_ticket_;
    own_result_ = ok;
  }
  cmd_cv_.notify_all();
}

void X11Pasteboard::run_loop() {
  const int xfd = ConnectionNumber(serve_);
  for (;;) {
    while (XPending(serve_)) {
      XEvent ev;
      XNextEvent(serve_, &ev);
      handle(ev);
    }
    // Transfers whose requestor stopped taking chunks are abandoned.
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const Outgoing& t) {
      if (now - t.last < kStallLimit) return false;
      logger()->debug("abandoned INCR transfer to window {:#x}", t.requestor);
      XSelectInput(serve_, t.requestor, NoEventMask);
      return true;
    });
    XFlush(serve_);
    // Xlib may have read events off the connection while writing; those
    // would never wake poll().
    if (XEventsQueued(serve_, QueuedAlready) > 0) continue;

    pollfd fds[2] = {{xfd, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
    int timeout = transfers_.empty() && !taking_ ? -1 : 200;
    ::poll(fds, 2, timeout);
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (::read(pipe_[0], buf, sizeof buf) > 0) {
      }
      std::optional<Owned> next;
      {
        std::lock_guard lock(cmd_mutex_);
        if (stop_) return;
        if (pending_) {
          next = std::move(pending_);
          pending_.reset();
          taking_ticket_ = own_requested_;
        }
      }
      if (next) {
        // Ownership needs a real server time: a zero-length append to our own
        // window's property comes back as a PropertyNotify carrying it.
        taking_ = std::move(next);
        XChangeProperty(serve_, serve_win_, atoms_.time_probe, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
        XFlush(serve_);
      }
    }
  }
}

void X11Pasteboard::handle(XEvent& ev) {
  if (ev.type == event_base_ + XFixesSelectionNotify) {
    auto& sn = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
    if (sn.selection == atoms_.clipboard) {
      {
        std::lock_guard lock(change_mutex_);
        ++changes_;
      }
      change_cv_.notify_all();
    }
    return;
  }
  switch (ev.type) {
    case PropertyNotify: {
      const XPropertyEvent& p = ev.xproperty;
      if (p.window == serve_win_ && p.atom == atoms_.time_probe && taking_) {
        Owned o = std::move(*taking_);
        taking_.reset();
        o.since = p.time;
        XSetSelectionOwner(serve_, atoms_.clipboard, serve_win_, p.time);
        const bool ok = XGetSelectionOwner(serve_, atoms_.clipboard) == serve_win_;
        if (ok) owned_ = std::move(o);
        answer_own(ok);
        return;
      }
      if (p.state != PropertyDelete) return;
      for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (it->requestor != p.window || it->property != p.atom) continue;
        const size_t n = std::min(chunk_, it->size - it->offset);
        XChangeProperty(serve_, it->requestor, it->property, it->type, 8, PropModeReplace, it->data + it->offset,
                        int(n));
        it->offset += n;
        it->last = Clock::now();
        // The zero-length chunk after the last one ends the transfer.
        if (n == 0) {
          XSelectInput(serve_, it->requestor, NoEventMask);
          transfers_.erase(it);
        }
        XFlush(serve_);
        return;
      }
      return;
    }
    case SelectionRequest: serve_request(ev.xselectionrequest); return;
    case SelectionClear:
      if (ev.xselectionclear.selection == atoms_.clipboard && ev.xselectionclear.window == serve_win_) owned_ = {};
      return;
    default: return;
  }
}

void X11Pasteboard::send_data(Window requestor, Atom property, Atom type, std::shared_ptr<const void> keep,
                              const uint8_t* data, size_t size) {
  if (size <= chunk_) {
    XChangeProperty(serve_, requestor, property, type, 8, PropModeReplace, data, int(size));
    return;
  }
  XSelectInput(serve_, requestor, PropertyChangeMask);
  long total = long(size);
  XChangeProperty(serve_, requestor, property, atoms_.incr, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&total), 1);
  // A second request from the same window for the same property replaces
  // the first.
  std::erase_if(transfers_, [&](const Outgoing& t) { return t.requestor == requestor && t.property == property; });
  transfers_.push_back(Outgoing{requestor, property, type, std::move(keep), data, size, 0, Clock::now()});
}

void X11Pasteboard::serve_request(const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = req.display;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  reply.property = kNone;
  // Old clients name no property: the target then serves as one.
  const Atom property = req.property == kNone ? req.target : req.property;
  const bool have = owned_.text || owned_.png;
  const bool in_time = req.time == CurrentTime || owned_.since == CurrentTime || req.time >= owned_.since;
  if (req.selection == atoms_.clipboard && req.owner == serve_win_ && have && in_time) {
    if (req.target == atoms_.targets) {
      std::vector<Atom> list{atoms_.targets, atoms_.timestamp};
      if (owned_.text) list.insert(list.end(), {atoms_.utf8, atoms_.text_plain_utf8, atoms_.text});
      if (owned_.png) list.push_back(atoms_.png);
      XChangeProperty(serve_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
      reply.property = property;
    } else if (req.target == atoms_.timestamp) {
      long t = long(owned_.since);
      XChangeProperty(serve_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      reply.property = property;
    } else if (owned_.text &&
               (req.target == atoms_.utf8 || req.target == atoms_.text_plain_utf8 || req.target == atoms_.text)) {
      const Atom type = req.target == atoms_.text ? atoms_.utf8 : req.target;
      const auto& t = owned_.text;
      send_data(req.requestor, property, type, t, reinterpret_cast<const uint8_t*>(t->data()), t->size());
      reply.property = property;
    } else if (owned_.png && req.target == atoms_.png) {
      const auto& p = owned_.png;
      send_data(req.requestor, property, atoms_.png, p, p->data(), p->size());
      reply.property = property;
    }
  }
  XSendEvent(serve_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(serve_);
}

std::optional<XEvent> X11Pasteboard::next_reader_event(Clock::time_point deadline) {
  for (;;) {
    if (XPending(reader_)) {
      XEvent ev;
      XNextEvent(reader_, &ev);
      return ev;
    }
    if (!wait_readable(ConnectionNumber(reader_), deadline)) return std::nullopt;
  }
}

std::optional<X11Pasteboard::Got> X11Pasteboard::convert(Atom target, bool& stalled) {
  stalled = false;
  XDeleteProperty(reader_, reader_win_, atoms_.property);
  XConvertSelection(reader_, atoms_.clipboard, target, atoms_.property, reader_win_, CurrentTime);
  XFlush(reader_);

  auto deadline = Clock::now() + kAnswerLimit;
  for (;;) {
    auto ev = next_reader_event(deadline);
    if (!ev) {  // the owner never answered
      stalled = true;
      return std::nullopt;
    }
    if (ev->type != SelectionNotify || ev->xselection.requestor != reader_win_ ||
        ev->xselection.selection != atoms_.clipboard || ev->xselection.target != target)
      continue;  // a late answer to an earlier request, or a stale notification
    if (ev->xselection.property == kNone) return std::nullopt;
    break;
  }

  auto read_property = [&](Got& got, bool& present) -> bool {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(reader_, reader_win_, atoms_.property, 0, long(kMaxRead / 4), True, AnyPropertyType, &type,
                           &format, &n, &after, &data) != Success) {
      present = false;
      return false;
    }
    present = type != kNone;
    got.type = type;
    got.format = format;
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    if (data && present) got.bytes.assign(data, data + n * unit);
    if (data) XFree(data);
    return after == 0;
  };

  Got got;
  bool present = false;
  if (!read_property(got, present) || !present) return std::nullopt;
  if (got.type != atoms_.incr) return got;

  // INCR: the property was deleted by the read above, which asks the owner
  // for the first chunk; every chunk is read (and so deleted) in turn until
  // an empty one ends the transfer.
  Got all;
  all.type = kNone;
  // Content over the limit is still taken to its end (and dropped), so the
  // owner is not left waiting and no late chunk lands in a later answer.
  bool too_large = false;
  size_t total = 0;
  deadline = Clock::now() + kStallLimit;
  for (;;) {
    auto ev = next_reader_event(deadline);
    if (!ev) {
      logger()->debug("clipboard owner abandoned an INCR transfer");
      stalled = true;
      return std::nullopt;
    }
    if (ev->type != PropertyNotify || ev->xproperty.window != reader_win_ || ev->xproperty.atom != atoms_.property ||
        ev->xproperty.state != PropertyNewValue)
      continue;
    Got chunk;
    if (!read_property(chunk, present)) return std::nullopt;
    if (!present || chunk.type == atoms_.incr) continue;
    deadline = Clock::now() + kStallLimit;
    if (chunk.bytes.empty()) {
      if (too_large) return std::nullopt;
      return all;
    }
    total += chunk.bytes.size();
    if (total > kMaxRead) {
      if (!too_large) logger()->info("clipboard content over {} bytes ignored", kMaxRead);
      too_large = true;
      all.bytes = {};
      continue;
    }
    all.type = chunk.type;
    all.format = chunk.format;
    all.bytes.insert(all.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
}

Contents X11Pasteboard::contents() {
  std::lock_guard lock(read_mutex_);
  Contents c;
  if (XGetSelectionOwner(reader_, atoms_.clipboard) == kNone) return c;

  // An owner that stops answering gets no further requests from this read.
  bool stalled = false;
  std::vector<Atom> targets;
  bool listed = false;
  if (auto got = convert(atoms_.targets, stalled); got && got->format == 32) {
    listed = true;
    const long* v = reinterpret_cast<const long*>(got->bytes.data());
    for (size_t i = 0; i < got->bytes.size() / sizeof(long); ++i) targets.push_back(Atom(v[i]));
  }
  if (stalled) return c;
  // Without a target list the usual targets are simply tried.
  auto offered = [&](Atom a) { return !listed || std::find(targets.begin(), targets.end(), a) != targets.end(); };

  if (listed && offered(atoms_.password_hint)) {
    if (auto hint = convert(atoms_.password_hint, stalled)) {
      std::string_view v(reinterpret_cast<const char*>(hint->bytes.data()), hint->bytes.size());
      if (v == "secret") {
        c.concealed = true;
        return c;
      }
    }
    if (stalled) return c;
  }

  for (Atom t : {atoms_.utf8, atoms_.text_plain_utf8, Atom(XA_STRING)}) {
    if (!offered(t)) continue;
    auto got = convert(t, stalled);
    if (stalled) return c;
    if (!got || got->format != 8) continue;
    if (t == XA_STRING && got->type == XA_STRING) c.text = latin1_to_utf8(got->bytes);
    else c.text = std::string(got->bytes.begin(), got->bytes.end());
    break;
  }
  if (offered(atoms_.png)) {
    if (auto got = convert(atoms_.png, stalled); got && got->format == 8 && !got->bytes.empty())
      c.images.push_back(std::move(got->bytes));
  }
  return c;
}

}  // namespace

std::shared_ptr<Pasteboard> make_x11_pasteboard(const std::string& display) { return X11Pasteboard::open(display); }

}  // namespace pointwell::clipboard
