// End-to-end costs of the running server, measured from the outside: the real
// `pointwell-server` binary is started as a child process in dry-run mode and
// driven over loopback by WebSocket clients written with Beast, the way the
// phone app drives it.
//
//   - BM_ServerPingPong: `ping` -> `pong` round trips with one or ten phones
//     connected, one of them pinging or all ten at once, each beside the
//     floor: a raw TCP echo server. Each client alternates between the two
//     ping by ping on bare sockets; several runs, each with its ratio of the
//     medians, and the CPU time and context switches either side spent per
//     round trip.
//   - BM_ServerClickAck: `click` with an id -> `ack` round trips; each one
//     crosses the injector thread and comes back.
//   - BM_ServerPointerFlood: one phone streams relative-move records as fast
//     as it can (rate:0), or paced at a given rate; how many the dry-run
//     backend executed per second, and how many the session dropped because
//     the injector queue was full.
//   - BM_ServerMemory: resident memory idle, with one and with a hundred
//     paired phones connected, after they leave, and over further rounds of
//     a hundred connections coming and going.
//
// The server binds 0.0.0.0, so this binary refuses to run unless its network
// namespace holds nothing but loopback: run it as
//   scripts/netns-run build-bench/pointwell_bench --benchmark_filter=Server
// The server binary is the one built next to this one; the environment
// variable POINTWELL_SERVER overrides it.
//
// Each benchmark runs once (one iteration, timed by hand) on a server of its
// own, and reports its figures as counters (microseconds, kilobytes, records
// per second) and as a summary line on standard error.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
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
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace pointwell::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double micros_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// ---------------------------------------------------------------------------
// Where we are allowed to run.

// The interfaces of this process's network namespace, from /proc (which,
// unlike /sys, follows the namespace of the reading process).
std::vector<std::string> network_interfaces() {
  std::ifstream in("/proc/self/net/dev");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    names.push_back(name);
  }
  return names;
}

// Empty when only loopback is here; otherwise why the benchmark must not run.
std::string why_not_isolated() {
  auto names = network_interfaces();
  if (names.empty()) return "cannot read /proc/self/net/dev";
  std::string others;
  for (const auto& n : names)
    if (n != "lo") others += (others.empty() ? "" : ", ") + n;
  if (others.empty()) return {};
  return "this network namespace has interfaces besides loopback (" + others +
         "); run the benchmarks under scripts/netns-run";
}

std::string server_binary() {
  if (const char* env = std::getenv("POINTWELL_SERVER"); env && *env) return env;
#ifdef POINTWELL_BINARY
  return POINTWELL_BINARY;
#else
  return {};
#endif
}

// A port nobody in this namespace listens on right now.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Failure("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw Failure("finding a free port: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------
// The server as a child process.

// One "dry-run counters=..." line of the server's log.
struct CounterLine {
  double log_seconds = 0;  // time of day from the line's own timestamp
  uint64_t moves = 0, scrolls = 0, clicks = 0, keys = 0;
};

