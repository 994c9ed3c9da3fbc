// Pointer records through the X11 backend on a private Xvfb display: how
// many relative moves the injector executes per second, and how long one
// record takes from the injector queue until the X server reports the
// pointer at its new place (the latency the real backend adds to a record).
// BM_X11PointerRecordLatency and BM_X11PointerFlood take the whole server
// path, a binary message handed to a session down to XTest, and watch the
// pointer from a separate X client, beside XTest called directly.
//
// Xvfb is started on a free display number and ended by its process id; the
// display of whoever runs the benchmark is never used.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "input/dry_run.h"
#include "input/event_injector.h"
#include "input/injector.h"

#if defined(POINTWELL_HAVE_X11)

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/syscall.h>
// Xlib's names that clash with ours.
#undef Status

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/logging.h"
#include "phone/session.h"

extern char** environ;

namespace pointwell::input {
namespace {

class Xvfb {
 public:
  explicit Xvfb(const char* size = "1920x1080x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten",
                          "tcp",  "-screen",    "0",        size,       nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buf[16] = {};
    ssize_t n = pid_ ? read(fds[0], buf, sizeof buf - 1) : 0;
    close(fds[0]);
    if (n > 0) name_ = ":" + std::string(buf, strcspn(buf, "\n"));
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

// The backend on a fresh Xvfb, with DISPLAY pointing at it only meanwhile.
struct Fixture {
  Xvfb xvfb;
  std::unique_ptr<Backend> backend;
  std::string error;

  explicit Fixture(const char* size = "1920x1080x24") : xvfb(size) {
    if (xvfb.name().empty()) {
      error = "Xvfb did not start";
      return;
    }
    const char* saved = std::getenv("DISPLAY");
    std::string old = saved ? saved : "";
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    auto built = build_x11_backend();
    if (saved) setenv("DISPLAY", old.c_str(), 1);
    else unsetenv("DISPLAY");
    if (!built) {
      error = built.error().render();
      return;
    }
    backend = std::move(built->backend);
  }
};

// The backend alone: one relative move per iteration, back and forth.
void BM_X11MoveRelExec(benchmark::State& state) {
  Fixture f;
  if (!f.backend) return state.SkipWithError(f.error.c_str());
  (void)f.backend->exec(MoveAbs{0.5, 0.5});
  int32_t step = 1;
  for (auto _ : state) {
    Status s = f.backend->exec(MoveRel{step, step});
    if (!s) return state.SkipWithError(s.error().render().c_str());
    step = -step;
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X11MoveRelExec)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// Typing: one key_text of mixed text per iteration, with characters on the
// keymap and characters that need spare key codes (bound all at once before
// the text is typed), synced with the server at the end.
void BM_X11TypeMixedText(benchmark::State& state) {
  Fixture f;
  if (!f.backend) return state.SkipWithError(f.error.c_str());
  const std::string text = "Grüße aus Köln → 東京 ✓ 42 € ½ Ωμέγα ß çà ☃ and plain ASCII words here.\n";
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xc0) != 0x80;
  for (auto _ : state) {
    Status s = f.backend->exec(Text{text});
    if (!s) return state.SkipWithError(s.error().render().c_str());
    (void)f.backend->exec(MoveRel{0, 0});
  }
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(chars * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X11TypeMixedText)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Through the injector thread: records offered without waiting, as the
// session does, with a reply on every 64th to know when the batch is done.
void BM_X11InjectorFlood(benchmark::State& state) {
  Fixture f;
  if (!f.backend) return state.SkipWithError(f.error.c_str());
  auto sender = spawn(std::move(f.backend));
  if (!sender) return state.SkipWithError("spawn");
  int64_t sent = 0, dropped = 0;
  for (auto _ : state) {
    std::promise<void> done;
    for (int i = 0; i < 63; ++i) {
      int32_t d = (i % 2) ? -3 : 3;
      if (sender->try_send(InputRequest{MoveRel{d, d}, {}})) ++sent;
      else ++dropped;
    }
    sender->send_blocking(InputRequest{MoveRel{0, 0}, [&](Status) { done.set_value(); }});
    ++sent;
    done.get_future().wait();
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
  sender->shutdown();
}
BENCHMARK(BM_X11InjectorFlood)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// One record at a time: queued, executed, answered. The time per iteration
// is the latency a record sees from the queue to XTest and back; with the
// dry-run backend (argument 0) the same path without injecting, so the
// difference is what real injection adds.
void BM_RecordLatency(benchmark::State& state) {
  Fixture f;
  if (!f.backend) return state.SkipWithError(f.error.c_str());
  if (state.range(0) == 0) f.backend = std::make_unique<DryRun>();
  auto sender = spawn(std::move(f.backend));
  if (!sender) return state.SkipWithError("spawn");
  int32_t step = 2;
  for (auto _ : state) {
    std::promise<void> done;
    sender->send_blocking(InputRequest{MoveRel{step, 0}, [&](Status) { done.set_value(); }});
    done.get_future().wait();
    step = -step;
  }
  sender->shutdown();
}
BENCHMARK(BM_RecordLatency)->ArgName("x11")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// ---------------------------------------------------------------------------
// The server's path for pointer records, watched from another X client.

// CPU time a thread (or a process's main thread) has used, from schedstat.
int64_t cpu_ns(const std::string& task_path) {
  std::ifstream in(task_path + "/schedstat");
  int64_t ns = 0;
  in >> ns;
  return ns;
}

std::string own_task(pid_t tid) { return "/proc/self/task/" + std::to_string(tid); }

// The injector thread of this process, by its name (the newest one).
std::string injector_task() {
  std::string found;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "input-injector") found = e.path().string();
  }
  return found;
}

// A client of its own that sees the pointer move: a window over the whole
// screen that asks for motion events.
class Watcher {
 public:
  explicit Watcher(const std::string& name) {
    display_ = XOpenDisplay(name.c_str());
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PointerMotionMask;
    attrs.override_redirect = True;
    int screen = DefaultScreen(display_);
    window_ = XCreateWindow(display_, root, 0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen), 0, 0,
                            InputOnly, CopyFromParent, CWEventMask | CWOverrideRedirect, &attrs);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~Watcher() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }

  // Waits for a motion event that puts the pointer at (x, y); false after
  // `limit`.
  bool wait_at(int x, int y, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(display_)) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type == MotionNotify && ev.xmotion.x_root == x && ev.xmotion.y_root == y) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  std::pair<int, int> pointer() {
    Window r = 0, c = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned m = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &r, &c, &rx, &ry, &wx, &wy, &m);
    return {rx, ry};
  }

