#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace pointwell {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Result<std::pair<int, int>> make_pipe() {
  int p[2];
  if (!cloexec_pipe(p)) return errno_error(errno).context("creating a pipe");
  return std::pair{p[0], p[1]};
}

std::optional<std::string> find_in(const std::string& program, std::string_view search_path);

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Our environment with `changes` applied, as "NAME=value" strings.
std::vector<std::string> child_env(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (changes.find(std::string(name)) == changes.end()) out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// Spawns with the three standard descriptors replaced; -1 keeps ours.
Result<pid_t> spawn(const std::vector<std::string>& argv, int in, int out, int err, const std::string& cwd,
                    const std::map<std::string, std::optional<std::string>>& env = {}) {
  if (argv.empty()) return Error("no program to run");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  // With close-on-exec by default (below), a standard descriptor we keep
  // must be named to be inherited.
  if (in < 0) posix_spawn_file_actions_addinherit_np(&actions, 0);
  if (out < 0) posix_spawn_file_actions_addinherit_np(&actions, 1);
  if (err < 0) posix_spawn_file_actions_addinherit_np(&actions, 2);
#endif
#if defined(__APPLE__) || (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29)))
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Children start with default signal dispositions and an empty mask, even
  // when a thread of ours blocks or ignores some.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  // Only the three descriptors set up above reach the child: a descriptor
  // another thread opens meanwhile (or a pipe between pipe() and fcntl on
  // a system without pipe2) is never inherited.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);
  auto args = c_argv(argv);
  pid_t pid = 0;
  int rc;
  if (env.empty()) {
    rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  } else {
    // The program is looked up on the child's PATH, as a shell would.
    auto strings = child_env(env);
    auto envp = c_argv(strings);
    std::string program = argv[0];
    auto path_it = env.find("PATH");
    if (program.find('/') == std::string::npos && path_it != env.end() && path_it->second) {
      program = find_in(program, *path_it->second).value_or(program);
    }
    rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errno_error(rc).context("running " + argv[0]);
  return pid;
}

void fill_status(int wstatus, ProcessOutput& out) {
  if (WIFEXITED(wstatus)) {
    out.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    out.status = -1;
    out.signal = WTERMSIG(wstatus);
  }
}

int wait_for(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

}  // namespace

namespace {

// Waits for `pid` with an optional time limit, killing it when the limit
// passes. Returns the wait status, or nothing on timeout.
std::optional<int> wait_with_limit(pid_t pid, std::optional<std::chrono::milliseconds> limit,
                                   const std::atomic<bool>* cancel) {
  if (!limit && !cancel) return wait_for(pid);
  const auto deadline =
      limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int wstatus = 0;
    pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) return wstatus;
    if (r < 0 && errno != EINTR) return 0;
    if (std::chrono::steady_clock::now() >= deadline || (cancel && *cancel)) {
      ::kill(pid, SIGKILL);
      wait_for(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The error of a run that was stopped: cancelled, or out of time.
Error stopped(const std::vector<std::string>& argv, const RunOptions& options) {
  if (options.cancel && *options.cancel) return Error("cancelled").context("running " + argv[0]);
  return Error("timed out after " + std::to_string(options.timeout->count()) + " ms").context("running " + argv[0]);
}

Result<ProcessOutput> run_quiet(const std::vector<std::string>& argv, const RunOptions& options) {
  int devnull_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int devnull_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = spawn(argv, devnull_in, devnull_out, devnull_out, options.cwd, options.env);
  if (devnull_in >= 0) ::close(devnull_in);
  if (devnull_out >= 0) ::close(devnull_out);
  PW_TRY(pid);
  auto wstatus = wait_with_limit(*pid, options.timeout, options.cancel);
  if (!wstatus) return stopped(argv, options);
  ProcessOutput result;
  fill_status(*wstatus, result);
  return result;
}

}  // namespace

Result<ProcessOutput> run_capture(const std::vector<std::string>& argv, const RunOptions& options) {
  if (!options.capture) return run_quiet(argv, options);
  auto in_pipe = make_pipe();
  PW_TRY(in_pipe);
  auto out_pipe = make_pipe();
  PW_TRY(out_pipe);
  auto err_pipe = make_pipe();
  PW_TRY(err_pipe);
  Fd in_r(in_pipe->first), in_w(in_pipe->second);
  Fd out_r(out_pipe->first), out_w(out_pipe->second);
  Fd err_r(err_pipe->first), err_w(err_pipe->second);

  auto pid = spawn(argv, in_r.fd, out_w.fd, err_w.fd, options.cwd, options.env);
  PW_TRY(pid);
  in_r.reset();
  out_w.reset();
  err_w.reset();

  ProcessOutput result;
  size_t written = 0;
  if (options.input.empty()) in_w.reset();
  else ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);

  const auto start = std::chrono::steady_clock::now();
  bool timed_out = false;
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    int wait_ms = -1;
    if (options.cancel) {
      if (*options.cancel) {
        timed_out = true;
        break;
      }
      wait_ms = 100;
    }
    if (options.timeout) {
      auto left = *options.timeout -
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = wait_ms < 0 ? static_cast<int>(left.count()) : std::min(wait_ms, static_cast<int>(left.count()));
    }
    int rc = ::poll(fds, n, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_w.fd) {
        ssize_t w = ::write(in_w.fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
        else if (written == options.input.size()) in_w.reset();
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        std::string& kept = fds[i].fd == out_r.fd ? result.out : result.err;
        if (kept.size() < options.output_limit)
          kept.append(buf, std::min(static_cast<size_t>(r), options.output_limit - kept.size()));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == out_r.fd) out_r.reset();
        else err_r.reset();
      }
    }
  }
  if (timed_out) {
    ::kill(*pid, SIGKILL);
    wait_for(*pid);
    return stopped(argv, options);
  }
  fill_status(wait_for(*pid), result);
  return result;
}

Status spawn_detached(const std::vector<std::string>& argv) {
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto pid = spawn(argv, devnull, -1, -1, {});
  if (devnull >= 0) ::close(devnull);
  PW_TRY(pid);
  std::thread([p = *pid] { wait_for(p); }).detach();
  return {};
}

namespace {

std::optional<std::string> find_in(const std::string& program, std::string_view rest) {
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

int cloexec_socket(int domain, int type, int protocol) {
#ifdef SOCK_CLOEXEC
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
  int fd = ::socket(domain, type, protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

bool cloexec_pipe(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

std::optional<std::string> find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  return find_in(program, path ? path : "/usr/bin:/bin");
}

}  // namespace pointwell
