// Key combinations, the layout lookup and the shortcut settings, against the
// recording fake of the event services.
#include <gtest/gtest.h>

#include "input/hotkeys.h"
#include "input/keys.h"
#include "input/layout.h"
#include "support/fake_events.h"

namespace pointwell::input {
namespace {

using testing::FakeEvents;
using testing::Key;

constexpr uint64_t kArrow = 0xA00000;

// What `defaults read com.apple.symbolichotkeys AppleSymbolicHotKeys` prints.
const char* kSettings = R"(    79 =     {
        enabled = 1;
        value =         {
            parameters =             (
                65535,
                123,
                8650752
            );
            type = standard;
        };
    };
    81 =     {
        enabled = 0;
        value =         {
            parameters =             (
                65535,
                124,
                8650752
            );
            type = standard;
        };
    };
    32 =     {
        enabled = 1;
        value =         {
            parameters =             (
                65535,
                126,
                1441792
            );
            type = standard;
        };
    };
)";

struct ComboCase {
  const char* what;
  std::vector<std::string> mods;
  std::string key;
  std::vector<Key> expected;
};

TEST(KeysTest, CombinationsPostModifiersKeyAndReleasesWithTheirFlags) {
  const ComboCase cases[] = {
      {"cmd+c", {"cmd"}, "c", {{55, true, 0x100000}, {8, true, 0x100000}, {8, false, 0x100000}, {55, false, 0}}},
      {"capital A adds shift, pressed first and released last",
       {},
       "A",
       {{56, true, 0x20000}, {0, true, 0x20000}, {0, false, 0x20000}, {56, false, 0}}},
      {"shift+A presses shift once",
       {"shift"},
       "A",
       {{56, true, 0x20000}, {0, true, 0x20000}, {0, false, 0x20000}, {56, false, 0}}},
      {"a shifted symbol on the layout",
       {"ctrl"},
       "!",
       {{59, true, 0x40000},
        {56, true, 0x60000},
        {18, true, 0x60000},
        {18, false, 0x60000},
        {56, false, 0x40000},
        {59, false, 0}}},
      {"left alone has the arrow flags", {}, "left", {{123, true, kArrow}, {123, false, kArrow}}},
      {"f5 has the function flag",
       {"alt"},
       "f5",
       {{58, true, 0x80000}, {96, true, 0x880000}, {96, false, 0x880000}, {58, false, 0}}},
      {"ctrl+shift+right is no shortcut",
       {"ctrl", "shift"},
       "right",
       {{59, true, 0x40000},
        {56, true, 0x60000},
        {124, true, 0x60000 | kArrow},
        {124, false, 0x60000 | kArrow},
        {56, false, 0x40000},
        {59, false, 0}}},
      {"cmd,cmd+v presses and releases twice",
       {"cmd", "cmd"},
       "v",
       {{55, true, 0x100000},
        {55, true, 0x100000},
        {9, true, 0x100000},
        {9, false, 0x100000},
        {55, false, 0},
        {55, false, 0}}},
      {"win is command",
       {"win"},
       "space",
       {{55, true, 0x100000}, {49, true, 0x100000}, {49, false, 0x100000}, {55, false, 0}}},
      {"delete is the forward delete", {}, "delete", {{117, true, 0x800000}, {117, false, 0x800000}}},
      {"backspace deletes backwards", {}, "backspace", {{51, true, 0}, {51, false, 0}}},
      {"not on the layout: the US table, without shift", {}, "M", {{46, true, 0}, {46, false, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEvents ev;
    KeyInjector k(ev);
    ASSERT_TRUE(k.combo(c.mods, c.key));
    EXPECT_EQ(ev.keys, c.expected);
  }
}

TEST(KeysTest, ControlArrowPressesTheUsersBinding) {
  struct Case {
    const char* what;
    std::optional<std::string> settings;
    std::string key;
    std::vector<Key> expected;
  };
  const Case cases[] = {
      // 8650752 = 0x840000: control plus the arrow bits, which are masked off.
      {"bound as usual",
       kSettings,
       "left",
       {{59, true, 0x40000}, {123, true, 0x40000 | kArrow}, {123, false, 0x40000 | kArrow}, {59, false, 0}}},
      {"switched off: the default",
       kSettings,
       "right",
       {{59, true, 0x40000}, {124, true, 0x40000 | kArrow}, {124, false, 0x40000 | kArrow}, {59, false, 0}}},
      // 1441792 = 0x160000: control, shift and command, pressed in that order.
      {"rebound to ctrl+shift+cmd",
       kSettings,
       "up",
       {{59, true, 0x40000},
        {56, true, 0x60000},
        {55, true, 0x160000},
        {126, true, 0x160000 | kArrow},
        {126, false, 0x160000 | kArrow},
        {55, false, 0x60000},
        {56, false, 0x40000},
        {59, false, 0}}},
      {"not in the settings: the default",
       kSettings,
       "down",
       {{59, true, 0x40000}, {125, true, 0x40000 | kArrow}, {125, false, 0x40000 | kArrow}, {59, false, 0}}},
      {"no settings at all: the default",
       std::nullopt,
       "left",
       {{59, true, 0x40000}, {123, true, 0x40000 | kArrow}, {123, false, 0x40000 | kArrow}, {59, false, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEvents ev;
    ev.hotkeys = c.settings;
    KeyInjector k(ev);
    ASSERT_TRUE(k.combo({"ctrl"}, c.key));
    EXPECT_EQ(ev.keys, c.expected);
  }
}

TEST(KeysTest, UnknownKeysAndModifiersFailBeforeAnythingIsPosted) {
  const std::tuple<std::vector<std::string>, std::string, const char*> cases[] = {
      {{}, "Enter", "no physical key known for \"Enter\""},  // names are lower case
      {{}, "", "no physical key known for \"\""},
      {{"cmd"}, "ab", "no physical key known for \"ab\""},
      {{}, "é", "no physical key known for \"é\""},  // neither on the layout nor in the table
      {{}, "\x1b", "no physical key known for \"\\u{1b}\""},
      {{}, "\xe9", "no physical key known for \"\xe9\""},  // not UTF-8
      {{"cmd", "Ctrl"}, "c", "unknown modifier: \"Ctrl\""},
      {{"hyper"}, "left", "unknown modifier: \"hyper\""},
  };
  for (const auto& [mods, key, text] : cases) {
    SCOPED_TRACE(text);
    FakeEvents ev;
    KeyInjector k(ev);
    Status s = k.combo(mods, key);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().render(), text);
    EXPECT_TRUE(ev.keys.empty());
  }
}

TEST(KeysTest, NoModifierStaysDownWhenAPressFails) {
  FakeEvents ev;
  ev.failing_key = 56;  // shift
  KeyInjector k(ev);
  Status s = k.combo({"ctrl", "shift", "cmd"}, "c");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "could not create a key event");
  EXPECT_EQ(ev.keys, (std::vector<Key>{{59, true, 0x40000}, {59, false, 0}}));

  // A failing main key: its error, and every modifier released.
  FakeEvents ev2;
  ev2.failing_key = 8;
  KeyInjector k2(ev2);
  ASSERT_FALSE(k2.combo({"cmd"}, "c"));
  EXPECT_EQ(ev2.keys, (std::vector<Key>{{55, true, 0x100000}, {55, false, 0}}));
}

TEST(LayoutTest, KeyForSearchesUnshiftedThenShiftedAndSkipsTheKeypad) {
  testing::TableLayout l;
  l.keys[83] = {u"+", u"+"};      // keypad keys are skipped
  l.keys[10] = {u"§", u"1"};      // shifted 1 on key 10
  l.keys[18] = {u"&", u"1"};      // and on key 18: the first shifted one wins
  l.keys[20] = {u"1", u"!"};      // unshifted beats shifted
  l.keys[30] = {u"ab", u"x"};     // two units never match
  l.keys[31] = {u"\xd83d", u""};  // a lone surrogate never matches
  l.keys[40] = {u"", u"´"};

  EXPECT_EQ(layout::key_for(l, U'1'), (layout::KeyMatch{20, false}));
  EXPECT_EQ(layout::key_for(l, U'!'), (layout::KeyMatch{20, true}));
  EXPECT_EQ(layout::key_for(l, U'x'), (layout::KeyMatch{30, true}));
  EXPECT_EQ(layout::key_for(l, U'´'), (layout::KeyMatch{40, true}));
  EXPECT_FALSE(layout::key_for(l, U'a'));
  EXPECT_FALSE(layout::key_for(l, U'+'));
  EXPECT_FALSE(layout::key_for(l, 0x1F600));

  // Without layout data, characters come from the US table.
  FakeEvents ev;
  ev.layout = std::nullopt;
  KeyInjector k(ev);
  ASSERT_TRUE(k.combo({"cmd"}, "Q"));
  EXPECT_EQ(ev.keys[1], (Key{12, true, 0x100000}));
}

TEST(LayoutTest, CombinationsFollowTheLayoutSelectedNow) {
  FakeEvents ev;
  KeyInjector k(ev);
  ASSERT_TRUE(k.combo({"cmd"}, "z"));
  // Switch to a layout with z and y swapped.
  ev.layout->keys[6] = {u"y", u"Y"};
  ev.layout->keys[16] = {u"z", u"Z"};
  ASSERT_TRUE(k.combo({"cmd"}, "z"));
  EXPECT_EQ(ev.keys[1].code, 6);
  EXPECT_EQ(ev.keys[5].code, 16);
}

TEST(HotkeysTest, ParseBinding) {
  struct Case {
    const char* what;
    std::string text;
    int id;
    std::optional<hotkeys::Binding> expected;
  };
  const Case cases[] = {
      {"enabled entry", kSettings, 79, hotkeys::Binding{123, 0x40000}},
      {"flags masked to shift, control, option, command", kSettings, 32, hotkeys::Binding{126, 0x160000}},
      {"disabled entry", kSettings, 81, std::nullopt},
      {"missing entry", kSettings, 36, std::nullopt},
      {"an id is matched as a whole word before \" =\"", "    179 = {\n 1,\n 2,\n 3\n", 79, std::nullopt},
      {"fewer than three numbers", "79 = {\n enabled = 1;\n 65535,\n 123\n};\n", 79, std::nullopt},
      {"negative key code", "79 = {\n 65535,\n -1,\n 262144\n", 79, std::nullopt},
      {"signed numbers and trailing commas", "  79 = {\n +65535,,\n +123,\n 262144\n", 79,
       hotkeys::Binding{123, 0x40000}},
      {"words and mixed lines are no numbers", "79 = {\n 65535,\n 12a,\n (\n 124,\n 131072\n", 79,
       hotkeys::Binding{124, 0x20000}},
      {"numbers past the 14th line are not looked at", "79 = {\n1,\n\n\n\n\n\n\n\n\n\n\n\n\n2,\n3\n", 79, std::nullopt},
      {"empty output", "", 79, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hotkeys::parse_binding(c.text, c.id), c.expected);
  }
}

}  // namespace
}  // namespace pointwell::input