// Runs `pointwell-server --dry-run --serve` with a home, a configuration and
// a PATH of its own, reads everything it prints, and picks out the PIN, the
// listening line, the dry-run counters and any warning or error.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& binary) {
    if (binary.empty() || ::access(binary.c_str(), X_OK) != 0)
      throw Failure("no server binary at '" + binary + "' (set POINTWELL_SERVER)");
    try {
      make_sandbox();
      port_ = free_port();
      spawn(binary);
      reader_ = std::thread([this] { read_output(); });
      wait_until([this] { return listening_ && !pin_.empty(); }, 15s, "the server to listen and show its PIN");
    } catch (...) {
      clean_up();
      throw;
    }
  }

  ~ServerProcess() { clean_up(); }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  std::string pin() {
    std::lock_guard lock(mutex_);
    return pin_;
  }
  uint64_t banners() {
    std::lock_guard lock(mutex_);
    return banners_;
  }
  // Waits until a banner later than number `seen` has been printed.
  void wait_banner_after(uint64_t seen) {
    wait_until([&] { return banners_ > seen; }, 10s, "the pairing banner with the next PIN");
  }

  std::vector<CounterLine> counter_lines() {
    std::lock_guard lock(mutex_);
    return counters_;
  }
  // Waits for a counters line that satisfies `pred`, and returns it.
  CounterLine wait_counter(const std::function<bool(const CounterLine&)>& pred, std::chrono::milliseconds limit) {
    CounterLine found;
    wait_until(
        [&] {
          for (auto it = counters_.rbegin(); it != counters_.rend(); ++it)
            if (pred(*it)) {
              found = *it;
              return true;
            }
          return false;
        },
        limit, "a dry-run counters line");
    return found;
  }

  // Warning and error lines printed so far.
  std::vector<std::string> problems() {
    std::lock_guard lock(mutex_);
    return problems_;
  }

  // VmRSS of the server, in kilobytes.
  long rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    throw Failure("no VmRSS for the server (has it exited?)");
  }

  // Throws when the server has exited on its own.
  void check_alive() {
    std::lock_guard lock(mutex_);
    if (!reaped_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = status;
      }
    }
    if (reaped_) throw Failure("the server exited unexpectedly (" + describe_status(status_) + ")" + tail_locked());
  }

  // SIGKILL, unless it has already been reaped (its PID may then be reused).
  void kill_now() {
    std::lock_guard lock(mutex_);
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  }

  // SIGTERM, then SIGKILL after two seconds; only ever our own child.
  void stop() {
    if (pid_ > 0) {
      bool reaped;
      {
        std::lock_guard lock(mutex_);
        reaped = reaped_;
      }
      if (!reaped) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        auto deadline = Clock::now() + 2s;
        pid_t got = 0;
        while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
          std::this_thread::sleep_for(10ms);
        if (got == 0) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
        }
        std::lock_guard lock(mutex_);
        reaped_ = true;
        status_ = status;
      }
    }
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
  }

 private:
  void clean_up() {
    stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  static std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
  }

  std::string tail_locked() const {
    std::string text = "; its last lines:";
    for (const auto& l : recent_) text += "\n    " + l;
    return text;
  }

  void make_sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pointwell-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw Failure("mkdtemp: " + std::string(std::strerror(errno)));
    dir_ = buf.data();
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "bin");
    // The pairing page would open a browser: a stand-in that does nothing.
    // There is no zenity on this PATH and no display, so the approval dialog
    // answers "no answer" at once and the PIN decides.
    auto opener = dir_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
    ::chmod(opener.c_str(), 0755);
  }

  void spawn(const std::string& binary) {
    std::vector<std::string> args{
        binary, "--dry-run", "--serve", "--port", std::to_string(port_), "--config", (dir_ / "config.json").string()};
    std::vector<std::string> env{
        "HOME=" + (dir_ / "home").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "home" / ".config").string(),
        "PATH=" + (dir_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
        "NO_COLOR=1",
        "POINTWELL_LOG=info",
        "LANG=C.UTF-8",
    };
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe: " + std::string(std::strerror(errno)));
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw Failure("fork: " + std::string(std::strerror(errno)));
    }
    if (pid == 0) {
      // Never outlive the benchmark, even when it is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_fd_ = fds[0];
    pid_ = pid;
  }

  // Reads the server's output until it closes (or we stop), line by line.
  void read_output() {
    std::string pending;
    char buf[65536];
    while (true) {
      pollfd p{out_fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (stopping_) break;
        continue;
      }
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0, nl;
      {
        std::lock_guard lock(mutex_);
        while ((nl = pending.find('\n', start)) != std::string::npos) {
          take_line(std::string_view(pending).substr(start, nl - start));
          start = nl + 1;
        }
      }
      pending.erase(0, start);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    output_closed_ = true;
    changed_.notify_all();
  }

  // Holds the lock.
  void take_line(std::string_view line) {
    if (auto at = line.find("dry-run counters="); at != std::string_view::npos) {
      CounterLine c;
      int h = 0, m = 0;
      double s = 0;
      std::string text(line);
      if (std::sscanf(text.c_str(), "%*4d-%*2d-%*2dT%d:%d:%lf", &h, &m, &s) == 3)
        c.log_seconds = h * 3600.0 + m * 60 + s;
      if (std::sscanf(text.c_str() + at, "dry-run counters=moves=%lu scrolls=%lu clicks=%lu keys=%lu", &c.moves,
                      &c.scrolls, &c.clicks, &c.keys) == 4)
        counters_.push_back(c);
      return;  // many thousands of these: not kept as text
    }
    recent_.emplace_back(line);
    if (recent_.size() > 40) recent_.pop_front();
    if (auto at = line.find("Pairing PIN:"); at != std::string_view::npos) {
      auto rest = line.substr(at + 12);
      rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
      pin_ = std::string(rest.substr(0, rest.find(' ')));
      ++banners_;
    } else if (line.find("listening on 0.0.0.0:") != std::string_view::npos) {
      listening_ = true;
    } else if ((line.find(" WARN ") != std::string_view::npos || line.find("ERROR ") != std::string_view::npos) &&
               problems_.size() < 100) {
      problems_.emplace_back(line);
    }
  }

  void wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit, const char* what) {
    std::unique_lock lock(mutex_);
    auto deadline = Clock::now() + limit;
    while (!ready()) {
      if (output_closed_) {
        lock.unlock();
        check_alive();
        lock.lock();
        throw Failure(std::string("the server's output ended while waiting for ") + what + tail_locked());
      }
      if (changed_.wait_until(lock, std::min(deadline, Clock::now() + 100ms)) == std::cv_status::timeout &&
          Clock::now() >= deadline)
        throw Failure(std::string("timed out waiting for ") + what + tail_locked());
    }
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  bool reaped_ = false;
  int status_ = 0;
  bool output_closed_ = false;
  bool listening_ = false;
  std::string pin_;
  uint64_t banners_ = 0;
  std::vector<CounterLine> counters_;
  std::vector<std::string> problems_;
  std::deque<std::string> recent_;
};

// ---------------------------------------------------------------------------
// A phone: one synchronous WebSocket client on 127.0.0.1.

asio::io_context& client_context() {
  static asio::io_context ioc;
  return ioc;
}

