#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <set>

namespace pointwell {
namespace {

using Outcome = PairingState::Outcome;
using namespace std::chrono_literals;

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
    auto v = s.verify(wrong_guess(s), t);
    EXPECT_EQ(v.outcome, Outcome::Wrong);
    EXPECT_EQ(v.attempts_left, left);
    EXPECT_EQ(s.pin(), pin);
  }
  auto locked = s.verify(wrong_guess(s), t);
  EXPECT_EQ(locked.outcome, Outcome::LockedOut);
  EXPECT_EQ(locked.attempts_left, 0);
  EXPECT_EQ(s.attempts_left(), 5);
  // After the cooldown the old PIN is just wrong (unless the draw repeated it).
  if (s.pin() != pin) {
    auto old = s.verify(pin, t + 31s);
    EXPECT_EQ(old.outcome, Outcome::Wrong);
    EXPECT_EQ(old.attempts_left, 4);
  }
}

TEST(Pairing, CorrectGuessRotatesAndNearMissesAreWrong) {
  PairingState s;
  for (int i = 0; i < 3; ++i) s.verify(wrong_guess(s));
  const std::string pin = s.pin();
  for (const std::string& near : {pin + " ", pin + "0", pin.substr(0, 3), " " + pin, std::string()}) {
    PairingState copy = s;
    EXPECT_EQ(copy.verify(near).outcome, Outcome::Wrong) << "'" << near << "'";
  }
  EXPECT_EQ(s.verify(pin).outcome, Outcome::Correct);
  EXPECT_EQ(s.attempts_left(), 5);
  if (s.pin() != pin) {
    auto again = s.verify(pin);
    EXPECT_EQ(again.outcome, Outcome::Wrong);
    EXPECT_EQ(again.attempts_left, 4);
  }
}

// Locks the state out with five wrong guesses at `t`.
void lock_out(PairingState& s, PairingState::Clock::time_point t) {
  for (int i = 0; i < 5; ++i) s.verify(wrong_guess(s), t);
}

TEST(Pairing, CooldownAfterLockoutsDoublesUpToAnHourAndResetsOnSuccess) {
  PairingState s;
  auto t = PairingState::Clock::now();
  lock_out(s, t);
  const std::string pin = s.pin();
  // Every guess is refused, the correct one too, and the PIN is not used up.
  auto refused = s.verify(pin, t + 29s);
  EXPECT_EQ(refused.outcome, Outcome::CoolingDown);
  EXPECT_EQ(refused.attempts_left, 0);
  EXPECT_EQ(s.pin(), pin);
  EXPECT_EQ(s.attempts_left(), 5);
  EXPECT_EQ(s.cooldown_left(t + 29s), 1s);
  EXPECT_EQ(s.cooldown_left(t + 30s), 0s);

  // Further lockouts in a row: 60 s, 120 s, ... never more than an hour.
  std::chrono::seconds expected = 60s;
  for (int round = 0; round < 10; ++round) {
    t += 4000s;
    lock_out(s, t);
    auto cooldown = std::min<std::chrono::seconds>(expected, 3600s);
    EXPECT_EQ(s.cooldown_left(t), cooldown) << "round " << round;
    EXPECT_EQ(s.verify(s.pin(), t + cooldown - 1s).outcome, Outcome::CoolingDown);
    expected *= 2;
  }

  // A correct PIN after the cooldown ends the run: the next lockout is 30 s.
  t += 4000s;
  EXPECT_EQ(s.verify(s.pin(), t).outcome, Outcome::Correct);
  lock_out(s, t);
  EXPECT_EQ(s.cooldown_left(t), 30s);
}

}  // namespace
}  // namespace pointwell
