// The screen stream beside wayvnc on one headless sway (1920×1080, the
// pixman renderer) whose pictures a fullscreen window of this
// benchmark draws at 20 frames a second, committing exactly what changed:
//   busy   a 1600×900 photo-like area scrolling every frame;
//   light  a 64×64 box moving across a still desktop;
//   idle   nothing changes.
// Both servers run side by side for each scene and take turns (twice each):
//   - the real pointwell-server (dry-run, its own home, the session's
//     environment: screencopy) with one phone paired by PIN watching
//     128-pixel tiles at 20 fps; the whole server process's CPU (utime +
//     stime from /proc) per second and per frame;
//   - wayvnc (Debian's, --max-fps=20 to match our 20 fps, input disabled)
//     serving the minimal VNC client below (RFB 3.8, no security, Tight with
//     JPEG quality 70 and 4:2:0, one incremental update request at a time, at
//     most 20 a second); wayvnc's whole CPU the same way.
// The ratios ours / wayvnc are printed and reported as counters; the aims are
// a CPU ratio of at most 0.5 on every scene and a latency no longer than
// wayvnc's. BM_ScreenVsWayvncLatency paints a 64×64 box at a known time on a
// still screen and measures until the tile packet covering it (ours) or the
// framebuffer update containing it (wayvnc) has been read completely by the
// client. The compositor's own work (screencopy copies the output for either
// server) is in neither figure.
//
// Both servers bind loopback only, but our server also announces itself on
// the LAN: this refuses to run unless its network namespace has nothing but
// loopback (scripts/netns-run build-bench/pointwell_bench
// --benchmark_filter=Wayvnc). Needs root (the session runs sway as a test
// user), sway and wayvnc.
#include <arpa/inet.h>
#include <sys/mman.h>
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
#include <cmath>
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

#include "base/wayland_client.h"
#include "xdg-shell-client-protocol.h"

#include "vnc_client.h"

namespace pointwell::bench_wlr_vnc {
namespace {

using bench_vnc_common::Failure;
using bench_vnc_common::Rect;
using bench_vnc_common::Received;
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
constexpr auto kMeasure = 6s;  // per turn; each server has two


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
    int fds[2], in[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw Failure("pipe");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw Failure("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      ::dup2(in[0], STDIN_FILENO);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ::close(in[0]);
    fd_ = fds[0];
    in_ = in[1];
    reader_ = std::thread([this] { read_output(); });
  }

  ~Child() { stop(); }

  pid_t pid() const { return pid_; }

  // A line to its standard input (which stays open until `stop`).
  void write_line(const std::string& line) {
    std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != ssize_t(text.size())) throw Failure("writing to '" + args0_ + "'");
  }

