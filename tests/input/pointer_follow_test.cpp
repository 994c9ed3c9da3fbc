#include "input/pointer_follow.h"

#include <gtest/gtest.h>

namespace pointwell::input {
namespace {

using namespace std::chrono_literals;
using Clock = PointerFollower::Clock;

TEST(PointerFollower, FollowsItsOwnMotionsForAWhileAfterAReading) {
  const auto t0 = Clock::now();
  PointerFollower f(500ms);
  EXPECT_EQ(f.where(t0), std::nullopt) << "nothing before the first reading";
  f.read(Point{10, 10}, t0);
  f.sent(Point{11, 10}, true);
  f.sent(Point{12, 10}, true);
  EXPECT_EQ(f.where(t0 + 499ms), (Point{12, 10}));
  // Moves that bring no report are picked up at the next reading.
  EXPECT_EQ(f.where(t0 + 500ms), std::nullopt);

  struct Case {
    const char* what;
    void (*after_reading)(PointerFollower&);
  };
  const Case unknown[] = {
      {"sent off the layout: the server confines it its own way",
       [](PointerFollower& p) {
         p.sent({-40, 5}, false);
       }},
      {"moved by the user's mouse, or the layout changed", [](PointerFollower& p) { p.forget(); }},
      {"not on this screen", [](PointerFollower& p) { p.read(std::nullopt, Clock::now()); }},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.what);
    f.read(Point{5, 5}, t0);
    c.after_reading(f);
    EXPECT_EQ(f.where(t0), std::nullopt);
    // Our next motion inside the layout puts it somewhere known again.
    f.sent(Point{6, 6}, true);
    EXPECT_EQ(f.where(t0), (Point{6, 6}));
  }
}

}  // namespace
}  // namespace pointwell::input
