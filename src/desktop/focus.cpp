#include "desktop/focus.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <pthread.h>
#else
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <locale>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "base/text.h"

namespace pointwell::focus {

#if defined(__APPLE__)
std::shared_ptr<Desktop> make_macos_desktop();
#endif

namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::focus");
  return log;
}

class Headless final : public Desktop {
 public:
  std::optional<std::string> observe_forever(const Broadcast<AppInfo>&) override { return "no desktop to observe"; }
  std::optional<AppInfo> frontmost() override { return std::nullopt; }
  std::vector<RunningApp> running() override { return {}; }
  std::optional<std::string> frontmost_window_owner() override { return std::nullopt; }
};

const std::locale& unicode_locale() {
  static const std::locale loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      try {
        return std::locale(name);
      } catch (const std::runtime_error&) {
      }
    }
    return std::locale::classic();
  }();
  return loc;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xc0 | (c >> 6));
    out += char(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += char(0xe0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  } else {
    out += char(0xf0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3f));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
}

// Lower case letter by letter with the Unicode tables of the C library.
std::string unicode_lower(std::string_view s) {
  const auto& ct = std::use_facet<std::ctype<wchar_t>>(unicode_locale());
  std::string out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      out += char(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
      ++p;
      continue;
    }
    size_t bad = 0;
    size_t n = utf8_sequence(p, end, bad);
    if (n == 0) {  // not UTF-8: kept as it is
      out.append(reinterpret_cast<const char*>(p), bad);
      p += bad;
      continue;
    }
    char32_t c = n == 2   ? char32_t(p[0] & 0x1f) << 6 | (p[1] & 0x3f)
                 : n == 3 ? char32_t(p[0] & 0x0f) << 12 | char32_t(p[1] & 0x3f) << 6 | (p[2] & 0x3f)
                          : char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3f) << 12 | char32_t(p[2] & 0x3f) << 6 |
                                (p[3] & 0x3f);
    p += n;
    if constexpr (sizeof(wchar_t) >= 4) c = char32_t(ct.tolower(wchar_t(c)));
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::shared_ptr<Desktop> headless_desktop() { return std::make_shared<Headless>(); }

std::shared_ptr<Desktop> system_desktop() {
  static std::once_flag once;
  static std::shared_ptr<Desktop> d;
  std::call_once(once, [] {
#if defined(__APPLE__)
    d = make_macos_desktop();
#elif defined(POINTWELL_HAVE_X11)
    const char* display = std::getenv("DISPLAY");
    if (display && *display) d = make_x11_desktop();
#endif
    if (!d) d = headless_desktop();
  });
  return d;
}

std::optional<AppInfo> app_info(std::optional<std::string> name, std::optional<std::string> bundle) {
  AppInfo info;
  if (name && !name->empty()) info.name = *name;
  else if (bundle) info.name = *bundle;
  if (info.name.empty()) return std::nullopt;
  info.bundle = std::move(bundle);
  return info;
}

Result<std::vector<AppInfo>> running_list(std::vector<RunningApp> apps) {
  struct Keyed {
    std::string key;
    AppInfo app;
  };
  std::vector<Keyed> keyed;
  for (auto& a : apps) {
    if (!a.regular || !a.name || a.name->empty()) continue;
    std::string key = unicode_lower(*a.name);
    keyed.push_back(Keyed{std::move(key), AppInfo{std::move(*a.name), std::move(a.bundle)}});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  // Equal entries share a key, so they sit in one run of equal keys; any
  // repeat within the run goes (not only a direct neighbour: two copies of
  // one application with a case variant of its name sorted between them
  // would otherwise both stay).
  std::vector<AppInfo> out;
  size_t run_start = 0;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0 && keyed[i].key != keyed[i - 1].key) run_start = out.size();
    if (std::find(out.begin() + run_start, out.end(), keyed[i].app) == out.end())
      out.push_back(std::move(keyed[i].app));
  }
  if (out.empty()) return Error("no regular applications reported");
  return out;
}

std::optional<AppInfo> frontmost() { return system_desktop()->frontmost(); }

Result<std::vector<AppInfo>> running_apps() { return running_list(system_desktop()->running()); }

std::optional<AppInfo> PollState::step(const std::optional<std::string>& owner) {
  if (!owner || owner->empty() || owner == last_) return std::nullopt;
  last_ = owner;
  return AppInfo{*owner, std::nullopt};
}

bool ActiveWindow::activated(const std::string& app, const std::string& window) {
  const bool changed = !front_ || front_->first != app;
  front_.emplace(app, window);
  return changed;
}

bool ActiveWindow::deactivated(const std::string& app, const std::string& window) {
  if (!front_ || front_->first != app || front_->second != window) return false;
  front_.reset();
  return true;
}

bool ActiveWindow::left(const std::string& app) {
  if (!front_ || front_->first != app) return false;
  front_.reset();
  return true;
}

std::optional<std::string> ActiveWindow::app() const {
  if (!front_) return std::nullopt;
  return front_->first;
}

void Desktop::pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void poll_loop(Desktop& desktop, const Broadcast<AppInfo>& tx) {
  PollState state;
  for (;;) {
    desktop.pause(std::chrono::milliseconds(300));
    if (auto change = state.step(desktop.frontmost_window_owner())) tx.send(std::move(*change));
  }
}

bool on_main_thread() {
#if defined(__APPLE__)
  return pthread_main_np() != 0;
#else
  return ::syscall(SYS_gettid) == ::getpid();
#endif
}

void run_on_main_thread(const Broadcast<AppInfo>& tx) {
  auto desktop = system_desktop();
  std::optional<std::string> error;
  if (!on_main_thread()) error = "not on the main thread";
  else error = desktop->observe_forever(tx);
  if (error) logger()->warn("focus observer unavailable ({}); falling back to polling", *error);
  else logger()->warn("run loop returned unexpectedly; falling back to polling");
  poll_loop(*desktop, tx);
}

}  // namespace pointwell::focus
