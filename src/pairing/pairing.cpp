#include "pairing/pairing.h"

#include <algorithm>

#include "base/logging.h"
#include "base/random.h"

namespace pointwell {

std::string random_pin(size_t length) {
  std::string pin;
  pin.reserve(length);
  for (size_t i = 0; i < length; ++i) pin.push_back(static_cast<char>('0' + random_below(10)));
  return pin;
}

PairingState::PairingState() { rotate(); }

void PairingState::rotate() {
  pin_ = random_pin(4);
  attempts_left_ = kAttempts;
}

std::chrono::seconds PairingState::cooldown_left(Clock::time_point now) const {
  if (now >= refuse_until_) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(refuse_until_ - now);
}

PairingState::Verdict PairingState::verify(const std::string& guess, Clock::time_point now) {
  if (lockouts_ > 0 && now < refuse_until_) {
    static auto log = logging::get("pointwell_server::pairing");
    log->warn("PIN guess refused during the lockout cooldown seconds_left={}", cooldown_left(now).count());
    return {Outcome::CoolingDown, 0};
  }
  if (guess == pin_) {
    rotate();
    lockouts_ = 0;
    refuse_until_ = {};
    return {Outcome::Correct, 0};
  }
  uint8_t before = attempts_left_;
  attempts_left_ = before > 0 ? static_cast<uint8_t>(before - 1) : 0;
  if (before > 1) return {Outcome::Wrong, attempts_left_};
  rotate();
  // 30 s, 60 s, 120 s, ... up to an hour.
  auto cooldown = kFirstCooldown;
  for (unsigned i = 1; i < lockouts_ + 1 && cooldown < kMaxCooldown; ++i) cooldown *= 2;
  ++lockouts_;
  refuse_until_ = now + std::min(cooldown, kMaxCooldown);
  return {Outcome::LockedOut, 0};
}

}  // namespace pointwell
