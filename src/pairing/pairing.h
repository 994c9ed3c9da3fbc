// The PIN that lets a phone pair by typing what the computer shows.
//
// One `PairingState` exists per server; sessions check guesses against it
// (under the server's pairing mutex) and the banner and pairing page show its
// PIN. The PIN is single-use: it is replaced after a correct guess and after
// the fifth wrong one, whoever made the guesses.
//
// A lockout is held against the source of the fifth wrong guess (its
// `peer_key`: an IPv4 address or an IPv6 /64), so that a phone cannot try all
// 10,000 PINs by reconnecting: that source's guesses are refused for 30 s
// after its first lockout in a row, doubling with each further one, at most
// an hour. A correct PIN from the source ends its run. Other sources are not
// held back.
//
// Many sources together: once 8 lockouts fall within an hour, every guess
// from anywhere is refused until the oldest of them is an hour old, so some
// 40 wrong guesses an hour get through at most. One source alone never gets
// there (its doubling cooldowns allow it 7 lockouts in its first hour, 1 an
// hour after that).
//
// 1024 sources are remembered at most: beyond that, those whose cooldown is
// over are forgotten first, then those locked out longest ago.
//
// Every source together, again: each lockout pauses PIN pairing for
// everyone, 30 s after the first since a phone last paired, doubling with
// each further one, at most a day; a phone pairing (by PIN or by the
// approval dialog) ends the run. Guessing then gets 5 guesses a day once the
// pauses have grown, so half the PINs take years to try. The approval
// dialog is not paused.
//
// `clear_cooldowns` lifts the sources' cooldowns and the hourly ceiling, for
// the person at the computer who opens the pairing page; the pause stays
// (that person can approve the phone instead, and the page says so).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace pointwell {

// `length` random decimal digits from the secure generator.
std::string random_pin(size_t length);

class PairingState {
 public:
  using Clock = std::chrono::steady_clock;
  using Address = boost::asio::ip::address;

  enum class Outcome {
    // The phone is to be trusted; the PIN has been replaced.
    Correct,
    // Wrong; `attempts_left` (1 to 4) guesses remain against this PIN.
    Wrong,
    // The last allowed wrong guess; the PIN has been replaced and the
    // source's cooldown begins.
    LockedOut,
    // Refused unseen during a cooldown (the source's own, or the one for
    // every source); the PIN stays as it is. Phones are told exactly what
    // they are told for a lockout.
    CoolingDown,
  };

  struct Verdict {
    Outcome outcome;
    uint8_t attempts_left = 0;
    // LockedOut: the source's new cooldown. CoolingDown: how long the
    // source's guesses are still refused.
    std::chrono::seconds refused_for{0};
    // LockedOut: nonzero when this lockout reached the ceiling; every guess
    // is refused for this long.
    std::chrono::seconds all_closed_for{0};
    // LockedOut: how long PIN pairing now pauses for everyone.
    std::chrono::seconds paused_for{0};
    // CoolingDown: the first guess refused in this cooldown.
    bool first_refused = false;
  };

  static constexpr uint8_t kAttempts = 5;
  static constexpr std::chrono::seconds kFirstCooldown{30};
  static constexpr std::chrono::seconds kMaxCooldown{3600};
  // Lockouts from all sources within `kCeilingWindow` that close PIN pairing.
  static constexpr size_t kCeiling = 8;
  static constexpr std::chrono::seconds kCeilingWindow{3600};
  static constexpr size_t kMaxSources = 1024;
  // The pause of PIN pairing after the first lockout since a pairing, and
  // the longest.
  static constexpr std::chrono::seconds kFirstPause{30};
  static constexpr std::chrono::seconds kMaxPause{86400};

  // A fresh PIN with five attempts.
  PairingState();

  const std::string& pin() const { return pin_; }
  uint8_t attempts_left() const { return attempts_left_; }

  // A fresh PIN with five attempts.
  void rotate();

  // Checks a guess (exact bytes) from `peer` and updates the state.
  Verdict verify(const std::string& guess, const Address& peer, Clock::time_point now = Clock::now());

  // How long guesses from `peer` are still refused at `now`, for either
  // reason; zero when they are not.
  std::chrono::seconds cooldown_left(const Address& peer, Clock::time_point now = Clock::now()) const;

  // Ends every cooldown of a source and the ceiling's; false when there was
  // none. The PIN and the pause stay.
  bool clear_cooldowns();

  // How long PIN pairing is still paused for everyone at `now`; zero when
  // it is not.
  std::chrono::seconds paused_for(Clock::time_point now = Clock::now()) const;
  // A phone paired (through the dialog; a correct PIN does this itself):
  // the pause ends and the next one starts short again.
  void paired();

  // How many sources are remembered.
  size_t sources() const { return sources_.size(); }

 private:
  struct Source {
    // Lockouts since the source's last correct guess.
    unsigned lockouts = 0;
    Clock::time_point last_lockout{};
    Clock::time_point refuse_until{};
    bool refusal_seen = false;
  };

  // Until when every guess is refused (the past when they are not).
  Clock::time_point all_closed_until() const;
  // The entry of `key`, made when there is none (forgetting others at the
  // bound).
  Source& source(const Address& key, Clock::time_point now);

  std::string pin_;
  uint8_t attempts_left_ = kAttempts;
  std::map<Address, Source> sources_;
  // The times of the last `kCeiling` lockouts, oldest first.
  std::deque<Clock::time_point> recent_lockouts_;
  bool closed_refusal_seen_ = false;
  // Lockouts since a phone last paired, and until when PIN pairing pauses.
  unsigned pause_lockouts_ = 0;
  Clock::time_point paused_until_{};
  bool pause_refusal_seen_ = false;
};

}  // namespace pointwell
