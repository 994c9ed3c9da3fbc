/*
 * Checks PIN guesses and slows down guessing. `verify` refuses while the pause for everyone, the
 * closure after many recent lockouts or the peer's own cooldown lasts, and only then compares the
 * guess. Attempts are shared by all peers; using them up changes the PIN and starts both a
 * cooldown and a pause. There is no lock inside, so callers must serialise access.
 */
#include "pairing/pairing.h"

#include <algorithm>

#include "base/peer_key.h"
#include "base/random.h"

namespace pointwell {

namespace {

std::chrono::seconds left_until(PairingState::Clock::time_point until, PairingState::Clock::time_point now) {
  // Rounds up, so 200 ms left reads as 1 s, and 0 means the time has really passed.
  if (now >= until) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(until - now);
}

}  // namespace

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

PairingState::Clock::time_point PairingState::all_closed_until() const {
  // The default time point is the clock's epoch, which reads as "not closed". Otherwise the oldest
  // remembered lockout decides when the closure ends.
  if (recent_lockouts_.size() < kCeiling) return {};
  return recent_lockouts_.front() + kCeilingWindow;
}

std::chrono::seconds PairingState::cooldown_left(const Address& peer, Clock::time_point now) const {
  auto until = all_closed_until();
  if (auto it = sources_.find(peer_key(peer)); it != sources_.end()) until = std::max(until, it->second.refuse_until);
  return left_until(until, now);
}

std::chrono::seconds PairingState::paused_for(Clock::time_point now) const { return left_until(paused_until_, now); }

void PairingState::paired() {
  // The next pause starts from its shortest length again. Cooldowns of single sources and the
  // recent lockouts stay.
  pause_lockouts_ = 0;
  paused_until_ = {};
}

bool PairingState::clear_cooldowns() {
  const bool any = !sources_.empty() || !recent_lockouts_.empty();
  sources_.clear();
  recent_lockouts_.clear();
  return any;
}

PairingState::Source& PairingState::source(const Address& key, Clock::time_point now) {
  if (auto it = sources_.find(key); it != sources_.end()) return it->second;
  if (sources_.size() >= kMaxSources) {
    // Makes room by dropping sources whose cooldown is over, which also forgets their doubling. If
    // all are still cooling down, the one locked out longest ago goes.
    std::erase_if(sources_, [now](const auto& entry) { return entry.second.refuse_until <= now; });
    if (sources_.size() >= kMaxSources)
      sources_.erase(std::min_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
        return a.second.last_lockout < b.second.last_lockout;
      }));
  }
  return sources_[key];
}

PairingState::Verdict PairingState::verify(const std::string& guess, const Address& peer, Clock::time_point now) {
  const Address key = peer_key(peer);
  // Comes before the comparison, so even the right PIN is refused during a pause, and no attempt
  // is used up.
  if (now < paused_until_) {
    Verdict v{Outcome::CoolingDown, 0};
    v.refused_for = std::max(left_until(paused_until_, now), cooldown_left(key, now));
    v.first_refused = !pause_refusal_seen_;
    pause_refusal_seen_ = true;
    return v;
  }
  if (auto closed = all_closed_until(); now < closed) {
    Verdict v{Outcome::CoolingDown, 0};
    v.refused_for = cooldown_left(key, now);
    v.first_refused = !closed_refusal_seen_;
    closed_refusal_seen_ = true;
    return v;
  }
  auto it = sources_.find(key);
  if (it != sources_.end() && now < it->second.refuse_until) {
    Verdict v{Outcome::CoolingDown, 0};
    v.refused_for = left_until(it->second.refuse_until, now);
    v.first_refused = !it->second.refusal_seen;
    it->second.refusal_seen = true;
    return v;
  }
  if (guess == pin_) {
    // A PIN works once: it is replaced as soon as it has been guessed.
    rotate();
    paired();
    if (it != sources_.end()) sources_.erase(it);
    return {Outcome::Correct, 0};
  }
  uint8_t before = attempts_left_;
  attempts_left_ = before > 0 ? static_cast<uint8_t>(before - 1) : 0;
  // With 2 attempts left, a wrong guess reports 1 left; with 1 left, it falls through to the
  // lockout.
  if (before > 1) return {Outcome::Wrong, attempts_left_};
  rotate();
  Source& s = source(key, now);
  // 30 s, 60 s, 120 s, ... up to an hour.
  auto cooldown = kFirstCooldown;
  // `lockouts` counts earlier ones: 0 gives 30 s, 2 give 120 s, and 7 give 3840 s, cut to 3600.
  // Stopping at the limit also prevents overflow.
  for (unsigned i = 0; i < s.lockouts && cooldown < kMaxCooldown; ++i) cooldown *= 2;
  cooldown = std::min(cooldown, kMaxCooldown);
  ++s.lockouts;
  s.last_lockout = now;
  s.refuse_until = now + cooldown;
  s.refusal_seen = false;
  recent_lockouts_.push_back(now);
  // Keeps just the newest `kCeiling` lockouts, as `all_closed_until` relies on the front being the
  // oldest that counts.
  if (recent_lockouts_.size() > kCeiling) recent_lockouts_.pop_front();
  // Everyone's pause: 30 s, 60 s, ... up to a day.
  auto pause = kFirstPause;
  for (unsigned i = 0; i < pause_lockouts_ && pause < kMaxPause; ++i) pause *= 2;
  pause = std::min(pause, kMaxPause);
  ++pause_lockouts_;
  paused_until_ = now + pause;
  // Lets the first refusal in this new pause be reported as such again.
  pause_refusal_seen_ = false;
  Verdict v{Outcome::LockedOut, 0};
  v.refused_for = cooldown;
  v.paused_for = pause;
  // Checked after the lockout is recorded, since this one may be what reaches the ceiling.
  if (auto closed = all_closed_until(); now < closed) {
    v.all_closed_for = left_until(closed, now);
    closed_refusal_seen_ = false;
  }
  return v;
}

}  // namespace pointwell
