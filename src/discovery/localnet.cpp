/*
 * Runs an endless loop that browses for the server's own service record and tells the user when it
 * stays out of sight. `watch` puts a SelfCheck on a detached thread, `run` paces the cycles, and
 * `cycle` asks `can_see_itself`, which opens a new browser, looks through its events for the one
 * wanted name and shuts it down again. What touches the system goes through Services, so the loop
 * is the same on both platforms and only the dialogs and the settings page differ. The SelfCheck's
 * state belongs to that one thread and has no lock.
 */
#include "discovery/localnet.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "base/logging.h"
#include "base/process.h"
#include "base/text.h"
#include "discovery/discovery.h"

namespace pointwell::localnet {
namespace {

logging::Logger& logger() {
  static auto l = logging::get("pointwell_server::localnet");
  return l;
}

constexpr const char* kActivate = "tell application \"System Events\" to activate";
constexpr const char* kProblemDialog =
    "display dialog \"Pointwell Server is running, but it cannot see itself on this network, so your phone will "
    "not find this Mac either.\\n\\nThe usual cause is that macOS was asked whether Pointwell Server could find "
    "devices on the local network, and the answer was no.\\n\\nTurn Pointwell Server back on under Local Network, "
    "then quit and reopen it.\" with title \"Pointwell cannot reach your network\" buttons {\"Later\", \"Open "
    "Settings\"} default button \"Open Settings\" with icon caution";
// "giving up after 30" closes this dialog by itself, so an unattended computer does not hold up
// the check's thread. The problem dialog has no such limit and waits for an answer.
constexpr const char* kRecoveryDialog =
    "display dialog \"Pointwell Server can see this network again. Your phone should find this Mac now.\" with "
    "title \"Pointwell\" buttons {\"OK\"} default button \"OK\" with icon note giving up after 30";
constexpr const char* kSettingsPage = "x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork";

// The Linux desktop's wording: there is no permission to blame there.
constexpr const char* kDesktopProblemText =
    "Pointwell Server is running, but it cannot see itself on this network, so your phone will not find this "
    "computer either.\n\nThe usual cause is a firewall that blocks mDNS (UDP port 5353) on this computer.";
constexpr const char* kDesktopRecoveryText =
    "Pointwell Server can see this network again. Your phone should find this computer now.";

void name_this_thread(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

}  // namespace

// A key that is absent keeps its default: "first=500,retry=100" gives 500 ms and 100 ms, while
// cycle stays at 300000 ms and browse at 20000 ms.
Timing Timing::from_env() {
  Timing t;
  auto o = discovery::test_timing_overrides();
  if (o.count("first")) t.first = o["first"];
  if (o.count("retry")) t.retry = o["retry"];
  if (o.count("cycle")) t.cycle = o["cycle"];
  if (o.count("browse")) t.browse = o["browse"];
  return t;
}

namespace macos {

bool ask() {
  auto ran = run_capture({"osascript", "-e", kActivate, "-e", kProblemDialog});
  // A dialog that could not be run counts as "Later": the settings stay closed.
  if (!ran.ok()) return false;
  // osascript prints the pressed button, as in "button returned:Open Settings"; a press on "Later"
  // lacks that text and gives false.
  return lossy_utf8(ran->out).find("Open Settings") != std::string::npos;
}

void confirm_recovered() { (void)run_capture({"osascript", "-e", kActivate, "-e", kRecoveryDialog}); }

}  // namespace macos

namespace desktop {

bool ask() {
  if (!find_on_path("zenity")) return false;
  (void)run_capture({"zenity", "--warning", "--title=Pointwell cannot reach your network",
                     std::string("--text=") + kDesktopProblemText});
  return false;
}

void confirm_recovered() {
  if (!find_on_path("zenity")) return;
  (void)run_capture(
      {"zenity", "--info", "--title=Pointwell", std::string("--text=") + kDesktopRecoveryText, "--timeout=30"});
}

}  // namespace desktop

Services Services::system() {
  Services s;
  s.make_browser = [] { return mdns::make_browser(); };
#ifdef __APPLE__
  s.ask = macos::ask;
  s.confirm_recovered = macos::confirm_recovered;
  s.open_settings = [] { (void)run_capture({"open", kSettingsPage}); };
#else
  s.ask = desktop::ask;
  s.confirm_recovered = desktop::confirm_recovered;
  s.open_settings = [] {};
#endif
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.timing = Timing::from_env();
  return s;
}

bool can_see_itself(const std::string& instance, const std::string& type, const Services& services) {
  auto browser = services.make_browser();
  if (!browser.ok()) {
    logger()->warn("could not start a browse daemon for the self-check: {}", browser.error().render());
    // A browser that cannot start tells nothing about the record, so the answer is "seen"; false
    // would make `cycle` blame the network and show the dialog.
    return true;
  }
  auto& b = **browser;
  if (auto s = b.browse(type); !s.ok()) {
    logger()->warn("could not browse for the self-check: {}", s.error().render());
    b.shutdown();
    return true;
  }
  const std::string wanted = instance + "." + type;
  // One deadline covers the whole browse, so a stream of unrelated events cannot stretch it: with
  // 20 s allowed and 15 s gone, the next wait is at most 5 s.
  const auto deadline = services.now() + services.timing.browse;
  bool seen = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - services.now());
    if (left <= std::chrono::milliseconds::zero()) break;
    auto event = b.next(left);
    if (!event) break;
    if (event->kind == mdns::BrowseEvent::Kind::Resolved && event->full_name == wanted) {
      seen = true;
      break;
    }
  }
  b.shutdown();
  return seen;
}