class Phone {
 public:
  Phone(uint16_t port, std::string device_id)
      : ws_(client_context()), device_id_(std::move(device_id)), name_("Bench " + device_id_) {
    tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
    ws_.next_layer().connect(server);
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
  }

  const std::string& device_id() const { return device_id_; }
  const std::string& token() const { return token_; }
  void set_token(std::string token) { token_ = std::move(token); }

  void send_text(std::string_view text) {
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()));
  }

  void send_binary(const std::vector<uint8_t>& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }

  // The next message; binary messages come back as "binary".
  std::string_view read() {
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
    if (!ws_.got_text()) return "binary";
    auto data = buffer_.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Reads until a message of type `t` comes and returns it. A `pair_fail` or
  // an `error` on the way is a failure; anything else is skipped.
  nlohmann::json expect(std::string_view t) {
    while (true) {
      auto text = read();
      if (text == "binary") continue;
      auto msg = nlohmann::json::parse(text);
      std::string got = msg.value("t", "");
      if (got == t) return msg;
      if (got == "error" || got == "pair_fail" || got == "nack")
        throw Failure("phone " + device_id_ + " wanted '" + std::string(t) + "', got " + std::string(text));
    }
  }

  // Sends one text message and reads until `expected` comes back; other
  // messages in between are looked at and skipped.
  void round_trip(const std::string& request, const std::string& expected) {
    send_text(request);
    while (true) {
      auto text = read();
      if (text == expected) return;
      if (text.find("\"error\"") != std::string_view::npos || text.find("\"nack\"") != std::string_view::npos)
        throw Failure("phone " + device_id_ + " sent " + request + ", got " + std::string(text));
    }
  }

  void hello() {
    nlohmann::json h{{"t", "hello"}, {"proto", 1}, {"device_id", device_id_}, {"device_name", name_}};
    if (!token_.empty()) h["token"] = token_;
    send_text(h.dump());
  }

  // Pairs by PIN from a fresh connection (hello without a token first).
  void pair(const std::string& pin) {
    hello();
    expect("approval_pending");
    nlohmann::json req{{"t", "pair_request"}, {"pin", pin}, {"device_id", device_id_}, {"device_name", name_}};
    send_text(req.dump());
    token_ = expect("pair_ok").at("token").get<std::string>();
    expect("welcome");
  }

  // Says hello with the stored token and waits to be welcomed.
  void admit() {
    hello();
    expect("welcome");
  }

  void close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    // Drain until the server's close frame, so the session ends on its side.
    while (!ec) {
      buffer_.consume(buffer_.size());
      ws_.read(buffer_, ec);
    }
  }

 private:
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::string device_id_;
  std::string name_;
  std::string token_;
};

// Pairs a new phone by the PIN on screen, and waits for the PIN to rotate.
std::unique_ptr<Phone> pair_new_phone(ServerProcess& server, const std::string& device_id) {
  const uint64_t seen = server.banners();
  auto phone = std::make_unique<Phone>(server.port(), device_id);
  phone->pair(server.pin());
  server.wait_banner_after(seen);
  return phone;
}

// Ends the server when a benchmark takes longer than it ever should: every
// phone's connection then fails, so a stalled server fails the benchmark
// instead of hanging it.
class Watchdog {
 public:
  Watchdog(ServerProcess& server, std::chrono::seconds limit)
      : thread_([this, &server, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            server.kill_now();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Figures.

struct Spread {
  double p50 = 0, p99 = 0, p999 = 0, max = 0, mean = 0;
};

Spread spread_of(std::vector<double> us) {
  Spread s;
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
  };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.p999 = at(0.999);
  s.max = us.back();
  double sum = 0;
  for (double v : us) sum += v;
  s.mean = sum / static_cast<double>(us.size());
  return s;
}

void report_spread(benchmark::State& state, const Spread& s) {
  state.counters["p50_us"] = s.p50;
  state.counters["p99_us"] = s.p99;
  state.counters["p999_us"] = s.p999;
  state.counters["max_us"] = s.max;
  state.counters["mean_us"] = s.mean;
}

// Warnings and errors the server printed, on standard error, so that a run
// that "worked" but made the server complain is not mistaken for a clean one.
void report_problems(ServerProcess& server, const char* bench) {
  auto problems = server.problems();
  if (problems.empty()) return;
  std::fprintf(stderr, "%s: the server printed %zu warning/error line(s):\n", bench, problems.size());
  for (const auto& p : problems) std::fprintf(stderr, "    %s\n", p.c_str());
}

// How long any one benchmark may take, server start included.
constexpr std::chrono::seconds kBenchLimit{240};

// Runs `body` with a fresh server; failures skip the benchmark with their text.
template <class Body>
void with_server(benchmark::State& state, const char* name, Body body) {
  if (auto why = why_not_isolated(); !why.empty()) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::string error;
  try {
    ServerProcess server(server_binary());
    Watchdog dog(server, kBenchLimit);
    try {
      body(server);
      server.check_alive();
    } catch (const std::exception& e) {
      error = e.what();
      if (dog.fired()) {
        error = "no result within " + std::to_string(kBenchLimit.count()) + " s; the server was killed (" + error + ")";
      } else {
        try {
          server.check_alive();
        } catch (const std::exception& dead) {
          error += std::string(" -- ") + dead.what();
        }
      }
    }
    report_problems(server, name);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
}

std::string ping_text(uint64_t id) { return R"({"t":"ping","id":)" + std::to_string(id) + "}"; }
std::string pong_text(uint64_t id) { return R"({"t":"pong","id":)" + std::to_string(id) + "}"; }
std::string click_text(uint64_t id) { return R"({"t":"click","btn":"l","id":)" + std::to_string(id) + "}"; }
std::string ack_text(uint64_t id) { return R"({"t":"ack","id":)" + std::to_string(id) + "}"; }

// Times `count` sequential round trips on one phone, ids from `first_id`.
std::vector<double> time_round_trips(Phone& phone, uint64_t first_id, int count, std::string (*request)(uint64_t),
                                     std::string (*answer)(uint64_t)) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint64_t id = first_id + static_cast<uint64_t>(i);
    const std::string req = request(id), want = answer(id);
    auto t0 = Clock::now();
    phone.round_trip(req, want);
    us.push_back(micros_between(t0, Clock::now()));
  }
  return us;
}

// ---------------------------------------------------------------------------
// A phone on a bare socket, for round trips where the client's own work must
// be as small as the echo client's: a WebSocket handshake and frames written
// and read by hand, with blocking reads and writes and nothing in between.

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw Failure("write: " + std::string(std::strerror(errno)));
    data += put;
    size -= static_cast<size_t>(put);
  }
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Failure("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw Failure("connect: " + std::string(std::strerror(err)));
  }
  return fd;
}

