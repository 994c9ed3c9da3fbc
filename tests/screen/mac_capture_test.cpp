#include "screen/mac_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace pointwell::screen {
namespace {

using namespace std::chrono_literals;

// A made-up ScreenCaptureKit. Each answer is given at once (on another
// thread, as the system does), kept to be given later by the test, or never.
class FakeKit : public CaptureKit {
 public:
  enum class When { Now, Later, Never };
  When content_when = When::Now;
  When shot_when = When::Now;
  Result<ShareableContent> content = ShareableContent{{{1920, 1080}, {1280, 800}}, std::make_shared<int>(7)};
  Result<RawFrame> shot = RawFrame{std::vector<uint8_t>(8 * 2 * 4, 0x40), 8 * 4, 8, 2};
  std::vector<bool> filters_asked;
  std::vector<std::pair<int64_t, int64_t>> configurations;
  std::function<void()> late;  // the kept answer
  std::vector<std::thread> threads;

  ~FakeKit() override {
    for (auto& t : threads) t.join();
  }

  void shareable_content(bool make_filter, std::function<void(Result<ShareableContent>)> done) override {
    filters_asked.push_back(make_filter);
    answer(content_when, [done, c = content] { done(c); });
  }
  std::shared_ptr<void> configuration(int64_t width, int64_t height) override {
    configurations.emplace_back(width, height);
    return std::make_shared<int>(9);
  }
  void screenshot(const std::shared_ptr<void>& filter, const std::shared_ptr<void>& configuration,
                  std::function<void(Result<RawFrame>)> done) override {
    EXPECT_EQ(*static_cast<int*>(filter.get()), 7);
    EXPECT_EQ(*static_cast<int*>(configuration.get()), 9);
    answer(shot_when, [done, s = shot] { done(s); });
  }

 private:
  void answer(When when, std::function<void()> give) {
    if (when == When::Now) threads.emplace_back(give);
    else if (when == When::Later) late = give;
  }
};

struct Journal {
  std::vector<std::string> lines;
  std::vector<std::function<void()>> threads;
};

MacServices services(const std::shared_ptr<FakeKit>& kit, Journal& j) {
  MacServices s;
  s.kit = kit;
  s.watch_permission = [&j] { j.lines.push_back("watch"); };
  s.start_thread = [&j](const std::string& name, std::function<void()> body) {
    j.lines.push_back("thread " + name);
    j.threads.push_back(std::move(body));
    return true;
  };
  s.ask_permission = [&j] { j.lines.push_back("ask"); };
  s.limit = 100ms;
  return s;
}

TEST(MacCapture, FirstDisplayIsChosenAndFramesPassThrough) {
  auto kit = std::make_shared<FakeKit>();
  // Rows padded to 40 bytes for 8 pixels: the row length is the image's.
  kit->shot = RawFrame{std::vector<uint8_t>(40 * 2, 0x40), 40, 8, 2};
  Journal j;
  auto made = MacCapturer::make(services(kit, j));
  ASSERT_TRUE(made.ok()) << made.error().render();
  EXPECT_EQ(kit->filters_asked, std::vector<bool>{true});
  EXPECT_EQ(kit->configurations, (std::vector<std::pair<int64_t, int64_t>>{{1920, 1080}}));
  auto frame = (*made)->frame();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->stride, 40u);
  EXPECT_EQ(frame->width, 8u);
  // The padding never reaches the encoder's input.
  auto scaled = scale_frame(*frame, 8);
  ASSERT_TRUE(scaled.ok());
  EXPECT_EQ(scaled->pixels.size(), 8u * 2 * 3);
  EXPECT_TRUE(j.lines.empty());
}

TEST(MacCapture, RefusalsStartThePermissionFlowEachTimeItsWatchOnce) {
  const struct {
    Result<ShareableContent> answer;
    const char* text;
  } cases[] = {
      {Error("The user declined TCCs for application, window, display capture"),
       "The user declined TCCs for application, window, display capture"},
      {Error("no content and no error"), "no content and no error"},
      {ShareableContent{}, "this Mac reported no displays it can share"},
  };
  for (const auto& c : cases) {
    auto kit = std::make_shared<FakeKit>();
    kit->content = c.answer;
    Journal j;
    auto made = MacCapturer::make(services(kit, j));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().render(),
              std::string("this computer has not allowed Pointwell Server to see the screen yet (") + c.text +
                  "). Turn Pointwell Server on under Screen Recording and it starts working by "
                  "itself");
    EXPECT_EQ(j.lines, (std::vector<std::string>{"watch", "thread screen-permission-ask"}));
    for (auto& t : j.threads) t();
    EXPECT_EQ(j.lines.back(), "ask");
  }
}

TEST(MacCapture, SilenceAndLateAnswersAreTimeOuts) {
  {
    auto kit = std::make_shared<FakeKit>();
    kit->content_when = FakeKit::When::Never;
    Journal j;
    auto made = MacCapturer::make(services(kit, j));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().render(), "ScreenCaptureKit did not answer; the live screen cannot start");
    EXPECT_TRUE(j.lines.empty());  // nothing else is started
  }
  {
    auto kit = std::make_shared<FakeKit>();
    kit->content_when = FakeKit::When::Later;
    Journal j;
    EXPECT_FALSE(MacCapturer::make(services(kit, j)).ok());
    kit->late();  // the answer after the limit goes nowhere
    EXPECT_TRUE(j.lines.empty());
  }
  {
    auto kit = std::make_shared<FakeKit>();
    Journal j;
    auto made = MacCapturer::make(services(kit, j));
    ASSERT_TRUE(made.ok());
    kit->shot_when = FakeKit::When::Later;
    auto frame = (*made)->frame();
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().render(), "the screen capture did not come back in time");
    kit->late();
    kit->shot = Error("The display was disconnected");
    kit->shot_when = FakeKit::When::Now;
    frame = (*made)->frame();
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().render(), "capturing the screen: The display was disconnected");
  }
}

TEST(MacCapture, ShareableDisplays) {
  auto kit = std::make_shared<FakeKit>();
  Journal j;
  auto displays = shareable_displays(services(kit, j));
  ASSERT_TRUE(displays.ok());
  ASSERT_EQ(displays->size(), 2u);
  EXPECT_EQ((*displays)[1].width, 1280);
  EXPECT_EQ(kit->filters_asked, std::vector<bool>{false});

  kit->content_when = FakeKit::When::Never;
  auto s = services(kit, j);
  s.limit = 1s;  // the text names the limit
  displays = shareable_displays(s);
  ASSERT_FALSE(displays.ok());
  EXPECT_EQ(displays.error().render(), "ScreenCaptureKit did not answer within 1s");
  EXPECT_TRUE(j.lines.empty());  // listing never starts the permission flow
}

}  // namespace
}  // namespace pointwell::screen