  // Its lines so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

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
    if (in_ >= 0) ::close(in_);
    in_ = -1;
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
  int in_ = -1;
  std::string args0_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};


std::string path_env() { return "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"; }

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


// ---------------------------------------------------------------------------
// What a client received: one record per complete update, with the
// rectangles it covered.


// ---------------------------------------------------------------------------
// Our side: the server binary and a phone that watches tiles.

class OurServer {
 public:
  explicit OurServer(const std::vector<std::string>& session) {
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
    std::vector<std::string> env{"HOME=" + (dir_ / "home").string(),
                                 "XDG_CONFIG_HOME=" + (dir_ / "home" / ".config").string(),
                                 "PATH=" + (dir_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin", "NO_COLOR=1",
                                 "LANG=C.UTF-8"};
    const char* level = std::getenv("POINTWELL_BENCH_LOG");
    env.push_back(std::string("POINTWELL_LOG=") + (level && *level ? level : "info"));
    env.insert(env.end(), session.begin(), session.end());
    // --dry-run: no input reaches the session; the screen is screencopy's.
    child_ = std::make_unique<Child>(
        std::vector<std::string>{binary && *binary ? binary : POINTWELL_BINARY, "--dry-run", "--serve", "--port",
                                 std::to_string(port_), "--config", (dir_ / "config.json").string()},
        std::move(env));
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
// A minimal VNC client.



// ---------------------------------------------------------------------------
// The session: scripts/headless-sway at 1920×1080, kept while its standard
// input is open, and the GTK window of wayland_painter.py that draws the
// scenes on it.

std::string source_dir() {
  const char* dir = std::getenv("POINTWELL_SOURCE");
  return dir && *dir ? dir : POINTWELL_SOURCE_DIR;
}

class Sway {
 public:
  Sway() {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{source_dir() + "/scripts/headless-sway", "--size",
                                 std::to_string(kWidth) + "x" + std::to_string(kHeight)},
        std::vector<std::string>{path_env(), "HOME=/root"});
    child_->wait_line("ready", 30s);
    for (const auto& line : child_->lines()) {
      if (line == "ready") break;
      if (line.rfind("pid=", 0) == 0) continue;
      if (line.find('=') != std::string::npos) env_.push_back(line);
    }
  }
  // XDG_RUNTIME_DIR, WAYLAND_DISPLAY, SWAYSOCK, ...
  const std::vector<std::string>& env() const { return env_; }
  std::string tail() { return child_->tail(); }

 private:
  std::unique_ptr<Child> child_;
  std::vector<std::string> env_;
};

Sway& shared_sway() {
  static Sway s;
  return s;
}

// The window that draws the scenes: a fullscreen xdg-shell toplevel of this
// benchmark, on its own connection and thread, whose commits name exactly
// the rectangles that changed (as the X11 benchmark's drawing does).
class Painter {
 public:
  explicit Painter(const Sway& sway) : background_(desktop()), photo_(photo(2 * kBusyW, kBusyH)), model_(background_) {
    // The session's environment, for libwayland.
    for (const auto& kv : sway.env()) {
      const auto eq = kv.find('=');
      ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    auto conn = wl::Connection::open(5s);
    if (!conn) throw Failure("painter: " + conn.error().render());
    conn_ = std::move(conn).value();
    compositor_ = conn_->bind<wl_compositor>(&wl_compositor_interface, 4);
    shm_ = conn_->bind<wl_shm>(&wl_shm_interface, 1);
    wm_ = conn_->bind<xdg_wm_base>(&xdg_wm_base_interface, 1);
    if (!compositor_ || !shm_ || !wm_) throw Failure("painter: the compositor lacks wl_compositor 4, wl_shm or xdg_wm_base");
    static const xdg_wm_base_listener wm_listener = {[](void*, xdg_wm_base* wm, uint32_t serial) {
      xdg_wm_base_pong(wm, serial);
    }};
    xdg_wm_base_add_listener(wm_, &wm_listener, nullptr);
    surface_ = wl_compositor_create_surface(compositor_);
    xdg_surface_ = xdg_wm_base_get_xdg_surface(wm_, surface_);
    static const xdg_surface_listener surface_listener = {[](void* data, xdg_surface* s, uint32_t serial) {
      xdg_surface_ack_configure(s, serial);
      static_cast<Painter*>(data)->configured_ = true;
    }};
    xdg_surface_add_listener(xdg_surface_, &surface_listener, this);
    toplevel_ = xdg_surface_get_toplevel(xdg_surface_);
    static const xdg_toplevel_listener toplevel_listener = {
        [](void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
          auto* p = static_cast<Painter*>(data);
          if (w > 0 && h > 0) p->size_ = {w, h};
        },
        [](void*, xdg_toplevel*) {}};
    xdg_toplevel_add_listener(toplevel_, &toplevel_listener, this);
    xdg_toplevel_set_title(toplevel_, "pointwell bench scenes");
    xdg_toplevel_set_fullscreen(toplevel_, nullptr);
    wl_surface_commit(surface_);
    if (auto s = conn_->dispatch_until([&] { return configured_; }, 5000ms); !s)
      throw Failure("painter: no configure: " + s.error().render());
    for (auto& b : buffers_) make_buffer(b);
    commit({{0, 0, kWidth, kHeight}});
    // sway names the size once the window is mapped.
    (void)conn_->dispatch_until([&] { return size_.first > 0; }, 3000ms);
    if (size_.first != kWidth || size_.second != kHeight)
      throw Failure("painter: the window is " + std::to_string(size_.first) + "x" + std::to_string(size_.second) +
                    ", not the whole output");
    thread_ = std::thread([this] { run(); });
  }
  ~Painter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
    for (auto& b : buffers_) {
      if (b.buffer) wl_buffer_destroy(b.buffer);
      if (b.data) ::munmap(b.data, b.size);
    }
    xdg_toplevel_destroy(toplevel_);
    xdg_surface_destroy(xdg_surface_);
    wl_surface_destroy(surface_);
    xdg_wm_base_destroy(wm_);
    wl_shm_destroy(shm_);
    wl_compositor_destroy(compositor_);
    (void)conn_->roundtrip(1s);
  }

  void start(Scene scene) {
    std::lock_guard lock(mutex_);
    scene_ = scene;
    restart_ = true;
  }

  // A box of a new colour at x, y; returns when the frame holding it was
  // committed and sent to the compositor.
  Clock::time_point box(int x, int y, uint32_t colour) {
    std::unique_lock lock(mutex_);
    box_ = BoxRequest{x, y, colour};
    drawn_.reset();
    if (!cv_.wait_for(lock, 5s, [&] { return drawn_.has_value() || !error_.empty(); }))
      throw Failure("the painter did not draw the box");
    if (!error_.empty()) throw Failure("painter: " + error_);
    return *drawn_;
  }

 private:
  static constexpr int kBusyX = 160, kBusyY = 90, kBusyW = 1600, kBusyH = 900;
  struct Box {
    int x = 0, y = 0, w = 0, h = 0;
  };
  struct Buffer {
    wl_buffer* buffer = nullptr;
    uint32_t* data = nullptr;
    size_t size = 0;
    bool busy = false;
    std::vector<Box> stale;  // what changed since it was last drawn
  };
  struct BoxRequest {
    int x, y;
    uint32_t colour;
  };

  void make_buffer(Buffer& b) {
    b.size = size_t(kWidth) * kHeight * 4;
    const int fd = ::memfd_create("pointwell-bench-painter", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, off_t(b.size)) != 0) throw Failure("painter: memfd");
    void* m = ::mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) throw Failure("painter: mmap");
    b.data = static_cast<uint32_t*>(m);
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, int32_t(b.size));
    b.buffer = wl_shm_pool_create_buffer(pool, 0, kWidth, kHeight, kWidth * 4, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    static const wl_buffer_listener listener = {[](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }};
    wl_buffer_add_listener(b.buffer, &listener, &b);
    b.stale = {{0, 0, kWidth, kHeight}};
  }

