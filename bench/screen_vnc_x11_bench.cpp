// The screen stream beside x11vnc, on one private Xvfb (1920×1080×24) whose
// pictures an X client of this benchmark draws at 20 frames a second:
//   busy   a 1600×900 photo-like area scrolling every frame;
//   light  a 64×64 box moving across a still desktop;
//   idle   nothing changes.
// For each scene, one after the other in the same run:
//   - the real pointwell-server (dry-run, its own home) with one phone
//     paired by PIN watching 128-pixel tiles at 20 fps; the whole server
//     process's CPU (the sum of its threads' schedstat) per second and per
//     frame;
//   - x11vnc serving the minimal VNC client below (RFB 3.8, no security,
//     Tight with JPEG quality 70 and 4:2:0, one incremental update request
//     at a time, at most 20 a second); x11vnc's whole CPU the same way.
// The ratios ours / x11vnc are reported as counters.
// BM_ScreenVsVncLatency paints a 64×64 box on a still screen and measures
// from just before the drawing request until the tile packet covering it
// (ours) or the framebuffer update containing it (x11vnc) has been read
// completely by the client.
//
// x11vnc runs as Debian ships it, with XDamage as it normally uses it, and
// with -nocursor: our stream sends the pointer as its own 6-byte packet and
// never paints it into tiles, so x11vnc is asked not to paint it either (the
// pointer does not move in these scenes). Both servers bind loopback only,
// but our server also announces itself on the LAN: this refuses to run
// unless its network namespace has nothing but loopback
// (scripts/netns-run build-bench/pointwell_bench --benchmark_filter=Vnc).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's names that clash with ours.
#undef Status
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "vnc_client.h"

