// What the remote-desktop sessions over the session bus share: GNOME's own
// interface (remote_desktop_dbus.cpp) and the desktop portal's
// (remote_desktop_portal_dbus.cpp). Part of those two backends (it brings
// sd-bus in): included by them alone.
//
// One bus connection per session is the session's life. One thread runs it
// (replies, signals, writes the socket could not take at once); callers post
// their events under the same lock and send them without asking for a
// reply, so an event costs one write. The clipboard calls and signals are
// named alike on both interfaces; they differ in the session handle the
// portal passes first and in the spelling of two option names.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "base/logging.h"
#include "base/remote_desktop.h"

namespace pointwell::remote::bus {

// The sessions' log ("pointwell_server::remote_desktop").
const logging::Logger& logger();

std::string errno_text(int r);

// A failed call's text: the bus error's name and message when there is one.
std::string call_error(const sd_bus_error& e, int r);

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

// Where a session's calls go.
struct Api {
  // The bus name that serves the session; its owner leaving ends it.
  std::string service;
  // The object and interface of the input calls.
  std::string input_path;
  std::string input_iface;
  // The object and interface of the clipboard calls.
  std::string clip_path;
  std::string clip_iface;
  // The portal names the session in the first argument of every call and
  // signal (its handle, an object path); GNOME's interface by the object
  // called, and this stays empty.
  std::string handle;
  // The keys of the clipboard's options: "mime-types" and
  // "session-is-owner" on GNOME's interface, with underscores on the
  // portal's.
  std::string mime_key;
  std::string owner_key;
  // Who ends the session, for the texts that say why it ended ("mutter").
  std::string owner;
};

class BusSession : public Session {
 public:
  ~BusSession() override;

  bool has_clipboard() override;
  uint64_t selection_changes() override;
  std::vector<std::string> selection_types(bool* ours) override;
  Result<std::string> read_selection(const std::string& mime_type, size_t max,
                                     std::chrono::milliseconds timeout) override;
  Status offer_selection(std::vector<std::string> mime_types, std::shared_ptr<const std::string> data) override;
  Transfers selection_transfers() override;
  std::optional<Stream> stream() override;
  std::string ended() override;

 protected:
  // Connects to the session bus; calls wait at most `timeout_ms`.
  Status open(int timeout_ms);
  // The session ends on the signal `member` of `iface` at `path`, and when
  // the service's owner leaves the bus.
  Status watch_end(const std::string& path, const char* iface, const char* member);
  // Watches the clipboard's signals; `clipboard_` says it may be used.
  Status watch_clipboard();
  // Starts the bus thread; the session is running from here on.
  void start_loop();
  // Waits for the clipboard's writers and ends the bus thread; a session's
  // own destructor calls it first, as no signal may reach it afterwards.
  void stop_loop();
  // A signal match the session keeps until it ends.
  void keep(sd_bus_slot* slot);
  // Sends one input call without asking for an answer, or waiting for it
  // where `wait_for_answers_` says so. The portal's handle and empty
  // options come first; `append` adds the call's own arguments.
  Status post_input(const char* method, const std::function<int(sd_bus_message*)>& append);
  // Ends the session, once, with `why` ("the remote-desktop session has
  // ended: " comes before it); with the lock held.
  void end_locked(const std::string& why);
  // Runs the bus until `done` holds, the session ends or `deadline` passes;
  // false on a broken connection or the deadline. Before the bus thread
  // starts.
  bool process_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  void wake();

  Api api_;
  sd_bus* bus_ = nullptr;
  // Guards the bus and everything below, once the thread runs.
  std::mutex mutex_;
  std::optional<uint32_t> node_;
  Stream geometry_;
  std::string ended_;
  bool clipboard_ = false;
  // The service may carry out calls in another order than they came (the
  // portal handles each in a thread of its own, so a key's release could
  // overtake its press): each input call then waits for its answer.
  bool wait_for_answers_ = false;

 private:
  static int on_closed(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_name_owner(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_owner_changed(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_transfer(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_write_fd(sd_bus_message* m, void* job, sd_bus_error* error);
  // A clipboard call; the portal's handle comes first.
  int new_clip_call(sd_bus_message** m, const char* method);
  Status send_clip_locked(const char* method, uint32_t serial, bool ok);
  void writer_done_locked();
  void run();

  int wake_fd_ = -1;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::vector<sd_bus_slot*> slots_;
  uint64_t selection_changes_ = 0;
  std::vector<std::string> selection_types_;
  bool selection_ours_ = false;
  std::vector<std::string> offer_types_;
  std::shared_ptr<const std::string> offer_;
  // Writers still answering requests for our offer.
  int writers_ = 0;
  std::condition_variable writers_done_;
  Transfers transfers_;
};

}  // namespace pointwell::remote::bus