class RawPhone {
 public:
  // Connects and says hello with a token a paired phone was given.
  RawPhone(uint16_t port, const std::string& device_id, const std::string& token) : fd_(connect_loopback(port)) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    write_all(fd_, request.data(), request.size());
    while (in_.find("\r\n\r\n") == std::string::npos) fill();
    if (in_.rfind("HTTP/1.1 101", 0) != 0) throw Failure("no WebSocket upgrade: " + in_.substr(0, in_.find('\r')));
    in_.erase(0, in_.find("\r\n\r\n") + 4);
    nlohmann::json h{{"t", "hello"},
                     {"proto", 1},
                     {"device_id", device_id},
                     {"device_name", "Bench " + device_id},
                     {"token", token}};
    send(h.dump());
    while (true) {
      auto text = next();
      if (text.find("\"welcome\"") != std::string::npos) break;
      if (text.find("\"error\"") != std::string::npos || text.find("\"pair_fail\"") != std::string::npos)
        throw Failure("phone " + device_id + " was not welcomed: " + text);
    }
  }
  ~RawPhone() { ::close(fd_); }
  RawPhone(const RawPhone&) = delete;
  RawPhone& operator=(const RawPhone&) = delete;

  // A masked text frame, ready to write.
  static std::string frame(std::string_view text) {
    if (text.size() > 0xffff) throw Failure("RawPhone frames are for short messages");
    static constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string f;
    f.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      f.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(text.size() >> 8));
      f.push_back(static_cast<char>(text.size() & 0xff));
    }
    f.append(reinterpret_cast<const char*>(kMask), 4);
    for (size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ kMask[i % 4]));
    return f;
  }

  void send(std::string_view text) {
    const auto f = frame(text);
    write_all(fd_, f.data(), f.size());
  }
  void send_frame(const std::string& f) { write_all(fd_, f.data(), f.size()); }

  // The next message's payload (text or binary).
  std::string next() {
    while (true) {
      if (in_.size() >= 2) {
        const auto b1 = static_cast<uint8_t>(in_[1]);
        size_t header = 2, len = b1 & 0x7f;
        if (len == 126) header = 4;
        if (len == 127) header = 10;
        if (in_.size() >= header) {
          if (len == 126) len = static_cast<uint8_t>(in_[2]) << 8 | static_cast<uint8_t>(in_[3]);
          if (len == 127) {
            len = 0;
            for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<uint8_t>(in_[static_cast<size_t>(i)]);
          }
          if (in_.size() >= header + len) {
            const auto opcode = static_cast<uint8_t>(in_[0]) & 0x0f;
            std::string payload = in_.substr(header, len);
            in_.erase(0, header + len);
            if (opcode == 0x8) throw Failure("the server closed the connection");
            if (opcode == 0x9 || opcode == 0xa) continue;  // control frames
            return payload;
          }
        }
      }
      fill();
    }
  }

  // Writes a prepared frame and reads until `expected` comes back.
  void round_trip(const std::string& request_frame, std::string_view expected) {
    send_frame(request_frame);
    while (true) {
      auto text = next();
      if (text == expected) return;
      if (text.find("\"error\"") != std::string::npos || text.find("\"nack\"") != std::string::npos)
        throw Failure("unexpected answer " + text);
    }
  }

 private:
  void fill() {
    char buf[4096];
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) throw Failure("the server closed the connection");
    in_.append(buf, static_cast<size_t>(got));
  }
  int fd_;
  std::string in_;
};

// ---------------------------------------------------------------------------
// The floor: a raw TCP echo.

