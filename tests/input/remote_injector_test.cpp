// The remote-desktop input backend against a recording session: what each
// command posts, the checks made before anything is posted, and the priming
// of the compositor's keyboard.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "input/remote_injector.h"
#include "support/fake_events.h"

namespace pointwell::input {
namespace {

using Clock = std::chrono::steady_clock;

// One posted event, written as the test expects it.
struct Posted {
  std::string what;
  Clock::time_point at;
};

// Each input call is turned into a short line of text by post(), so a test compares one list of
// strings. The clipboard part is a small simulation whose flags the tests flip to play a foreign
// owner, an application that ignores Ctrl+V or a refused offer.
class RecordingSession final : public remote::Session {
 public:
  std::vector<Posted> posted;
  std::optional<remote::Stream> stream_;
  // While this is not empty, post() records nothing and fails with this text, which plays a
  // session that has ended.
  std::string ended_;

  Status pointer_motion(double dx, double dy) override { return post("rel " + num(dx) + " " + num(dy)); }
  Status pointer_motion_absolute(double x, double y) override { return post("abs " + num(x) + " " + num(y)); }
  Status pointer_button(uint32_t code, bool pressed) override {
    return post("button " + std::to_string(code) + (pressed ? " down" : " up"));
  }
  Status pointer_axis_discrete(remote::Axis axis, int32_t steps) override {
    return post(std::string(axis == remote::Axis::Vertical ? "axis v " : "axis h ") + std::to_string(steps));
  }
  // Content is counted as taken only while the clipboard is ours, since another owner would serve
  // the paste itself. With app_pastes off the key is still recorded, but the counters stand still.
  Status keyboard_keycode(uint32_t code, bool pressed) override {
    // The focused application reads the clipboard when V goes down.
    if (code == 47 && pressed && app_pastes && ours) ++transfers.asked, ++transfers.finished;
    return post("key " + std::to_string(code) + (pressed ? " down" : " up"));
  }
  Status keyboard_keysym(uint32_t keysym, bool pressed) override {
    char buf[32];
    std::snprintf(buf, sizeof buf, "sym %#x %s", keysym, pressed ? "down" : "up");
    return post(buf);
  }
  // The clipboard: the owner's content by type, whether the owner is us,
  // whether the focused application pastes on Ctrl+V, whether offers fail.
  std::map<std::string, std::string> clipboard;
  bool ours = false;
  bool app_pastes = true;
  bool refuse_offers = false;
  bool compositor_copies = true;
  remote::Session::Transfers transfers;

  uint64_t selection_changes() override { return 0; }
  std::vector<std::string> selection_types(bool* is_ours) override {
    if (is_ours) *is_ours = ours;
    std::vector<std::string> types;
    for (const auto& [t, _] : clipboard) types.push_back(t);
    return types;
  }
  Result<std::string> read_selection(const std::string& type, size_t, std::chrono::milliseconds) override {
    auto it = clipboard.find(type);
    if (it == clipboard.end()) return Error("no such type");
    return it->second;
  }
  // A refusal returns before anything changes, so the old clipboard, its owner flag and the event
  // list stay as they were. An accepted offer replaces the whole clipboard and stores the same
  // bytes under each type. The list of types must not be empty, because its first entry goes into
  // the event text.
  Status offer_selection(std::vector<std::string> types, std::shared_ptr<const std::string> data) override {
    if (refuse_offers) return Error("setting the clipboard: refused");
    clipboard.clear();
    for (const auto& t : types) clipboard[t] = *data;
    ours = true;
    // A compositor that keeps a copy of every new clipboard reads it at once.
    if (compositor_copies) ++transfers.asked, ++transfers.finished;
    return post("offer " + types.front() + " " + *data);
  }
  Transfers selection_transfers() override { return transfers; }
  std::optional<remote::Stream> stream() override { return stream_; }
  std::string ended() override { return ended_; }
  std::string description() const override { return "recording"; }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& p : posted) out.push_back(p.what);
    return out;
  }

 private:
  // %g drops trailing zeros, so 640.0 reads "640" and expected events can be written without
  // decimals.
  static std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  Status post(std::string what) {
    // Checked first, so calls on an ended session leave no trace in posted.
    if (!ended_.empty()) return Error(ended_);
    posted.push_back({std::move(what), Clock::now()});
    return {};
  }
};

