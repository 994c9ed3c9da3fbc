// `--install` and `--uninstall` on Linux: the server in this user's own
// account, started with the graphical session.
//
// Install copies the program to ~/.local/bin/pointwell-server (unless it
// already runs from there or from a package under /usr), writes a systemd
// user unit bound to graphical-session.target and enables and starts it
// with `systemctl --user`; where no systemd user manager answers it writes
// an XDG autostart entry instead. The files it writes carry a mark, so that
// uninstall removes exactly them (and the copied program, when install
// copied it) and never a file someone else wrote. The configuration, with
// the paired phones, is kept.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace pointwell::install {

inline constexpr const char* kUnitName = "pointwell-server.service";
inline constexpr const char* kProgramName = "pointwell-server";

// Where things go, and how `systemctl` is run; tests give their own.
struct Environment {
  std::filesystem::path home;         // $HOME; empty when unknown
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
  std::filesystem::path self;         // this program's file
  // Runs a program (looked up on PATH) and waits for it.
  std::function<Result<ProcessOutput>(const std::vector<std::string>&)> run;

  std::filesystem::path unit_path() const { return config_home / "systemd" / "user" / kUnitName; }
  std::filesystem::path autostart_path() const { return config_home / "autostart" / "pointwell-server.desktop"; }
  std::filesystem::path local_program() const { return home / ".local" / "bin" / kProgramName; }

  // This process's environment.
  static Environment system();
};

// The unit file for `program`, marked as ours; `copied` is recorded so that
// uninstall removes the program too.
std::string unit_text(const std::filesystem::path& program, bool copied);

// The autostart entry for `program`, marked the same way.
std::string autostart_text(const std::filesystem::path& program, bool copied);

// ExecStart= quoting (systemd) and Exec= quoting (desktop entries).
std::string systemd_quote(const std::string& arg);
std::string desktop_exec_quote(const std::string& arg);

// Both print what they did and how to undo it on `out`; they return the
// exit status, or the error that ends the process.
Result<int> install(const Environment& env, std::ostream& out);
Result<int> uninstall(const Environment& env, std::ostream& out);

}  // namespace pointwell::install
