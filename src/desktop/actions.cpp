#include "desktop/actions.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/logging.h"
#include "base/text.h"
#include "desktop/desktop_entry.h"
#include "desktop/mediakeys.h"

namespace pointwell {
namespace actions {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::actions");
  return log;
}

// How long an opener may take before we stop waiting for it. Openers return
// once the application has been asked to open; one that waits for the
// application itself would otherwise hold a worker for as long as it runs.
constexpr std::chrono::seconds kOpenerLimit{30};

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(ws);
  return std::string(s.substr(first, last - first + 1));
}

const MediaAction* find_media(const std::string& name) {
  for (const auto& a : kMediaActions)
    if (a.name == name) return &a;
  return nullptr;
}

// Runs a program and fails unless it ends successfully: "{program} failed:
// {stderr}" ("{what} failed" when it printed nothing); "spawning {program}"
// over the system error when it cannot start.
Result<ProcessOutput> run_checked(const Runner& run, const std::vector<std::string>& argv, const std::string& what,
                                  const RunOptions& options = {}) {
  auto out = run(argv, options);
  if (!out.ok()) return std::move(out).error().context("spawning " + argv[0]);
  if (!out->success()) {
    std::string err = trim(lossy_utf8(out->err));
    if (err.empty()) return Error(what + " failed");
    return Error(what + " failed: " + err);
  }
  return out;
}

Status clamp_and(int64_t level, const std::function<Status(int64_t)>& set) {
  return set(std::clamp<int64_t>(level, 0, 100));
}

// ---------------------------------------------------------------------------
// macOS

constexpr const char* kReadVolume = "output volume of (get volume settings)";
constexpr const char* kReadMuted = "output muted of (get volume settings)";

std::string media_script(std::string_view command) {
  std::string c(command);
  return "if application \"Spotify\" is running then\n    tell application \"Spotify\" to " + c +
         "\nelse if application \"Music\" is running then\n    tell application \"Music\" to " + c +
         "\nelse\n    return \"no-player\"\nend if";
}

// `/usr/bin/open` with `args`, waited for.
Status spawn_open(const Runner& run, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/open"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = run(argv, {.timeout = kOpenerLimit, .capture = false});
  if (!out.ok()) return std::move(out).error();
  if (!out->success()) return Error("open " + quote_list(args) + " failed with " + exit_text(*out));
  return {};
}

// ---------------------------------------------------------------------------
// Linux

const std::string kSink = "@DEFAULT_SINK@";

// pactl's messages are translated; its answers are read in the C locale.
RunOptions c_locale() {
  RunOptions o;
  o.env["LC_ALL"] = "C";
  return o;
}

Result<std::string> pactl(const Runner& run, std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  auto out = run_checked(run, args, "pactl", c_locale());
  PW_TRY(out);
  return trim(lossy_utf8(out->out));
}

// Runs an opener and fails unless it ends successfully:
// "{program} {args} failed with {how it ended}".
Status run_opener(const Runner& run, const std::vector<std::string>& argv) {
  auto out = run(argv, {.timeout = kOpenerLimit, .capture = false});
  if (!out.ok()) return std::move(out).error();
  if (!out->success()) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    return Error(argv[0] + " " + quote_list(args) + " failed with " + exit_text(*out));
  }
  return {};
}

// The login session this server runs in: XDG_SESSION_ID, else the user's
// graphical session as logind knows it.
Result<std::string> login_session(const Services& s) {
  if (auto id = s.env ? s.env("XDG_SESSION_ID") : std::nullopt; id && !id->empty()) return *id;
  auto out = run_checked(s.run, {"loginctl", "show-user", std::to_string(::getuid()), "--property=Display", "--value"},
                         "loginctl show-user");
  PW_TRY(out);
  std::string id = trim(lossy_utf8(out->out));
  if (id.empty()) return Error("no graphical login session to end");
  return id;
}

}  // namespace

std::string quote(std::string_view text) {
  // The log escape never writes a double quote, so escaping them after it is
  // safe.
  std::string out = "\"";
  for (char ch : escape_for_log(text)) {
    if (ch == '"') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string quote_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote(items[i]);
  }
  return out + "]";
}

std::string exit_text(const ProcessOutput& out) {
  if (out.signal) return "signal: " + std::to_string(out.signal);
  return "exit status: " + std::to_string(out.status);
}

Result<std::string> osascript(const Runner& run, const std::string& script) {
  auto out = run_checked(run, {"osascript", "-e", script}, "osascript");
  PW_TRY(out);
  return trim(lossy_utf8(out->out));
}

std::optional<int64_t> parse_pactl_volume(std::string_view output) {
  // "Volume: front-left: 32768 /  50% / -18.06 dB,   front-right: ..."
  for (size_t pct = output.find('%'); pct != std::string_view::npos; pct = output.find('%', pct + 1)) {
    size_t start = pct;
    while (start > 0 && output[start - 1] >= '0' && output[start - 1] <= '9') --start;
    if (start == pct) continue;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(output.data() + start, output.data() + pct, v);
    if (ec == std::errc() && end == output.data() + pct) return v;
  }
  return std::nullopt;
}

