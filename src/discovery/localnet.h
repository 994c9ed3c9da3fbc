// The local-network self-check: a background thread that browses for this
// server's own service record with a second, independent responder. When the
// server cannot see itself while it has a reachable address, phones cannot
// see it either (on macOS usually because the Local Network permission was
// refused): the check warns once per cycle and shows a dialog, and says so
// again when the record becomes visible.
//
// Started by discovery::advertise after the record is registered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "discovery/mdns.h"

namespace pointwell::localnet {

// The check's pauses and the browse limit. Tests shorten them through
// POINTWELL_TEST_MDNS_TIMING ("first=...,retry=...,cycle=...,browse=...",
// milliseconds); nothing else sets it.
struct Timing {
  std::chrono::milliseconds first{8'000};
  std::chrono::milliseconds retry{30'000};
  std::chrono::milliseconds cycle{300'000};
  std::chrono::milliseconds browse{20'000};
  static Timing from_env();
};

// What the check needs from the system; tests replace each.
struct Services {
  std::function<Result<std::unique_ptr<mdns::Browser>>()> make_browser;
  // The problem dialog; true when the user chose to open the settings.
  std::function<bool()> ask;
  // The recovery dialog.
  std::function<void()> confirm_recovered;
  // Opens the settings page and waits for the opener to end.
  std::function<void()> open_settings;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  Timing timing;

  // The real browser, this platform's dialogs, sleep and clock.
  static Services system();
};

// Whether a browse for `type` resolves "{instance}.{type}" within the browse
// limit. True also when the check cannot run (the browser cannot be created
// or cannot browse; both logged at WARN).
bool can_see_itself(const std::string& instance, const std::string& type, const Services& services);
bool can_see_itself(const std::string& instance, const std::string& type);

// The check's state across cycles.
class SelfCheck {
 public:
  SelfCheck(std::string instance, std::string type, std::function<bool()> routable, Services services);

  // One cycle: waits while there is no routable address, browses until the
  // record is seen (warning and asking once), then reports. Returns when the
  // record was seen.
  void cycle();

  // Never returns: the first pause, then cycles with the pause between.
  [[noreturn]] void run();

 private:
  std::string instance_;
  std::string type_;
  std::function<bool()> routable_;
  Services services_;
  bool passed_logged_ = false;
};

// Starts the "localnet-selfcheck" thread and returns at once; when it cannot
// be started, logs at WARN "discovery self-check not started (...)".
void watch(const std::string& instance, const std::string& type, std::function<bool()> routable);

// The dialogs shown through osascript on macOS.
namespace macos {
bool ask();
void confirm_recovered();
}  // namespace macos

// The dialogs on a Linux desktop, through zenity when it is installed
// (nothing is shown otherwise). There is no settings page to offer.
namespace desktop {
bool ask();
void confirm_recovered();
}  // namespace desktop

}  // namespace pointwell::localnet
