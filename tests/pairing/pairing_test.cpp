#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <set>

namespace pointwell {
namespace {

using Outcome = PairingState::Outcome;
using Address = PairingState::Address;
using namespace std::chrono_literals;

const Address kStranger = boost::asio::ip::make_address("192.0.2.7");
const Address kOwner = boost::asio::ip::make_address("192.0.2.8");

Address v4(unsigned n) {
  return boost::asio::ip::make_address_v4(0x0a000000u + n);  // 10.x.y.z
}

// A guess that is certainly not the current PIN.
std::string wrong_guess(const PairingState& s) { return s.pin() == "0000" ? "1111" : "0000"; }

TEST(Pairing, FreshStateAndPinShape) {
  PairingState s;
  EXPECT_EQ(s.pin().size(), 4u);
  EXPECT_EQ(s.attempts_left(), 5);
  std::set<char> firsts, all;
  for (int i = 0; i < 2000; ++i) {
    auto pin = random_pin(4);
    ASSERT_EQ(pin.size(), 4u);
    ASSERT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
    firsts.insert(pin[0]);
    all.insert(pin.begin(), pin.end());
  }
  // Leading zeros happen and are kept as characters; every digit turns up.
  EXPECT_TRUE(firsts.count('0'));
  EXPECT_EQ(all.size(), 10u);
}

TEST(Pairing, FourWrongGuessesThenLockout) {
  PairingState s;
  auto t = PairingState::Clock::now();
  const std::string pin = s.pin();
  for (uint8_t left : {4, 3, 2, 1}) {
    auto v = s.verify(wrong_guess(s), kStranger, t);
    EXPECT_EQ(v.outcome, Outcome::Wrong);
    EXPECT_EQ(v.attempts_left, left);
    EXPECT_EQ(s.pin(), pin);
  }
  auto locked = s.verify(wrong_guess(s), kStranger, t);
  EXPECT_EQ(locked.outcome, Outcome::LockedOut);
  EXPECT_EQ(locked.attempts_left, 0);
  EXPECT_EQ(locked.refused_for, 30s);
  EXPECT_EQ(locked.all_closed_for, 0s);
  EXPECT_EQ(s.attempts_left(), 5);
  // After the cooldown the old PIN is just wrong (unless the draw repeated it).
  if (s.pin() != pin) {
    auto old = s.verify(pin, kStranger, t + 31s);
    EXPECT_EQ(old.outcome, Outcome::Wrong);
    EXPECT_EQ(old.attempts_left, 4);
  }
}

TEST(Pairing, CorrectGuessRotatesAndNearMissesAreWrong) {
  PairingState s;
  for (int i = 0; i < 3; ++i) s.verify(wrong_guess(s), kStranger);
  const std::string pin = s.pin();
  for (const std::string& near : {pin + " ", pin + "0", pin.substr(0, 3), " " + pin, std::string()}) {
    PairingState copy = s;
    EXPECT_EQ(copy.verify(near, kStranger).outcome, Outcome::Wrong) << "'" << near << "'";
  }
  EXPECT_EQ(s.verify(pin, kOwner).outcome, Outcome::Correct);
  EXPECT_EQ(s.attempts_left(), 5);
  if (s.pin() != pin) {
    auto again = s.verify(pin, kOwner);
    EXPECT_EQ(again.outcome, Outcome::Wrong);
    EXPECT_EQ(again.attempts_left, 4);
  }
}

// Wrong guesses from `peer` at `t` until one is not just wrong (the lockout,
// unless guesses are refused); returns that one.
PairingState::Verdict lock_out(PairingState& s, const Address& peer, PairingState::Clock::time_point t) {
  while (true)
    if (auto v = s.verify(wrong_guess(s), peer, t); v.outcome != Outcome::Wrong) return v;
}

// The same with the pause for everyone lifted first, as a phone pairing
// lifts it: for the rules of each source and of the hourly ceiling, which
// hold beneath the pause.
PairingState::Verdict lock_out_unpaused(PairingState& s, const Address& peer, PairingState::Clock::time_point t) {
  s.paired();
  return lock_out(s, peer, t);
}

TEST(Pairing, EveryLockoutPausesPinPairingForEveryoneUntilAPhonePairs) {
  PairingState s;
  auto t = PairingState::Clock::now();
  EXPECT_EQ(s.paused_for(t), 0s);
  auto first = lock_out(s, kStranger, t);
  ASSERT_EQ(first.outcome, Outcome::LockedOut);
  EXPECT_EQ(first.paused_for, 30s);
  // Every source is refused meanwhile, the right PIN too, and the PIN is not
  // used up; the first refusal alone is worth a line.
  const std::string pin = s.pin();
  auto refused = s.verify(pin, kOwner, t + 10s);
  EXPECT_EQ(refused.outcome, Outcome::CoolingDown);
  EXPECT_EQ(refused.refused_for, 20s);
  EXPECT_TRUE(refused.first_refused);
  EXPECT_FALSE(s.verify(pin, v4(3), t + 11s).first_refused);
  EXPECT_EQ(s.attempts_left(), 5);
  EXPECT_EQ(s.paused_for(t + 29s), 1s);
  // The person at the computer lifting the cooldowns leaves the pause.
  s.clear_cooldowns();
  EXPECT_EQ(s.paused_for(t + 10s), 20s);
  EXPECT_EQ(s.verify(pin, kOwner, t + 10s).outcome, Outcome::CoolingDown);

  // Each lockout from anywhere as soon as the pause allows: the pause
  // doubles, up to a day.
  const std::chrono::seconds expected[] = {60s,   120s,   240s,   480s,   960s,   1920s,  3840s,
                                           7680s, 15360s, 30720s, 61440s, 86400s, 86400s};
  t += 30s;
  unsigned n = 0;
  for (auto pause : expected) {
    auto locked = lock_out(s, v4(n++ % 3), t);
    ASSERT_EQ(locked.outcome, Outcome::LockedOut) << pause.count();
    EXPECT_EQ(locked.paused_for, pause);
    EXPECT_EQ(s.paused_for(t), pause);
    EXPECT_EQ(s.verify(s.pin(), kOwner, t + pause - 1s).outcome, Outcome::CoolingDown) << pause.count();
    t += pause;
  }
  // A phone that pairs through the dialog ends the pause: the next one is
  // short again.
  lock_out(s, kStranger, t);
  ASSERT_EQ(s.paused_for(t), 86400s);
  s.paired();
  EXPECT_EQ(s.paused_for(t), 0s);
  EXPECT_EQ(s.verify(s.pin(), kOwner, t).outcome, Outcome::Correct);
  EXPECT_EQ(lock_out(s, v4(7), t).paused_for, 30s);
  // So does a correct PIN.
  t += 30s;
  EXPECT_EQ(lock_out(s, v4(8), t).paused_for, 60s);
  t += 60s;
  EXPECT_EQ(s.verify(s.pin(), v4(9), t).outcome, Outcome::Correct);
  EXPECT_EQ(lock_out(s, v4(10), t).paused_for, 30s);
}

TEST(Pairing, CooldownPerSourceDoublesUpToAnHourAndResetsOnSuccess) {
  PairingState s;
  auto t = PairingState::Clock::now();
  lock_out_unpaused(s, kStranger, t);
  const std::string pin = s.pin();
  // Every guess from the source is refused, the correct one too, and the PIN
  // is not used up. Only the first refusal is worth a line.
  auto refused = s.verify(pin, kStranger, t + 20s);
  EXPECT_EQ(refused.outcome, Outcome::CoolingDown);
  EXPECT_EQ(refused.attempts_left, 0);
  EXPECT_EQ(refused.refused_for, 10s);
  EXPECT_TRUE(refused.first_refused);
  EXPECT_FALSE(s.verify(pin, kStranger, t + 29s).first_refused);
  EXPECT_EQ(s.pin(), pin);
  EXPECT_EQ(s.attempts_left(), 5);
  EXPECT_EQ(s.cooldown_left(kStranger, t + 29s), 1s);
  EXPECT_EQ(s.cooldown_left(kStranger, t + 30s), 0s);

  // Further lockouts in a row: 60 s, 120 s, ... never more than an hour,
  // while another source's run starts at 30 s. Lockouts two hours apart stay
  // below the ceiling.
  std::chrono::seconds expected = 60s;
  for (int round = 0; round < 10; ++round) {
    t += 7200s;
    auto locked = lock_out_unpaused(s, kStranger, t);
    auto cooldown = std::min<std::chrono::seconds>(expected, 3600s);
    EXPECT_EQ(locked.refused_for, cooldown) << "round " << round;
    EXPECT_EQ(s.cooldown_left(kStranger, t), cooldown) << "round " << round;
    auto refused = s.verify(s.pin(), kStranger, t + cooldown - 1s);
    EXPECT_EQ(refused.outcome, Outcome::CoolingDown);
    EXPECT_TRUE(refused.first_refused) << "a new cooldown, a new line";
    expected *= 2;
  }
  t += 7200s;
  EXPECT_EQ(lock_out_unpaused(s, kOwner, t).refused_for, 30s);

  // A correct PIN after the cooldown ends the source's run: its next lockout
  // is 30 s.
  t += 7200s;
  EXPECT_EQ(s.verify(s.pin(), kStranger, t).outcome, Outcome::Correct);
  EXPECT_EQ(lock_out_unpaused(s, kStranger, t).refused_for, 30s);
}

TEST(Pairing, OneSourcesCooldownHoldsBackNoOtherSource) {
  PairingState s;
  auto t = PairingState::Clock::now();
  const auto v6 = [](const char* text) { return boost::asio::ip::make_address(text); };
  lock_out_unpaused(s, kStranger, t);
  lock_out_unpaused(s, v6("2001:db8:1:2::5"), t);
  struct Case {
    Address peer;
    bool refused;
  };
  const Case cases[] = {
      {kStranger, true},
      {v6("::ffff:192.0.2.7"), true},      // the same IPv4 host
      {v6("2001:db8:1:2:aaaa::1"), true},  // the same /64
      {kOwner, false},
      {v6("2001:db8:1:3::5"), false},  // the next /64
      {v6("::ffff:192.0.2.9"), false},
  };
  s.paired();
  for (const auto& c : cases) {
    PairingState copy = s;
    auto v = copy.verify(copy.pin(), c.peer, t + 10s);
    EXPECT_EQ(v.outcome, c.refused ? Outcome::CoolingDown : Outcome::Correct) << c.peer.to_string();
  }

  // The PIN's attempts are shared: wrong guesses from another source count
  // against it, and the fifth locks out that source alone.
  s.paired();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.verify(wrong_guess(s), kOwner, t + 10s).outcome, Outcome::Wrong);
  EXPECT_EQ(s.verify(wrong_guess(s), kOwner, t + 10s).outcome, Outcome::LockedOut);
  // The stranger's cooldown neither ends nor grows with it.
  EXPECT_EQ(s.cooldown_left(kStranger, t + 10s), 20s);
  EXPECT_EQ(s.cooldown_left(kOwner, t + 10s), 30s);
  s.paired();
  EXPECT_EQ(s.verify(s.pin(), v4(1), t + 10s).outcome, Outcome::Correct);
  EXPECT_EQ(s.cooldown_left(kStranger, t + 10s), 20s);
}

TEST(Pairing, CeilingOfLockoutsFromAllSourcesClosesPinPairing) {
  PairingState s;
  const auto t0 = PairingState::Clock::now();
  // One source alone, locking out as soon as its cooldown lets it, for two
  // hours: never reaches the ceiling.
  auto t = t0;
  while (t < t0 + 7200s) {
    auto locked = lock_out_unpaused(s, kStranger, t);
    ASSERT_EQ(locked.outcome, Outcome::LockedOut);
    EXPECT_EQ(locked.all_closed_for, 0s);
    t += std::max(locked.refused_for, locked.paused_for);
  }
  EXPECT_EQ(s.verify(s.pin(), kOwner, t).outcome, Outcome::Correct);

  // Eight sources within an hour do: every guess from anywhere is refused
  // until the first of the eight is an hour old.
  PairingState many;
  for (unsigned i = 1; i <= 7; ++i) EXPECT_EQ(lock_out_unpaused(many, v4(i), t0 + i * 60s).all_closed_for, 0s);
  auto eighth = lock_out_unpaused(many, v4(8), t0 + 480s);
  EXPECT_EQ(eighth.outcome, Outcome::LockedOut);
  EXPECT_EQ(eighth.refused_for, 30s);
  EXPECT_EQ(eighth.all_closed_for, 3600s - 420s);
  auto refused = many.verify(many.pin(), kOwner, t0 + 600s);
  EXPECT_EQ(refused.outcome, Outcome::CoolingDown);
  EXPECT_EQ(refused.refused_for, 3060s);
  EXPECT_TRUE(refused.first_refused);
  EXPECT_FALSE(many.verify(many.pin(), v4(9), t0 + 601s).first_refused);
  EXPECT_EQ(many.cooldown_left(kOwner, t0 + 3659s), 1s);
  // The window opens again; the next lockout closes it once more, until the
  // second of the eight is an hour old.
  EXPECT_EQ(many.verify(wrong_guess(many), kOwner, t0 + 3660s).outcome, Outcome::Wrong);
  auto ninth = lock_out_unpaused(many, v4(10), t0 + 3700s);
  EXPECT_EQ(ninth.outcome, Outcome::LockedOut);
  EXPECT_EQ(ninth.all_closed_for, 20s);
  many.paired();
  EXPECT_EQ(many.verify(many.pin(), kOwner, t0 + 3719s).outcome, Outcome::CoolingDown);
  EXPECT_EQ(many.verify(many.pin(), kOwner, t0 + 3720s).outcome, Outcome::Correct);
}

TEST(Pairing, ClearingEndsEveryCooldownAndForgetsTheRuns) {
  PairingState s;
  auto t = PairingState::Clock::now();
  EXPECT_FALSE(s.clear_cooldowns());
  for (unsigned i = 1; i <= 7; ++i) lock_out_unpaused(s, v4(i), t);
  ASSERT_GT(lock_out_unpaused(s, kStranger, t + 100s).all_closed_for, 0s);
  ASSERT_EQ(s.cooldown_left(kOwner, t + 200s), 3400s);
  EXPECT_TRUE(s.clear_cooldowns());
  EXPECT_FALSE(s.clear_cooldowns());
  EXPECT_EQ(s.sources(), 0u);
  for (const auto& peer : {kOwner, kStranger, v4(1)}) EXPECT_EQ(s.cooldown_left(peer, t + 100s), 0s);
  // The PIN stays, and the stranger's next lockout starts its run afresh
  // (once the pause for everyone, which clearing leaves, is over).
  s.paired();
  const std::string pin = s.pin();
  EXPECT_EQ(s.verify(wrong_guess(s), kStranger, t + 100s).outcome, Outcome::Wrong);
  EXPECT_EQ(s.pin(), pin);
  EXPECT_EQ(lock_out_unpaused(s, kStranger, t + 100s).refused_for, 30s);
}

TEST(Pairing, RemembersABoundedNumberOfSources) {
  PairingState s;
  auto t = PairingState::Clock::now();
  // More sources than places, each locked out after the last one's cooldown
  // (and far enough apart to stay below the ceiling).
  for (unsigned i = 0; i < PairingState::kMaxSources + 100; ++i) {
    t += 700s;
    ASSERT_EQ(lock_out_unpaused(s, v4(i), t).outcome, Outcome::LockedOut);
    ASSERT_LE(s.sources(), PairingState::kMaxSources);
  }
  // A full table whose newest source is still cooling down: making room
  // forgets those whose cooldown is over, not that one.
  while (s.sources() < PairingState::kMaxSources - 1) {
    t += 700s;
    lock_out_unpaused(s, v4(100000 + unsigned(s.sources())), t);
  }
  t += 700s;
  lock_out_unpaused(s, kStranger, t);
  ASSERT_EQ(s.sources(), PairingState::kMaxSources);
  ASSERT_EQ(lock_out_unpaused(s, kOwner, t + 1s).outcome, Outcome::LockedOut);
  EXPECT_EQ(s.sources(), 2u);
  EXPECT_EQ(s.cooldown_left(kStranger, t + 1s), 29s);
}

}  // namespace
}  // namespace pointwell
