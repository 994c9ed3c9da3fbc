// Helpers shared by the tests: temporary folders, files, and running the
// real pointwell-server binary.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"

namespace pointwell::testing {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pointwell-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The lines of `out` logged by `target` ("pointwell_server::discovery"), each
// as "LEVEL message"; `out` is emptied.
inline std::vector<std::string> take_log_lines(std::ostringstream& out, const std::string& target) {
  const std::string marker = " " + target + ": ";
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    auto level_start = line.find_last_of(' ', at - 1) + 1;
    lines.push_back(line.substr(level_start, at - level_start) + " " + line.substr(at + marker.size()));
  }
  out.str("");
  return lines;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                      std::filesystem::perms::others_read);
}

// Runs the pointwell-server binary with `args`, HOME set to `home`, no
// colours, and the given extra environment.
inline ProcessOutput run_server(const std::vector<std::string>& args, const std::filesystem::path& home,
                                std::map<std::string, std::optional<std::string>> env = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::vector<std::string> argv{POINTWELL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("HOME", home.string());
  env.emplace("NO_COLOR", "1");
  env.emplace("XDG_CONFIG_HOME", std::nullopt);
  // Never near a real desktop: no display unless a test brings its own.
  env.emplace("DISPLAY", std::nullopt);
  RunOptions options;
  options.timeout = timeout;
  options.env = std::move(env);
  auto out = run_capture(argv, options);
  if (!out.ok()) {
    ProcessOutput failed;
    failed.err = out.error().render();
    return failed;
  }
  return std::move(out).value();
}

}  // namespace pointwell::testing
