// A private X display for tests of the X11 backends: Xvfb on a free display
// number (optionally with openbox as the window manager), and helper
// programs run against it. Everything started here is ended by its process
// id; the display of whoever runs the tests is never used.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

extern char** environ;

namespace pointwell::testing {

// A child process ended (SIGTERM, then waited for) when this goes away.
class Child {
 public:
  Child() = default;
  // Starts argv with DISPLAY set to `display`; stdout and stderr go to
  // /dev/null.
  Child(const std::vector<std::string>& argv, const std::string& display) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_strings.emplace_back(*e);
    env_strings.push_back("DISPLAY=" + display);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = 0; }
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = 0;
    return *this;
  }
  ~Child() { stop(); }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

class Xvfb {
 public:
  explicit Xvfb(bool with_window_manager = false) {
    if (!find_on_path("Xvfb")) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    // -noreset: without it Xvfb resets whenever its last client disconnects
    // and refuses connections meanwhile, so a test that closes one display
    // connection and opens the next (with no window manager holding one)
    // would fail now and then.
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-noreset",    "-nolisten",
                          "tcp",  "-screen",    "0",        "1280x800x24", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buf[16] = {};
    ssize_t n = pid_ ? ::read(fds[0], buf, sizeof buf - 1) : 0;
    ::close(fds[0]);
    if (n > 0) name_ = ":" + std::string(buf, std::strcspn(buf, "\n"));
    if (!name_.empty() && with_window_manager) {
      wm_ = Child({"openbox"}, name_);
      // openbox is ready once it has set up its desktops (its check window
      // comes earlier, before it manages windows).
      for (int i = 0; i < 100; ++i) {
        auto r = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK", "_NET_CURRENT_DESKTOP"});
        if (r.find("window id") != std::string::npos && r.find("_NET_CURRENT_DESKTOP(CARDINAL)") != std::string::npos)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~Xvfb() {
    wm_.stop();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // ":N", or empty when Xvfb could not be started.
  const std::string& name() const { return name_; }

  // Runs a program against this display; its standard output.
  std::string run(const std::vector<std::string>& argv, const std::string& input = "") const {
    RunOptions o;
    o.env["DISPLAY"] = name_;
    o.input = input;
    o.timeout = std::chrono::milliseconds(20000);
    auto r = run_capture(argv, o);
    return r.ok() ? r->out : std::string();
  }

 private:
  pid_t pid_ = 0;
  std::string name_;
  Child wm_;
};

}  // namespace pointwell::testing
