#include "app/permission.h"

#include <pthread.h>

#include <cstdlib>
#include <thread>

#include "base/logging.h"
#include "base/text.h"
#if defined(__APPLE__)
#include "input/event_injector.h"
#endif

namespace pointwell::permission {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::permission");
  return log;
}

constexpr const char* kActivate = "tell application \"System Events\" to activate";

// Runs a dialog; true when the user chose "Open Settings".
bool chose_settings(const Ops& ops, const char* dialog) {
  auto out = ops.run({"osascript", "-e", kActivate, "-e", dialog});
  if (!out.ok()) return false;
  return lossy_utf8(out->out).find("Open Settings") != std::string::npos;
}

std::atomic<bool> screen_watch_started{false};

}  // namespace

Ops system_ops() {
  Ops ops;
  ops.run = [](const std::vector<std::string>& argv) {
    RunOptions options;
    options.output_limit = 64 * 1024;
    return run_capture(argv, options);
  };
  ops.spawn = [](const std::vector<std::string>& argv) { return spawn_detached(argv); };
  ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  ops.exit = [](int status) {
    logging::flush();
    std::_Exit(status);
  };
  ops.start_thread = [](const std::string& name, std::function<void()> body) {
    try {
      std::thread([name, body = std::move(body)] {
#if defined(__APPLE__)
        pthread_setname_np(name.c_str());
#else
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
        body();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  ops.accessibility_trusted = [] {
#if defined(__APPLE__)
    return input::macos_accessibility_trusted();
#else
    return true;
#endif
  };
  ops.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  ops.locate = relocate::system_ops();
  return ops;
}

namespace macos {

const char* const kAccessibilityDialog =
    "display dialog \"Pointwell Server can talk to your phone, but macOS has not yet let it move the pointer or "
    "type.\\n\\nTurn on Pointwell Server under Accessibility and it will start working straight away.\" with title "
    "\"Pointwell needs one permission\" buttons {\"Later\", \"Open Settings\"} default button \"Open Settings\" with "
    "icon caution";
const char* const kScreenRecordingDialog =
    "display dialog \"Pointwell Server can see your phone, but macOS has not yet let it see this screen, so the live "
    "picture cannot start.\\n\\nTurn on Pointwell Server under Screen Recording and it will start working straight "
    "away.\" with title \"Pointwell needs one more permission\" buttons {\"Later\", \"Open Settings\"} default "
    "button \"Open Settings\" with icon caution";
const char* const kRestartByHandDialog =
    "display dialog \"Pointwell Server can now control this Mac. Quit and reopen it, or just restart your Mac, and "
    "your phone will work.\" with title \"Pointwell\" buttons {\"OK\"} default button \"OK\" with icon note giving "
    "up after 30";

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void open_pane(const Ops& ops, const std::string& address) { (void)ops.run({"open", address}); }

void ask(const Ops& ops) {
  if (chose_settings(ops, kAccessibilityDialog)) open_pane(ops, kAccessibilityPane);
}

void ask_screen_recording(const Ops& ops) {
  if (chose_settings(ops, kScreenRecordingDialog)) open_pane(ops, kScreenRecordingPane);
}

void ask_screen_recording() { ask_screen_recording(system_ops()); }

bool screen_granted_freshly(const Ops& ops) {
  auto exe = ops.locate.executable_path();
  if (!exe) return false;
  auto out = ops.run({exe->string(), "--check-screen"});
  return out.ok() && out->status == 0;
}

void relaunch_for(const Ops& ops, const std::string& permission) {
  if (ops.getenv("POINTWELL_LAUNCHD")) {
    logger()->info("{} granted; restarting to pick it up (launchd brings this back)", permission);
    ops.sleep(std::chrono::milliseconds(300));
    ops.exit(0);
    return;
  }
  auto bundle = relocate::bundle_path(ops.locate);
  if (!bundle) return;
  const std::string path = lossy_utf8(bundle->string());
  logger()->info("{} granted; reopening this server so the grant counts bundle={}", permission, path);
  (void)ops.spawn({"/bin/sh", "-c", "sleep 2; /usr/bin/open " + shell_quote(path)});
  ops.sleep(std::chrono::milliseconds(300));
  ops.exit(0);
}

void ensure(const Ops& ops) {
  if (ops.accessibility_trusted()) return;
  (void)ops.start_thread("accessibility-watch", [ops] {
    logger()->warn("Accessibility not granted, the cursor will not move. Asking.");
    ask(ops);
    while (!ops.accessibility_trusted()) ops.sleep(std::chrono::seconds(2));
    relaunch_for(ops, "Accessibility");
    logger()->info("Accessibility granted. Restart Pointwell Server to start injecting.");
    (void)ops.run({"osascript", "-e", kActivate, "-e", kRestartByHandDialog});
  });
}

void ensure() { ensure(system_ops()); }

void watch_screen_recording(const Ops& ops, std::atomic<bool>& started) {
  if (started.exchange(true)) return;
  (void)ops.start_thread("screen-permission-watch", [ops] {
    do {
      ops.sleep(std::chrono::seconds(3));
    } while (!screen_granted_freshly(ops));
    relaunch_for(ops, "Screen Recording");
    logger()->info("Screen Recording granted. Restart Pointwell Server to start streaming.");
  });
}

void watch_screen_recording() { watch_screen_recording(system_ops(), screen_watch_started); }

}  // namespace macos
}  // namespace pointwell::permission
