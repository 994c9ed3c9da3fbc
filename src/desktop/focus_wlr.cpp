// The frontmost application on a wlroots compositor, from its list of
// toplevel windows (zwlr_foreign_toplevel_manager_v1): each window's app id,
// title and state, the activated one in front. Applications are named as
// the X11 backend names them, with the app id standing for the window
// class: the desktop entry it names (`<app id>.desktop`, StartupWMClass,
// ...), else the app id itself; the entry's id stands for the bundle.
//
// One connection of its own. The constructor reads the list as it is; from
// then on the thread in `observe_forever` (the main thread) dispatches the
// connection and broadcasts each change of the application in front, while
// `frontmost` and `running` may be asked from any thread.
//
// sway 1.7, as seen: focus moving between windows sends the old window's
// state without `activated` and the new one's with it together, the old
// one's `done` sometimes first; focus moving to an empty workspace leaves
// no window activated, and coming back activates the window again.
#include "base/wayland_client.h"
#include <wlr-foreign-toplevel-management-unstable-v1-client-protocol.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "desktop/desktop_entry.h"
#include "desktop/focus.h"
#include "desktop/toplevels.h"

namespace pointwell::focus {
namespace {

using Clock = std::chrono::steady_clock;

// Kept for the life of the process: the dispatching thread may still log
// while the process exits and static objects go.
const logging::Logger& logger() {
  static const auto* log = new logging::Logger(logging::get("pointwell_server::focus"));
  return *log;
}

constexpr uint32_t kActivated = ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;

class WlrDesktop final : public Desktop {
 public:
  static std::shared_ptr<Desktop> open(std::string& why) {
    auto conn = wl::Connection::open();
    if (!conn) {
      why = conn.error().render();
      return nullptr;
    }
    if (!(*conn)->offered(zwlr_foreign_toplevel_manager_v1_interface.name)) {
      why = "the compositor lists no windows to other programs (no foreign-toplevel)";
      return nullptr;
    }
    std::shared_ptr<WlrDesktop> d(new WlrDesktop(std::move(*conn)));
    // The windows there are now, each described whole, before anyone asks.
    if (auto s = d->conn_->roundtrip(); !s) {
      why = "reading the compositor's window list: " + s.error().render();
      return nullptr;
    }
    return d;
  }

  ~WlrDesktop() override {
    for (auto* h : handles_) zwlr_foreign_toplevel_handle_v1_destroy(h);
    if (manager_) {
      if (!finished_) zwlr_foreign_toplevel_manager_v1_stop(manager_);
      zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    }
    (void)conn_->flush();
  }

  std::optional<std::string> observe_forever(const Broadcast<AppInfo>& tx) override {
    tx_ = &tx;
    changes_ = FrontChanges(front_app());
    logger()->info("focus observer installed (the compositor's toplevel list)");
    for (;;) {
      auto s = conn_->dispatch(std::chrono::milliseconds(1000));
      // Focus moving from one window to another comes as the old one's
      // state and the new one's in one batch, often the old one's `done`
      // first: what is in front is decided once the batch is read (and a
      // moment later when nothing seems to be), so that moving between two
      // windows of one application is no change.
      if (s && changed_ && !front_app() && changes_.showing()) s = conn_->dispatch(std::chrono::milliseconds(50));
      if (!s) {
        forget_all();
        return "the compositor's window list is gone: " + s.error().render();
      }
      if (finished_) {
        forget_all();
        return "the compositor ended its window list";
      }
      if (changed_) tell();
    }
  }

  std::optional<AppInfo> frontmost() override { return front_app(); }

  std::vector<RunningApp> running() override {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mutex_);
      ids = list_.app_ids();
    }
    std::vector<RunningApp> apps;
    for (const auto& id : ids)
      if (auto app = named(id)) apps.push_back(RunningApp{app->name, app->bundle, true});
    return apps;
  }

  std::optional<std::string> frontmost_window_owner() override {
    auto app = frontmost();
    if (!app) return std::nullopt;
    return app->name;
  }

