#include "app/relocate.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <climits>
#include <cstdlib>
#include <system_error>

#include "base/logging.h"

namespace pointwell::relocate {
namespace {

namespace fs = std::filesystem;

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::relocate");
  return log;
}

std::optional<fs::path> running_executable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(buf, ec);
  return ec ? fs::path(buf) : canonical;
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#endif
}

Status fs_status(const std::error_code& ec) {
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace

const char* const kMovedDialog =
    "display dialog \"Pointwell Server has moved itself to your Applications folder and opened from "
    "there.\\n\\nmacOS runs downloaded apps from a temporary copy, and permissions granted to a temporary copy are "
    "forgotten. From Applications they stick.\\n\\nYou can delete the copy you downloaded.\" with title "
    "\"Pointwell Server\" buttons {\"OK\"} default button \"OK\" with icon note giving up after 20";

Ops system_ops() {
  Ops ops;
  ops.executable_path = running_executable;
  ops.home = []() -> std::optional<fs::path> {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home);
  };
  ops.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  ops.run = [](const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
    RunOptions options;
    options.env = env;
    options.timeout = std::chrono::minutes(2);
    options.output_limit = 64 * 1024;
    return run_capture(argv, options);
  };
  ops.create_directories = [](const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    return fs_status(ec);
  };
  ops.remove_all = [](const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    return fs_status(ec);
  };
  ops.exit = [](int status) {
    logging::flush();
    std::_Exit(status);
  };
  return ops;
}

std::optional<fs::path> bundle_path(const Ops& ops) {
  auto exe = ops.executable_path();
  if (!exe || exe->empty()) return std::nullopt;
  for (fs::path p = *exe;; p = p.parent_path()) {
    if (p.extension() == ".app") return p;
    if (p == p.parent_path() || p.parent_path().empty()) return std::nullopt;
  }
}

std::optional<fs::path> bundle_path() { return bundle_path(system_ops()); }

bool is_translocated(const fs::path& bundle) {
  for (const auto& part : bundle)
    if (part == "AppTranslocation") return true;
  return false;
}

void say_it_moved(const Ops& ops, const fs::path& target) {
  (void)ops.run({"osascript", "-e", "tell application \"System Events\" to activate", "-e", kMovedDialog}, {});
  logger()->info("relaunched from Applications target_path={}", target.string());
}

void ensure_stable_location(const Ops& ops) {
  if (ops.getenv("POINTWELL_RELOCATED")) return;
  auto bundle = bundle_path(ops);
  if (!bundle || !is_translocated(*bundle)) return;
  logger()->warn("running translocated: permissions granted here would be forgotten from={}", bundle->string());
  auto home = ops.home();
  if (!home) return;
  const fs::path folder = *home / "Applications";
  if (!bundle->has_filename()) return;
  const fs::path target = folder / bundle->filename();

  if (auto made = ops.create_directories(folder); !made.ok()) {
    logger()->error("cannot create {}: {}", folder.string(), made.error().render());
    return;
  }
  std::error_code ec;
  // A path whose metadata cannot be read counts as free.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
    if (auto removed = ops.remove_all(target); !removed.ok()) {
      logger()->error("cannot replace {}: {}", target.string(), removed.error().render());
      return;
    }
  }
  auto copied = ops.run({"/usr/bin/ditto", bundle->string(), target.string()}, {});
  if (!copied.ok() || !copied->success()) {
    logger()->error("ditto failed copying to {}", target.string());
    return;
  }
  (void)ops.run({"/usr/bin/xattr", "-d", "-r", "com.apple.quarantine", target.string()}, {});
  // `open` hands the application to LaunchServices, which starts it with
  // its own environment, not ours: `--env` passes the marker on to the copy
  // (a plain environment variable on `open` itself would not reach it).
  auto opened =
      ops.run({"/usr/bin/open", "--env", "POINTWELL_RELOCATED=1", target.string()}, {{"POINTWELL_RELOCATED", "1"}});
  if (!opened.ok() || !opened->success()) {
    logger()->error("could not open {}", target.string());
    return;
  }
  say_it_moved(ops, target);
  ops.exit(0);
}

void ensure_stable_location() { ensure_stable_location(system_ops()); }

}  // namespace pointwell::relocate
