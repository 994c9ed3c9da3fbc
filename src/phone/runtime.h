// The runtime: one event loop (`io_context`) per worker thread.
//
// A connection lives on one loop from its accept to its end: its reader,
// session and writer run there, so a message is read, handled and answered
// on the thread that received it, without waking another. New connections
// go to the loops in turn. The first loop also holds the listeners, the
// signal handler and the pairing page.
//
// Work that blocks still goes to the blocking pool, and input to the
// injector thread; their answers come back to the connection's loop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace pointwell {

namespace asio = boost::asio;

class Runtime {
 public:
  // `threads` loops (at least one), not running until `start`.
  explicit Runtime(unsigned threads);
  // The cores this process may run on: those of its CPU affinity where the
  // platform has one (a server pinned to two cores runs two loops, not one
  // per core of the machine), else every core.
  static unsigned usable_cores();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the loops and waits for their threads.
  ~Runtime();

  size_t size() const { return loops_.size(); }
  // The first loop: listeners, signals, the pairing page.
  asio::io_context& main() { return *loops_.front()->ioc; }
  // The loop for the next connection, in turn; safe from any thread.
  asio::io_context& next();

  // One thread per loop. Each runs its loop until `stop`.
  void start();
  // Stops every loop; their threads leave `run` soon after (without
  // waiting for them).
  void stop();
  // Waits until every loop's thread other than the caller's has left
  // `run`, at most `limit`; true when they all did.
  bool wait_stopped(std::chrono::milliseconds limit);

  // How the threads end after their loop stops. By default they end and
  // the destructor joins them. Parked threads never end (they sleep until
  // the process exits): a thread that ends while `exit` runs would free
  // per-thread library state (OpenSSL's) that `exit` frees too.
  void park_on_stop() { park_ = true; }

 private:
  struct Loop {
    std::unique_ptr<asio::io_context> ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> turn_{0};
  std::atomic<unsigned> stopped_{0};
  std::vector<std::thread> threads_;
  bool park_ = false;
};

}  // namespace pointwell
