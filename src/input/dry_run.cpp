#include "input/dry_run.h"

#include "base/logging.h"

namespace pointwell::input {

Status DryRun::exec(const InputCmd& cmd) {
  switch (cmd.index()) {
    case 0:  // MoveRel
    case 1:  // MoveAbs
      ++moves_;
      break;
    case 2:  // Scroll
      ++scrolls_;
      break;
    case 3:  // Click
    case 4:  // ButtonDir
      ++clicks_;
      break;
    default:  // Text, Combo
      ++keys_;
      break;
  }
  if ((moves_ + scrolls_ + clicks_ + keys_) % 100 == 0) {
    static const auto log = logging::get("pointwell_server::input");
    log->info("dry-run counters={}", counters_text());
  }
  return {};
}

std::optional<std::string> DryRun::counters() const { return counters_text(); }

std::string DryRun::counters_text() const {
  return "moves=" + std::to_string(moves_) + " scrolls=" + std::to_string(scrolls_) +
         " clicks=" + std::to_string(clicks_) + " keys=" + std::to_string(keys_);
}

}  // namespace pointwell::input