// A keymap given as the keysyms of its keys (by character) and a table
// layout for the key positions.
class TableKeymap final : public Keymap {
 public:
  std::map<char32_t, uint32_t> syms;
  testing::TableLayout table;
  const KeyLayout& layout() const override { return table; }
  // A character missing from syms counts as off the layout; "é" is missing from the US map, which
  // is what sends it to the clipboard in the paste tests.
  std::optional<uint32_t> keysym(char32_t c) const override {
    auto it = syms.find(c);
    if (it == syms.end()) return std::nullopt;
    return it->second;
  }
};

class FixedKeymaps final : public KeymapSource {
 public:
  explicit FixedKeymaps(std::shared_ptr<const Keymap> map) : map_(std::move(map)) {}
  std::shared_ptr<const Keymap> current() override { return map_; }

 private:
  std::shared_ptr<const Keymap> map_;
};

// A US-like keymap: a, b, A (shift level of a), € (its legacy keysym).
std::unique_ptr<KeymapSource> us_keymap() {
  auto map = std::make_shared<TableKeymap>();
  map->syms = {{U'a', 0x61}, {U'b', 0x62}, {U'A', 0x41}, {U' ', 0x20}, {U'€', 0x20ac}};
  // Positions and keysyms are separate tables: "v" has a key position but no keysym, while the
  // space and "€" have keysyms but no position.
  map->table.keys = {{0, {u"a", u"A"}}, {11, {u"b", u"B"}}, {9, {u"v", u"V"}}};
  return std::make_unique<FixedKeymaps>(std::move(map));
}

// The session is shared with the injector and outlives it, so a test can destroy the injector and
// still read what its destructor posted. The default settle time of zero keeps keys from waiting.
struct Fixture {
  std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
  std::unique_ptr<RemoteInjector> injector;
  Clock::time_point made;

  explicit Fixture(std::unique_ptr<KeymapSource> keymap = us_keymap(),
                   std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
    session->stream_ = remote::Stream{35, -1, 0, 0, 1280, 800};
    made = Clock::now();
    injector = std::make_unique<RemoteInjector>(session, std::move(keymap), settle);
    session->posted.clear();  // the priming tap
  }
};

TEST(RemoteInjector, PointerCommands) {
  struct Case {
    const char* why;
    InputCmd cmd;
    std::vector<std::string> posted;
    std::string error;
  };
  // Expected positions follow from the fixture's 1280 by 800 stream: 0.5 * 1280 = 640 and 0.25 *
  // 800 = 200. A fraction of 1.0 would give 1280, so it is held at 1279. MoveAbs{-2, 7} is clamped
  // to 0 and 1, which lands on 0 and 799.
  const Case cases[] = {
      {"relative motion goes as it came", MoveRel{-3, 7}, {"rel -3 7"}, ""},
      {"absolute motion lands on the stream", MoveAbs{0.5, 0.25}, {"abs 640 200"}, ""},
      {"1.0 is the last pixel, not one past it", MoveAbs{1.0, 1.0}, {"abs 1279 799"}, ""},
      {"fractions outside [0, 1] are clamped", MoveAbs{-2, 7}, {"abs 0 799"}, ""},
      {"NaN posts nothing", MoveAbs{std::nan(""), 0.5}, {}, "invalid pointer position"},
      {"vertical before horizontal, in clicks", Scroll{2, -3}, {"axis v -3", "axis h 2"}, ""},
      {"a zero axis posts nothing", Scroll{0, 0}, {}, ""},
      {"a click is a press and a release", Click{Btn::Right}, {"button 273 down", "button 273 up"}, ""},
      {"a middle press alone", ButtonDir{Btn::Middle, Dir::Down}, {"button 274 down"}, ""},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps a button left down, as in the last case, from reaching
    // another case's events. Its release is posted when this fixture is destroyed, after the
    // comparison.
    Fixture f;
    auto done = f.injector->exec(c.cmd);
    EXPECT_EQ(f.session->events(), c.posted) << c.why;
    if (c.error.empty()) EXPECT_TRUE(done.ok()) << c.why << ": " << done.error().render();
    else EXPECT_EQ(done.ok() ? "" : done.error().render(), c.error) << c.why;
  }
}

