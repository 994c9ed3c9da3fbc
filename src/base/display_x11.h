// The one place X11 connections are prepared and opened, for every X11
// backend (input, capture, clipboard, focus, media keys).
//
// Xlib has a single process-wide error handler, and its default one ends the
// process; `prepare` installs, once, `XInitThreads` and a handler that logs
// the error instead. Code that expects an error (checking whether the server
// accepted a request) holds an `ErrorTrap` on its thread meanwhile: errors
// reaching that thread are counted there instead of logged, and no other
// thread's errors are affected.
//
// Include this before any project header: Xlib's macros (Status, ...) are
// undone by the including backend.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace pointwell::x11 {

// Once per process: XInitThreads and the logging error handler.
void prepare();

// Opens the display `name` (empty: the one DISPLAY names) after `prepare`.
// Null on failure, with `why` set to "no X display (DISPLAY is not set)" or
// "cannot open the X display {name}".
Display* open_display(const std::string& name, std::string* why = nullptr);

// The display name `open_display` would use for `name`; empty when none.
std::string display_name(const std::string& name);

// While alive, X errors handled on this thread are counted here instead of
// logged. Traps nest; the innermost counts.
class ErrorTrap {
 public:
  ErrorTrap();
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // How many errors came, and the code of the last one.
  int count() const { return count_; }
  int last_code() const { return last_code_; }

 private:
  friend int handle_error(Display*, XErrorEvent*);
  ErrorTrap* outer_;
  int count_ = 0;
  int last_code_ = 0;
};

}  // namespace pointwell::x11