namespace pointwell::bench_vnc {
namespace {

using bench_vnc_common::Failure;
using bench_vnc_common::Received;
using bench_vnc_common::Rect;
using bench_vnc_common::Update;
using bench_vnc_common::VncClient;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080;
using bench_vnc_common::kFps;
using bench_vnc_common::kQuality;
constexpr auto kWarmUp = 3s;
// POINTWELL_BENCH_SECONDS measures longer; POINTWELL_BENCH_THREADS=1 also
// prints each side's CPU by thread name.
std::chrono::milliseconds measure_time() {
  const char* s = std::getenv("POINTWELL_BENCH_SECONDS");
  return s && *s ? std::chrono::milliseconds(int64_t(std::stod(s) * 1000)) : std::chrono::milliseconds(10s);
}
bool show_threads() {
  const char* s = std::getenv("POINTWELL_BENCH_THREADS");
  return s && *s && std::string(s) != "0";
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Empty when this network namespace has nothing but loopback.
std::string why_not_isolated() {
  std::ifstream in("/proc/self/net/dev");
  std::string line, others;
  bool any = false;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    any = true;
    if (name != "lo") others += (others.empty() ? "" : ", ") + name;
  }
  if (!any) return "cannot read /proc/self/net/dev";
  if (others.empty()) return {};
  return "this network namespace has interfaces besides loopback (" + others + "); run under scripts/netns-run";
}

// A process's CPU time by thread, in nanoseconds, from each task's
// schedstat (the tick counts in /proc/PID/stat are 10 ms coarse, as much as
// an idle server spends in a second). Keyed by thread id, with its name.
struct ThreadCpu {
  std::string name;
  int64_t ns = 0;
};
std::map<pid_t, ThreadCpu> thread_cpu(pid_t pid) {
  std::map<pid_t, ThreadCpu> out;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    ThreadCpu t;
    std::ifstream(e.path() / "schedstat") >> t.ns;
    std::getline(std::ifstream(e.path() / "comm"), t.name);
    out[pid_t(std::stol(e.path().filename().string()))] = t;
  }
  if (out.empty()) throw Failure("no /proc tasks for process " + std::to_string(pid));
  return out;
}

// The CPU each thread spent between two readings, in seconds; a thread that
// ended meanwhile counts what it had at the first.
double cpu_between(const std::map<pid_t, ThreadCpu>& a, const std::map<pid_t, ThreadCpu>& b,
                   std::vector<std::pair<std::string, double>>* by_name = nullptr) {
  std::map<std::string, double> names;
  double total = 0;
  for (const auto& [tid, t] : b) {
    auto before = a.find(tid);
    const double s = double(t.ns - (before == a.end() ? 0 : before->second.ns)) / 1e9;
    total += s;
    names[t.name] += s;
  }
  if (by_name) {
    by_name->assign(names.begin(), names.end());
    std::sort(by_name->begin(), by_name->end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  }
  return total;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw Failure("finding a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------
// Child processes: started with a pipe on their output, which a thread reads
// line by line; never outliving the benchmark; ended by their own PID.

class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> env) : args0_(args.at(0)) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw Failure("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read_output(); });
  }

  ~Child() { stop(); }

  pid_t pid() const { return pid_; }

  // Waits until a line containing `text` came; returns that line.
  std::string wait_line(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    auto deadline = Clock::now() + limit;
    while (true) {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return l;
      if (closed_) throw Failure("'" + args0_ + "' ended before printing '" + text + "'" + tail_locked());
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout)
        throw Failure("timed out waiting for '" + text + "'" + tail_locked());
    }
  }

  // Its last lines.
  std::string tail() {
    std::lock_guard lock(mutex_);
    return tail_locked();
  }

  bool saw(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      auto deadline = Clock::now() + 3s;
      pid_t got = 0;
      while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      if (got == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string tail_locked() const {
    std::string t = "; its last lines:";
    for (size_t i = lines_.size() > 15 ? lines_.size() - 15 : 0; i < lines_.size(); ++i) t += "\n    " + lines_[i];
    return t;
  }

  void read_output() {
    std::string pending;
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      std::lock_guard lock(mutex_);
      size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        if (lines_.size() < 5000) lines_.push_back(pending.substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      cv_.notify_all();
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string args0_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

std::string path_env() { return "PATH=/usr/local/bin:/usr/bin:/bin"; }

// Xvfb on a display number it picks itself.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) throw Failure("pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(fds[1]);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-noreset", "-screen", "0",
                                 std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"},
        std::vector<std::string>{path_env()});
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char buf[16] = {};
    ssize_t n = ::poll(&p, 1, 10000) > 0 ? ::read(fds[0], buf, sizeof buf - 1) : 0;
    ::close(fds[0]);
    if (n <= 0) throw Failure("Xvfb did not start");
    name_ = ":" + std::string(buf, std::strcspn(buf, "\n"));
  }
  const std::string& name() const { return name_; }
  std::string tail() const { return child_->tail(); }

 private:
  std::unique_ptr<Child> child_;
  std::string name_;
};

// One Xvfb for every benchmark of this file: a display number given up by
// an Xvfb that just ended was at times refused to the next one.
const Xvfb& shared_xvfb() {
  static Xvfb x;
  return x;
}

// A failure, with what Xvfb printed.
std::string with_xvfb_output(const Failure& f) {
  std::string text = f.what();
  try {
    text += "; Xvfb" + shared_xvfb().tail();
  } catch (const Failure&) {
  }
  return text;
}

// ---------------------------------------------------------------------------
// The X client that draws the scenes.

enum class Scene { Busy, Light, Idle };
const char* scene_name(Scene s) { return s == Scene::Busy ? "busy" : s == Scene::Light ? "light" : "idle"; }

// 32-bit pixels (B, G, R, X in memory).
struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

uint32_t rgb(int r, int g, int b) {
  return uint32_t(std::clamp(r, 0, 255)) << 16 | uint32_t(std::clamp(g, 0, 255)) << 8 | uint32_t(std::clamp(b, 0, 255));
}

// A still desktop: gradient wallpaper, windows with "text".
Picture desktop() {
  Picture p{kWidth, kHeight, std::vector<uint32_t>(size_t(kWidth) * kHeight)};
  std::mt19937 rng(7);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      p.pixels[size_t(y) * kWidth + x] = rgb(40 + x * 60 / kWidth, 60 + y * 80 / kHeight, 140);
  const int wins[][4] = {{96, 90, 960, 540}, {640, 360, 960, 540}, {1150, 100, 640, 360}};
  for (const auto& w : wins) {
    for (int y = w[1]; y < std::min(kHeight, w[1] + w[3]); ++y)
      for (int x = w[0]; x < std::min(kWidth, w[0] + w[2]); ++x)
        p.pixels[size_t(y) * kWidth + x] = y < w[1] + 28 ? rgb(220, 220, 225) : rgb(255, 255, 255);
    for (int line = w[1] + 40; line + 12 < std::min(kHeight, w[1] + w[3]); line += 18)
      for (int x = w[0] + 10; x + 60 < std::min(kWidth, w[0] + w[2]);) {
        int word = 10 + int(rng() % 50);
        for (int gx = x; gx < x + word; ++gx)
          for (int gy = line; gy < line + 11; ++gy)
            if (rng() % 3 == 0) p.pixels[size_t(gy) * kWidth + gx] = rgb(20, 20, 30);
        x += word + 6;
      }
  }
  return p;
}

// A photo-like strip twice as wide as the busy area, so that a scrolling
// window over it changes every pixel of the area each frame.
Picture photo(int width, int height) {
  Picture p{width, height, std::vector<uint32_t>(size_t(width) * height)};
  std::mt19937 rng(11);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int n = int(rng() % 24);
      const int cx = (x % 400) - 200, cy = (y % 300) - 150;
      const bool disc = cx * cx + cy * cy < 90 * 90;
      p.pixels[size_t(y) * width + x] = disc ? rgb(200 + n, 80 + (x + y) % 60, 40 + n)
                                             : rgb(30 + x % 200 / 2 + n, 90 + y * 120 / height + n, 150 - n);
    }
  return p;
}

class Painter {
 public:
  explicit Painter(const std::string& display) : background_(desktop()), photo_(photo(2 * kBusyW, kBusyH)) {
    // A display number just given up by an earlier Xvfb may refuse for a
    // moment.
    for (int i = 0; i < 50 && !dpy_; ++i) {
      dpy_ = XOpenDisplay(display.c_str());
      if (!dpy_) std::this_thread::sleep_for(100ms);
    }
    if (!dpy_) throw Failure("cannot open display " + display);
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    put(background_, 0, 0, 0, 0, kWidth, kHeight);
    XSync(dpy_, False);
  }
  ~Painter() {
    stop();
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }

  // Draws `scene` at 20 frames a second on a thread until `stop`.
  void start(Scene scene) {
    stop();
    put(background_, 0, 0, 0, 0, kWidth, kHeight);
    XSync(dpy_, False);
    running_ = true;
    thread_ = std::thread([this, scene] {
      auto next = Clock::now();
      for (uint64_t f = 0; running_; ++f) {
        if (scene == Scene::Busy) {
          const int shift = int((f * 24) % kBusyW);
          put(photo_, shift, 0, kBusyX, kBusyY, kBusyW, kBusyH);
        } else if (scene == Scene::Light) {
          if (f > 0) put(background_, box_x_, box_y_, box_x_, box_y_, 64, 64);
          const uint64_t step = f * 16, per_row = kWidth - 64;
          box_x_ = int(step % per_row);
          box_y_ = 100 + int((step / per_row) * 96 % 880);
          XSetForeground(dpy_, gc_, rgb(int(f * 7 % 256), 200, int(255 - f * 5 % 256)));
          XFillRectangle(dpy_, root_, gc_, box_x_, box_y_, 64, 64);
        }
        XSync(dpy_, False);
        ++frames_;
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
      }
    });
  }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // A box of a new colour at x, y; returns when the X server has drawn it,
  // with the moment just before it was asked to. (A server woken by the
  // drawing's damage event can have its update out before this client has
  // read the reply that says the drawing is done.)
  Clock::time_point box(int x, int y, uint32_t colour) {
    const auto asked = Clock::now();
    XSetForeground(dpy_, gc_, colour);
    XFillRectangle(dpy_, root_, gc_, x, y, 64, 64);
    XSync(dpy_, False);
    return asked;
  }

  uint64_t frames() const { return frames_; }

 private:
  static constexpr int kBusyX = 160, kBusyY = 90, kBusyW = 1600, kBusyH = 900;

  // Copies w × h from (sx, sy) of `pic` to (dx, dy) of the root.
  void put(Picture& pic, int sx, int sy, int dx, int dy, int w, int h) {
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pic.pixels.data()), unsigned(pic.width), unsigned(pic.height),
                               32, pic.width * 4);
    XPutImage(dpy_, root_, gc_, img, sx, sy, dx, dy, unsigned(w), unsigned(h));
    img->data = nullptr;
    XDestroyImage(img);
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
  GC gc_{};
  Picture background_, photo_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> frames_{0};
  int box_x_ = 0, box_y_ = 0;
};

// ---------------------------------------------------------------------------
// What a client received: one record per complete update, with the
// rectangles it covered.

// ---------------------------------------------------------------------------
// Our side: the server binary and a phone that watches tiles.

class OurServer {
 public:
  explicit OurServer(const std::string& display) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pointwell-vnc-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw Failure("mkdtemp");
    dir_ = buf.data();
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "bin");
    // The pairing page would open a browser: a stand-in that does nothing.
    auto opener = dir_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
    ::chmod(opener.c_str(), 0755);
    port_ = free_port();
    const char* binary = std::getenv("POINTWELL_SERVER");
    child_ = std::make_unique<Child>(
        std::vector<std::string>{binary && *binary ? binary : POINTWELL_BINARY, "--dry-run", "--serve", "--port",
                                 std::to_string(port_), "--config", (dir_ / "config.json").string()},
        std::vector<std::string>{"HOME=" + (dir_ / "home").string(),
                                 "XDG_CONFIG_HOME=" + (dir_ / "home" / ".config").string(),
                                 "PATH=" + (dir_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin", "NO_COLOR=1",
                                 "POINTWELL_LOG=info", "LANG=C.UTF-8", "DISPLAY=" + display});
    child_->wait_line("listening on", 15s);
    std::string banner = child_->wait_line("Pairing PIN:", 15s);
    auto rest = banner.substr(banner.find("Pairing PIN:") + 12);
    rest.erase(0, rest.find_first_not_of(' '));
    pin_ = rest.substr(0, rest.find(' '));
  }
  ~OurServer() {
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  pid_t pid() const { return child_->pid(); }
  uint16_t port() const { return port_; }
  const std::string& pin() const { return pin_; }
  Child& child() { return *child_; }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::string pin_;
  std::unique_ptr<Child> child_;
};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }

