#include "desktop/focus.h"

#include <gtest/gtest.h>

namespace pointwell::focus {
namespace {

using Opt = std::optional<std::string>;

TEST(Focus, NamingRule) {
  struct Case {
    const char* why;
    Opt name, bundle;
    std::optional<AppInfo> want;
  } cases[] = {
      {"name and bundle", "Files", "org.example.Files", AppInfo{"Files", "org.example.Files"}},
      {"name only", "xterm", std::nullopt, AppInfo{"xterm", std::nullopt}},
      {"the bundle stands in for a missing name", std::nullopt, "org.example.Agent",
       AppInfo{"org.example.Agent", "org.example.Agent"}},
      {"and for an empty one", "", "org.example.Agent", AppInfo{"org.example.Agent", "org.example.Agent"}},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"both empty", "", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app_info(c.name, c.bundle), c.want) << c.why;
}

TEST(Focus, RunningListFiltersSortsAndRemovesNeighbours) {
  std::vector<RunningApp> reported = {
      {"zed", "dev.zed", true},
      {"Files", "org.example.Files", true},
      {"Helper", "org.example.Helper", false},       // a background agent
      {std::nullopt, "org.example.Nameless", true},  // the bundle does not stand in here
      {"", "org.example.Empty", true},
      {"files", "org.other.files", true},    // differs only in case: both stay, side by side
      {"Files", "org.example.Files", true},  // a second copy of the same application
      {"Émail", std::nullopt, true},         // lower-cased by Unicode rules, sorted bytewise
      {"email", std::nullopt, true},
      {"Apple", std::nullopt, true},
      {"ÉMAIL", std::nullopt, true},
  };
  auto list = running_list(reported);
  ASSERT_TRUE(list.ok());
  std::vector<AppInfo> want =
      {
          {"Apple", std::nullopt},      {"email", std::nullopt}, {"Files", "org.example.Files"},
          {"files", "org.other.files"}, {"zed", "dev.zed"},      {"Émail", std::nullopt},
          {"ÉMAIL", std::nullopt},  // the same key as "Émail": the stable sort keeps their order
      };
  EXPECT_EQ(*list, want);
}

TEST(Focus, RunningListWithoutRegularApplicationsIsAnError) {
  for (const auto& reported : std::vector<std::vector<RunningApp>>{
           {},
           {{"Helper", "org.example.Helper", false}},
           {{std::nullopt, "org.example.Nameless", true}},
       }) {
    auto list = running_list(reported);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().render(), "no regular applications reported");
  }
}

TEST(Focus, PollingReportsOnlyChanges) {
  PollState poll;
  EXPECT_EQ(poll.step(std::nullopt), std::nullopt);  // a failed query
  EXPECT_EQ(poll.step("xterm"), (AppInfo{"xterm", std::nullopt}));
  EXPECT_EQ(poll.step("xterm"), std::nullopt);  // staying in the same application
  EXPECT_EQ(poll.step(""), std::nullopt);
  EXPECT_EQ(poll.step(std::nullopt), std::nullopt);
  EXPECT_EQ(poll.step("xterm"), std::nullopt);  // still the last one sent
  EXPECT_EQ(poll.step("Files"), (AppInfo{"Files", std::nullopt}));
  EXPECT_EQ(poll.step("xterm"), (AppInfo{"xterm", std::nullopt}));
}

TEST(Focus, TheActiveWindowIsTheLastActivatedUntilItGoes) {
  // Each step: the event, and what is in front after it ("" for nothing).
  struct Step {
    char event;  // a(ctivated), d(eactivated), l(eft)
    const char* app;
    const char* window;
    bool changed;
    const char* front;
  };
  const Step steps[] = {
      {'d', ":1.4", "/w/1", false, ""},        // nothing was in front
      {'a', ":1.4", "/w/1", true, ":1.4"},
      {'a', ":1.4", "/w/2", false, ":1.4"},    // another window of the same application
      {'d', ":1.4", "/w/1", false, ":1.4"},    // the window that was active before: late news
      {'a', ":1.7", "/w/1", true, ":1.7"},     // windows are told apart by their application too
      {'d', ":1.4", "/w/2", false, ":1.7"},
      {'d', ":1.7", "/w/1", true, ""},         // a window that says nothing came to the front
      {'a', ":1.4", "/w/2", true, ":1.4"},
      {'l', ":1.7", "", false, ":1.4"},        // an application not in front leaves
      {'l', ":1.4", "", true, ""},             // the one in front leaves
  };
  ActiveWindow active;
  for (const auto& s : steps) {
    const bool changed = s.event == 'a'   ? active.activated(s.app, s.window)
                         : s.event == 'd' ? active.deactivated(s.app, s.window)
                                          : active.left(s.app);
    EXPECT_EQ(changed, s.changed) << s.event << " " << s.app << " " << s.window;
    EXPECT_EQ(active.app().value_or(""), s.front) << s.event << " " << s.app << " " << s.window;
  }
}

TEST(Focus, HeadlessDesktopHasNothing) {
  auto d = headless_desktop();
  EXPECT_FALSE(d->frontmost());
  Broadcast<AppInfo> tx(4);
  EXPECT_EQ(d->observe_forever(tx), "no desktop to observe");
  auto list = running_list(d->running());
  ASSERT_FALSE(list.ok());
}

}  // namespace
}  // namespace pointwell::focus
