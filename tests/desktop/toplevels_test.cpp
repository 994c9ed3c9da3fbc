#include "desktop/toplevels.h"

#include <gtest/gtest.h>

#include "desktop/desktop_entry.h"
#include "desktop/focus.h"

namespace pointwell::focus {
namespace {

desktop_entry::Entry entry(std::string id, std::string name, std::string wm = "") {
  desktop_entry::Entry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.startup_wm_class = std::move(wm);
  return e;
}

// Named as the backend names them: by desktop entry, else the app id.
std::optional<AppInfo> named(const std::optional<std::string>& app_id) {
  static const std::vector<desktop_entry::Entry> entries = {
      entry("org.example.Editor", "Editor"),
      entry("viewer", "Picture Viewer", "ImageViewer"),
  };
  if (!app_id) return std::nullopt;
  if (auto e = desktop_entry::find_for_app_id(entries, *app_id)) return app_info(e->name, e->id);
  return app_info(*app_id, std::nullopt);
}

TEST(Toplevels, WhatIsInFrontAndWhenItIsTold) {
  // Each step: one window's events (its `done` included unless said),
  // then the app id in front ("" for none) and the name broadcast ("" for
  // none).
  struct Step {
    const char* why;
    uint64_t id;
    char event;  // o(pened: app id, then done), a(ctivated), d(eactivated), i(d changes), p(ending id, no done), c(losed)
    const char* app_id;
    const char* front;
    const char* told;
  } steps[] = {
      {"a window opens behind", 1, 'o', "org.example.Editor", "", ""},
      {"it is activated", 1, 'a', "", "org.example.Editor", "Editor"},
      {"a second one opens, not yet active", 2, 'o', "ImageViewer", "org.example.Editor", ""},
      {"focus moves: the new one first says it is active", 2, 'a', "", "ImageViewer", "Picture Viewer"},
      {"then the old one that it is not", 1, 'd', "", "ImageViewer", ""},
      {"another window of the same application", 3, 'o', "viewer", "ImageViewer", ""},
      {"comes to the front: no change of application", 3, 'a', "", "viewer", ""},
      {"the one before lets go", 2, 'd', "", "viewer", ""},
      {"an app id before its done counts for nothing", 3, 'p', "org.example.Editor", "viewer", ""},
      {"its done applies it", 3, 'i', "org.example.Editor", "org.example.Editor", "Editor"},
      {"focus to an empty workspace", 3, 'd', "", "", ""},
      {"back to the same window: told again", 3, 'a', "", "org.example.Editor", "Editor"},
      {"an unknown app id names itself", 4, 'o', "xterm", "org.example.Editor", ""},
      {"activated", 4, 'a', "", "xterm", "xterm"},
      {"the one before lets go", 3, 'd', "", "xterm", ""},
      {"a window not in front closes", 1, 'c', "", "xterm", ""},
      {"the one in front closes", 4, 'c', "", "", ""},
      {"a window without an app id comes to the front", 5, 'a', "", "", ""},
      {"a window behind it closes", 3, 'c', "", "", ""},
  };
  ToplevelList list;
  FrontChanges changes;
  for (const auto& s : steps) {
    switch (s.event) {
      case 'o': list.app_id(s.id, s.app_id); list.done(s.id); break;
      case 'a': list.activated(s.id, true); list.done(s.id); break;
      case 'd': list.activated(s.id, false); list.done(s.id); break;
      case 'i': list.app_id(s.id, s.app_id); list.done(s.id); break;
      case 'p': list.app_id(s.id, s.app_id); break;
      case 'c': list.closed(s.id); break;
    }
    EXPECT_EQ(list.front().value_or(""), s.front) << s.why;
    auto told = changes.step(named(list.front()));
    EXPECT_EQ(told ? told->name : "", s.told) << s.why;
  }
  EXPECT_EQ(list.app_ids(), std::vector<std::string>{"ImageViewer"});  // 5 has no app id
}

TEST(Toplevels, SeveralActivatedTheLastActivatedIsInFront) {
  ToplevelList list;
  for (uint64_t id : {1, 2}) {
    list.app_id(id, "app" + std::to_string(id));
    list.activated(id, true);
    list.done(id);
  }
  EXPECT_EQ(list.front(), "app2");
  // Another done of the first window that keeps it active does not move it
  // ahead: it did not become active again.
  list.title(1, "a new title");
  list.done(1);
  EXPECT_EQ(list.front(), "app2");
  list.activated(2, false);
  list.done(2);
  EXPECT_EQ(list.front(), "app1");
  list.activated(2, true);
  list.done(2);
  EXPECT_EQ(list.front(), "app2");
}

TEST(Toplevels, ListsWindowsInOrderOnceDoneAndForgetsOnClear) {
  ToplevelList list;
  list.app_id(7, "b");
  list.done(7);
  list.app_id(3, "a");  // not done yet: not listed
  list.app_id(9, "b");
  list.done(9);
  EXPECT_EQ(list.app_ids(), (std::vector<std::string>{"b", "b"}));
  EXPECT_EQ(list.size(), 2u);
  list.done(3);
  EXPECT_EQ(list.app_ids(), (std::vector<std::string>{"b", "a", "b"}));
  list.clear();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.front(), std::nullopt);
}

TEST(Toplevels, TheListIsBounded) {
  ToplevelList list;
  for (uint64_t id = 0; id < ToplevelList::kMaxToplevels + 10; ++id) {
    list.app_id(id, "app");
    list.done(id);
  }
  EXPECT_EQ(list.size(), ToplevelList::kMaxToplevels);
  // A window that goes makes room again.
  list.closed(0);
  list.app_id(1u << 20, "late");
  list.done(1u << 20);
  EXPECT_EQ(list.app_ids().back(), "late");
}

}  // namespace
}  // namespace pointwell::focus
