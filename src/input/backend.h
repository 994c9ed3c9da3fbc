// The input commands and the interface every input backend implements.
//
// Sessions and macro runs describe input as `InputCmd`s and hand them to the
// injector thread (injector.h), which is the only caller of a `Backend`. A
// backend turns one command into events of the operating system (or, for
// `DryRun`, only counts it). The wire protocol is decoded before it gets here:
// backends see these records, never JSON or pointer bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "input/button.h"

namespace pointwell::input {

// Move the pointer by this many points, as received from the phone; no
// scaling or acceleration is applied by the server.
struct MoveRel {
  int32_t dx = 0;
  int32_t dy = 0;
  bool operator==(const MoveRel&) const = default;
};
// Move the pointer to a position given as fractions of the main display
// (0.0 left/top, 1.0 right/bottom).
struct MoveAbs {
  double x = 0;
  double y = 0;
  bool operator==(const MoveAbs&) const = default;
};
// Scroll by whole lines: `dy` vertical, `dx` horizontal.
struct Scroll {
  int32_t dx = 0;
  int32_t dy = 0;
  bool operator==(const Scroll&) const = default;
};
// Press and release one mouse button.
struct Click {
  Btn btn = Btn::Left;
  bool operator==(const Click&) const = default;
};
// Only press (`Dir::Down`) or only release (`Dir::Up`) one button; dragging.
struct ButtonDir {
  Btn btn = Btn::Left;
  Dir dir = Dir::Down;
  bool operator==(const ButtonDir&) const = default;
};
// Type this Unicode text.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
// Press `key` while holding `mods`.
struct Combo {
  std::vector<std::string> mods;
  std::string key;
  bool operator==(const Combo&) const = default;
};

// One input command. The first three alternatives are the pointer commands,
// which arrive at the phone's event rate.
using InputCmd = std::variant<MoveRel, MoveAbs, Scroll, Click, ButtonDir, Text, Combo>;

// True for `MoveRel`, `MoveAbs` and `Scroll`.
inline bool is_pointer(const InputCmd& cmd) { return cmd.index() <= 2; }

// The command as the log field `cmd` shows it: the variant name, then each
// field's name and value, for example `MoveRel { dx: 3, dy: -1 }`,
// `Click { btn: L }`, `ButtonDir { btn: R, dir: Down }`,
// `Combo { mods: ["ctrl", "cmd"], key: "q" }`. Strings are quoted with
// quotes, backslashes and control characters escaped (`\"`, `\\`, `\n`,
// `\u{1b}`), so a typed text can never start a line of its own in the log.
// Real numbers are written in their shortest exact form and always with a
// fraction or an exponent: `0.5`, `1.0`, `1e16`, `1e-5`.
std::string debug_string(const InputCmd& cmd);

// The command as log lines show it: `debug_string`, except that a text to
// type shows only its length in characters, `Text { chars: 8 }`, since what
// is typed may be a password.
std::string log_string(const InputCmd& cmd);

// A backend executes commands; the injector thread owns it and is the only
// thread that touches it.
class Backend {
 public:
  virtual ~Backend() = default;

  // Executes one command. An error carries a message saying what failed; the
  // injector logs it and hands it to the requester. A failed command changes
  // no state that was not already changed before the failure.
  virtual Status exec(const InputCmd& cmd) = 0;

  // A summary of what the backend did, logged when the injector ends; only
  // the dry-run backend has one.
  virtual std::optional<std::string> counters() const = 0;

  // The injector brackets each batch of commands (those it found queued
  // when it came back for more) with these two calls. Between them a
  // backend may keep what it read from the system for the next command of
  // the batch (where the pointer is), and may hold its events back until
  // `end_batch`, which hands everything executed to the system. Commands
  // executed outside a batch take effect at once, as on their own.
  virtual void begin_batch() {}
  virtual void end_batch() {}
};

}  // namespace pointwell::input
