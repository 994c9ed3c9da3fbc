// A pointwell-server process started by a test, whose output is collected as
// it comes so the test can wait for a line and then look around. Ended (by
// its PID) when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

// Starts the server binary as a child with a built-up environment and gathers its standard output
// and error while the test runs. The constructor spawns the child and a reader thread, which
// appends to two strings under a mutex and wakes waiters after each chunk. The process state is
// kept outside that mutex, so waiting for exit and stopping belong to one test thread. Destruction
// stops the child first, then joins the reader, which returns only once both pipes have closed.
extern char** environ;

namespace pointwell::testing {

class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& home,
                std::map<std::string, std::optional<std::string>> env = {}) {
    // emplace leaves an existing key alone, so a value passed by the test wins over these
    // defaults.
    env.emplace("HOME", home.string());
    env.emplace("NO_COLOR", "1");
    env.emplace("XDG_CONFIG_HOME", std::nullopt);
    // Never near a real desktop: no display unless a test brings its own.
    env.emplace("DISPLAY", std::nullopt);
    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      // An inherited variable named in env is dropped even when its value there is nullopt, which
      // is how a variable gets unset.
      if (!env.count(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
    }
    for (auto& [k, v] : env)
      if (v) env_strings.push_back(k + "=" + *v);
    std::vector<std::string> argv{POINTWELL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());

    int out[2], err[2];
    if (!cloexec_pipe(out) || !cloexec_pipe(err)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // These pointers borrow from argv and env_strings, so neither may change before the spawn.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env_strings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    // The parent must close its write ends, or the reader would never see end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // After a failed spawn the reader meets end of file on both pipes at once and finishes.
    reader_ = std::thread([this, o = out[0], e = err[0]] { read_loop(o, e); });
  }

  ~ServerProcess() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until standard output (or error, with `on_stderr`) contains `text`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10),
                bool on_stderr = false) {
    std::unique_lock lock(mutex_);
    // Searches everything collected so far, so text that arrived before the call counts too.
    return changed_.wait_for(lock, limit, [&] { return (on_stderr ? err_ : out_).find(text) != std::string::npos; });
  }

  // Waits for the process to end by itself; its exit status, or nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Death by signal becomes 128 plus its number: SIGTERM (15) gives 143.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Joining first means out() and err() are complete when the status is returned.
    if (reader_.joinable()) reader_.join();
    return exit_status_;
  }

  // Ends the process (SIGTERM, then SIGKILL) if it still runs.
  void stop() {
    // Once reaped, the PID may belong to another process, so it must not be signalled again.
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }

  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  void read_loop(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (auto& f : fds) {
        if (f.fd < 0 || !f.revents) continue;
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(f.fd);
          // poll skips negative descriptors, so the other pipe can still be read.
          f.fd = -1;
          --open_count;
          continue;
        }
        std::lock_guard lock(mutex_);
        (f.fd == out_fd ? out_ : err_).append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::optional<int> exit_status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
};

}  // namespace pointwell::testing