SystemActions macos(Services s) {
  SystemActions a;
  Runner run = s.run;
  a.volume_get = [run]() -> Result<int64_t> {
    auto out = osascript(run, kReadVolume);
    PW_TRY(out);
    const std::string& text = *out;
    int64_t v = 0;
    const char* first = text.data();
    if (!text.empty() && text[0] == '+') ++first;
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      return Error("not an integer: " + quote(text)).context("parsing volume");
    return v;
  };
  a.volume_set = [run](int64_t level) -> Status {
    return clamp_and(level, [&](int64_t v) -> Status {
      auto out = osascript(run, "set volume output volume " + std::to_string(v));
      PW_TRY(out);
      return {};
    });
  };
  a.mute_toggle = [run]() -> Status {
    auto muted = osascript(run, kReadMuted);
    PW_TRY(muted);
    auto out = osascript(run, std::string("set volume output muted ") + (*muted == "true" ? "false" : "true"));
    PW_TRY(out);
    return {};
  };
  a.media = [run, press = s.press_media_key](const std::string& name) -> Status {
    const MediaAction* act = find_media(name);
    if (!act) return Error("unknown media action: " + name);
    Status pressed = press ? press(act->key) : Status(Error("no media keys"));
    if (pressed.ok()) return {};
    logger()->warn("media key failed ({}); falling back to AppleScript", pressed.error().render());
    auto out = osascript(run, media_script(act->applescript));
    PW_TRY(out);
    if (*out == "no-player") return Error("no media player running (Spotify/Music)");
    return {};
  };
  a.power = [run](const std::string& name) -> Status {
    if (name == "sleep") {
      auto out = run({"pmset", "sleepnow"}, {});
      if (!out.ok()) return std::move(out).error().context("spawning pmset");
      if (!out->success()) return Error("pmset sleepnow failed");
      return {};
    }
    std::string verb;
    if (name == "logoff") verb = "log out";
    else if (name == "restart") verb = "restart";
    else if (name == "shutdown") verb = "shut down";
    else return Error("unknown power action: " + name);
    auto out = osascript(run, "tell application \"System Events\" to " + verb);
    PW_TRY(out);
    return {};
  };
  a.open_url = [run](const std::string& url) { return spawn_open(run, {"--", url}); };
  a.open_app = [run](const std::string& app) { return spawn_open(run, {"-a", app}); };
  return a;
}

SystemActions linux_desktop(Services s) {
  SystemActions a;
  Runner run = s.run;
  a.volume_get = [run]() -> Result<int64_t> {
    auto out = pactl(run, {"get-sink-volume", kSink});
    PW_TRY(out);
    auto v = parse_pactl_volume(*out);
    if (!v) return Error("no volume in percent in " + quote(*out)).context("parsing volume");
    return *v;
  };
  a.volume_set = [run](int64_t level) -> Status {
    return clamp_and(level, [&](int64_t v) -> Status {
      auto out = pactl(run, {"set-sink-volume", kSink, std::to_string(v) + "%"});
      PW_TRY(out);
      return {};
    });
  };
  a.mute_toggle = [run]() -> Status {
    auto state = pactl(run, {"get-sink-mute", kSink});
    PW_TRY(state);
    const bool muted = *state == "Mute: yes";
    auto out = pactl(run, {"set-sink-mute", kSink, muted ? "0" : "1"});
    PW_TRY(out);
    return {};
  };
  a.media = [run, press = s.press_media_key](const std::string& name) -> Status {
    const MediaAction* act = find_media(name);
    if (!act) return Error("unknown media action: " + name);
    Status pressed = press ? press(act->key) : Status(Error("no media keys"));
    if (pressed.ok()) return {};
    logger()->warn("media key failed ({}); falling back to playerctl", pressed.error().render());
    auto out = run({"playerctl", std::string(act->playerctl)}, {});
    if (!out.ok()) return std::move(out).error().context("spawning playerctl");
    if (out->success()) return {};
    std::string err = trim(lossy_utf8(out->err));
    if (err.find("No players found") != std::string::npos) return Error("no media player running");
    return Error("playerctl failed: " + err);
  };
  a.power = [s](const std::string& name) -> Status {
    std::vector<std::string> argv;
    if (name == "sleep") {
      argv = {"systemctl", "suspend"};
    } else if (name == "logoff") {
      auto id = login_session(s);
      PW_TRY(id);
      argv = {"loginctl", "terminate-session", *id};
    } else if (name == "lock") {
      // The desktop's own screen locker, through logind.
      auto id = login_session(s);
      PW_TRY(id);
      argv = {"loginctl", "lock-session", *id};
    } else if (name == "restart") {
      argv = {"systemctl", "reboot"};
    } else if (name == "shutdown") {
      argv = {"systemctl", "poweroff"};
    } else {
      return Error("unknown power action: " + name);
    }
    auto out = run_checked(s.run, argv, argv[0] + " " + argv[1]);
    PW_TRY(out);
    return {};
  };
  a.open_url = [run](const std::string& url) { return run_opener(run, {"xdg-open", url}); };
  a.open_app = [s](const std::string& app) -> Status {
    if (!s.find_app) return Error("no application named " + quote(app));
    auto path = s.find_app(app);
    PW_TRY(path);
    return run_opener(s.run, {"gio", "launch", *path});
  };
  return a;
}

}  // namespace actions

SystemActions SystemActions::unavailable() {
  auto none = [] { return Error("system actions are not available in this build yet"); };
  return SystemActions{
      [none]() -> Result<int64_t> { return none(); },
      [none](int64_t) -> Status { return none(); },
      [none]() -> Status { return none(); },
      [none](const std::string&) -> Status { return none(); },
      [none](const std::string&) -> Status { return none(); },
      [none](const std::string&) -> Status { return none(); },
      [none](const std::string&) -> Status { return none(); },
  };
}

SystemActions SystemActions::platform() {
  actions::Services s;
  s.run = run_capture;
  s.press_media_key = mediakeys::press;
  s.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
#if defined(__APPLE__)
  return actions::macos(std::move(s));
#else
  s.find_app = [](const std::string& name) -> Result<std::string> {
    auto entry = desktop_entry::find_by_name(desktop_entry::load_all(), name);
    if (!entry) return Error("no application named " + actions::quote(name));
    return entry->path;
  };
  return actions::linux_desktop(std::move(s));
#endif
}

}  // namespace pointwell