TEST(RemoteInjector, AbsoluteMotionNeedsTheStream) {
  Fixture f;
  f.session->stream_.reset();
  auto done = f.injector->exec(MoveAbs{0.5, 0.5});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().render(), "absolute pointer motion needs the screen stream, which is not running");
  // The stream is still missing here, yet the reason the session ended must win over the complaint
  // about the stream.
  f.session->ended_ = "the remote-desktop session has ended: mutter closed it";
  done = f.injector->exec(MoveAbs{0.5, 0.5});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().render(), f.session->ended_);
  EXPECT_TRUE(f.session->posted.empty());
}

TEST(RemoteInjector, ButtonsLeftPressedAreReleasedAtTheEnd) {
  Fixture f;
  ASSERT_TRUE(f.injector->exec(ButtonDir{Btn::Left, Dir::Down}).ok());
  ASSERT_TRUE(f.injector->exec(ButtonDir{Btn::Right, Dir::Down}).ok());
  ASSERT_TRUE(f.injector->exec(ButtonDir{Btn::Right, Dir::Up}).ok());
  f.session->posted.clear();
  // Destruction posts the releases. The right button was already released, so only the left one,
  // code 272, is still owed one.
  f.injector.reset();
  EXPECT_EQ(f.session->events(), std::vector<std::string>{"button 272 up"});
}

TEST(RemoteInjector, TextGoesByTheLayoutsKeysymsOrNotAtAll) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> posted;
    std::string error;
  };
  // Nothing may be posted until the whole text has passed: "a\x1b" starts with a typable
  // character, yet its event list is empty. Line breaks and tabs need no entry in the keymap; they
  // become 0xff0d and 0xff09 although syms holds neither.
  const Case cases[] = {
      {"layout characters, a capital, a line break and a tab", "aA\n\t",
       {"sym 0x61 down", "sym 0x61 up", "sym 0x41 down", "sym 0x41 up", "sym 0xff0d down", "sym 0xff0d up",
        "sym 0xff09 down", "sym 0xff09 up"},
       ""},
      {"a character with a legacy keysym goes by that keysym", "€", {"sym 0x20ac down", "sym 0x20ac up"}, ""},
      {"a carriage return is a line break too", "\r", {"sym 0xff0d down", "sym 0xff0d up"}, ""},
      {"a control character refuses the text", "a\x1b",
       {},
       "text: cannot type the control character U+001B"},
      {"nothing to type", "", {}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto done = f.injector->exec(Text{c.text});
    EXPECT_EQ(f.session->events(), c.posted) << c.why;
    if (c.error.empty()) EXPECT_TRUE(done.ok()) << c.why << ": " << done.error().render();
    else EXPECT_EQ(done.ok() ? "" : done.error().render(), c.error) << c.why;
  }
}

TEST(RemoteInjector, TextOffTheLayoutIsPastedAndTheClipboardPutBack) {
  Fixture f;
  f.session->clipboard = {{"text/plain;charset=utf-8", "the user's"}, {"application/x-other", "?"}};
  // One character off the layout sends the whole text through the clipboard, so "ab " is not typed
  // key by key. The offer must come before Ctrl+V, and the user's text may return only after the
  // keys are up. Just the text type comes back; application/x-other is not offered again.
  ASSERT_TRUE(f.injector->exec(Text{"ab é✓"}).ok());
  EXPECT_EQ(f.session->events(),
            (std::vector<std::string>{"offer text/plain;charset=utf-8 ab é✓", "key 29 down", "key 47 down",
                                      "key 47 up", "key 29 up", "offer text/plain;charset=utf-8 the user's"}));

  // A picture is put back as a picture; our own offer needs nothing back.
  f.session->posted.clear();
  // Putting the user's text back was itself an offer and left this flag set. It has to be cleared,
  // or the picture would pass for our own content and not be restored.
  f.session->ours = false;
  f.session->clipboard = {{"image/png", "\x89PNG"}};
  ASSERT_TRUE(f.injector->exec(Text{"é"}).ok());
  EXPECT_EQ(f.session->events().back(), "offer image/png \x89PNG");
  f.session->posted.clear();
  // The flag is still set from restoring the picture, so the events end with Ctrl going up and no
  // offer follows.
  ASSERT_TRUE(f.injector->exec(Text{"é"}).ok());
  EXPECT_EQ(f.session->events().back(), "key 29 up");
}