  // Forgets the motion seen so far.
  void drain() {
    XSync(display_, False);
    XEvent ev;
    while (XPending(display_)) XNextEvent(display_, &ev);
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

// A trusted phone's session fed by the benchmark as its reader would be,
// on one runtime worker, with the real backend on the injector thread.
struct PhoneSession {
  std::filesystem::path dir;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  asio::thread_pool pool{1};
  std::thread worker;
  std::atomic<pid_t> worker_tid{0};
  std::shared_ptr<Shared> shared;
  std::shared_ptr<InQueue> in;
  std::shared_ptr<OutQueue> out;
  std::future<Status> done;
  std::string error;

  explicit PhoneSession(std::unique_ptr<Backend> backend) {
    logging::redirect_for_testing(nullptr, *logging::parse_filter("warn"));
    std::string tmpl = (std::filesystem::temp_directory_path() / "pointwell-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      error = "mkdtemp";
      return;
    }
    dir = tmpl;
    auto sender = spawn(std::move(backend));
    auto config = Config::load_or_create(dir / "config.json");
    if (!sender || !config) {
      error = "session set-up";
      return;
    }
    auto token = config->trust_device("bench-phone", "Bench");
    if (!token) {
      error = token.error().render();
      return;
    }
    shared = std::make_shared<Shared>(std::move(config).value(), std::move(sender).value());
    shared->blocking = &pool;
    shared->dry_run = true;
    worker = std::thread([this] {
      worker_tid = static_cast<pid_t>(syscall(SYS_gettid));
      ioc.run();
    });
    auto strand = asio::make_strand(ioc);
    in = std::make_shared<InQueue>(strand, 256);
    out = std::make_shared<OutQueue>(strand, 256);
    done = asio::co_spawn(strand, run_session(shared, out, in, {}), asio::use_future);
    push(false, R"({"t":"hello","proto":1,"device_id":"bench-phone","device_name":"Bench","token":")" + *token + "\"}");
    if (next().find("welcome") == std::string::npos) error = "no welcome";
  }

  ~PhoneSession() {
    if (in) in->close();
    if (done.valid()) done.wait_for(std::chrono::seconds(5));
    if (shared) shared->input.shutdown();
    work.reset();
    if (worker.joinable()) worker.join();
    pool.join();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Hands a message to the session as the reader does, waiting for room.
  void push(bool binary, std::string data) {
    Incoming item{binary, std::move(data)};
    while (!in->try_push(item)) std::this_thread::yield();
  }

  void record(int16_t dx, int16_t dy) {
    std::string r(5, '\0');
    r[0] = 1;
    r[1] = static_cast<char>(dx & 0xff);
    r[2] = static_cast<char>((dx >> 8) & 0xff);
    r[3] = static_cast<char>(dy & 0xff);
    r[4] = static_cast<char>((dy >> 8) & 0xff);
    push(true, std::move(r));
  }

  // The next message to the phone, "" after two seconds.
  std::string next() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto item = out->try_pop()) {
        if (auto* m = std::get_if<ServerMsg>(&item->item)) return write_server_msg(*m);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return "";
  }
};

// Xvfb's own mouse, to move the pointer as the user's hand would (the
// server notices those moves; another client's XTest motion it does not).
XDevice* open_mouse(Display* d) {
  int n = 0;
  XDeviceInfo* list = XListInputDevices(d, &n);
  XDevice* mouse = nullptr;
  for (int i = 0; i < n && !mouse; ++i)
    if (list[i].use == IsXExtensionPointer && std::string_view(list[i].name).find("XTEST") == std::string_view::npos)
      mouse = XOpenDevice(d, list[i].id);
  XFreeDeviceList(list);
  return mouse;
}

void mouse_to(Display* d, XDevice* mouse, int x, int y) {
  int axes[2] = {x, y};
  XTestFakeDeviceMotionEvent(d, mouse, False, 0, axes, 2, CurrentTime);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// One pointer record at a time through the server's path (session, queue,
// injector, XTest) until a separate client sees the pointer there, beside a
// direct XTest motion of Xvfb's mouse from a client of its own (the user's
// hand) seen the same way, on the same Xvfb and in the same loop. `ratio_p50` is the server path's median
// over the direct median.
//   - followed:0: the two alternate move by move, so before each record
//     another client has moved the pointer and the server must read it
//     again (a round trip) before it can move it relatively.
//   - followed:1: they alternate in blocks of `kBlock` moves, so within a
//     block of records the server follows the pointer from its own motions;
//     the first record of each block reads it again.
constexpr int kBlock = 32;

void BM_X11PointerRecordLatency(benchmark::State& state) {
  const bool followed = state.range(0) == 1;
  Fixture f;
  if (!f.backend) return state.SkipWithError(f.error.c_str());
  PhoneSession phone(std::move(f.backend));
  if (!phone.error.empty()) return state.SkipWithError(phone.error.c_str());
  Watcher watcher(f.xvfb.name());
  Display* direct = XOpenDisplay(f.xvfb.name().c_str());
  if (!watcher.display() || !direct) return state.SkipWithError("cannot open the X display");
  XDevice* mouse = open_mouse(direct);
  if (!mouse) return state.SkipWithError("no mouse device on Xvfb");
  const int cx = 960, cy = 540;
  mouse_to(direct, mouse, cx, cy);
  XSync(direct, False);
  watcher.drain();
  std::vector<double> server_us, direct_us;
  using clock = std::chrono::steady_clock;
  const int block = followed ? kBlock : 1;
  // Each move goes 3 points right from the centre or back, in turn, so
  // the pointer is at the centre after every even number of moves.
  int at = 0;
  auto step = [&] {
    at = 3 - at;
    return at == 3 ? 3 : -3;
  };
  for (auto _ : state) {
    for (int i = 0; i < block; ++i) {
      auto t0 = clock::now();
      step();
      mouse_to(direct, mouse, cx + at, cy);
      XFlush(direct);
      if (!watcher.wait_at(cx + at, cy)) return state.SkipWithError("the direct motion never arrived");
      direct_us.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    }
    for (int i = 0; i < block; ++i) {
      auto t0 = clock::now();
      const int d = step();
      phone.record(static_cast<int16_t>(d), 0);
      if (!watcher.wait_at(cx + at, cy)) return state.SkipWithError("the record never moved the pointer");
      server_us.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    }
  }
  XCloseDevice(direct, mouse);
  XCloseDisplay(direct);
  double d50 = percentile(direct_us, 0.5), s50 = percentile(server_us, 0.5);
  state.counters["direct_p50_us"] = d50;
  state.counters["server_p50_us"] = s50;
  state.counters["added_p50_us"] = s50 - d50;
  state.counters["direct_p90_us"] = percentile(direct_us, 0.9);
  state.counters["server_p90_us"] = percentile(server_us, 0.9);
  state.counters["ratio_p50"] = d50 > 0 ? s50 / d50 : 0;
}
BENCHMARK(BM_X11PointerRecordLatency)
    ->ArgName("followed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

// A flood: state.range(0) relative moves, one record per binary message,
// handed to the session as fast as it takes them, from the middle of a
// 2400x2400 screen in small steps that never reach an edge (net +1 point
// right and up every 4 records). When the last has been executed, the
// pointer must be exactly where the sum of all motion puts it: `lost_px` is
// how far off it is. The CPU time of the session's worker (the sending
// side), the injector thread and Xvfb are per record, in nanoseconds.
void BM_X11PointerFlood(benchmark::State& state) {
  Fixture f("2400x2400x24");
  if (!f.backend) return state.SkipWithError(f.error.c_str());
  PhoneSession phone(std::move(f.backend));
  if (!phone.error.empty()) return state.SkipWithError(phone.error.c_str());
  Watcher watcher(f.xvfb.name());
  if (!watcher.display()) return state.SkipWithError("cannot open the X display");
  const std::string injector = injector_task();
  const std::string xvfb_task = "/proc/" + std::to_string(f.xvfb.pid());
  const int64_t n = state.range(0);
  const int cx = 1200, cy = 1200;
  constexpr int16_t kDx[] = {2, -1, 1, -1};
  constexpr int16_t kDy[] = {-2, 1, -1, 1};
  int64_t lost = 0, records = 0, ping = 0;
  int64_t worker_ns = 0, injector_ns = 0, xvfb_ns = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Back to the centre through the injector: a motion the backend has
    // flushed but the X server not yet read would otherwise land after a
    // warp of another client.
    std::promise<void> centred;
    if (!phone.shared->input.send_blocking(InputRequest{MoveAbs{0.5, 0.5}, [&](Status) { centred.set_value(); }}))
      return state.SkipWithError("injector gone");
    centred.get_future().wait();
    for (int i = 0; i < 2000 && watcher.pointer() != std::pair(cx, cy); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    watcher.drain();
    const std::string worker = own_task(phone.worker_tid);
    int64_t w0 = cpu_ns(worker), i0 = cpu_ns(injector), x0 = cpu_ns(xvfb_task);
    auto t0 = std::chrono::steady_clock::now();
    int64_t sx = 0, sy = 0;
    for (int64_t i = 0; i < n; ++i) {
      phone.record(kDx[i % 4], kDy[i % 4]);
      sx += kDx[i % 4];
      sy += kDy[i % 4];
    }
    // Every record has been handed to the injector once the session answers
    // a later ping; a request queued behind them all then says when the
    // injector is through.
    phone.push(false, R"({"t":"ping","id":)" + std::to_string(++ping) + "}");
    if (phone.next().find("pong") == std::string::npos) return state.SkipWithError("no pong");
    std::promise<void> through;
    if (!phone.shared->input.send_blocking(InputRequest{MoveRel{0, 0}, [&](Status) { through.set_value(); }}))
      return state.SkipWithError("injector gone");
    through.get_future().wait();
    auto t1 = std::chrono::steady_clock::now();
    worker_ns += cpu_ns(worker) - w0;
    injector_ns += cpu_ns(injector) - i0;
    xvfb_ns += cpu_ns(xvfb_task) - x0;
    seconds += std::chrono::duration<double>(t1 - t0).count();
    // The last events may still be on their way to the X server: wait for
    // the sum to show, or for the pointer to settle somewhere else.
    std::pair<int, int> expected{cx + sx, cy + sy}, seen = watcher.pointer();
    for (auto settled = std::chrono::steady_clock::now(); seen != expected;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto now_at = watcher.pointer();
      if (now_at != seen) settled = std::chrono::steady_clock::now();
      else if (std::chrono::steady_clock::now() - settled > std::chrono::milliseconds(200)) break;
      seen = now_at;
    }
    lost += std::abs(seen.first - expected.first) + std::abs(seen.second - expected.second);
    records += n;
  }
  state.counters["lost_px"] = static_cast<double>(lost) / static_cast<double>(state.iterations());
  state.counters["records_per_s"] = static_cast<double>(records) / seconds;
  state.counters["session_cpu_ns_per_rec"] = static_cast<double>(worker_ns) / static_cast<double>(records);
  state.counters["injector_cpu_ns_per_rec"] = static_cast<double>(injector_ns) / static_cast<double>(records);
  state.counters["xvfb_cpu_ns_per_rec"] = static_cast<double>(xvfb_ns) / static_cast<double>(records);
}
BENCHMARK(BM_X11PointerFlood)->Arg(4000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace pointwell::input

#endif  // POINTWELL_HAVE_X11
