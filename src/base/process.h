// Child processes: run a program with an argument list (never through a
// shell) and collect what it printed, or start one and let it go.
//
// Used for the computer name, the browser, dialogs and system actions.
// Everything here blocks the calling thread; callers on the asynchronous
// runtime hand it to the pool for blocking work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pointwell {

struct ProcessOutput {
  // The exit status, or -1 when the child was ended by a signal.
  int status = -1;
  // The signal that ended the child, 0 when it exited by itself.
  int signal = 0;
  std::string out;
  std::string err;
  bool success() const { return status == 0; }
};

struct RunOptions {
  // Kill the child (SIGKILL) and fail with "timed out after {n} ms" once this
  // much time has passed.
  std::optional<std::chrono::milliseconds> timeout;
  // Written to the child's standard input, which is then closed.
  std::string input;
  // Working directory of the child; empty keeps ours.
  std::string cwd;
  // When false the child's output goes to /dev/null and only its exit is
  // awaited: for programs that leave long-lived children behind (a browser
  // started by an opener would otherwise hold the pipes open).
  bool capture = true;
  // At most this many bytes of each captured stream are kept; the rest is
  // read and dropped, so a chatty child cannot exhaust our memory.
  size_t output_limit = SIZE_MAX;
  // Changes to the child's environment: a value sets the variable, nothing
  // removes it. The rest of ours is passed on.
  std::map<std::string, std::optional<std::string>> env;
  // When given, looked at every 100 ms or so: once it is true the child is
  // killed (SIGKILL) and the run fails with "cancelled". The flag must
  // outlive the call.
  const std::atomic<bool>* cancel = nullptr;
};

// Runs argv[0] (looked up on PATH when it has no slash) with the given
// arguments and waits for it. Fails when it cannot be started ("running
// {program}: ..."), or on the time limit; a non-zero exit is not a failure
// here, callers look at `status`.
Result<ProcessOutput> run_capture(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts argv[0] with standard input from /dev/null and returns once it has
// been started; a background thread reaps it. Fails only when it cannot be
// started.
Status spawn_detached(const std::vector<std::string>& argv);

// A socket, or the two ends of a pipe, that child processes never inherit:
// close-on-exec from the start where the system can (Linux), else marked
// right after creation (macOS, where children are also spawned with
// close-on-exec by default). -1 / false with errno set on failure.
int cloexec_socket(int domain, int type, int protocol = 0);
bool cloexec_pipe(int fds[2]);

// Looks `program` up on PATH; returns its full path, or nothing.
std::optional<std::string> find_on_path(const std::string& program);

}  // namespace pointwell
