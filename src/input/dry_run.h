// The backend that injects nothing and counts commands instead.
//
// Chosen by `--dry-run`, and the fallback when this machine has no platform
// backend, so the whole server runs and can be exercised anywhere. Every 100
// commands it logs the running totals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "input/backend.h"

namespace pointwell::input {

class DryRun final : public Backend {
 public:
  // Never fails. `MoveRel` and `MoveAbs` count as moves, `Scroll` as
  // scrolls, `Click` and `ButtonDir` as clicks, `Text` and `Combo` as keys.
  // When the sum of the four counters reaches a multiple of 100 it logs
  // "dry-run" at INFO with field `counters`.
  Status exec(const InputCmd& cmd) override;

  // "moves={} scrolls={} clicks={} keys={}".
  std::optional<std::string> counters() const override;

  uint64_t moves() const { return moves_; }
  uint64_t scrolls() const { return scrolls_; }
  uint64_t clicks() const { return clicks_; }
  uint64_t keys() const { return keys_; }

 private:
  std::string counters_text() const;

  uint64_t moves_ = 0;
  uint64_t scrolls_ = 0;
  uint64_t clicks_ = 0;
  uint64_t keys_ = 0;
};

}  // namespace pointwell::input