  // Copies w × h from (sx, sy) of `pic` to (dx, dy) of the model.
  void put(const Picture& pic, int sx, int sy, int dx, int dy, int w, int h) {
    for (int y = 0; y < h; ++y)
      std::memcpy(&model_.pixels[size_t(dy + y) * kWidth + dx], &pic.pixels[size_t(sy + y) * pic.width + sx],
                  size_t(w) * 4);
  }
  void fill(int x, int y, int w, int h, uint32_t colour) {
    for (int r = y; r < y + h; ++r) std::fill_n(&model_.pixels[size_t(r) * kWidth + x], w, colour);
  }

  // The model's `changed` rectangles to the screen, through a free buffer.
  void commit(const std::vector<Box>& changed) {
    for (auto& b : buffers_) b.stale.insert(b.stale.end(), changed.begin(), changed.end());
    Buffer* free = nullptr;
    for (int i = 0; i < 50 && !free; ++i) {
      for (auto& b : buffers_)
        if (!b.busy) free = &b;
      if (!free) (void)conn_->dispatch(2ms);
    }
    if (!free) throw Failure("the compositor holds every buffer of the painter");
    for (const Box& r : free->stale)
      for (int y = r.y; y < r.y + r.h; ++y)
        std::memcpy(free->data + size_t(y) * kWidth + r.x, &model_.pixels[size_t(y) * kWidth + r.x], size_t(r.w) * 4);
    free->stale.clear();
    wl_surface_attach(surface_, free->buffer, 0, 0);
    for (const Box& r : changed) wl_surface_damage_buffer(surface_, r.x, r.y, r.w, r.h);
    wl_surface_commit(surface_);
    free->busy = true;
    if (auto s = conn_->flush(); !s) throw Failure(s.error().render());
  }

