// The X11 desktop: the active window as the window manager publishes it
// (_NET_ACTIVE_WINDOW on the root window), the managed windows
// (_NET_CLIENT_LIST), and applications named as the desktop names them: the
// name of the desktop entry matching the window's WM_CLASS, else the class
// itself, else the name of the owning process (found through the X-Resource
// extension). The desktop entry's id stands for the bundle identifier.
//
// Windows can vanish between an event and the question about them; every
// query tolerates that (the X error is logged, the answer is "nothing").
#include "base/display_x11.h"
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#undef Status
#undef None

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>

#include "base/logging.h"
#include "desktop/desktop_entry.h"
#include "desktop/focus.h"

namespace pointwell::focus {
namespace {

constexpr unsigned long kNone = 0L;

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::focus::x11");
  return log;
}

struct Atoms {
  Atom active, client_list, supported, type, type_normal, state, skip_taskbar;
};

Atoms intern_atoms(Display* d) {
  const char* names[] = {"_NET_ACTIVE_WINDOW",        "_NET_CLIENT_LIST",           "_NET_SUPPORTED",
                         "_NET_WM_WINDOW_TYPE",       "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE",
                         "_NET_WM_STATE_SKIP_TASKBAR"};
  Atom a[std::size(names)];
  XInternAtoms(d, const_cast<char**>(names), std::size(names), False, a);
  return {a[0], a[1], a[2], a[3], a[4], a[5], a[6]};
}

// A property of 32-bit items (windows, atoms); empty when absent or the
// window is gone.
std::vector<unsigned long> list_property(Display* d, Window w, Atom prop, Atom type) {
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) == Success && data &&
      format == 32) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  return out;
}

std::optional<pid_t> window_pid(Display* d, Window w) {
  XResClientIdSpec wanted{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  std::optional<pid_t> pid;
  if (XResQueryClientIds(d, 1, &wanted, &count, &values) == Success) {
    for (long i = 0; i < count; ++i) {
      pid_t p = XResGetClientPid(&values[i]);
      if (p > 0) pid = p;
    }
    XResClientIdsDestroy(count, values);
  }
  return pid;
}

std::optional<std::string> process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

class X11Desktop final : public Desktop {
 public:
  static std::shared_ptr<Desktop> open(const std::string& name) {
    Display* d = x11::open_display(name);
    if (!d) return nullptr;
    int event_base, error_base;
    const bool xres = XResQueryExtension(d, &event_base, &error_base);
    return std::shared_ptr<Desktop>(new X11Desktop(d, name, xres));
  }

  ~X11Desktop() override { XCloseDisplay(query_); }

  std::optional<std::string> observe_forever(const Broadcast<AppInfo>& tx) override;

  std::optional<AppInfo> frontmost() override {
    std::lock_guard lock(query_mutex_);
    Window w = front_window(query_);
    return w == kNone ? std::nullopt : app_for_window(query_, w);
  }

  std::optional<std::string> frontmost_window_owner() override {
    auto app = frontmost();
    if (!app) return std::nullopt;
    return app->name;
  }

  std::vector<RunningApp> running() override;

 private:
  X11Desktop(Display* d, std::string name, bool xres)
      : query_(d), display_name_(std::move(name)), xres_(xres), atoms_(intern_atoms(d)) {}

  bool wm_publishes_active(Display* d) {
    auto supported = list_property(d, DefaultRootWindow(d), atoms_.supported, XA_ATOM);
    return std::find(supported.begin(), supported.end(), atoms_.active) != supported.end();
  }

  // The window the window manager calls active, else the top-level window
  // holding the keyboard focus.
  Window front_window(Display* d) {
    const Window root = DefaultRootWindow(d);
    if (wm_publishes_active(d)) {
      auto active = list_property(d, root, atoms_.active, XA_WINDOW);
      return active.empty() ? kNone : Window(active[0]);
    }
    Window focus = kNone;
    int revert;
    XGetInputFocus(d, &focus, &revert);
    if (focus == kNone || focus == PointerRoot || focus == root) return kNone;
    // Up to the child of the root, the window the user sees as one.
    for (;;) {
      Window r, parent, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, focus, &r, &parent, &children, &n)) return kNone;
      if (children) XFree(children);
      if (parent == root || parent == kNone) break;
      focus = parent;
    }
    return top_client(d, focus);
  }

  // Without a window manager the top-level window is the client; with one
  // that reparents, the client is a descendant carrying WM_CLASS.
  Window top_client(Display* d, Window w) {
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      XFree(hint.res_name);
      XFree(hint.res_class);
      return w;
    }
    Window r, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return w;
    Window found = w;
    for (unsigned i = 0; i < n; ++i) {
      XClassHint h{};
      if (XGetClassHint(d, children[i], &h)) {
        XFree(h.res_name);
        XFree(h.res_class);
        found = children[i];
        break;
      }
    }
    if (children) XFree(children);
    return found;
  }

  // The desktop entries, read again now and then when a window matches none
  // (an application installed since).
  std::optional<desktop_entry::Entry> entry_for(std::string_view cls, std::string_view instance) {
    std::lock_guard lock(entries_mutex_);
    auto now = std::chrono::steady_clock::now();
    if (!loaded_) {
      entries_ = desktop_entry::load_all();
      loaded_ = now;
    }
    auto e = desktop_entry::find_for_window(entries_, cls, instance);
    if (!e && now - *loaded_ > std::chrono::seconds(10)) {
      entries_ = desktop_entry::load_all();
      loaded_ = now;
      e = desktop_entry::find_for_window(entries_, cls, instance);
    }
    return e;
  }

  std::optional<AppInfo> app_for_window(Display* d, Window w) {
    XClassHint hint{};
    std::string cls, instance;
    if (XGetClassHint(d, w, &hint)) {
      if (hint.res_class) cls = hint.res_class;
      if (hint.res_name) instance = hint.res_name;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (cls.empty() && instance.empty() && xres_) {
      // No class: the owning process's name serves for both.
      if (auto pid = window_pid(d, w))
        if (auto comm = process_name(*pid)) cls = instance = *comm;
    }
    if (cls.empty() && instance.empty()) return std::nullopt;
    if (auto e = entry_for(cls, instance)) return app_info(e->name, e->id);
    return app_info(cls.empty() ? instance : cls, std::nullopt);
  }

  std::mutex query_mutex_;
  Display* query_;
  std::string display_name_;
  bool xres_;
  Atoms atoms_;
  std::mutex entries_mutex_;
  std::vector<desktop_entry::Entry> entries_;
  std::optional<std::chrono::steady_clock::time_point> loaded_;
};

