// `--doctor`: what this computer can and cannot do for a phone, one line per
// capability, each with what works, what does not and the one thing to do
// about it. Only reads: it starts nothing that stays, writes no file and
// changes no setting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pointwell::doctor {

enum class Verdict {
  Works,    // nothing to do
  Limited,  // works in part, or a convenience is missing
  Fails,    // does not work; the server can still serve a phone
  Blocks,   // the server cannot serve a phone until this is fixed
};

struct Finding {
  std::string topic;  // "input", "port", ...
  Verdict verdict = Verdict::Works;
  std::string text;  // what works and what does not
  std::string todo;  // the one thing to do; empty when nothing
};

// The report: one line per finding, "[ ok ] topic: text", with the thing
// to do after " -> " on the same line, and a closing verdict line.
std::string render(const std::vector<Finding>& findings);

// 1 when any finding blocks serving a phone, else 0.
int exit_status(const std::vector<Finding>& findings);

// Who listens on a TCP port, from the text of /proc/net/tcp or tcp6: the
// socket inode of the listening entry for `port`, nothing when none listens.
std::optional<uint64_t> listening_inode(std::string_view proc_net_tcp, uint16_t port);

// What the port is to the server.
struct PortUse {
  enum class Kind { Free, Server, Other } kind = Kind::Free;
  std::string owner;  // "name (pid N)", or empty when the owner is not visible
};
PortUse port_use(uint16_t port);

// Runs every probe; `config_path` is the --config file (nothing: the default
// place), `port` the --port value (nothing: the configured one).
std::vector<Finding> examine(const std::optional<std::filesystem::path>& config_path,
                             const std::optional<uint16_t>& port);

// `examine`, printed; returns the exit status.
int run(const std::optional<std::filesystem::path>& config_path, const std::optional<uint16_t>& port);

}  // namespace pointwell::doctor