// Context switches of every thread of a process so far (voluntary and not).
uint64_t context_switches(pid_t pid) {
  uint64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// A single-threaded epoll echo server in a child process: what a round trip
// over loopback costs with nothing but a read and a write on the far side.
class EchoProcess {
 public:
  EchoProcess() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) throw Failure("echo socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listener);
      throw Failure("echo listener: " + std::string(std::strerror(errno)));
    }
    port_ = ntohs(addr.sin_port);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(listener);
      throw Failure("fork: " + std::string(std::strerror(errno)));
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      serve(listener);
      ::_exit(0);
    }
    ::close(listener);
  }
  ~EchoProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  [[noreturn]] static void serve(int listener) {
    int ep = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    char buf[65536];
    epoll_event ready[64];
    for (;;) {
      int n = ::epoll_wait(ep, ready, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = ready[i].data.fd;
        if (fd == listener) {
          int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          continue;
        }
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) {
          ::close(fd);
          continue;
        }
        for (ssize_t off = 0; off < got;) {
          ssize_t put = ::write(fd, buf + off, static_cast<size_t>(got - off));
          if (put <= 0) break;
          off += put;
        }
      }
    }
  }
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// One connection to the echo, driven like a RawPhone.
class EchoConnection {
 public:
  explicit EchoConnection(uint16_t port) : fd_(connect_loopback(port)) {}
  ~EchoConnection() { ::close(fd_); }
  EchoConnection(const EchoConnection&) = delete;
  EchoConnection& operator=(const EchoConnection&) = delete;

