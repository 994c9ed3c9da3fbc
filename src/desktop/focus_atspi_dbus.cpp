// The frontmost application from the accessibility bus, with sd-bus: GNOME
// and KDE on Wayland tell no other program which window is active, but the
// applications that take part in accessibility (GTK's, and others with it
// turned on) say so on the accessibility bus (org.a11y.Bus) once someone
// listens for it. Only the window events are asked for, so the applications
// send one signal per activation and nothing else on our account.
#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "base/logging.h"
#include "desktop/desktop_entry.h"
#include "desktop/focus.h"

namespace pointwell::focus {
namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kWindowEvents = "org.a11y.atspi.Event.Window";
constexpr uint64_t kCallTimeoutUsec = 1'000'000;
// Applications remembered by bus name; more than this many at once is no
// desktop, and the memory starts anew.
constexpr size_t kMaxApps = 512;

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::focus");
  return log;
}

std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

std::optional<std::string> process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

class AtspiDesktop final : public Desktop {
 public:
  ~AtspiDesktop() override {
    for (auto* slot : slots_) sd_bus_slot_unref(slot);
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  // Connects to the accessibility bus, whose address the session bus
  // gives.
  std::optional<std::string> open() {
    sd_bus* session = nullptr;
    int r = sd_bus_open_user(&session);
    if (r < 0) return "cannot connect to the session bus: " + errno_text(r);
    sd_bus_set_method_call_timeout(session, kCallTimeoutUsec);
    BusError err;
    Message reply;
    const char* address = nullptr;
    r = sd_bus_call_method(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &err.e,
                           &reply.m, "");
    if (r >= 0) r = sd_bus_message_read(reply.m, "s", &address);
    std::string where = address ? address : "";
    sd_bus_flush_close_unref(session);
    if (r < 0) {
      return std::string("the accessibility bus does not answer: ") +
             (sd_bus_error_is_set(&err.e) ? err.e.message : errno_text(r));
    }
    r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, where.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r < 0) return "cannot connect to the accessibility bus: " + errno_text(r);
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
    return std::nullopt;
  }

