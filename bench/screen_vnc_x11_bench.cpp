// The screen stream beside x11vnc, on one private Xvfb (1920×1080×24) whose
// pictures an X client of this benchmark draws at 20 frames a second:
//   busy   a 1600×900 photo-like area scrolling every frame;
//   light  a 64×64 box moving across a still desktop;
//   idle   nothing changes.
// For each scene, one after the other in the same run:
//   - the real pointwell-server (dry-run, its own home) with one phone
//     paired by PIN watching 128-pixel tiles at 20 fps; the whole server
//     process's CPU (utime + stime from /proc) per second and per frame;
//   - x11vnc serving the minimal VNC client below (RFB 3.8, no security,
//     Tight with JPEG quality 70 and 4:2:0, one incremental update request
//     at a time, at most 20 a second); x11vnc's whole CPU the same way.
// The ratios ours / x11vnc are reported as counters.
// BM_ScreenVsVncLatency paints a 64×64 box at a known time on a still screen
// and measures until the tile packet covering it (ours) or the framebuffer
// update containing it (x11vnc) has been read completely by the client.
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

namespace pointwell::bench_vnc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 20;
constexpr int kQuality = 70;  // our tile quality
constexpr auto kWarmUp = 3s;
constexpr auto kMeasure = 10s;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.rfind(')') == std::string::npos) throw Failure("no /proc stat for process " + std::to_string(pid));
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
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

  // A box of a new colour at x, y; returns when the X server has drawn it.
  Clock::time_point box(int x, int y, uint32_t colour) {
    XSetForeground(dpy_, gc_, colour);
    XFillRectangle(dpy_, root_, gc_, x, y, 64, 64);
    XSync(dpy_, False);
    return Clock::now();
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

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool meets(const Rect& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
};

struct Update {
  Clock::time_point at;
  std::vector<Rect> rects;
  size_t bytes = 0;
};

class Received {
 public:
  void add(Update u) {
    std::lock_guard lock(mutex_);
    ++count_;
    bytes_ += u.bytes;
    if (recent_.size() > 256) recent_.erase(recent_.begin(), recent_.begin() + 128);
    recent_.push_back(std::move(u));
    cv_.notify_all();
  }
  std::pair<uint64_t, uint64_t> totals() {
    std::lock_guard lock(mutex_);
    return {count_, bytes_};
  }
  // When the first update after `since` that covers `box` was complete.
  std::optional<Clock::time_point> wait_cover(Clock::time_point since, Rect box, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    auto deadline = Clock::now() + limit;
    while (true) {
      for (const auto& u : recent_)
        if (u.at >= since)
          for (const auto& r : u.rects)
            if (r.meets(box)) return u.at;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Update> recent_;
  uint64_t count_ = 0, bytes_ = 0;
};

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

class VncClient {
 public:
  explicit VncClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw Failure("connecting to x11vnc: " + std::string(std::strerror(errno)));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    handshake();
    reader_ = std::thread([this] {
      try {
        loop();
      } catch (const Failure& f) {
        std::lock_guard lock(error_mutex_);
        error_ = f.what();
      }
    });
  }
  ~VncClient() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  std::string error() {
    std::lock_guard lock(error_mutex_);
    return error_;
  }

  Received received;

 private:
  void read_exact(void* to, size_t n) {
    auto* p = static_cast<uint8_t*>(to);
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw Failure("x11vnc closed the connection");
      p += got;
      n -= size_t(got);
      bytes_ += size_t(got);
    }
  }
  void skip(size_t n) {
    uint8_t buf[65536];
    while (n > 0) {
      size_t k = std::min(n, sizeof buf);
      read_exact(buf, k);
      n -= k;
    }
  }
  uint8_t u8() {
    uint8_t v;
    read_exact(&v, 1);
    return v;
  }
  uint16_t u16() {
    uint8_t b[2];
    read_exact(b, 2);
    return uint16_t(b[0] << 8 | b[1]);
  }
  uint32_t u32() {
    uint8_t b[4];
    read_exact(b, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
  void write_all(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Failure("writing to x11vnc");
      off += size_t(n);
    }
  }
  static void be16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
  static void be32(std::vector<uint8_t>& b, uint32_t v) {
    be16(b, uint16_t(v >> 16));
    be16(b, uint16_t(v));
  }

  void handshake() {
    char version[12];
    read_exact(version, 12);
    if (std::memcmp(version, "RFB 003.", 8) != 0) throw Failure("not an RFB server");
    write_all({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'});
    const uint8_t n = u8();
    if (n == 0) throw Failure("x11vnc refused the connection");
    std::vector<uint8_t> types(n);
    read_exact(types.data(), n);
    if (std::find(types.begin(), types.end(), 1) == types.end()) throw Failure("x11vnc wants a password");
    write_all({1});
    if (u32() != 0) throw Failure("x11vnc's security handshake failed");
    write_all({1});  // shared
    width_ = u16();
    height_ = u16();
    skip(16);  // its pixel format; ours follows
    skip(u32());
    // 32 bits per pixel, depth 24, little-endian true colour, 8 bits each.
    std::vector<uint8_t> fmt{0, 0, 0, 0, 32, 24, 0, 1};
    be16(fmt, 255);
    be16(fmt, 255);
    be16(fmt, 255);
    fmt.insert(fmt.end(), {16, 8, 0, 0, 0, 0});
    write_all(fmt);
    // Tight; JPEG quality level 7 and, where understood, the fine quality 70
    // and 4:2:0 subsampling (as our tiles).
    const int32_t encodings[] = {7, -32 + 7, -512 + kQuality, -768 + 1};
    std::vector<uint8_t> enc{2, 0};
    be16(enc, uint16_t(std::size(encodings)));
    for (int32_t e : encodings) be32(enc, uint32_t(e));
    write_all(enc);
  }

  void request(bool incremental) {
    std::vector<uint8_t> r{3, uint8_t(incremental ? 1 : 0)};
    be16(r, 0);
    be16(r, 0);
    be16(r, width_);
    be16(r, height_);
    write_all(r);
    requested_at_ = Clock::now();
  }

  // A compact length: 7 bits a byte, low first, up to three bytes.
  size_t compact_length() {
    size_t len = 0;
    for (int i = 0; i < 3; ++i) {
      const uint8_t b = u8();
      len |= size_t(i == 2 ? b : b & 0x7f) << (7 * i);
      if (i < 2 && !(b & 0x80)) break;
    }
    return len;
  }

  // Reads a Tight rectangle to its end (nothing is decompressed).
  void tight(int w, int h) {
    const uint8_t control = u8();
    const int kind = control >> 4;
    if (kind == 8) return skip(3);                 // fill: one 24-bit pixel
    if (kind == 9) return skip(compact_length());  // JPEG
    if (kind > 9) throw Failure("unknown Tight subencoding " + std::to_string(kind));
    int filter = 0;  // copy
    size_t bits_per_pixel = 24;
    if (control & 0x40) filter = u8();
    if (filter == 1) {  // palette
      const int colours = u8() + 1;
      skip(size_t(colours) * 3);
      bits_per_pixel = colours == 2 ? 1 : 8;
    } else if (filter != 0 && filter != 2) {
      throw Failure("unknown Tight filter " + std::to_string(filter));
    }
    const size_t raw = bits_per_pixel == 1 ? size_t((w + 7) / 8) * h : size_t(w) * h * bits_per_pixel / 8;
    if (raw < 12) return skip(raw);
    skip(compact_length());
  }

  void loop() {
    request(false);
    while (!stopping_) {
      const uint8_t type = u8();
      if (type == 0) {
        const size_t start = bytes_;
        skip(1);
        const uint16_t rects = u16();
        Update u;
        for (uint16_t i = 0; i < rects; ++i) {
          const int x = u16(), y = u16(), w = u16(), h = u16();
          const int32_t enc = int32_t(u32());
          if (enc == 0) skip(size_t(w) * h * 4);
          else if (enc == 7) tight(w, h);
          else if (enc == 1) skip(4);
          else throw Failure("unexpected encoding " + std::to_string(enc));
          u.rects.push_back({x, y, w, h});
        }
        u.at = Clock::now();
        u.bytes = bytes_ - start;
        received.add(std::move(u));
        // The next request 50 ms after the last one at the earliest.
        std::this_thread::sleep_until(requested_at_ + std::chrono::microseconds(1000000 / kFps));
        request(true);
      } else if (type == 1) {
        skip(3);
        skip(size_t(u16()) * 6);
      } else if (type == 2) {
      } else if (type == 3) {
        skip(3);
        skip(u32());
      } else {
        throw Failure("unexpected server message " + std::to_string(type));
      }
    }
  }

  int fd_ = -1;
  uint16_t width_ = 0, height_ = 0;
  size_t bytes_ = 0;
  Clock::time_point requested_at_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::mutex error_mutex_;
  std::string error_;
};

// ---------------------------------------------------------------------------

struct Cost {
  double cpu_ms_per_s = 0, cpu_ms_per_frame = 0, updates_per_s = 0, kbytes_per_s = 0;
};

// Measures a process's CPU while `received` counts what its client got.
Cost measure(pid_t pid, Received& received, Painter& painter) {
  std::this_thread::sleep_for(kWarmUp);
  const auto [u0, b0] = received.totals();
  const double c0 = cpu_seconds(pid);
  const uint64_t f0 = painter.frames();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kMeasure);
  const double c1 = cpu_seconds(pid);
  const auto t1 = Clock::now();
  const auto [u1, b1] = received.totals();
  const double s = ms_between(t0, t1) / 1000;
  // Per frame of the 20 fps clock (the idle scene draws none).
  const double frames = std::max(double(painter.frames() - f0), s * kFps);
  Cost c;
  c.cpu_ms_per_s = (c1 - c0) * 1000 / s;
  c.cpu_ms_per_frame = (c1 - c0) * 1000 / frames;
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
      const Cost ours = measure(server.pid(), phone.received, painter);
      phone.watch(false);
      std::this_thread::sleep_for(500ms);

      X11Vnc vnc(x.name());
      VncClient client(vnc.port());
      const Cost theirs = measure(vnc.pid(), client.received, painter);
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
      VncClient client(vnc.port());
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
