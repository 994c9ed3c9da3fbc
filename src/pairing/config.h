// The server's configuration file: its identity, its port and the phones it
// trusts.
//
// Startup loads the file once; sessions, the pairing page and the one-shot
// commands change the loaded copy and save it after every change. The server
// keeps its one `Config` behind a mutex and calls every operation here,
// saves included, with that mutex held.
//
// The file stores only the SHA-256 digest of each phone's token, never the
// token itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pointwell {

struct TrustedDevice {
  std::string device_id;
  // The phone's name when it paired.
  std::string name;
  // hash_token(token): 64 lower-case hexadecimal characters.
  std::string token_hash;
  // When it paired, whole seconds since 1970-01-01 UTC.
  uint64_t added_unix = 0;

  bool operator==(const TrustedDevice&) const = default;
};

struct Config {
  // A random version-4 UUID, lower-case and hyphenated; sent to phones.
  std::string server_id;
  // The display name, sent to phones as `server_name` and advertised.
  std::string name;
  uint16_t port = 1978;
  // In the order the phones paired. No two share a device_id; several may
  // share a name.
  std::vector<TrustedDevice> trusted;
  // What the desktop portal gave the last start of its remote-desktop
  // session, so the next start need not ask the user again ("" for none;
  // the key is left out of the file then, and files without it load).
  std::string portal_restore_token;
  // Where this configuration was read from and is saved to (not stored).
  std::filesystem::path path;

  // Reads the file at `path`, or at the default location when none is given
  // (migrating the former location once); creates and saves a new file when
  // there is none. Errors: "no config directory on this platform",
  // "reading {path}: ...", "parsing {path}: ...", or a save error. A file that
  // exists but cannot be read or parsed is never replaced.
  static Result<Config> load_or_create(const std::optional<std::filesystem::path>& path);

  // The same with the user's configuration directory given (empty: none).
  static Result<Config> load_or_create_in(const std::optional<std::filesystem::path>& path,
                                          const std::filesystem::path& config_dir);

  // Parses the file's text; `path` is left empty.
  static Result<Config> parse(std::string_view text);

  // The file's text: two-space pretty JSON, keys in a fixed order, no newline
  // after the closing brace.
  std::string to_json() const;

  // Writes the file atomically: the text goes to "{stem}.json.tmp" beside it
  // and is renamed over the target. On failure the previous file is intact.
  Status save() const;

  // True when a trusted phone has this id and the digest of this token.
  bool is_trusted(std::string_view device_id, std::string_view token) const;

  // Trusts a phone: replaces the entry with the same id (another phone of the
  // same name stays trusted), appends a new one with a fresh token's digest,
  // saves, and returns the token. On a save error the new entry stays in
  // memory.
  Result<std::string> trust_device(std::string_view device_id, std::string_view name);

  // Removes the first phone whose device_id is `key`, else the first whose
  // name is `key`, and saves. Nothing matched: no entry and no save. On a save
  // error the entry is already gone from memory.
  Result<std::optional<TrustedDevice>> forget_device(std::string_view key);
};

// SHA-256 of the token's bytes in 64 lower-case hexadecimal characters.
std::string hash_token(std::string_view token);

// A new token: 32 secure random bytes as 64 lower-case hexadecimal characters.
std::string new_token();

// The user's configuration directory: $XDG_CONFIG_HOME (when absolute) or
// ~/.config on Linux, ~/Library/Application Support on macOS; empty when it
// cannot be found.
std::filesystem::path user_config_dir();

// The computer's display name for a new configuration. `pretty` is the name
// the system shows to people (macOS computer name, Linux pretty host name) if
// it has one, `host` the host name if known. Empty or absent pretty name: the
// host name with every trailing ".local" removed; no host name: "My Computer".
std::string choose_computer_name(const std::optional<std::string>& pretty, const std::optional<std::string>& host);

// choose_computer_name with what this system reports.
std::string computer_name();

}  // namespace pointwell