  void round_trip(const std::string& bytes) {
    write_all(fd_, bytes.data(), bytes.size());
    in_.resize(bytes.size());
    size_t have = 0;
    while (have < bytes.size()) {
      ssize_t got = ::read(fd_, in_.data() + have, bytes.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw Failure("the echo closed");
      have += static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  std::string in_;
};

// CPU time a process has used so far, every thread of it: the total in
// nanoseconds (the scheduler's own count) and the share spent in the kernel
// (from the coarser tick counts).
struct CpuUse {
  double ns = 0;
  double user_ticks = 0, system_ticks = 0;
};

CpuUse cpu_use(pid_t pid) {
  CpuUse use;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream sched(task.path() / "schedstat");
    double ns = 0;
    if (sched >> ns) use.ns += ns;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) use.user_ticks = std::stod(field);
    if (i == 15) use.system_ticks = std::stod(field);
  }
  return use;
}

// Runs `run(k)` on `clients` threads at once (the caller is client 0).
template <class Run>
void on_clients(int clients, Run run) {
  std::vector<std::thread> threads;
  for (int k = 1; k < clients; ++k) threads.emplace_back(run, k);
  run(0);
  for (auto& t : threads) t.join();
}

// ---------------------------------------------------------------------------
// ping -> pong, beside the raw echo floor.

// Seven runs unless POINTWELL_PING_RUNS says otherwise (more, to profile).
int ping_runs() {
  const char* env = std::getenv("POINTWELL_PING_RUNS");
  const int runs = env ? std::atoi(env) : 0;
  return runs > 0 ? runs : 7;
}
constexpr int kPingsPerRun = 3000;
constexpr int kWarmup = 500;

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `phones` connected, `pinging` of them pinging at once. Each pinging client
// alternates ping by ping between the server and a raw TCP echo, with
// messages of the same size on bare sockets, so that both see the same
// machine at the same moment. Several runs; each run's ratio of the
// medians, and the CPU either process spent per round trip.
void BM_ServerPingPong(benchmark::State& state) {
  const int phones = static_cast<int>(state.range(0));
  const int pinging = static_cast<int>(state.range(1));
  with_server(state, "BM_ServerPingPong", [&](ServerProcess& server) {
    std::vector<std::pair<std::string, std::string>> ids;  // device id, token
    for (int i = 0; i < phones; ++i) {
      auto phone = pair_new_phone(server, "ping-phone-" + std::to_string(i));
      ids.emplace_back(phone->device_id(), phone->token());
      phone->close();
    }
    std::vector<std::unique_ptr<RawPhone>> connected;
    for (auto& [device, token] : ids) connected.push_back(std::make_unique<RawPhone>(server.port(), device, token));
    EchoProcess echo;
    std::vector<std::unique_ptr<EchoConnection>> echoes;
    for (int k = 0; k < pinging; ++k) echoes.push_back(std::make_unique<EchoConnection>(echo.port()));

    const int each = kPingsPerRun / pinging;
    std::vector<std::string> errors(static_cast<size_t>(pinging));
    // Ids leave room between phones so no answer can be mistaken for another's.
    auto alternate = [&](int k, uint64_t first, int count, std::vector<double>* ours, std::vector<double>* floor) {
      try {
        RawPhone& phone = *connected[static_cast<size_t>(k)];
        EchoConnection& e = *echoes[static_cast<size_t>(k)];
        const uint64_t base = static_cast<uint64_t>(k) * 100'000'000 + first;
        for (int i = 0; i < count; ++i) {
          const uint64_t id = base + static_cast<uint64_t>(i);
          const std::string request = RawPhone::frame(ping_text(id)), want = pong_text(id);
          // The same number of bytes goes to the echo.
          auto t0 = Clock::now();
          phone.round_trip(request, want);
          auto t1 = Clock::now();
          e.round_trip(request);
          auto t2 = Clock::now();
          if (ours) ours->push_back(micros_between(t0, t1));
          if (floor) floor->push_back(micros_between(t1, t2));
        }
      } catch (const std::exception& ex) {
        errors[static_cast<size_t>(k)] = ex.what();
      }
    };

    std::vector<double> ratios, cpu_ratios, ours_all, floor_all;
    double server_ns = 0, echo_ns = 0, server_user = 0, server_system = 0;
    uint64_t switches = 0, echo_switches = 0;
    size_t pings = 0;
    std::string runs_text;
    for (auto _ : state) {
      auto t0 = Clock::now();
      on_clients(pinging, [&](int k) { alternate(k, 0, kWarmup, nullptr, nullptr); });
      const int runs = ping_runs();
      for (int run = 0; run < runs; ++run) {
        std::vector<std::vector<double>> ours(static_cast<size_t>(pinging)), floor(static_cast<size_t>(pinging));
        const CpuUse s0 = cpu_use(server.pid()), e0 = cpu_use(echo.pid());
        const uint64_t sw0 = context_switches(server.pid()), ew0 = context_switches(echo.pid());
        on_clients(pinging, [&](int k) {
          alternate(k, kWarmup + static_cast<uint64_t>(run) * each, each, &ours[static_cast<size_t>(k)],
                    &floor[static_cast<size_t>(k)]);
        });
        const CpuUse s1 = cpu_use(server.pid()), e1 = cpu_use(echo.pid());
        switches += context_switches(server.pid()) - sw0;
        echo_switches += context_switches(echo.pid()) - ew0;
        for (auto& e : errors)
          if (!e.empty()) throw Failure(e);
        std::vector<double> o, f;
        for (auto& v : ours) o.insert(o.end(), v.begin(), v.end());
        for (auto& v : floor) f.insert(f.end(), v.begin(), v.end());
        const double op50 = median_of(o), fp50 = median_of(f);
        const double run_server = s1.ns - s0.ns, run_echo = e1.ns - e0.ns;
        ratios.push_back(fp50 > 0 ? op50 / fp50 : 0);
        cpu_ratios.push_back(run_echo > 0 ? run_server / run_echo : 0);
        server_ns += run_server;
        echo_ns += run_echo;
        server_user += s1.user_ticks - s0.user_ticks;
        server_system += s1.system_ticks - s0.system_ticks;
        pings += o.size();
        ours_all.insert(ours_all.end(), o.begin(), o.end());
        floor_all.insert(floor_all.end(), f.begin(), f.end());
        char line[160];
        std::snprintf(line, sizeof line, " %.1f/%.1f=%.2f", op50, fp50, ratios.back());
        runs_text += line;
      }
      state.SetIterationTime(seconds_between(t0, Clock::now()));
    }
    auto s = spread_of(ours_all);
    auto f = spread_of(floor_all);
    const double n = static_cast<double>(pings);
    const double cpu_ping = server_ns / n / 1000, cpu_echo = echo_ns / n / 1000;
    const double kernel_share = server_user + server_system > 0 ? server_system / (server_user + server_system) : 0;
    report_spread(state, s);
    state.counters["echo_p50_us"] = f.p50;
    state.counters["echo_p99_us"] = f.p99;
    state.counters["p50_ratio"] = median_of(ratios);
    state.counters["p50_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["p50_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["p99_ratio"] = f.p99 > 0 ? s.p99 / f.p99 : 0;
    state.counters["cpu_per_ping_us"] = cpu_ping;
    state.counters["echo_cpu_per_echo_us"] = cpu_echo;
    state.counters["cpu_ratio"] = cpu_echo > 0 ? cpu_ping / cpu_echo : 0;
    state.counters["kernel_share"] = kernel_share;
    state.counters["switches_per_ping"] = static_cast<double>(switches) / n;
    state.counters["echo_switches_per_echo"] = static_cast<double>(echo_switches) / n;
    state.counters["pings"] = n;
    std::fprintf(stderr,
                 "ping->pong, %d phones connected, %d pinging at once, alternating with a raw TCP echo: p50 %.1f us, "
                 "p99 %.1f us, p99.9 %.1f us, max %.1f us; echo p50 %.1f us, p99 %.1f us; p50 ratio median %.2f "
                 "(runs:%s); p99 ratio %.2f; CPU per ping %.1f us (%.0f%% in the kernel) against the echo's %.1f us: "
                 "%.2fx (runs from %.2f to %.2f); %.2f context switches per ping, the echo's %.2f\n",
                 phones, pinging, s.p50, s.p99, s.p999, s.max, f.p50, f.p99, median_of(ratios), runs_text.c_str(),
                 f.p99 > 0 ? s.p99 / f.p99 : 0, cpu_ping, 100 * kernel_share, cpu_echo,
                 cpu_echo > 0 ? cpu_ping / cpu_echo : 0, *std::min_element(cpu_ratios.begin(), cpu_ratios.end()),
                 *std::max_element(cpu_ratios.begin(), cpu_ratios.end()), static_cast<double>(switches) / n,
                 static_cast<double>(echo_switches) / n);
  });
}
BENCHMARK(BM_ServerPingPong)
    ->ArgNames({"phones", "pinging"})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({10, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// click with an id -> ack, through the injector thread.

constexpr int kClicks = 10000;

void BM_ServerClickAck(benchmark::State& state) {
  with_server(state, "BM_ServerClickAck", [&](ServerProcess& server) {
    auto phone = pair_new_phone(server, "click-phone");
    std::vector<double> us;
    std::string error;
    for (auto _ : state) {
      auto t0 = Clock::now();
      try {
        time_round_trips(*phone, 1, kWarmup, click_text, ack_text);
        us = time_round_trips(*phone, 1 + kWarmup, kClicks, click_text, ack_text);
      } catch (const std::exception& e) {
        error = e.what();
      }
      state.SetIterationTime(seconds_between(t0, Clock::now()));
    }
    if (!error.empty()) throw Failure(error);
    // Every click was counted by the dry run: the last counters line (printed
    // at each hundred) must have reached the total.
    const uint64_t total = kWarmup + kClicks;
    server.wait_counter([&](const CounterLine& c) { return c.clicks >= total; }, 5s);
    auto s = spread_of(us);
    report_spread(state, s);
    state.counters["clicks"] = static_cast<double>(us.size());
    std::fprintf(stderr, "click->ack: p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us over %zu clicks\n", s.p50,
                 s.p99, s.p999, s.max, us.size());
    phone->close();
  });
}
BENCHMARK(BM_ServerClickAck)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Pointer records from one phone, as fast as it can send them (rate 0), or
// paced at a given number of records per second to see what the injector
// keeps up with when it is not also fighting the flood for its queue.

constexpr auto kFloodTime = 3s;

void BM_ServerPointerFlood(benchmark::State& state) {
  const int64_t rate = state.range(0);
  // Unpaced: large messages. Paced: a message every 200 us or so.
  const int per_message = rate == 0 ? 1000 : static_cast<int>(std::max<int64_t>(1, rate / 5000));
  with_server(state, "BM_ServerPointerFlood", [&](ServerProcess& server) {
    auto phone = pair_new_phone(server, "flood-phone");

    // Relative moves of (+1, -1) and (-1, +1) in turn: kind 1, dx, dy as
    // little-endian 16-bit integers.
    std::vector<uint8_t> message;
    for (int i = 0; i < per_message; ++i) {
      const int16_t d = i % 2 ? -1 : 1;
      const auto dx = static_cast<uint16_t>(d), dy = static_cast<uint16_t>(-d);
      message.insert(message.end(), {1, static_cast<uint8_t>(dx & 0xff), static_cast<uint8_t>(dx >> 8),
                                     static_cast<uint8_t>(dy & 0xff), static_cast<uint8_t>(dy >> 8)});
    }

    uint64_t sent = 0;
    double send_seconds = 0, window = 0;
    std::string error;
    for (auto _ : state) {
      auto t0 = Clock::now();
      try {
        while (Clock::now() - t0 < kFloodTime) {
          if (rate > 0) {
            auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(sent) / static_cast<double>(rate)));
            if (due > Clock::now()) std::this_thread::sleep_until(due);
          }
          phone->send_binary(message);
          sent += static_cast<uint64_t>(per_message);
        }
        send_seconds = seconds_between(t0, Clock::now());
        // A click waits for room on the injector queue and is executed after
        // every record accepted before it: its ack closes the window.
        phone->round_trip(click_text(1), ack_text(1));
      } catch (const std::exception& e) {
        error = e.what();
      }
      window = seconds_between(t0, Clock::now());
      state.SetIterationTime(window);
    }
    if (!error.empty()) throw Failure(error);

    // The dry run prints its totals at every hundredth command. Clicks are
    // never dropped, so within a hundred more one of them brings a line that
    // was printed after the last record: its move count is the final one.
    for (uint64_t id = 2; id < 2 + 100; ++id) phone->round_trip(click_text(id), ack_text(id));
    const CounterLine final_line = server.wait_counter([](const CounterLine& c) { return c.clicks >= 1; }, 5s);
    const uint64_t executed = final_line.moves;

    // The injector's own pace, from the timestamps of the lines it printed
    // while only records were arriving.
    double server_rate = 0;
    {
      auto lines = server.counter_lines();
      std::vector<CounterLine> flood;
      for (auto& c : lines)
        if (c.clicks == 0) flood.push_back(c);
      if (flood.size() >= 2 && flood.back().log_seconds > flood.front().log_seconds)
        server_rate = static_cast<double>(flood.back().moves - flood.front().moves) /
                      (flood.back().log_seconds - flood.front().log_seconds);
    }

    const double dropped = static_cast<double>(sent) - static_cast<double>(executed);
    state.counters["records_sent"] = static_cast<double>(sent);
    state.counters["records_executed"] = static_cast<double>(executed);
    state.counters["records_dropped"] = dropped;
    state.counters["sent_per_s"] = static_cast<double>(sent) / send_seconds;
    state.counters["executed_per_s"] = static_cast<double>(executed) / window;
    state.counters["executed_per_s_by_log"] = server_rate;
    state.counters["target_per_s"] = static_cast<double>(rate);
    std::fprintf(stderr,
                 "pointer records (%s): sent %lu records in %.2f s (%.0f/s); executed %lu in %.2f s (%.0f/s; %.0f/s by "
                 "the server's log timestamps); dropped %.0f (%.1f%%)\n",
                 rate ? ("paced at " + std::to_string(rate) + "/s").c_str() : "as fast as possible",
                 static_cast<unsigned long>(sent), send_seconds, static_cast<double>(sent) / send_seconds,
                 static_cast<unsigned long>(executed), window, static_cast<double>(executed) / window, server_rate,
                 dropped, sent ? 100.0 * dropped / static_cast<double>(sent) : 0.0);
    phone->close();
  });
}
BENCHMARK(BM_ServerPointerFlood)
    ->ArgName("rate")
    ->Arg(0)
    ->Arg(250'000)
    ->Arg(500'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Resident memory: idle, one phone, a hundred phones, and after they leave.

constexpr int kMemoryPhones = 100;
constexpr int kReconnectRounds = 12;
// Rounds before this one may still be filling the allocator's pools.
constexpr int kSteadyRound = 4;

// The server's RSS once it has had a moment to settle.
long settled_rss(ServerProcess& server) {
  std::this_thread::sleep_for(500ms);
  server.check_alive();
  return server.rss_kb();
}

void BM_ServerMemory(benchmark::State& state) {
  with_server(state, "BM_ServerMemory", [&](ServerProcess& server) {
    long idle = 0, paired_idle = 0, one = 0, hundred = 0, after_close = 0, after_rounds = 0;
    std::vector<long> rounds;
    double pair_seconds = 0;
    for (auto _ : state) {
      auto t0 = Clock::now();
      std::this_thread::sleep_for(500ms);
      idle = settled_rss(server);

      // A hundred phones, each paired by PIN with its own device id; each
      // pairing connection is closed again.
      std::vector<std::pair<std::string, std::string>> ids;  // device id, token
      auto tp = Clock::now();
      for (int i = 0; i < kMemoryPhones; ++i) {
        auto phone = pair_new_phone(server, "mem-phone-" + std::to_string(i));
        ids.emplace_back(phone->device_id(), phone->token());
        phone->close();
      }
      pair_seconds = seconds_between(tp, Clock::now());
      paired_idle = settled_rss(server);

      // They come back with their tokens, one and then all; each answers a
      // ping so its session is surely serving.
      auto connect = [&](size_t i) {
        auto phone = std::make_unique<Phone>(server.port(), ids[i].first);
        phone->set_token(ids[i].second);
        phone->admit();
        phone->round_trip(ping_text(i), pong_text(i));
        return phone;
      };
      std::vector<std::unique_ptr<Phone>> phones;
      phones.push_back(connect(0));
      one = settled_rss(server);
      for (size_t i = 1; i < ids.size(); ++i) phones.push_back(connect(i));
      hundred = settled_rss(server);
      for (auto& p : phones) p->close();
      phones.clear();
      after_close = settled_rss(server);

      // Come and go a dozen more times: memory that keeps growing from round
      // to round is a leak.
      for (int round = 0; round < kReconnectRounds; ++round) {
        for (size_t i = 0; i < ids.size(); ++i) phones.push_back(connect(i));
        for (auto& p : phones) p->close();
        phones.clear();
        rounds.push_back(settled_rss(server));
      }
      after_rounds = rounds.back();
      state.SetIterationTime(seconds_between(t0, Clock::now()));
    }
    const double per_extra = static_cast<double>(hundred - one) / (kMemoryPhones - 1);
    state.counters["idle_rss_kb"] = static_cast<double>(idle);
    state.counters["paired_idle_rss_kb"] = static_cast<double>(paired_idle);
    state.counters["rss_1_phone_kb"] = static_cast<double>(one);
    state.counters["rss_100_phones_kb"] = static_cast<double>(hundred);
    state.counters["per_extra_phone_kb"] = per_extra;
    state.counters["rss_after_close_kb"] = static_cast<double>(after_close);
    state.counters["rss_after_rounds_kb"] = static_cast<double>(after_rounds);
    // Growth from the steady rounds on, per connection made and gone.
    const double growth_per_connection = static_cast<double>(rounds.back() - rounds[kSteadyRound - 1]) /
                                         ((kReconnectRounds - kSteadyRound) * kMemoryPhones);
    state.counters["rss_growth_per_connection_kb"] = growth_per_connection;
    state.counters["pairings_per_s"] = kMemoryPhones / pair_seconds;
    std::string trail;
    for (long r : rounds) trail += " " + std::to_string(r);
    std::fprintf(stderr,
                 "memory: idle %ld KB; 100 phones paired, none connected %ld KB; 1 connected %ld KB; 100 connected "
                 "%ld KB (%.1f KB per extra phone); all gone %ld KB; after each further round of 100 connections:%s "
                 "KB (%.3f KB per connection from round %d on)\n",
                 idle, paired_idle, one, hundred, per_extra, after_close, trail.c_str(), growth_per_connection,
                 kSteadyRound);
  });
}
BENCHMARK(BM_ServerMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pointwell::bench