 private:
  explicit WlrDesktop(std::unique_ptr<wl::Connection> conn) : conn_(std::move(conn)) {
    static const zwlr_foreign_toplevel_manager_v1_listener listener = {on_toplevel, on_finished};
    manager_ = conn_->bind<zwlr_foreign_toplevel_manager_v1>(&zwlr_foreign_toplevel_manager_v1_interface, 3);
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &listener, this);
  }

  static uint64_t key(zwlr_foreign_toplevel_handle_v1* h) { return reinterpret_cast<uintptr_t>(h); }

  static void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* h) {
    static const zwlr_foreign_toplevel_handle_v1_listener listener = {
        on_title, on_app_id, on_output, on_output, on_state, on_done, on_closed, on_parent};
    auto* d = static_cast<WlrDesktop*>(data);
    d->handles_.push_back(h);
    zwlr_foreign_toplevel_handle_v1_add_listener(h, &listener, d);
  }

  static void on_finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
    static_cast<WlrDesktop*>(data)->finished_ = true;
  }

  static void on_title(void* data, zwlr_foreign_toplevel_handle_v1* h, const char* title) {
    auto* d = static_cast<WlrDesktop*>(data);
    std::lock_guard lock(d->mutex_);
    d->list_.title(key(h), title ? title : "");
  }

  static void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1* h, const char* app_id) {
    auto* d = static_cast<WlrDesktop*>(data);
    std::lock_guard lock(d->mutex_);
    d->list_.app_id(key(h), app_id ? app_id : "");
  }

  static void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

  static void on_state(void* data, zwlr_foreign_toplevel_handle_v1* h, wl_array* state) {
    auto* d = static_cast<WlrDesktop*>(data);
    bool active = false;
    const auto* v = static_cast<const uint32_t*>(state->data);
    for (size_t i = 0; i < state->size / sizeof(uint32_t); ++i) active = active || v[i] == kActivated;
    std::lock_guard lock(d->mutex_);
    d->list_.activated(key(h), active);
  }

  static void on_done(void* data, zwlr_foreign_toplevel_handle_v1* h) {
    auto* d = static_cast<WlrDesktop*>(data);
    {
      std::lock_guard lock(d->mutex_);
      d->list_.done(key(h));
    }
    d->changed_ = true;
  }

  static void on_closed(void* data, zwlr_foreign_toplevel_handle_v1* h) {
    auto* d = static_cast<WlrDesktop*>(data);
    {
      std::lock_guard lock(d->mutex_);
      d->list_.closed(key(h));
    }
    std::erase(d->handles_, h);
    zwlr_foreign_toplevel_handle_v1_destroy(h);
    d->changed_ = true;
  }

  // After a batch of changes, on the observing thread: a new application
  // in front is told.
  void tell() {
    changed_ = false;
    auto app = front_app();
    if (auto told = changes_.step(app)) {
      logger()->debug("application in front: {}", told->name);
      tx_->send(*told);
    }
  }

  void forget_all() {
    std::lock_guard lock(mutex_);
    list_.clear();
  }

  std::optional<AppInfo> front_app() {
    std::optional<std::string> id;
    {
      std::lock_guard lock(mutex_);
      id = list_.front();
    }
    if (!id) return std::nullopt;
    return named(*id);
  }

  // An app id's application: its desktop entry, else the app id itself.
  std::optional<AppInfo> named(const std::string& app_id) {
    if (auto e = entry_for(app_id)) return app_info(e->name, e->id);
    return app_info(app_id, std::nullopt);
  }

  // The desktop entries, read again now and then when an app id matches
  // none (an application installed since).
  std::optional<desktop_entry::Entry> entry_for(const std::string& app_id) {
    std::lock_guard lock(entries_mutex_);
    const auto now = Clock::now();
    if (!loaded_) {
      entries_ = desktop_entry::load_all();
      loaded_ = now;
    }
    auto e = desktop_entry::find_for_app_id(entries_, app_id);
    if (!e && now - *loaded_ > std::chrono::seconds(10)) {
      entries_ = desktop_entry::load_all();
      loaded_ = now;
      e = desktop_entry::find_for_app_id(entries_, app_id);
    }
    return e;
  }

  std::unique_ptr<wl::Connection> conn_;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  // The dispatching thread's own: the handles, whether the list ended, the
  // sender and what it last told.
  std::vector<zwlr_foreign_toplevel_handle_v1*> handles_;
  bool finished_ = false;
  bool changed_ = false;  // since the last `tell`
  const Broadcast<AppInfo>* tx_ = nullptr;
  FrontChanges changes_;
  // Guards the list, which other threads read.
  std::mutex mutex_;
  ToplevelList list_;
  std::mutex entries_mutex_;
  std::vector<desktop_entry::Entry> entries_;
  std::optional<Clock::time_point> loaded_;
};

}  // namespace

std::shared_ptr<Desktop> make_wlr_desktop(std::string& why) { return WlrDesktop::open(why); }

}  // namespace pointwell::focus
