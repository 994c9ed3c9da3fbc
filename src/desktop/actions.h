// System actions a phone can trigger besides pointer and keyboard input:
// the output volume and mute, play/pause and track skipping, sleep, log-out,
// restart and shut-down, and opening an address or an application.
//
// Every operation blocks (it runs programs and waits for them), so callers run
// them on the pool for blocking work, never on the runtime's worker threads or
// the injector thread: the session dispatch and the macro runner. Programs are
// always given their arguments as a list; nothing here goes through a shell.
//
// The operations are a record of functions, `SystemActions`, built
// once for the platform by `SystemActions::platform()` (defined here); tests
// build their own from fake programs or fake functions. Every action fails
// with an error whose rendered chain is what the phone is shown; the media
// action reports names it does not know ("unknown media action: {name}"),
// the power action likewise ("unknown power action: {name}").
//
//   macOS: volume and mute through `osascript`, sleep through `pmset
//   sleepnow`, log-out, restart and shut-down through System Events, media
//   keys as system-defined events with Spotify/Music as the fallback, and
//   `/usr/bin/open` for addresses and applications.
//   Linux: volume and mute through `pactl` on the default sink (PipeWire and
//   PulseAudio both answer it), media keys through the X server with
//   `playerctl` (MPRIS) as the fallback, `systemctl suspend|reboot|poweroff`,
//   `loginctl terminate-session` (and `lock-session` for "lock", which macOS
//   does with a key combination) for this login session, `xdg-open` for
//   addresses and `gio launch` with the application's desktop entry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace pointwell {

// The computer's volume, media keys and power, as the sessions and macros
// use them. Each call blocks (it runs programs); callers run them on the pool.
struct SystemActions {
  std::function<Result<int64_t>()> volume_get;
  std::function<Status(int64_t)> volume_set;
  std::function<Status()> mute_toggle;
  std::function<Status(const std::string&)> media;
  std::function<Status(const std::string&)> power;
  // Open an address with its scheme's handler, and an application by name.
  std::function<Status(const std::string&)> open_url;
  std::function<Status(const std::string&)> open_app;

  // Actions that say they are not available in this build.
  static SystemActions unavailable();
  // The real actions of this platform, chosen in actions.cpp; what the
  // server uses outside dry-run mode.
  static SystemActions platform();
};

namespace actions {

// Runs a program with an argument list and waits for it; `run_capture` in
// the server, a redirect to fake programs in tests.
using Runner = std::function<Result<ProcessOutput>(const std::vector<std::string>& argv, const RunOptions& options)>;

// What the actions need from the system besides programs.
struct Services {
  Runner run = run_capture;
  // Posts a media key (`mediakeys::press`).
  std::function<Status(uint8_t)> press_media_key;
  // Reads an environment variable (the Linux login session).
  std::function<std::optional<std::string>(const std::string&)> env;
  // The desktop entry file of the application with this name, or an error
  // saying there is none (Linux).
  std::function<Result<std::string>(const std::string&)> find_app;
};

// The media actions: name, key code (the auxiliary-control key type of the
// system keymap) and the fallback's command on macOS and on Linux.
struct MediaAction {
  std::string_view name;
  uint8_t key;
  std::string_view applescript;
  std::string_view playerctl;
};
inline constexpr MediaAction kMediaActions[] = {
    {"play_pause", 16, "playpause", "play-pause"},
    {"next", 17, "next track", "next"},
    {"prev", 18, "previous track", "previous"},
};

// The macOS actions, built on `services`.
SystemActions macos(Services services);

// The Linux desktop actions, built on `services`.
SystemActions linux_desktop(Services services);

// Runs `osascript -e script` and returns its standard output (invalid UTF-8
// replaced, white space trimmed). Fails with the context "spawning osascript"
// when it cannot start, and with "osascript failed: {stderr}" when it ends
// unsuccessfully.
Result<std::string> osascript(const Runner& run, const std::string& script);

// The volume in `pactl get-sink-volume` output: the first channel's
// percentage. Nothing when there is none.
std::optional<int64_t> parse_pactl_volume(std::string_view output);

// `text` in double quotes with quotes, backslashes and control characters
// escaped (`\"`, `\\`, `\n`, `\u{1b}`), so outside text can neither end the
// quotes nor start a line of its own in a log or a message.
std::string quote(std::string_view text);

// A list of texts as `["a", "b"]`, each quoted.
std::string quote_list(const std::vector<std::string>& items);

// How a process ended, for messages: "exit status: 2" or "signal: 9".
std::string exit_text(const ProcessOutput& out);

}  // namespace actions
}  // namespace pointwell
