// A recording fake of the event services and the simulation facility, for
// the tests of the pointer, keyboard and backend code.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/events.h"

namespace pointwell::input::testing {

// Holds the arguments of one successful post_motion; the defaulted comparison lets a test match a
// whole list of them at once.
struct Motion {
  MotionType type;
  Point at;
  int32_t button;
  int64_t dx, dy;
  bool operator==(const Motion&) const = default;
};

struct Key {
  uint16_t code;
  bool down;
  uint64_t flags;
  bool operator==(const Key&) const = default;
};

// A layout given as a table: key code -> (unshifted, shifted) text.
class TableLayout : public KeyLayout {
 public:
  std::map<uint16_t, std::pair<std::u16string, std::u16string>> keys;
  // A code missing from the table gives no value, which is different from a key whose text is
  // empty.
  std::optional<std::u16string> translate(uint16_t code, bool shift) const override {
    auto it = keys.find(code);
    if (it == keys.end()) return std::nullopt;
    return shift ? it->second.second : it->second.first;
  }
};

// The US layout's letters, digits and a few symbols.
inline TableLayout us_layout() {
  TableLayout l;
  const char* lower = "asdfhgzxcv";
  // The index in the string is the key code, so a is 0 and v is 9. Subtracting 32 turns an ASCII
  // small letter into its capital: 97 becomes 65. Code 10 stays out of the table.
  for (uint16_t i = 0; i < 10; ++i) {
    std::u16string lo(1, lower[i]), up(1, static_cast<char16_t>(lower[i] - 32));
    l.keys[i] = {lo, up};
  }
  l.keys[11] = {u"b", u"B"};
  l.keys[12] = {u"q", u"Q"};
  l.keys[18] = {u"1", u"!"};
  l.keys[49] = {u" ", u" "};
  return l;
}

// Tests set the public fields to choose what the queries answer, then read motions and keys for
// what was posted, in order. A post that fails is not recorded.
class FakeEvents : public EventServices {
 public:
  std::optional<Point> pointer{Point{100, 100}};
  std::optional<std::vector<Rect>> displays{std::vector<Rect>{{0, 0, 1440, 900}}};
  Rect main{0, 0, 1440, 900};
  // Clearing this makes current_layout() return null.
  std::optional<TableLayout> layout = us_layout();
  std::optional<std::string> hotkeys;
  // Posting the key with this code fails (when set).
  std::optional<uint16_t> failing_key;
  bool motion_fails = false;

  std::vector<Motion> motions;
  std::vector<Key> keys;
  // Counts every current_layout() call, including those that return null.
  int layout_reads = 0;

  std::optional<Point> pointer_location() override { return pointer; }
  std::optional<std::vector<Rect>> active_displays() override { return displays; }
  Rect main_display() override { return main; }
  Status post_motion(MotionType type, Point at, int32_t button, int64_t dx, int64_t dy) override {
    if (motion_fails) return Error("could not create a mouse event");
    motions.push_back({type, at, button, dx, dy});
    // The pointer follows each posted motion, so the next pointer_location() sees it. The point is
    // not clamped to the displays.
    pointer = at;
    return {};
  }
  Status post_key(uint16_t code, bool down, uint64_t flags) override {
    // Fails both the press and the release of that code, while other keys are still recorded.
    if (failing_key && *failing_key == code) return Error("could not create a key event");
    keys.push_back({code, down, flags});
    return {};
  }
  std::unique_ptr<KeyLayout> current_layout() override {
    ++layout_reads;
    if (!layout) return nullptr;
    // A copy owned by the caller, so changing the layout field later does not affect a layout
    // already handed out.
    return std::make_unique<TableLayout>(*layout);
  }
  std::optional<std::string> symbolic_hotkeys() override { return hotkeys; }
};

// Turns each call into a short text such as "press L" or "scroll v -3", kept in one list so the
// order across buttons, scrolling and text can be checked.
class FakeSimulator : public Simulator {
 public:
  std::vector<std::string> calls;
  bool fail = false;

  Status button(Btn btn, ButtonAction action) override {
    const char* b = btn == Btn::Left ? "L" : btn == Btn::Right ? "R" : "M";
    const char* a = action == ButtonAction::Press ? "press" : action == ButtonAction::Release ? "release" : "click";
    return record(std::string(a) + " " + b);
  }
  Status scroll(int32_t lines, ScrollAxis axis) override {
    return record(std::string(axis == ScrollAxis::Vertical ? "scroll v " : "scroll h ") + std::to_string(lines));
  }
  Status text(const std::string& text) override { return record("text " + text); }

 private:
  Status record(std::string call) {
    // Refused calls return before being added, so the list holds only those that succeeded.
    if (fail) return Error("facility refused");
    calls.push_back(std::move(call));
    return {};
  }
};

}  // namespace pointwell::input::testing
