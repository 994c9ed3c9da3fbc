// A client connection to the Wayland compositor named by WAYLAND_DISPLAY, as
// the wlroots backends (*_wlr.cpp) use it: the globals the compositor offers,
// binding them, and waiting for its answers with a time limit (libwayland's
// own roundtrip waits for ever). Each backend opens a connection of its own
// and uses it from one thread. Only backend files include this header: it
// brings the Wayland headers and the generated protocol headers.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace pointwell::wl {

// One output (monitor) as the compositor describes it. The logical
// rectangle is in the compositor's layout coordinates, where pointer
// motion and the output layout are given; the mode is in pixels.
class Connection;

struct Output {
  Connection* owner = nullptr;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  uint32_t global = 0;  // the registry name
  std::string name;     // the connector, for example "HEADLESS-1"
  int32_t x = 0, y = 0, width = 0, height = 0;  // logical
  int32_t pixel_width = 0, pixel_height = 0;    // the current mode
  int32_t scale = 1;
  // Described whole at least once (wl_output.done).
  bool done = false;
};

class Connection {
 public:
  struct Global {
    uint32_t name = 0;
    std::string interface;
    uint32_t version = 0;
  };

  // Connects and reads the globals and the outputs, waiting at most
  // `timeout` for the compositor. Fails with "no Wayland display
  // (WAYLAND_DISPLAY is not set)", "connecting to the Wayland display
  // {name}: {why}" or the wait's error.
  static Result<std::unique_ptr<Connection>> open(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  wl_display* display() const { return display_; }
  int fd() const;

  const std::vector<Global>& globals() const { return globals_; }
  // The version the compositor offers of `interface`; 0 when it offers none.
  uint32_t offered(const char* interface) const;
  // Binds the first global of `interface` at the lower of `version` and the
  // offered one; null when it is not offered.
  void* bind(const wl_interface* interface, uint32_t version) const;
  template <class T>
  T* bind(const wl_interface* interface, uint32_t version) const {
    return static_cast<T*>(bind(interface, version));
  }

  // The outputs in the order the compositor announced them; those it has
  // not described whole yet are left out.
  std::vector<Output> outputs() const;
  // The bounding box of the outputs' logical rectangles; zero without any.
  struct Box {
    int32_t x = 0, y = 0, width = 0, height = 0;
  };
  Box layout() const;
  // Counts every change of the outputs (one added, removed or described
  // again), so that a reader can tell the layout moved.
  uint64_t output_changes() const { return output_changes_; }
  // Called after every output change, from within the dispatch.
  std::function<void()> on_outputs;
  void output_changed();

  // Sends what is queued and handles events until `done` answers true, at
  // most `timeout`. Fails with "the compositor did not answer within {} ms"
  // or, when the connection broke, `error()`.
  Status dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Sends what is queued and waits until the compositor has handled it.
  Status roundtrip(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // Handles what has arrived, waiting at most `timeout` for the first
  // event; nothing arriving is no error.
  Status dispatch(std::chrono::milliseconds timeout);
  // Sends what is queued without waiting for an answer.
  Status flush();

  // Empty while the connection works; else why it broke, for example "the
  // compositor closed the connection" or the protocol error it sent.
  std::string error() const;

 private:
  Connection() = default;
  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void global_remove(void* data, wl_registry* registry, uint32_t name);
  void add_output(uint32_t name, uint32_t version);
  void describe(Output& output);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  zxdg_output_manager_v1* xdg_outputs_ = nullptr;
  std::vector<Global> globals_;
  std::vector<std::unique_ptr<Output>> outputs_;
  uint64_t output_changes_ = 0;
};

}  // namespace pointwell::wl
