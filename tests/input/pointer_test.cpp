// The pointer algorithms and the platform backend's dispatch, against the
// recording fake of the event services.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/event_injector.h"
#include "input/pointer.h"
#include "support/fake_events.h"

namespace pointwell::input {
namespace {

using testing::FakeEvents;
using testing::FakeSimulator;
using testing::Motion;

constexpr Rect kLeft{0, 0, 1440, 900};
constexpr Rect kRight{1440, 0, 1920, 1080};

struct RelCase {
  const char* what;
  Point from;
  std::optional<std::vector<Rect>> displays;
  double dx, dy;
  Point expected;
};

TEST(PointerTest, RelativeMoveClampsOnlyWhenTheTargetLeavesEveryDisplay) {
  const RelCase cases[] = {
      {"stays on the display", {100, 100}, std::vector{kLeft}, 30, -40, {130, 60}},
      {"crosses onto the next display unchanged", {1430, 500}, std::vector{kLeft, kRight}, 50, 300, {1480, 800}},
      {"past the right edge stops at the last point", {1400, 10}, std::vector{kLeft}, 100, 0, {1439, 10}},
      {"past the left edge stops at 0", {10, 10}, std::vector{kLeft}, -30, 0, {0, 10}},
      {"below the shorter display clamps into the one it is on",
       {1430, 850},
       std::vector{kLeft, kRight},
       0,
       100,
       {1430, 899}},
      {"from outside every display the first display clamps",
       {5000, 5000},
       std::vector{kRight, kLeft},
       1,
       1,
       {3359, 1079}},
      {"without a display list the main display clamps", {100, 100}, std::nullopt, -500, 5000, {0, 899}},
      {"an empty display list is no list", {100, 100}, std::vector<Rect>{}, 2000, 0, {1439, 100}},
      {"huge deltas stay on the screen",
       {100, 100},
       std::vector{kLeft, kRight},
       2147483647.0,
       -2147483648.0,
       {1439, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEvents ev;
    ev.pointer = c.from;
    ev.displays = c.displays;
    ev.main = kLeft;
    PointerInjector p(ev);
    ASSERT_TRUE(p.move_relative(c.dx, c.dy));
    ASSERT_EQ(ev.motions.size(), 1u);
    EXPECT_EQ(ev.motions[0].at, c.expected);
    // The deltas are the asked-for motion, also when clamped.
    EXPECT_EQ(ev.motions[0].dx, static_cast<int64_t>(c.dx));
    EXPECT_EQ(ev.motions[0].dy, static_cast<int64_t>(c.dy));
  }
}

TEST(PointerTest, MotionIsADragOfTheHeldButton) {
  FakeSimulator* sim = new FakeSimulator;
  auto owned = std::make_unique<FakeEvents>();
  FakeEvents& events = *owned;
  EventInjector inj(std::unique_ptr<Simulator>(sim), std::move(owned));

  ASSERT_TRUE(inj.exec(MoveRel{1, 0}));
  ASSERT_TRUE(inj.exec(ButtonDir{Btn::Left, Dir::Down}));
  ASSERT_TRUE(inj.exec(MoveRel{1, 0}));
  ASSERT_TRUE(inj.exec(ButtonDir{Btn::Left, Dir::Up}));
  ASSERT_TRUE(inj.exec(ButtonDir{Btn::Middle, Dir::Down}));
  ASSERT_TRUE(inj.exec(MoveAbs{0, 0}));
  ASSERT_TRUE(inj.exec(ButtonDir{Btn::Middle, Dir::Up}));
  ASSERT_TRUE(inj.exec(ButtonDir{Btn::Right, Dir::Down}));
  ASSERT_TRUE(inj.exec(MoveRel{0, 1}));
  ASSERT_TRUE(inj.exec(ButtonDir{Btn::Right, Dir::Up}));
  ASSERT_TRUE(inj.exec(MoveRel{0, 1}));

  std::vector<std::pair<MotionType, int32_t>> got;
  for (const auto& m : events.motions) got.emplace_back(m.type, m.button);
  EXPECT_EQ(got, (std::vector<std::pair<MotionType, int32_t>>{
                     {MotionType::Moved, 0},
                     {MotionType::LeftDragged, 0},
                     {MotionType::OtherDragged, 2},
                     {MotionType::RightDragged, 1},
                     {MotionType::Moved, 0},
                 }));
  EXPECT_EQ(sim->calls,
            (std::vector<std::string>{"press L", "release L", "press M", "release M", "press R", "release R"}));
}

TEST(PointerTest, AFailedPressLeavesTheHeldButtonAlone) {
  auto sim = std::make_unique<FakeSimulator>();
  FakeSimulator& s = *sim;
  auto owned = std::make_unique<FakeEvents>();
  FakeEvents& events = *owned;
  EventInjector inj(std::move(sim), std::move(owned));
  s.fail = true;
  Status st = inj.exec(ButtonDir{Btn::Left, Dir::Down});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), "button: facility refused");
  EXPECT_EQ(inj.pointer().held(), kNoButton);
  ASSERT_TRUE(inj.exec(MoveRel{1, 1}));
  EXPECT_EQ(events.motions.back().type, MotionType::Moved);
}

struct AbsCase {
  const char* what;
  double x, y;
  Point expected;
};

TEST(PointerTest, AbsoluteMoveIsAFractionOfTheMainDisplay) {
  const double inf = std::numeric_limits<double>::infinity();
  const AbsCase cases[] = {
      {"centre", 0.5, 0.5, {1720 + 960, 540}},
      {"below 0 and above 1 are clamped", -1, 2, {1720, 1080}},
      {"1.0 is one point past the edge", 1, 1, {1720 + 1920, 1080}},
      {"infinities are clamped too", inf, -inf, {1720 + 1920, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEvents ev;
    ev.main = {1720, 0, 1920, 1080};
    ev.pointer = Point{1000.75, 20};
    PointerInjector p(ev);
    ASSERT_TRUE(p.move_absolute(c.x, c.y));
    ASSERT_EQ(ev.motions.size(), 1u);
    EXPECT_EQ(ev.motions[0].at, c.expected);
    // Deltas: the distance travelled, truncated toward zero.
    EXPECT_EQ(ev.motions[0].dx, static_cast<int64_t>(c.expected.x - 1000.75));
    EXPECT_EQ(ev.motions[0].dy, static_cast<int64_t>(c.expected.y - 20));
  }
}

TEST(PointerTest, FailuresPostNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  {
    FakeEvents ev;
    ev.pointer = std::nullopt;
    PointerInjector p(ev);
    Status rel = p.move_relative(1, 1);
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error().message(), "could not read the pointer location");
    Status abs = p.move_absolute(0.5, 0.5);
    ASSERT_FALSE(abs);
    EXPECT_EQ(abs.error().message(), "could not read the pointer location");
  }
  {
    // NaN would otherwise pass the clamp and reach the event as NaN.
    FakeEvents ev;
    PointerInjector p(ev);
    for (auto [x, y] : {std::pair{nan, 0.5}, std::pair{0.5, nan}}) {
      Status s = p.move_absolute(x, y);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "invalid pointer position");
    }
    EXPECT_TRUE(ev.motions.empty());
  }
  {
    FakeEvents ev;
    ev.motion_fails = true;
    PointerInjector p(ev);
    Status s = p.move_relative(1, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "could not create a mouse event");
  }
}

TEST(EventInjectorTest, ScrollClickAndTextGoToTheFacility) {
  auto sim = std::make_unique<FakeSimulator>();
  FakeSimulator& s = *sim;
  EventInjector inj(std::move(sim), std::make_unique<FakeEvents>());
  ASSERT_TRUE(inj.exec(Scroll{0, 0}));
  EXPECT_TRUE(s.calls.empty());
  ASSERT_TRUE(inj.exec(Scroll{-2, 3}));
  ASSERT_TRUE(inj.exec(Scroll{4, 0}));
  ASSERT_TRUE(inj.exec(Click{Btn::Right}));
  ASSERT_TRUE(inj.exec(Text{"Hé€"}));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"scroll v 3", "scroll h -2", "scroll h 4", "click R", "text Hé€"}));
  EXPECT_FALSE(inj.counters());

  s.fail = true;
  const std::pair<InputCmd, const char*> failing[] = {
      {Scroll{1, 1}, "scroll v: facility refused"},  // the vertical failure ends the command
      {Scroll{1, 0}, "scroll h: facility refused"},
      {Click{Btn::Left}, "click: facility refused"},
      {Text{"x"}, "text: facility refused"},
  };
  for (const auto& [cmd, text] : failing) {
    Status st = inj.exec(cmd);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().render(), text);
  }
}

}  // namespace
}  // namespace pointwell::input
