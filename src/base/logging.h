// Process-wide logging: one console layer on standard output and, when the
// user's "~/Library/Logs" folder exists, a file layer appending to
// "Pointwell-server.log" there through a background writer.
//
// Every module asks for its logger by target name, the module path such as
// "pointwell_server::config". Lines read
//   2026-12-14T05:06:29.123456Z  INFO pointwell_server::config: message name=value
// with fields written after the message by the caller.
//
// The level filter comes from the POINTWELL_LOG environment variable: a
// comma-separated list of directives, each either a level ("debug") or
// "target=level" ("pointwell_server::server=debug"); a target directive
// covers that module and everything below it, the longest match wins. Levels
// are off, error, warn, info, debug and trace. Absent or unparsable: "info".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace pointwell::logging {

using Logger = std::shared_ptr<spdlog::logger>;

// The environment variable holding the filter directives.
inline constexpr const char* kFilterVariable = "POINTWELL_LOG";

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  // (target, level) pairs in the order given.
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  // The level that applies to `target`.
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses filter directives; nothing when any directive is malformed.
std::optional<Filter> parse_filter(std::string_view text);

// Keeps the file writer alive; destroying it writes out every pending line and
// stops the writer thread.
class Guard {
 public:
  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();
};

// Installs the console layer and, when `home`/Library/Logs exists, the file
// layer (the folder is never created). `home` empty means unknown. Returns
// the guard that `main` keeps until it returns.
std::unique_ptr<Guard> init(const std::string& home);

// The logger for a target; cheap after the first call for a target.
Logger get(std::string_view target);

// Writes out pending lines on every layer now.
void flush();

// Where log lines go in tests: replaces both layers with `sink` (nullptr
// restores a plain console layer) and applies `filter`.
void redirect_for_testing(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter = {});

}  // namespace pointwell::logging
