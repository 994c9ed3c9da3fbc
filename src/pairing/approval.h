// The approval dialog: a native dialog on the computer that names a phone
// which is not trusted yet and asks whether it may take control. It is the
// shortcut to typing the PIN; the session raises it for a phone that says
// hello without a valid token and keeps accepting the PIN meanwhile.
//
// The dialog is shown by `osascript` on macOS and by `zenity` elsewhere, each
// given an argument list (never a shell). Both get the same text, the buttons
// "Deny" and "Allow" with "Allow" the default, the title "Pointwell" and a
// 40-second limit after which the dialog gives up by itself. Without a
// dialog program (or, for zenity, without a display) every question is
// answered `NoAnswer` at once.
//
// Everything here blocks; the server runs `ask` on its pool for blocking
// work, never on a worker thread. The server shows one dialog at a time
// (see dialog_line.h).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace pointwell::approval {

// The outcome of one question.
enum class Decision {
  // The user allowed the phone.
  Allow,
  // The user refused, or the dialog program failed (ended with another
  // button, or exited with a non-zero status).
  Deny,
  // Nobody decided: the dialog gave up after its limit, no dialog could be
  // shown, or `ask` stopped waiting.
  NoAnswer,
};

// "Allow", "Deny" or "NoAnswer".
const char* to_string(Decision d);

// Which program shows the dialog.
enum class Program { Osascript, Zenity };

// `osascript` on macOS, `zenity` elsewhere.
constexpr Program native_program() {
#ifdef __APPLE__
  return Program::Osascript;
#else
  return Program::Zenity;
#endif
}

// How a question is asked. The defaults are the server's; tests shorten the
// limits and pick the program.
struct Settings {
  // The dialog gives up by itself after this long ("giving up after 40",
  // "--timeout=40").
  std::chrono::seconds dialog_limit{40};
  // `ask` stops waiting for the dialog program after this long; a program
  // still running then is killed.
  std::chrono::milliseconds wait_limit{45000};
  Program program = native_program();
  // When given and it turns true (the phone has gone), the dialog program
  // is ended and the answer is `NoAnswer`. Must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
};

// Names in the dialog are at most this many characters.
inline constexpr size_t kMaxNameChars = 40;

// Cleans a name for the dialog: drops double quotes, backslashes, line
// feeds, carriage returns and NUL characters, keeps the first 40 of the
// remaining characters (Unicode scalar values, not bytes; bytes that are not
// UTF-8 count as one U+FFFD each), and returns "A phone" when what is left is
// empty or only white space. Otherwise the result is returned untrimmed.
std::string sanitize(std::string_view name);

// Shows the dialog for `phone` and `computer` (both already cleaned; any
// quote or backslash left is escaped for the dialog program) and blocks until
// the program ends:
//   - osascript: output containing "gave up:true" is `NoAnswer`; otherwise a
//     non-zero exit is `Deny`; otherwise "button returned:Allow" is `Allow`,
//     anything else `Deny`.
//   - zenity: exit 0 is `Allow`, 5 (its time limit) `NoAnswer`, 1 (the
//     "Deny" button or the window closed) and every other status `Deny`.
//   - the program is not installed or cannot be started: `NoAnswer`.
Decision show(std::string_view phone, std::string_view computer, const Settings& settings = {});

// Cleans both names with `sanitize`, shows the dialog and waits at most
// `wait_limit` (45 s) for it. When the limit passes first it logs at INFO
// "nobody answered the dialog in 40s; the PIN takes over", ends the dialog
// program and returns `NoAnswer`. Any failure inside is `NoAnswer`; never
// throws.
Decision ask(std::string_view phone, std::string_view computer, const Settings& settings = {});

}  // namespace pointwell::approval
