// The remote-desktop clipboard against a scripted session: which types are
// read, in which order, what conceals, and what is offered.
#include <gtest/gtest.h>

#include <map>

#include "base/remote_desktop.h"
#include "desktop/clipboard.h"

namespace pointwell::clipboard {
namespace {

class ClipSession final : public remote::Session {
 public:
  // What the owner offers, by type; a type mapped to nothing fails to read.
  std::map<std::string, std::optional<std::string>> offered;
  bool ours = false;
  uint64_t changes = 0;
  std::vector<std::string> reads;
  std::vector<std::string> offer_types;
  std::string offer_data;
  bool refuse = false;

  Status pointer_motion(double, double) override { return {}; }
  Status pointer_motion_absolute(double, double) override { return {}; }
  Status pointer_button(uint32_t, bool) override { return {}; }
  Status pointer_axis_discrete(remote::Axis, int32_t) override { return {}; }
  Status keyboard_keycode(uint32_t, bool) override { return {}; }
  Status keyboard_keysym(uint32_t, bool) override { return {}; }
  uint64_t selection_changes() override { return changes; }
  std::vector<std::string> selection_types(bool* is_ours) override {
    if (is_ours) *is_ours = ours;
    std::vector<std::string> types;
    for (const auto& [t, _] : offered) types.push_back(t);
    return types;
  }
  Result<std::string> read_selection(const std::string& type, size_t max, std::chrono::milliseconds) override {
    reads.push_back(type);
    auto it = offered.find(type);
    if (it == offered.end() || !it->second) return Error("the clipboard's owner did not answer within 2000 ms");
    if (it->second->size() > max) return Error("over " + std::to_string(max) + " bytes");
    return *it->second;
  }
  Status offer_selection(std::vector<std::string> types, std::shared_ptr<const std::string> data) override {
    if (refuse) return Error("setting the clipboard: refused");
    offer_types = std::move(types);
    offer_data = *data;
    ours = true;
    ++changes;
    return {};
  }
  Transfers selection_transfers() override { return {}; }
  std::optional<remote::Stream> stream() override { return std::nullopt; }
  std::string ended() override { return {}; }
  std::string description() const override { return "scripted"; }
};

TEST(RemoteClipboard, ReadsTheBestTypeOnOffer) {
  struct Case {
    const char* why;
    std::map<std::string, std::optional<std::string>> offered;
    std::optional<std::string> text;
    size_t images;
    bool concealed;
    std::vector<std::string> reads;
  };
  const Case cases[] = {
      {"UTF-8 text first", {{"text/plain;charset=utf-8", "héllo"}, {"UTF8_STRING", "other"}}, "héllo", 0, false,
       {"text/plain;charset=utf-8"}},
      {"a type that fails to read gives way to the next",
       {{"text/plain;charset=utf-8", std::nullopt}, {"text/plain", "plain"}}, "plain", 0, false,
       {"text/plain;charset=utf-8", "text/plain"}},
      {"a picture beside text", {{"UTF8_STRING", "t"}, {"image/png", "\x89PNG"}}, "t", 1, false,
       {"UTF8_STRING", "image/png"}},
      {"a password manager's secret is only marked", {{"x-kde-passwordManagerHint", "secret"}, {"UTF8_STRING", "pw"}},
       std::nullopt, 0, true, {"x-kde-passwordManagerHint"}},
      {"another hint conceals nothing", {{"x-kde-passwordManagerHint", "other"}, {"UTF8_STRING", "x"}}, "x", 0,
       false, {"x-kde-passwordManagerHint", "UTF8_STRING"}},
      {"types we cannot use are not read", {{"application/x-foo", "?"}}, std::nullopt, 0, false, {}},
      {"no owner", {}, std::nullopt, 0, false, {}},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<ClipSession>();
    session->offered = c.offered;
    auto pb = make_remote_pasteboard(session);
    auto got = pb->contents();
    EXPECT_EQ(got.text, c.text) << c.why;
    EXPECT_EQ(got.images.size(), c.images) << c.why;
    EXPECT_EQ(got.concealed, c.concealed) << c.why;
    EXPECT_EQ(session->reads, c.reads) << c.why;
  }
}

TEST(RemoteClipboard, OurOwnOfferIsAnsweredFromMemory) {
  auto session = std::make_shared<ClipSession>();
  auto pb = make_remote_pasteboard(session);
  uint64_t before = pb->change_count();
  ASSERT_TRUE(pb->set_text("from the phone ✓"));
  EXPECT_NE(pb->change_count(), before);
  EXPECT_EQ(session->offer_data, "from the phone ✓");
  EXPECT_EQ(session->offer_types.front(), "text/plain;charset=utf-8");
  auto got = pb->contents();
  EXPECT_EQ(got.text, "from the phone ✓");
  EXPECT_TRUE(session->reads.empty());

  ASSERT_TRUE(pb->set_png({0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(session->offer_types, std::vector<std::string>{"image/png"});
  got = pb->contents();
  EXPECT_FALSE(got.text);
  ASSERT_EQ(got.images.size(), 1u);
  EXPECT_EQ(got.images[0].size(), 4u);

  session->refuse = true;
  EXPECT_FALSE(pb->set_text("refused"));
}

}  // namespace
}  // namespace pointwell::clipboard
