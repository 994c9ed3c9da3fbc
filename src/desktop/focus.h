// Focus tracking: which application is in front, told to every session as it
// changes, and the list of running applications.
//
// The desktop itself is a `Desktop`, a small interface with one backend per
// platform (X11 in focus_x11.cpp, AppKit in focus_macos.mm, the
// accessibility bus on Wayland in focus_atspi_dbus.cpp, a wlroots
// compositor's window list in focus_wlr.cpp) and a headless one. The rules
// (how an application is named, how the list is sorted, when the polling
// loop reports a change) live here, above the interface; those of a
// compositor's window list in toplevels.h.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/broadcast.h"
#include "base/error.h"
#include "desktop/app_info.h"

namespace pointwell::focus {

// One running application as the platform reports it.
struct RunningApp {
  std::optional<std::string> name;    // its (localised) name
  std::optional<std::string> bundle;  // its bundle identifier
  bool regular = true;                // an ordinary application, not an agent or background helper
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Broadcasts every activation of an application on `tx` for as long as the
  // platform's event loop runs on this thread. Returns an error text when it
  // cannot observe at all, nothing if the event loop ever stops.
  virtual std::optional<std::string> observe_forever(const Broadcast<AppInfo>& tx) = 0;
  // The frontmost application by the naming rule, or nothing.
  virtual std::optional<AppInfo> frontmost() = 0;
  // Every running application, in the order the platform gives them.
  virtual std::vector<RunningApp> running() = 0;
  // The name of the application owning the frontmost window, for the polling
  // loop; nothing when it cannot be told.
  virtual std::optional<std::string> frontmost_window_owner() = 0;
  // Lets `d` pass between two polls. A desktop whose state is kept up to
  // date by the main thread's event loop (AppKit) serves that loop here
  // instead of sleeping, when called on the main thread.
  virtual void pause(std::chrono::milliseconds d);
};

// A desktop with no applications: nothing is in front, nothing runs, and
// observing is impossible ("no desktop to observe").
std::shared_ptr<Desktop> headless_desktop();

// The computer's desktop: the platform backend when it can be reached, else
// the headless one. Made on first use and kept for the life of the process.
std::shared_ptr<Desktop> system_desktop();

#if defined(POINTWELL_HAVE_X11)
// The X11 backend on the display named `display` (empty: $DISPLAY); nothing
// when it cannot be opened.
std::shared_ptr<Desktop> make_x11_desktop(const std::string& display = "");
#endif

// The naming rule: the name, else the bundle identifier; nothing when both
// are absent or empty. `bundle` is kept when present.
std::optional<AppInfo> app_info(std::optional<std::string> name, std::optional<std::string> bundle);

// The running-application list from what the platform reported: regular
// applications with a non-empty name (the bundle does not stand in), stably
// sorted by lower-cased name, an entry equal to an earlier one removed.
// An empty result fails with "no regular applications reported".
Result<std::vector<AppInfo>> running_list(std::vector<RunningApp> apps);

// The frontmost application of the system desktop, or nothing.
std::optional<AppInfo> frontmost();

// The running applications of the system desktop (blocking; call it from the
// pool for blocking work).
Result<std::vector<AppInfo>> running_apps();

// The polling loop's memory: `step` returns the `AppInfo` (name only) to
// broadcast when the frontmost window's application changed.
class PollState {
 public:
  std::optional<AppInfo> step(const std::optional<std::string>& owner);

 private:
  std::optional<std::string> last_;
};

// What the accessibility bus's window events say is in front, where the
// desktop tells other programs nothing else (GNOME and KDE on Wayland): the
// window that became active last, until it stops being active or its
// application leaves the bus. Applications that take no part in
// accessibility send nothing, so one of theirs coming to the front shows
// only as the last window's deactivation, and then nothing is in front.
// Applications and windows are named as the bus names them.
class ActiveWindow {
 public:
  // Each answers whether what is in front changed.
  bool activated(const std::string& app, const std::string& window);
  bool deactivated(const std::string& app, const std::string& window);
  bool left(const std::string& app);
  // The application in front, or nothing.
  std::optional<std::string> app() const;

 private:
  std::optional<std::pair<std::string, std::string>> front_;
};

#if defined(POINTWELL_HAVE_DBUS)
// A desktop observed through the accessibility bus (org.a11y.Bus): which
// application is in front, named as the X11 backend names windows (its
// desktop entry, else the name it gives the bus). It lists no running
// applications. Nothing when the bus cannot be reached; `why` says why.
std::shared_ptr<Desktop> make_atspi_desktop(std::string& why);
#endif

#if defined(POINTWELL_HAVE_WLR)
// A wlroots compositor's toplevel list (foreign-toplevel): the activated
// window's application in front and the running applications, named by
// their desktop entries as on X11 (the app id standing for the window
// class). The list is read before it returns. `observe_forever` dispatches
// its connection on the calling thread and returns when the compositor goes
// (from then on nothing is in front and nothing runs); `frontmost` and
// `running` may be called from other threads meanwhile. Nothing when the
// compositor cannot be reached or offers no list; `why` says why.
std::shared_ptr<Desktop> make_wlr_desktop(std::string& why);
#endif

// Every 300 ms asks the frontmost-window query and broadcasts a change of
// its application. Never returns.
[[noreturn]] void poll_loop(Desktop& desktop, const Broadcast<AppInfo>& tx);

// Observes the desktop on the calling thread, which must be the process's
// main thread; when that is impossible or stops, logs why and polls. Never
// returns.
[[noreturn]] void run_on_main_thread(const Broadcast<AppInfo>& tx);

// Whether the calling thread is the process's main thread.
bool on_main_thread();

}  // namespace pointwell::focus
