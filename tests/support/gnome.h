// A headless GNOME Wayland session for tests of the Wayland backends
// (scripts/headless-gnome: mutter with a virtual monitor, PipeWire and
// WirePlumber on a private session bus), and helper programs that talk to
// it over pipes. Everything started here is ended by its process id.
//
//   HeadlessGnome gnome;
//   if (gnome.skipped()) GTEST_SKIP() << gnome.failure();
//   ASSERT_TRUE(gnome.failure().empty()) << gnome.failure();
//   gnome.export_env();  // this process now talks to that session
//
// Ending the session (the fixture going away) closes the script's input; it
// then ends everything it started and exits.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace pointwell::testing {

// A child process with its standard input and output on pipes (its errors
// go where ours do), started with our environment. Ended on destruction:
// its input is closed, then it is waited for; SIGTERM first if `terminate`.
class PipedChild {
 public:
  PipedChild() = default;
  // `unset`: variables of our environment the child does not get.
  explicit PipedChild(const std::vector<std::string>& argv, const std::vector<std::string>& unset = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      bool keep = true;
      for (const auto& name : unset) keep = keep && entry.substr(0, name.size() + 1) != name + "=";
      if (keep) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ == 0) stop();
  }
  PipedChild(PipedChild&& o) noexcept { *this = std::move(o); }
  PipedChild& operator=(PipedChild&& o) noexcept {
    stop();
    std::swap(pid_, o.pid_);
    std::swap(to_, o.to_);
    std::swap(from_, o.from_);
    std::swap(buffered_, o.buffered_);
    return *this;
  }
  ~PipedChild() { stop(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes one line to the child.
  bool send(const std::string& line) {
    if (to_ < 0) return false;
    const std::string text = line + "\n";
    return ::write(to_, text.data(), text.size()) == ssize_t(text.size());
  }

  // The child's next line; nothing at its end or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string l = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return l;
      }
      if (from_ < 0) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, size_t(n));
    }
  }

  // Closes its input (most helpers end then) and waits; the exit status as
  // waitpid gives it, -1 when there was no child.
  int stop(bool terminate = false) {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    int status = -1;
    if (pid_ > 0) {
      if (terminate) ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = 0;
    if (from_ >= 0) ::close(from_);
    from_ = -1;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string buffered_;
};

// The session of scripts/headless-gnome, kept while this lives.
class HeadlessGnome {
 public:
  // `size` as WxH; empty for the script's default (1280x800).
  explicit HeadlessGnome(const std::string& size = "") {
    std::vector<std::string> argv{POINTWELL_SOURCE_DIR "/scripts/headless-gnome"};
    if (!size.empty()) argv.insert(argv.end(), {"--size", size});
    // The session finds its own data and configuration, whatever folders
    // earlier tests pointed this process at (mutter fails to start without
    // the system's GSettings schemas).
    child_ = PipedChild(argv, {"XDG_DATA_DIRS", "XDG_DATA_HOME", "XDG_CONFIG_DIRS", "XDG_CONFIG_HOME"});
    if (!child_.started()) {
      failure_ = "scripts/headless-gnome did not start";
      return;
    }
    while (auto l = child_.line(std::chrono::seconds(60))) {
      if (*l == "ready") return;
      if (auto eq = l->find('='); eq != std::string::npos) env_[l->substr(0, eq)] = l->substr(eq + 1);
    }
    const int status = child_.stop();
    skipped_ = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    failure_ = skipped_ ? "no headless GNOME session here (needs root and mutter)"
                        : "scripts/headless-gnome ended before the session was ready";
  }

  // Empty while the session runs, else why not.
  const std::string& failure() const { return failure_; }
  // The script could not run here (not root, no mutter): skip the test.
  bool skipped() const { return skipped_; }

  // The session's environment: DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
  // WAYLAND_DISPLAY and the rest the script prints, and "logs": the folder
  // of the session's logs (removed when it ends).
  const std::map<std::string, std::string>& env() const { return env_; }

  // Sets that environment in this process (and so in the children it
  // starts afterwards), DISPLAY removed, until the session ends: then the
  // earlier values come back.
  void export_env() {
    remember("DISPLAY");
    ::unsetenv("DISPLAY");
    for (const auto& [k, v] : env_) {
      if (k == "logs") continue;
      remember(k);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }

  ~HeadlessGnome() {
    child_.stop();
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  void remember(const std::string& key) {
    if (saved_.count(key)) return;
    const char* v = ::getenv(key.c_str());
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
  PipedChild child_;
  std::map<std::string, std::string> env_;
  std::string failure_;
  bool skipped_ = false;
};

}  // namespace pointwell::testing