  void step(Scene scene, uint64_t f) {
    if (scene == Scene::Busy) {
      const int shift = int((f * 24) % kBusyW);
      put(photo_, shift, 0, kBusyX, kBusyY, kBusyW, kBusyH);
      commit({{kBusyX, kBusyY, kBusyW, kBusyH}});
    } else if (scene == Scene::Light) {
      std::vector<Box> changed;
      if (box_drawn_) {
        put(background_, box_x_, box_y_, box_x_, box_y_, 64, 64);
        changed.push_back({box_x_, box_y_, 64, 64});
      }
      const uint64_t s = f * 16, per_row = kWidth - 64;
      box_x_ = int(s % per_row);
      box_y_ = 100 + int((s / per_row) * 96 % 880);
      fill(box_x_, box_y_, 64, 64, rgb(int(f * 7 % 256), 200, int(255 - f * 5 % 256)));
      box_drawn_ = true;
      changed.push_back({box_x_, box_y_, 64, 64});
      commit(changed);
    }
  }

  void run() {
    auto next = Clock::now();
    uint64_t f = 0;
    try {
      while (true) {
        Scene scene;
        std::optional<BoxRequest> request;
        {
          std::lock_guard lock(mutex_);
          if (stopping_) return;
          scene = scene_;
          request = std::exchange(box_, std::nullopt);
          if (restart_) {
            restart_ = false;
            model_ = background_;
            box_drawn_ = false;
            commit({{0, 0, kWidth, kHeight}});
            next = Clock::now();
          }
        }
        if (request) {
          fill(request->x, request->y, 64, 64, request->colour);
          commit({{request->x, request->y, 64, 64}});
          std::lock_guard lock(mutex_);
          drawn_ = Clock::now();
          cv_.notify_all();
        }
        if (scene != Scene::Idle && Clock::now() >= next) {
          step(scene, f++);
          next += std::chrono::microseconds(1000000 / kFps);
        }
        if (auto s = conn_->dispatch(1ms); !s) throw Failure(s.error().render());
      }
    } catch (const Failure& e) {
      std::lock_guard lock(mutex_);
      error_ = e.what();
      cv_.notify_all();
    }
  }