// Pairs by PIN, then watches tiles at 20 fps; a thread reads every message
// and records each tile packet with the tiles it holds.
class TilePhone {
 public:
  TilePhone(uint16_t port, const std::string& pin) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    send({{"t", "hello"}, {"proto", 1}, {"device_id", "vnc-bench"}, {"device_name", "Bench"}});
    expect("approval_pending");
    send({{"t", "pair_request"}, {"pin", pin}, {"device_id", "vnc-bench"}, {"device_name", "Bench"}});
    expect("pair_ok");
    expect("welcome");
    reader_ = std::thread([this] { read_loop(); });
  }
  ~TilePhone() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
  }

  void watch(bool on) {
    nlohmann::json m{{"t", "screen_watch"}, {"on", on}};
    if (on) {
      m["tiles"] = true;
      m["fps"] = kFps;
    }
    std::lock_guard lock(write_mutex_);
    ws_.text(true);
    std::string text = m.dump();
    ws_.write(asio::buffer(text));
  }

  Received received;
  std::atomic<uint64_t> keyframes{0};

 private:
  void send(const nlohmann::json& m) {
    std::string text = m.dump();
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void expect(const std::string& t) {
    while (true) {
      buffer_.consume(buffer_.size());
      ws_.read(buffer_);
      if (!ws_.got_text()) continue;
      auto msg = nlohmann::json::parse(beast::buffers_to_string(buffer_.cdata()));
      std::string got = msg.value("t", "");
      if (got == t) return;
      if (got == "error" || got == "pair_fail") throw Failure("phone wanted " + t + ", got " + msg.dump());
    }
  }
  void read_loop() {
    boost::system::error_code ec;
    while (true) {
      buffer_.consume(buffer_.size());
      ws_.read(buffer_, ec);
      if (ec) return;
      const auto at = Clock::now();
      if (ws_.got_text()) continue;
      auto data = buffer_.cdata();
      const uint8_t* p = static_cast<const uint8_t*>(data.data());
      const size_t n = data.size();
      if (n < 10 || p[0] != 4) continue;
      Update u;
      u.at = at;
      u.bytes = n;
      const bool key = p[1] != 0;
      const int w = le16(p + 2), h = le16(p + 4), tile = le16(p + 6), count = le16(p + 8);
      if (key) {
        ++keyframes;
        u.rects.push_back({0, 0, w, h});
      } else {
        size_t off = 10;
        for (int i = 0; i < count && off + 8 <= n; ++i) {
          u.rects.push_back({le16(p + off) * tile, le16(p + off + 2) * tile, tile, tile});
          off += 8 + le32(p + off + 4);
        }
      }
      received.add(std::move(u));
    }
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::mutex write_mutex_;
  std::thread reader_;
};

// ---------------------------------------------------------------------------
// x11vnc and a minimal VNC client.

class X11Vnc {
 public:
  explicit X11Vnc(const std::string& display) {
    port_ = free_port();
    child_ = std::make_unique<Child>(std::vector<std::string>{"x11vnc", "-display", display, "-rfbport",
                                                              std::to_string(port_), "-localhost", "-nopw", "-forever",
                                                              "-shared", "-nocursor", "-noipv6", "-norc"},
                                     std::vector<std::string>{path_env(), "HOME=/nonexistent"});
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      if (child_->saw("PORT=")) return;
      std::this_thread::sleep_for(50ms);
    }
    throw Failure("x11vnc did not start");
  }
  pid_t pid() const { return child_->pid(); }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

// ---------------------------------------------------------------------------

struct Cost {
  double cpu_ms_per_s = 0, cpu_ms_per_frame = 0, updates_per_s = 0, kbytes_per_s = 0;
};

// Measures a process's CPU while `received` counts what its client got.
Cost measure(pid_t pid, Received& received, Painter& painter, const char* who) {
  std::this_thread::sleep_for(kWarmUp);
  const auto [u0, b0] = received.totals();
  const auto c0 = thread_cpu(pid);
  const uint64_t f0 = painter.frames();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(measure_time());
  const auto c1 = thread_cpu(pid);
  const auto t1 = Clock::now();
  const auto [u1, b1] = received.totals();
  const double s = ms_between(t0, t1) / 1000;
  std::vector<std::pair<std::string, double>> threads;
  const double cpu = cpu_between(c0, c1, &threads);
  if (show_threads()) {
    std::string line;
    for (const auto& [name, t] : threads)
      if (t > 0) {
        char one[96];
        std::snprintf(one, sizeof one, " %s %.2f", name.c_str(), t * 1000 / s);
        line += one;
      }
    std::fprintf(stderr, "  %s ms CPU/s by thread:%s\n", who, line.c_str());
  }
  // Per frame of the 20 fps clock (the idle scene draws none).
  const double frames = std::max(double(painter.frames() - f0), s * kFps);
  Cost c;
  c.cpu_ms_per_s = cpu * 1000 / s;
  c.cpu_ms_per_frame = cpu * 1000 / frames;
  c.updates_per_s = double(u1 - u0) / s;
  c.kbytes_per_s = double(b1 - b0) / 1024 / s;
  return c;
}

void BM_ScreenVsVnc(benchmark::State& state) {
  if (auto why = why_not_isolated(); !why.empty()) return state.SkipWithError(("skipped: " + why).c_str());
  const Scene scene = Scene(state.range(0));
  try {
    for (auto _ : state) {
      const Xvfb& x = shared_xvfb();
      Painter painter(x.name());
      OurServer server(x.name());
      TilePhone phone(server.port(), server.pin());
      painter.start(scene);
      phone.watch(true);
      server.child().wait_line("screen watch on (1920x1080)", 10s);
      const Cost ours = measure(server.pid(), phone.received, painter, "ours");
      phone.watch(false);
      std::this_thread::sleep_for(500ms);

      X11Vnc vnc(x.name());
      VncClient client(vnc.port(), "x11vnc");
      const Cost theirs = measure(vnc.pid(), client.received, painter, "x11vnc");
      painter.stop();
      if (auto e = client.error(); !e.empty()) throw Failure("VNC client: " + e);

      state.counters["ours_cpu_ms_per_s"] = ours.cpu_ms_per_s;
      state.counters["vnc_cpu_ms_per_s"] = theirs.cpu_ms_per_s;
      state.counters["ours_cpu_ms_per_frame"] = ours.cpu_ms_per_frame;
      state.counters["vnc_cpu_ms_per_frame"] = theirs.cpu_ms_per_frame;
      state.counters["cpu_ratio_ours_vnc"] = theirs.cpu_ms_per_s > 0 ? ours.cpu_ms_per_s / theirs.cpu_ms_per_s : 0;
      state.counters["ours_updates_per_s"] = ours.updates_per_s;
      state.counters["vnc_updates_per_s"] = theirs.updates_per_s;
      state.counters["ours_kB_per_s"] = ours.kbytes_per_s;
      state.counters["vnc_kB_per_s"] = theirs.kbytes_per_s;
      std::fprintf(stderr,
                   "scene %-5s: ours %.1f ms CPU/s (%.2f ms/frame, %.1f updates/s, %.0f kB/s); x11vnc %.1f ms CPU/s "
                   "(%.2f ms/frame, %.1f updates/s, %.0f kB/s); ratio %.2f\n",
                   scene_name(scene), ours.cpu_ms_per_s, ours.cpu_ms_per_frame, ours.updates_per_s, ours.kbytes_per_s,
                   theirs.cpu_ms_per_s, theirs.cpu_ms_per_frame, theirs.updates_per_s, theirs.kbytes_per_s,
                   state.counters["cpu_ratio_ours_vnc"].value);
    }
  } catch (const Failure& f) {
    state.SkipWithError(with_xvfb_output(f).c_str());
  }
}
BENCHMARK(BM_ScreenVsVnc)
    ->Arg(int(Scene::Busy))
    ->Arg(int(Scene::Light))
    ->Arg(int(Scene::Idle))
    ->ArgName("scene(0=busy,1=light,2=idle)")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Boxes painted at random places and moments on a still screen; the time
// until the client has the update that covers each.
std::vector<double> latencies(Painter& painter, Received& received, int trials, uint32_t seed, int* missed) {
  std::mt19937 rng(seed);
  std::vector<double> ms;
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < trials; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120 + rng() % 100));
    const Rect box{int(rng() % (kWidth - 64)), int(rng() % (kHeight - 64)), 64, 64};
    const auto t0 = painter.box(box.x, box.y, rgb(int(rng() % 256), int(rng() % 256), int(rng() % 256)));
    auto done = received.wait_cover(t0, box, 2s);
    if (done) ms.push_back(ms_between(t0, *done));
    else ++*missed;
  }
  return ms;
}

