// Keeping the application where its permissions stick.
//
// macOS runs an application opened straight from a download from a
// randomised, read-only copy ("App Translocation"), and permissions granted
// to that copy are forgotten at the next launch. At start-up `main` calls
// `ensure_stable_location`: a translocated server copies its bundle into
// ~/Applications, clears the quarantine mark, opens the copy and ends. The
// permission watch (permission.h) uses `bundle_path` to reopen the
// application after a grant.
//
// Everything that touches the system goes through `Ops`, so the rules are
// the same on every platform and are tested with fakes and temporary
// folders; `system_ops` gives the real operations.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace pointwell::relocate {

struct Ops {
  // The path of the running executable; nothing when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> executable_path;
  // The user's home folder; nothing when unknown.
  std::function<std::optional<std::filesystem::path>()> home;
  // An environment variable of this process.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Runs a program with extra environment variables and waits for it.
  std::function<Result<ProcessOutput>(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::optional<std::string>>& env)>
      run;
  // Creates a folder with its parents; removes a folder tree.
  std::function<Status(const std::filesystem::path&)> create_directories;
  std::function<Status(const std::filesystem::path&)> remove_all;
  // Ends the process.
  std::function<void(int status)> exit;
};

// The operations of this computer.
Ops system_ops();

// The nearest enclosing folder of the executable whose extension is exactly
// ".app" (the executable itself included); nothing outside any bundle.
std::optional<std::filesystem::path> bundle_path(const Ops& ops);
std::optional<std::filesystem::path> bundle_path();

// True when a component of `bundle` is exactly "AppTranslocation".
bool is_translocated(const std::filesystem::path& bundle);

// Relocates a translocated application bundle to ~/Applications and ends
// the process with status 0 once the copy was opened. Returns when there is
// nothing to do (POINTWELL_RELOCATED set, no bundle, not translocated) or
// when a step failed (logged at ERROR; the server runs on where it is).
void ensure_stable_location(const Ops& ops);
void ensure_stable_location();

// Tells the user that the application moved itself (a notice dialog through
// osascript, given up after 20 seconds) and logs it.
void say_it_moved(const Ops& ops, const std::filesystem::path& target);

// The notice dialog's AppleScript.
extern const char* const kMovedDialog;

}  // namespace pointwell::relocate
