// The steps of a macro, as the phone's `macro_run` message lists them (each
// tagged by member "k" on the wire) and as the macro runner executes them.
// The wire protocol parses them; the runner needs nothing else of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pointwell {

namespace step {

// "shortcut": press `key` while holding `mods` (empty when not given).
struct Shortcut {
  std::string key;
  std::vector<std::string> mods;
  bool operator==(const Shortcut&) const = default;
};
// "text": type `text`.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
// "delay": pause for `ms` milliseconds.
struct Delay {
  uint64_t ms = 0;
  bool operator==(const Delay&) const = default;
};
// "url": open an address.
struct Url {
  std::string url;
  bool operator==(const Url&) const = default;
};
// "app": open an application.
struct App {
  std::string app;
  bool operator==(const App&) const = default;
};
// "media": a media or volume action, as in the `media` message.
struct Media {
  std::string act;
  std::optional<int64_t> value;
  bool operator==(const Media&) const = default;
};
// "shell": a shell command (run only when the server allows shell steps).
struct Shell {
  std::string cmd;
  bool operator==(const Shell&) const = default;
};

}  // namespace step

using MacroStep = std::variant<step::Shortcut, step::Text, step::Delay, step::Url, step::App, step::Media, step::Shell>;

}  // namespace pointwell