void BM_ScreenVsVncLatency(benchmark::State& state) {
  if (auto why = why_not_isolated(); !why.empty()) return state.SkipWithError(("skipped: " + why).c_str());
  constexpr int kTrials = 60;
  try {
    for (auto _ : state) {
      const Xvfb& x = shared_xvfb();
      Painter painter(x.name());
      OurServer server(x.name());
      TilePhone phone(server.port(), server.pin());
      phone.watch(true);
      server.child().wait_line("screen watch on (1920x1080)", 10s);
      int ours_missed = 0, vnc_missed = 0;
      const auto ours = latencies(painter, phone.received, kTrials, 1, &ours_missed);
      phone.watch(false);
      std::this_thread::sleep_for(500ms);
      X11Vnc vnc(x.name());
      VncClient client(vnc.port(), "x11vnc");
      const auto theirs = latencies(painter, client.received, kTrials, 2, &vnc_missed);
      if (auto e = client.error(); !e.empty()) throw Failure("VNC client: " + e);
      state.counters["ours_p50_ms"] = percentile(ours, 0.5);
      state.counters["ours_p90_ms"] = percentile(ours, 0.9);
      state.counters["vnc_p50_ms"] = percentile(theirs, 0.5);
      state.counters["vnc_p90_ms"] = percentile(theirs, 0.9);
      state.counters["ours_missed"] = ours_missed;
      state.counters["vnc_missed"] = vnc_missed;
      std::fprintf(
          stderr,
          "change -> update: ours p50 %.1f ms p90 %.1f ms (%d missed); x11vnc p50 %.1f ms p90 %.1f ms (%d missed)\n",
          percentile(ours, 0.5), percentile(ours, 0.9), ours_missed, percentile(theirs, 0.5), percentile(theirs, 0.9),
          vnc_missed);
    }
  } catch (const Failure& f) {
    state.SkipWithError(with_xvfb_output(f).c_str());
  }
}
BENCHMARK(BM_ScreenVsVncLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace pointwell::bench_vnc