  Picture background_, photo_, model_;
  std::unique_ptr<wl::Connection> conn_;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  xdg_wm_base* wm_ = nullptr;
  wl_surface* surface_ = nullptr;
  xdg_surface* xdg_surface_ = nullptr;
  xdg_toplevel* toplevel_ = nullptr;
  bool configured_ = false;
  std::pair<int32_t, int32_t> size_{0, 0};
  Buffer buffers_[3];
  int box_x_ = 0, box_y_ = 0;
  bool box_drawn_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Scene scene_ = Scene::Idle;
  bool restart_ = false, stopping_ = false;
  std::optional<BoxRequest> box_;
  std::optional<Clock::time_point> drawn_;
  std::string error_;
};

// wayvnc on loopback, as Debian ships it, at our frame rate.
class WayVnc {
 public:
  explicit WayVnc(const Sway& sway) {
    port_ = free_port();
    std::vector<std::string> env{path_env(), "HOME=/nonexistent"};
    env.insert(env.end(), sway.env().begin(), sway.env().end());
    child_ = std::make_unique<Child>(std::vector<std::string>{"wayvnc", "--max-fps=" + std::to_string(kFps),
                                                              "--disable-input", "127.0.0.1", std::to_string(port_)},
                                     std::move(env));
  }
  pid_t pid() const { return child_->pid(); }
  uint16_t port() const { return port_; }
  std::string tail() { return child_->tail(); }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

// ---------------------------------------------------------------------------

struct Cost {
  double cpu_ms_per_s = 0, cpu_ms_per_frame = 0, updates_per_s = 0, kbytes_per_s = 0;
  Cost& operator+=(const Cost& o) {
    cpu_ms_per_s += o.cpu_ms_per_s;
    cpu_ms_per_frame += o.cpu_ms_per_frame;
    updates_per_s += o.updates_per_s;
    kbytes_per_s += o.kbytes_per_s;
    return *this;
  }
  Cost over(double n) const { return {cpu_ms_per_s / n, cpu_ms_per_frame / n, updates_per_s / n, kbytes_per_s / n}; }
};

// utime + stime of each thread of a process, in seconds, summed by thread
// name.
std::map<std::string, double> thread_cpu(pid_t pid) {
  std::map<std::string, double> by_name;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    by_name[stat.substr(open + 1, close - open - 1)] += ticks / double(sysconf(_SC_CLK_TCK));
  }
  return by_name;
}

// Measures a process's CPU while `received` counts what its client got;
// with POINTWELL_BENCH_THREADS set, prints where it went, thread by thread.
Cost measure(pid_t pid, Received& received) {
  std::this_thread::sleep_for(kWarmUp);
  const auto [u0, b0] = received.totals();
  const double c0 = cpu_seconds(pid);
  const auto threads0 = thread_cpu(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kMeasure);
  const double c1 = cpu_seconds(pid);
  if (std::getenv("POINTWELL_BENCH_THREADS")) {
    std::string text;
    for (const auto& [name, cpu] : thread_cpu(pid)) {
      const double before = threads0.count(name) ? threads0.at(name) : 0;
      if (cpu - before > 0) text += " " + name + "=" + std::to_string(int((cpu - before) * 1000)) + "ms";
    }
    std::fprintf(stderr, "  threads of %d over %.0f s:%s\n", int(pid), std::chrono::duration<double>(kMeasure).count(),
                 text.c_str());
  }
  const auto t1 = Clock::now();
  const auto [u1, b1] = received.totals();
  const double s = ms_between(t0, t1) / 1000;
  Cost c;
  c.cpu_ms_per_s = (c1 - c0) * 1000 / s;
  c.cpu_ms_per_frame = (c1 - c0) * 1000 / (s * kFps);  // per frame of the 20 fps clock
  c.updates_per_s = double(u1 - u0) / s;
  c.kbytes_per_s = double(b1 - b0) / 1024 / s;
  return c;
}

std::string with_session_output(const Failure& f) {
  std::string text = f.what();
  try {
    text += "; headless-sway" + shared_sway().tail();
  } catch (const Failure&) {
  }
  return text;
}

// Both servers run the whole time; each in turn has its client watching,
// `kRounds` times, so that drifts of the machine fall on both alike.
constexpr int kRounds = 2;

void BM_ScreenVsWayvnc(benchmark::State& state) {
  if (auto why = why_not_isolated(); !why.empty()) return state.SkipWithError(("skipped: " + why).c_str());
  const Scene scene = Scene(state.range(0));
  try {
    for (auto _ : state) {
      Sway& sway = shared_sway();
      Painter painter(sway);
      OurServer server(sway.env());
      WayVnc vnc(sway);
      TilePhone phone(server.port(), server.pin());
      painter.start(scene);
      Cost ours, theirs;
      for (int round = 0; round < kRounds; ++round) {
        phone.watch(true);
        if (round == 0) server.child().wait_line("screen watch on (1920x1080)", 10s);
        ours += measure(server.pid(), phone.received);
        phone.watch(false);
        std::this_thread::sleep_for(500ms);
        {
          VncClient client(vnc.port(), "wayvnc");
          theirs += measure(vnc.pid(), client.received);
          if (auto e = client.error(); !e.empty()) throw Failure("VNC client: " + e + "; wayvnc" + vnc.tail());
        }
        std::this_thread::sleep_for(500ms);
      }
      if (std::getenv("POINTWELL_BENCH_LOG")) {
        int shown = 0;
        for (const auto& line : server.child().lines())
          if (line.find("damage") != std::string::npos && shown++ < 12) std::fprintf(stderr, "  %s\n", line.c_str());
      }
      ours = ours.over(kRounds);
      theirs = theirs.over(kRounds);
      painter.start(Scene::Idle);
      // A peer that spent nothing leaves no ratio to meet unless we spent
      // nothing either.
      const double ratio = theirs.cpu_ms_per_s > 0   ? ours.cpu_ms_per_s / theirs.cpu_ms_per_s
                           : ours.cpu_ms_per_s > 0 ? INFINITY
                                                    : 0;
      state.counters["ours_cpu_ms_per_s"] = ours.cpu_ms_per_s;
      state.counters["wayvnc_cpu_ms_per_s"] = theirs.cpu_ms_per_s;
      state.counters["ours_cpu_ms_per_frame"] = ours.cpu_ms_per_frame;
      state.counters["wayvnc_cpu_ms_per_frame"] = theirs.cpu_ms_per_frame;
      state.counters["cpu_ratio_ours_wayvnc"] = ratio;
      state.counters["ours_updates_per_s"] = ours.updates_per_s;
      state.counters["wayvnc_updates_per_s"] = theirs.updates_per_s;
      state.counters["ours_kB_per_s"] = ours.kbytes_per_s;
      state.counters["wayvnc_kB_per_s"] = theirs.kbytes_per_s;
      std::fprintf(stderr,
                   "scene %-5s: ours %.1f ms CPU/s (%.2f ms/frame, %.1f updates/s, %.0f kB/s); wayvnc %.1f ms CPU/s "
                   "(%.2f ms/frame, %.1f updates/s, %.0f kB/s); CPU ratio ours/wayvnc %.2f (aim <= 0.5: %s)\n",
                   scene_name(scene), ours.cpu_ms_per_s, ours.cpu_ms_per_frame, ours.updates_per_s, ours.kbytes_per_s,
                   theirs.cpu_ms_per_s, theirs.cpu_ms_per_frame, theirs.updates_per_s, theirs.kbytes_per_s, ratio,
                   ratio <= 0.5 ? "met" : "not met");
    }
  } catch (const Failure& f) {
    state.SkipWithError(with_session_output(f).c_str());
  }
}
BENCHMARK(BM_ScreenVsWayvnc)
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
// from the painted frame until the client has the update that covers each.
void latencies(Painter& painter, Received& received, int trials, std::mt19937& rng, std::vector<double>& ms,
               int* missed) {
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < trials; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120 + rng() % 100));
    const Rect box{int(rng() % (kWidth - 64)), int(rng() % (kHeight - 64)), 64, 64};
    const auto t0 = painter.box(box.x, box.y, rgb(int(rng() % 256), int(rng() % 256), int(rng() % 256)));
    auto done = received.wait_cover(t0, box, 2s);
    if (done) ms.push_back(ms_between(t0, *done));
    else ++*missed;
  }
}