TEST(RemoteInjector, APasteNobodyTakesIsAnError) {
  auto session = std::make_shared<RecordingSession>();
  RemoteInjector injector(session, us_keymap(), std::chrono::milliseconds(0), std::chrono::milliseconds(50));
  // The compositor's copy is still counted at the offer, so asked reaches 1 without the
  // application. The error shows that this read is not mistaken for the paste.
  session->app_pastes = false;
  session->clipboard = {{"UTF8_STRING", "kept"}};
  auto done = injector.exec(Text{"aé"});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().render(),
            "text: 1 of its characters are not on the keyboard layout (the first is character 2), and pasting the "
            "text failed: the focused application did not take it within 50 ms (it is pasted with Ctrl+V)");
  // The user's clipboard is back all the same.
  EXPECT_EQ(session->clipboard.at("UTF8_STRING"), "kept");

  // With the offer refused, no Ctrl+V may follow: it would paste whatever the clipboard held
  // before.
  session->refuse_offers = true;
  session->posted.clear();
  done = injector.exec(Text{"é"});
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().render().find("pasting the text failed: setting the clipboard: refused"), std::string::npos);
  EXPECT_TRUE(session->posted.empty());
}

TEST(RemoteInjector, WithoutAKeymapOnlyAsciiIsTyped) {
  Fixture f(nullptr);
  ASSERT_TRUE(f.injector->exec(Text{"b"}).ok());
  EXPECT_EQ(f.session->events(), (std::vector<std::string>{"sym 0x62 down", "sym 0x62 up"}));
  // Anything else is pasted.
  f.session->posted.clear();
  ASSERT_TRUE(f.injector->exec(Text{"é"}).ok());
  EXPECT_EQ(f.session->events().front(), "offer text/plain;charset=utf-8 é");
}

TEST(RemoteInjector, CombinationsPressKeysByPosition) {
  Fixture f;
  // Control and the key carrying "b" on the layout (macOS code 11, evdev 48).
  ASSERT_TRUE(f.injector->exec(Combo{{"ctrl"}, "b"}).ok());
  // The modifier encloses the key: down first, up last.
  EXPECT_EQ(f.session->events(), (std::vector<std::string>{"key 29 down", "key 48 down", "key 48 up", "key 29 up"}));
  auto done = f.injector->exec(Combo{{"ctrl"}, "Enter"});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().render(), "no physical key known for \"Enter\"");
}

TEST(RemoteInjector, TheKeyboardIsPrimedAndTheFirstKeyWaitsForIt) {
  auto session = std::make_shared<RecordingSession>();
  const auto settle = std::chrono::milliseconds(150);
  // Read before the constructor runs, so the measured time cannot come out shorter than the
  // injector's own wait.
  auto made = Clock::now();
  RemoteInjector injector(session, us_keymap(), settle);
  EXPECT_EQ(session->events(), (std::vector<std::string>{"key 42 down", "key 42 up"}));
  // Pointer events need no keyboard and do not wait.
  ASSERT_TRUE(injector.exec(MoveRel{1, 1}).ok());
  ASSERT_TRUE(injector.exec(Text{"a"}).ok());
  // Two events from priming, one motion, then the press and release of "a"; index 3 is therefore
  // the first real key.
  ASSERT_EQ(session->posted.size(), 5u);
  EXPECT_GE(session->posted[3].at - made, settle);
  // Only the first key waits.
  ASSERT_TRUE(injector.exec(Combo{{}, "a"}).ok());
  EXPECT_EQ(session->events().back(), "key 30 up");
}

TEST(RemoteInjector, AnEndedSessionFailsEveryCommand) {
  Fixture f;
  f.session->ended_ = "the remote-desktop session has ended: the session bus connection broke (Connection reset by peer)";
  for (InputCmd cmd : {InputCmd{MoveRel{1, 0}}, InputCmd{Click{Btn::Left}}, InputCmd{Text{"a"}},
                       InputCmd{Combo{{}, "a"}}, InputCmd{Scroll{0, 1}}}) {
    auto done = f.injector->exec(cmd);
    ASSERT_FALSE(done.ok()) << debug_string(cmd);
    // A substring is enough, as a command may put its own words around the reason.
    EXPECT_NE(done.error().render().find(f.session->ended_), std::string::npos) << done.error().render();
  }
}

}  // namespace
}  // namespace pointwell::input
