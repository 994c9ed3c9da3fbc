// Text keymaps: which characters a text may hold, how it is split into runs
// of one keymap each, and keymaps that xkbcommon reads back as made.
#include "input/text_keymap.h"

#include <gtest/gtest.h>

#include <set>

#include "base/text.h"

#if defined(POINTWELL_HAVE_WAYLAND)
#include <xkbcommon/xkbcommon.h>
#endif

namespace pointwell::input::text_keymap {
namespace {

TEST(TextKeysyms, CharactersBecomeKeysymsAndLineBreaksKeys) {
  auto syms = text_keysyms("aé\n\r\tα😀 ~");
  ASSERT_TRUE(syms) << syms.error().render();
  EXPECT_EQ(*syms, (std::vector<uint32_t>{'a', 0xe9, kReturn, kReturn, kTab, 0x010003b1, 0x0101f600, ' ', '~'}));
  // The backend's own keysym table wins where it gives one.
  auto legacy = text_keysyms("αb", [](char32_t c) -> uint32_t { return c == U'α' ? 0x7e1 : 0; });
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, (std::vector<uint32_t>{0x7e1, 'b'}));
  // Ill-formed UTF-8 is typed as the replacement character.
  EXPECT_EQ(*text_keysyms("a\xff"), (std::vector<uint32_t>{'a', 0x0100fffd}));
  EXPECT_TRUE(text_keysyms("")->empty());
}

TEST(TextKeysyms, ControlCharactersAreRefusedWhole) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"ok\x1b[2J", "cannot type the control character U+001B"},   // escape: drives terminals
      {"a\x01", "cannot type the control character U+0001"},       // C0
      {"\x7f", "cannot type the control character U+007F"},        // DEL
      {"x\xc2\x85y", "cannot type the control character U+0085"},  // C1 (next line)
      {"\xc2\x9f", "cannot type the control character U+009F"},    // the last C1
  };
  for (const auto& c : cases) {
    auto syms = text_keysyms(c.text);
    ASSERT_FALSE(syms) << c.text;
    EXPECT_EQ(syms.error().render(), c.error);
  }
  // A NUL inside the text, too.
  auto nul = text_keysyms(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().render(), "cannot type the control character U+0000");
  // The first non-control characters around them are fine.
  EXPECT_TRUE(text_keysyms("\x20\xc2\xa0"));
}

TEST(PlanRuns, OneRunGivesEachDistinctKeysymOneKeyInOrderOfFirstUse) {
  auto runs = plan_runs({'h', 'e', 'l', 'l', 'o', kReturn, 'h'});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].keysyms, (std::vector<uint32_t>{'h', 'e', 'l', 'o', kReturn}));
  EXPECT_EQ(runs[0].taps, (std::vector<uint32_t>{1, 2, 3, 3, 4, 5, 1}));
  EXPECT_TRUE(plan_runs({}).empty());
}

TEST(PlanRuns, TextsWithMoreDistinctCharactersThanKeysAreSplitInOrder) {
  // Three keys per keymap: "abac" | "daeaf" (a is on both) | "g"
  auto runs = plan_runs({'a', 'b', 'a', 'c', 'd', 'a', 'e', 'a', 'f', 'g'}, 3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (text_keymap::Run{{'a', 'b', 'c'}, {1, 2, 1, 3}}));
  EXPECT_EQ(runs[1], (text_keymap::Run{{'d', 'a', 'e'}, {1, 2, 3, 2}}));
  EXPECT_EQ(runs[2], (text_keymap::Run{{'f', 'g'}, {1, 2}}));

  // The real limit: 600 distinct characters, each typed twice in a row.
  std::vector<uint32_t> syms;
  for (uint32_t i = 0; i < 600; ++i) syms.insert(syms.end(), 2, 0x01000400 + i);
  runs = plan_runs(syms);
  ASSERT_EQ(runs.size(), 3u);
  std::vector<uint32_t> typed;
  for (const auto& run : runs) {
    EXPECT_LE(run.keysyms.size(), kMaxKeys);
    EXPECT_EQ(std::set<uint32_t>(run.keysyms.begin(), run.keysyms.end()).size(), run.keysyms.size());
    for (uint32_t key : run.taps) {
      ASSERT_GE(key, kFirstKeycode - 8);
      ASSERT_LE(key, kLastKeycode - 8);
      typed.push_back(run.keysyms[key - (kFirstKeycode - 8)]);
    }
  }
  EXPECT_EQ(runs[0].keysyms.size(), kMaxKeys);
  EXPECT_EQ(typed, syms);
}

#if defined(POINTWELL_HAVE_WAYLAND)
// xkbcommon reads the keymap made for a text, and each of its keys types
// its character; the text comes out as it went in.
TEST(KeymapText, XkbcommonTypesTheTextBackOnIt) {
  const std::string text = "Grüße, Ωμέγα! Привет 你好 😀✓ €½\ttab\nnext";
  auto syms = text_keysyms(text, [](char32_t c) -> uint32_t { return xkb_utf32_to_keysym(c); });
  ASSERT_TRUE(syms);
  auto runs = plan_runs(*syms, 7);  // several keymaps
  ASSERT_GT(runs.size(), 3u);
  xkb_context* ctx = xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  ASSERT_NE(ctx, nullptr);
  std::u32string typed;
  for (const auto& run : runs) {
    std::string keymap = keymap_text(run.keysyms);
    // Complete in itself: no include path is needed to read it.
    xkb_keymap* map = xkb_keymap_new_from_string(ctx, keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(map, nullptr) << keymap;
    xkb_state* state = xkb_state_new(map);
    for (size_t i = 0; i < run.keysyms.size(); ++i) {
      const xkb_keysym_t* got = nullptr;
      ASSERT_EQ(xkb_keymap_key_get_syms_by_level(map, kFirstKeycode + i, 0, 0, &got), 1);
      EXPECT_EQ(got[0], run.keysyms[i]);
      EXPECT_EQ(xkb_keymap_num_levels_for_key(map, kFirstKeycode + i, 0), 1u);
    }
    for (uint32_t key : run.taps) {
      xkb_keysym_t sym = xkb_state_key_get_one_sym(state, key + 8);
      typed += sym == XKB_KEY_Return ? U'\n' : static_cast<char32_t>(xkb_keysym_to_utf32(sym));
    }
    xkb_state_unref(state);
    xkb_keymap_unref(map);
  }
  xkb_context_unref(ctx);
  EXPECT_EQ(typed, decode_utf8(text));
}

TEST(KeymapText, AFullKeymapUsesEveryKeyCode) {
  std::vector<uint32_t> syms;
  for (uint32_t i = 0; i < kMaxKeys; ++i) syms.push_back(0x01004e00 + i);
  xkb_context* ctx = xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  xkb_keymap* map = xkb_keymap_new_from_string(ctx, keymap_text(syms).c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(xkb_keymap_max_keycode(map), kLastKeycode);
  xkb_state* state = xkb_state_new(map);
  EXPECT_EQ(xkb_state_key_get_utf32(state, kFirstKeycode), 0x4e00u);
  EXPECT_EQ(xkb_state_key_get_utf32(state, kLastKeycode), 0x4e00u + kMaxKeys - 1);
  xkb_state_unref(state);
  xkb_keymap_unref(map);
  xkb_context_unref(ctx);
}
#endif

}  // namespace
}  // namespace pointwell::input::text_keymap