  std::optional<std::string> observe_forever(const Broadcast<AppInfo>& tx) override {
    tx_ = &tx;
    for (auto [member, handler] : {std::pair{"Activate", &AtspiDesktop::on_activate},
                                   std::pair{"Deactivate", &AtspiDesktop::on_deactivate}}) {
      sd_bus_slot* slot = nullptr;
      int r = sd_bus_match_signal(bus_, &slot, nullptr, nullptr, kWindowEvents, member, handler, this);
      if (r < 0) return "watching the window events: " + errno_text(r);
      slots_.push_back(slot);
    }
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal(bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameOwnerChanged", on_owner_changed, this);
    if (r < 0) return "watching the applications: " + errno_text(r);
    slots_.push_back(slot);
    // The applications send these events only while someone has asked for
    // them.
    for (const char* event : {"window:activate", "window:deactivate"}) {
      BusError err;
      Message reply;
      r = sd_bus_call_method(bus_, kRegistry, "/org/a11y/atspi/registry", kRegistry, "RegisterEvent", &err.e,
                             &reply.m, "sass", event, 0, "");
      if (r < 0)
        return std::string("asking for the window events: ") +
               (sd_bus_error_is_set(&err.e) ? err.e.message : errno_text(r));
    }
    logger()->info("focus observer installed (the accessibility bus's window events)");
    for (;;) {
      r = sd_bus_process(bus_, nullptr);
      if (r < 0) return "the accessibility bus connection broke: " + errno_text(r);
      if (r > 0) continue;
      r = sd_bus_wait(bus_, UINT64_MAX);
      if (r < 0 && r != -EINTR) return "the accessibility bus connection broke: " + errno_text(r);
    }
  }

  std::optional<AppInfo> frontmost() override {
    std::lock_guard lock(mutex_);
    return front_;
  }

  std::vector<RunningApp> running() override { return {}; }

  std::optional<std::string> frontmost_window_owner() override {
    auto app = frontmost();
    if (!app) return std::nullopt;
    return app->name;
  }

 private:
  static int on_activate(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* d = static_cast<AtspiDesktop*>(self);
    const char* sender = sd_bus_message_get_sender(m);
    const char* path = sd_bus_message_get_path(m);
    if (sender && path && d->active_.activated(sender, path)) d->front_changed();
    return 0;
  }

  static int on_deactivate(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* d = static_cast<AtspiDesktop*>(self);
    const char* sender = sd_bus_message_get_sender(m);
    const char* path = sd_bus_message_get_path(m);
    if (sender && path && d->active_.deactivated(sender, path)) d->front_changed();
    return 0;
  }

  static int on_owner_changed(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* d = static_cast<AtspiDesktop*>(self);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    // A unique name that goes: an application left.
    if (name[0] != ':' || (new_owner && *new_owner)) return 0;
    d->names_.erase(name);
    if (d->active_.left(name)) d->front_changed();
    return 0;
  }

  void front_changed() {
    std::optional<AppInfo> app;
    if (auto bus_name = active_.app()) app = app_for(*bus_name);
    {
      std::lock_guard lock(mutex_);
      front_ = app;
    }
    logger()->debug("active window's application: {}", app ? app->name : std::string("(none)"));
    // Another window of the application already in front is no activation.
    if (app && app != last_sent_) tx_->send(*app);
    last_sent_ = app;
  }

  // The application behind a bus name: its desktop entry by the name it
  // gives the bus (else its process's name), else that name.
  std::optional<AppInfo> app_for(const std::string& bus_name) {
    if (auto known = names_.find(bus_name); known != names_.end()) return known->second;
    std::string given;
    {
      char* value = nullptr;
      BusError err;
      if (sd_bus_get_property_string(bus_, bus_name.c_str(), "/org/a11y/atspi/accessible/root",
                                     "org.a11y.atspi.Accessible", "Name", &err.e, &value) >= 0 &&
          value) {
        given = value;
        free(value);
      }
    }
    std::string comm;
    {
      BusError err;
      Message reply;
      uint32_t pid = 0;
      if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", &err.e, &reply.m, "s", bus_name.c_str()) >= 0 &&
          sd_bus_message_read(reply.m, "u", &pid) >= 0)
        comm = process_name(static_cast<pid_t>(pid)).value_or("");
    }
    // The process's name only stands in: an interpreter's says little.
    const std::string name = given.empty() ? comm : given;
    std::optional<AppInfo> app;
    if (!name.empty()) {
      if (auto e = entry_for(name)) app = app_info(e->name, e->id);
      else app = app_info(name, std::nullopt);
    }
    if (names_.size() >= kMaxApps) names_.clear();
    names_[bus_name] = app;
    return app;
  }

  // The desktop entries, read again now and then when an application
  // matches none (one installed since).
  std::optional<desktop_entry::Entry> entry_for(std::string_view name) {
    auto now = std::chrono::steady_clock::now();
    if (!loaded_ || (now - *loaded_ > std::chrono::seconds(10) &&
                     !desktop_entry::find_for_window(entries_, name, name))) {
      entries_ = desktop_entry::load_all();
      loaded_ = now;
    }
    return desktop_entry::find_for_window(entries_, name, name);
  }

  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  const Broadcast<AppInfo>* tx_ = nullptr;
  // The observing thread's own: what is in front, the names of the
  // applications seen, what was last sent.
  ActiveWindow active_;
  std::map<std::string, std::optional<AppInfo>> names_;
  std::optional<AppInfo> last_sent_;
  std::vector<desktop_entry::Entry> entries_;
  std::optional<std::chrono::steady_clock::time_point> loaded_;
  // Guards what other threads read.
  std::mutex mutex_;
  std::optional<AppInfo> front_;
};

}  // namespace

std::shared_ptr<Desktop> make_atspi_desktop(std::string& why) {
  auto d = std::make_shared<AtspiDesktop>();
  if (auto failed = d->open()) {
    why = *failed;
    return nullptr;
  }
  return d;
}

}  // namespace pointwell::focus