bool can_see_itself(const std::string& instance, const std::string& type) {
  return can_see_itself(instance, type, Services::system());
}

SelfCheck::SelfCheck(std::string instance, std::string type, std::function<bool()> routable, Services services)
    : instance_(std::move(instance)),
      type_(std::move(type)),
      routable_(std::move(routable)),
      services_(std::move(services)) {}

void SelfCheck::cycle() {
  bool failed = false;
  for (;;) {
    // Without a routable address the record could not be found by anyone, so this waits and asks
    // again instead of browsing. `failed` is kept across such a wait.
    if (!routable_()) {
      services_.sleep(services_.timing.retry);
      continue;
    }
    if (can_see_itself(instance_, type_, services_)) break;
    if (!failed) {
      logger()->warn(
          "this server cannot find its own mDNS record; phones will not find it either. On macOS the likeliest "
          "cause is the Local Network permission.");
      if (services_.ask()) services_.open_settings();
      failed = true;
    }
    // With the default timing a failing try takes up to 20 s of browsing plus this 30 s pause, so
    // the record is looked for about every 50 s.
    services_.sleep(services_.timing.retry);
  }
  if (failed) {
    logger()->info("this server can be discovered again");
    services_.confirm_recovered();
  } else if (!passed_logged_) {
    logger()->info("discovery self-check passed: this server can see its own record name={}", instance_);
    // Set only by a cycle that passed at the first browse, so the success line is logged once in
    // the life of the process, not every five minutes.
    passed_logged_ = true;
  }
}

void SelfCheck::run() {
  services_.sleep(services_.timing.first);
  for (;;) {
    cycle();
    services_.sleep(services_.timing.cycle);
  }
}

void watch(const std::string& instance, const std::string& type, std::function<bool()> routable) {
  try {
    // The thread's lambda holds its own copy of this shared_ptr, which keeps the SelfCheck alive
    // after `watch` has returned.
    auto check = std::make_shared<SelfCheck>(instance, type, std::move(routable), Services::system());
    std::thread([check] {
      name_this_thread("localnet-selfcheck");
      check->run();
    }).detach();
  } catch (const std::system_error& e) {
    logger()->warn("discovery self-check not started ({})", e.what());
  }
}

}  // namespace pointwell::localnet
