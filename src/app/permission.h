// The two privacy permissions the server needs on macOS: Accessibility (to
// move the pointer and type) and Screen Recording (to stream the screen).
//
// Neither can be granted by the program: the user is asked with a dialog
// whose button opens the right System Settings pane, a background thread
// watches until the grant arrives, and the server then restarts, because a
// running process does not see a grant it did not start with. `main` calls
// `macos::ensure` at start-up; the screen-capture backend calls
// `macos::watch_screen_recording` and `macos::ask_screen_recording` when
// capture is refused.
//
// Everything that touches the system goes through `Ops`, so every rule is
// tested on any platform with fakes; `system_ops` gives the real ones.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/relocate.h"
#include "base/error.h"
#include "base/process.h"

namespace pointwell::permission {

struct Ops {
  // Runs a program and waits for it (osascript, open, our own executable).
  std::function<Result<ProcessOutput>(const std::vector<std::string>& argv)> run;
  // Starts a program and lets it go (the delayed reopen).
  std::function<Status(const std::vector<std::string>& argv)> spawn;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Ends the process.
  std::function<void(int status)> exit;
  // Starts a detached thread with this name; false when it cannot start.
  std::function<bool(const std::string& name, std::function<void()> body)> start_thread;
  // Whether this process may post input events (AXIsProcessTrusted).
  std::function<bool()> accessibility_trusted;
  // An environment variable of this process.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Where the executable and its bundle are (relocate.h).
  relocate::Ops locate;
};

// The operations of this computer. Without macOS, Accessibility counts as
// granted (there is nothing to ask for).
Ops system_ops();

namespace macos {

inline constexpr const char* kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr const char* kScreenRecordingPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

// The dialogs' AppleScript (`display dialog` scripts).
extern const char* const kAccessibilityDialog;
extern const char* const kScreenRecordingDialog;
extern const char* const kRestartByHandDialog;

// At start-up: returns at once; when Accessibility is missing, starts the
// "accessibility-watch" thread, which asks, polls every 2 seconds until the
// grant and then restarts the server (or tells the user to).
void ensure(const Ops& ops);
void ensure();

// Shows the Accessibility request and opens its pane when the user chooses
// "Open Settings"; returns when the dialog is closed.
void ask(const Ops& ops);

// The same for Screen Recording.
void ask_screen_recording(const Ops& ops);
void ask_screen_recording();

// Starts the "screen-permission-watch" thread unless `started` was already
// set: every 3 seconds it asks a fresh process whether Screen Recording is
// granted, then restarts the server.
void watch_screen_recording(const Ops& ops, std::atomic<bool>& started);
// With the process-wide flag: at most one watch per process.
void watch_screen_recording();

// Runs our own executable with `--check-screen`: true when it exited 0.
bool screen_granted_freshly(const Ops& ops);

// Restarts the server so that a new grant of `permission` ("Accessibility",
// "Screen Recording") counts: under the login agent (POINTWELL_LAUNCHD) by
// exiting, inside a bundle by a delayed `open` of the bundle and exiting.
// Returns only when no restart is possible.
void relaunch_for(const Ops& ops, const std::string& permission);

// Opens a System Settings pane by its address.
void open_pane(const Ops& ops, const std::string& address);

// `text` quoted for a POSIX shell: each ' becomes '\'' and the whole is put
// between single quotes.
std::string shell_quote(const std::string& text);

}  // namespace macos
}  // namespace pointwell::permission
