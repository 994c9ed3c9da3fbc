// The PIN that lets a phone pair by typing what the computer shows.
//
// One `PairingState` exists per server; sessions check guesses against it
// (under the server's pairing mutex) and the banner and pairing page show its
// PIN. The PIN is single-use: it is replaced after a correct guess and after
// the fifth wrong one.
//
// After a lockout every guess is refused for a cooldown, so that a phone
// cannot try all 10,000 PINs by reconnecting: 30 s after the first lockout in
// a row, doubling with each further one, at most an hour. A correct PIN ends
// the run of lockouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pointwell {

// `length` random decimal digits from the secure generator.
std::string random_pin(size_t length);

class PairingState {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    // The phone is to be trusted; the PIN has been replaced.
    Correct,
    // Wrong; `attempts_left` (1 to 4) guesses remain against this PIN.
    Wrong,
    // The last allowed wrong guess; the PIN has been replaced and a cooldown
    // begins.
    LockedOut,
    // Refused unseen during a cooldown; the PIN stays as it is. Phones are
    // told exactly what they are told for a lockout.
    CoolingDown,
  };

  struct Verdict {
    Outcome outcome;
    uint8_t attempts_left = 0;
  };

  static constexpr uint8_t kAttempts = 5;
  static constexpr std::chrono::seconds kFirstCooldown{30};
  static constexpr std::chrono::seconds kMaxCooldown{3600};

  // A fresh PIN with five attempts.
  PairingState();

  const std::string& pin() const { return pin_; }
  uint8_t attempts_left() const { return attempts_left_; }

  // A fresh PIN with five attempts.
  void rotate();

  // Checks a guess (exact bytes) and updates the state.
  Verdict verify(const std::string& guess, Clock::time_point now = Clock::now());

  // How long guesses are still refused at `now`; zero when they are not.
  std::chrono::seconds cooldown_left(Clock::time_point now = Clock::now()) const;

 private:
  std::string pin_;
  uint8_t attempts_left_ = kAttempts;
  // Lockouts since the last correct guess.
  unsigned lockouts_ = 0;
  Clock::time_point refuse_until_{};
};

}  // namespace pointwell