std::vector<RunningApp> X11Desktop::running() {
  std::lock_guard lock(query_mutex_);
  Display* d = query_;
  const Window root = DefaultRootWindow(d);
  std::vector<Window> windows;
  bool managed = wm_publishes_active(d);
  if (managed) {
    for (auto w : list_property(d, root, atoms_.client_list, XA_WINDOW)) windows.push_back(Window(w));
  } else {
    // No window manager: the mapped top-level windows.
    Window r, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, root, &r, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable && !attrs.override_redirect)
          windows.push_back(children[i]);
      }
      if (children) XFree(children);
    }
  }
  std::vector<RunningApp> apps;
  for (Window w : windows) {
    auto info = app_for_window(d, w);
    if (!info) continue;
    // An ordinary application window: of the normal type (or of none) and
    // shown in the task bar.
    auto types = list_property(d, w, atoms_.type, XA_ATOM);
    auto states = list_property(d, w, atoms_.state, XA_ATOM);
    bool regular = types.empty() || std::find(types.begin(), types.end(), atoms_.type_normal) != types.end();
    if (std::find(states.begin(), states.end(), atoms_.skip_taskbar) != states.end()) regular = false;
    apps.push_back(RunningApp{info->name, info->bundle, regular});
  }
  return apps;
}

std::optional<std::string> X11Desktop::observe_forever(const Broadcast<AppInfo>& tx) {
  // Events get a connection of their own; queries from other threads keep
  // theirs.
  Display* d = x11::open_display(display_name_);
  if (!d) return "cannot open the X display";
  if (!wm_publishes_active(d)) {
    XCloseDisplay(d);
    return "no window manager publishes the active window";
  }
  const Window root = DefaultRootWindow(d);
  XSelectInput(d, root, PropertyChangeMask);
  XFlush(d);
  logger()->info("focus observer installed (_NET_ACTIVE_WINDOW events)");
  Window last_window = kNone;
  std::optional<AppInfo> last_app;
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != PropertyNotify || ev.xproperty.window != root || ev.xproperty.atom != atoms_.active) continue;
    auto active = list_property(d, root, atoms_.active, XA_WINDOW);
    const Window w = active.empty() ? kNone : Window(active[0]);
    if (w == last_window) continue;  // the same window set again
    last_window = w;
    if (w == kNone) {
      last_app.reset();
      continue;
    }
    auto app = app_for_window(d, w);
    logger()->debug("active window {:#x}: {}", w, app ? app->name : std::string("(unnamed)"));
    // Another window of the application already in front is no activation.
    if (!app || app == last_app) continue;
    last_app = app;
    tx.send(*app);
  }
}

}  // namespace

std::shared_ptr<Desktop> make_x11_desktop(const std::string& display) { return X11Desktop::open(display); }

}  // namespace pointwell::focus