void BM_ScreenVsWayvncLatency(benchmark::State& state) {
  if (auto why = why_not_isolated(); !why.empty()) return state.SkipWithError(("skipped: " + why).c_str());
  constexpr int kTrials = 30;  // per round and server
  try {
    for (auto _ : state) {
      Sway& sway = shared_sway();
      Painter painter(sway);
      OurServer server(sway.env());
      WayVnc vnc(sway);
      TilePhone phone(server.port(), server.pin());
      std::mt19937 rng(1);
      std::vector<double> ours, theirs;
      int ours_missed = 0, vnc_missed = 0;
      for (int round = 0; round < kRounds; ++round) {
        phone.watch(true);
        if (round == 0) server.child().wait_line("screen watch on (1920x1080)", 10s);
        latencies(painter, phone.received, kTrials, rng, ours, &ours_missed);
        phone.watch(false);
        std::this_thread::sleep_for(500ms);
        {
          VncClient client(vnc.port(), "wayvnc");
          latencies(painter, client.received, kTrials, rng, theirs, &vnc_missed);
          if (auto e = client.error(); !e.empty()) throw Failure("VNC client: " + e + "; wayvnc" + vnc.tail());
        }
      }
      const double ratio = percentile(theirs, 0.5) > 0 ? percentile(ours, 0.5) / percentile(theirs, 0.5) : 0;
      state.counters["ours_p50_ms"] = percentile(ours, 0.5);
      state.counters["ours_p90_ms"] = percentile(ours, 0.9);
      state.counters["wayvnc_p50_ms"] = percentile(theirs, 0.5);
      state.counters["wayvnc_p90_ms"] = percentile(theirs, 0.9);
      state.counters["p50_ratio_ours_wayvnc"] = ratio;
      state.counters["ours_missed"] = ours_missed;
      state.counters["wayvnc_missed"] = vnc_missed;
      std::fprintf(stderr,
                   "change -> update: ours p50 %.1f ms p90 %.1f ms (%d missed); wayvnc p50 %.1f ms p90 %.1f ms (%d "
                   "missed); p50 ratio ours/wayvnc %.2f (aim <= 1: %s)\n",
                   percentile(ours, 0.5), percentile(ours, 0.9), ours_missed, percentile(theirs, 0.5),
                   percentile(theirs, 0.9), vnc_missed, ratio, ratio <= 1 ? "met" : "not met");
    }
  } catch (const Failure& f) {
    state.SkipWithError(with_session_output(f).c_str());
  }
}
BENCHMARK(BM_ScreenVsWayvncLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace pointwell::bench_wlr_vnc
