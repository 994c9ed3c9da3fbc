// The session's desktop-context messages without sockets: the clipboard (a
// fake one), the running applications and the frontmost application (fake
// queries), and the forwarding of clipboard and focus broadcasts.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "phone/session.h"
#include "support/fake_pasteboard.h"
#include "support/png_util.h"
#include "support/test_util.h"

namespace pointwell {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakePasteboard;

// Runs one session coroutine on a worker thread while the test thread acts as the phone. JSON
// pushed into in_ is taken by run_session, and its answers are polled from out_. What the session
// learns about the desktop comes from the hooks and the fake clipboard in shared_. connect()
// creates the queues, so it has to come before text(), next() or until_pong(), and after a test
// has replaced any hook that the welcome depends on.
class SessionContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sender = input::spawn(true);
    ASSERT_TRUE(sender.ok());
    auto config = Config::load_or_create(dir_ / "config.json");
    ASSERT_TRUE(config.ok());
    shared_ = std::make_shared<Shared>(std::move(config).value(), std::move(sender).value());
    shared_->blocking = &pool_;
    shared_->dry_run = true;
    shared_->pasteboard = pb_;
    shared_->frontmost = [] { return std::optional<AppInfo>(AppInfo{"Text Editor", "org.example.Editor"}); };
    // The hook goes through the apps_ member at each call, so a test can give a new answer after
    // the session has started. The test that does so first reads the reply to the previous
    // request, so no call is running during the assignment.
    shared_->running_apps = [this] { return apps_(); };
    worker_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    // in_ is null and done_ has no state when a test stops before connect(). Closing the inbound
    // queue is what makes the session finish.
    if (in_) in_->close();
    if (done_.valid()) done_.wait_for(5s);
    shared_->input.shutdown();
    // run() does not return while the work guard exists, so joining the worker before this reset
    // would block for good.
    work_.reset();
    worker_.join();
    // Waits for jobs still on the pool, because the callbacks they run use members of this
    // fixture.
    pool_.join();
  }

  // A trusted phone's session, with its welcome returned.
  json connect() {
    // The device id has to match the one in the hello below. With a known id and its token the
    // session goes straight to the welcome, without any pairing.
    std::string token = *shared_->config.trust_device("dev-1", "Ana's phone");
    auto strand = asio::make_strand(ioc_);
    in_ = std::make_shared<InQueue>(strand, 256);
    out_ = std::make_shared<OutQueue>(strand, 256);
    done_ = asio::co_spawn(strand, run_session(shared_, out_, in_, {}), asio::use_future);
    text(R"({"t":"hello","proto":1,"device_id":"dev-1","device_name":"Ana's phone","token":")" + token + "\"}");
    return next();
  }

  // ASSERT_TRUE leaves only this helper, not the test that called it. The push fails once 256
  // messages wait unread.
  void text(const std::string& t) { ASSERT_TRUE(in_->try_push(Incoming{false, t})); }

  // The next message to the phone, or null after `limit`.
  json next(std::chrono::milliseconds limit = 3s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto item = out_->try_pop()) {
        // The message goes through the real writer and is parsed again, so the tests check the
        // text a phone would receive.
        if (auto* m = std::get_if<ServerMsg>(&item->item)) return json::parse(write_server_msg(*m));
        return "binary";
      }
      std::this_thread::sleep_for(2ms);
    }
    // A timeout shows up as JSON null. Subscripting that null with a key turns it into an object
    // with a null field, so a check such as w["t"] fails instead of throwing.
    return nullptr;
  }

  // Every message other than a pong that arrives until a ping sent now has
  // been answered and a little while longer (the session serves its sources
  // in random order, so broadcasts may come after the pong).
  std::vector<json> until_pong() {
    text(R"({"t":"ping","id":999})");
    std::vector<json> got;
    bool ponged = false;
    // Only silence ends the loop: 3 s without a message before the pong, 300 ms after it. Each
    // message that arrives starts the wait again, so a successful call takes at least 300 ms.
    for (json m = next(); !m.is_null(); m = next(ponged ? 300ms : 3s)) {
      if (m["t"] == "pong") ponged = true;
      else got.push_back(m);
    }
    EXPECT_TRUE(ponged);
    return got;
  }

  testing::TempDir dir_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  asio::thread_pool pool_{2};
  std::thread worker_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<FakePasteboard> pb_ = std::make_shared<FakePasteboard>();
  // A test that asks for the list without setting its own answer gets this error back.
  std::function<Result<std::vector<AppInfo>>()> apps_ = [] { return Result<std::vector<AppInfo>>(Error("unset")); };
  std::shared_ptr<InQueue> in_;
  std::shared_ptr<OutQueue> out_;
  std::future<Status> done_;
};

TEST_F(SessionContextTest, WelcomeNamesTheFrontmostApplication) {
  json w = connect();
  EXPECT_EQ(w["t"], "welcome");
  EXPECT_EQ(w["focused_app"], "Text Editor");
  EXPECT_EQ(w["focused_bundle"], "org.example.Editor");
}

TEST_F(SessionContextTest, WelcomeWithNothingInFront) {
  shared_->frontmost = [] { return std::optional<AppInfo>(); };
  json w = connect();
  EXPECT_EQ(w["t"], "welcome");
  EXPECT_TRUE(w["focused_app"].is_null());
  // contains() is needed to see that the field is absent, since subscripting a missing key would
  // insert it as null.
  EXPECT_FALSE(w.contains("focused_bundle"));
}

TEST_F(SessionContextTest, WelcomeDoesNotWaitForADesktopThatDoesNotAnswer) {
  shared_->frontmost = [] {
    // The 4 s are longer than the 3 s next() waits, so the welcome can be read in time only if the
    // session gives up on this query first.
    std::this_thread::sleep_for(4s);
    return std::optional<AppInfo>(AppInfo{"Too Late", std::nullopt});
  };
  json w = connect();
  EXPECT_EQ(w["t"], "welcome");
  EXPECT_TRUE(w["focused_app"].is_null());
}

TEST_F(SessionContextTest, ClipGetAnswersWithTheClipboard) {
  connect();
  text(R"({"t":"clip_get","id":1})");
  // The json type keeps its keys sorted, so dump() gives them alphabetically whatever order the
  // writer used. An empty clipboard has neither a text nor an image field.
  EXPECT_EQ(next().dump(), R"({"concealed":false,"t":"clipboard"})");

  auto png = testing::encode_png(testing::make_image(2800, 10, [](uint32_t, uint32_t) { return 0xff0000ffu; }));
  pb_->put(clipboard::Contents{false, "caption", {png}});
  text(R"({"t":"clip_get","id":2})");
  json m = next();
  EXPECT_EQ(m["text"], "caption");
  auto bytes = decode_base64(m["png_base64"].get<std::string>());
  ASSERT_TRUE(bytes.ok());
  auto img = testing::decode_png(*bytes);
  ASSERT_TRUE(img);
  // The 2800 by 10 picture comes back at half size: the width is reduced to 1400, and the height
  // follows in proportion, 10 * 1400 / 2800 = 5.
  EXPECT_EQ(img->width, 1400u);
  EXPECT_EQ(img->height, 5u);

  // For concealed contents only the flag is sent, and the text stays on the computer.
  pb_->put(clipboard::Contents{true, "hunter2", {}});
  text(R"({"t":"clip_get","id":3})");
  EXPECT_EQ(next().dump(), R"({"concealed":true,"t":"clipboard"})");
}

TEST_F(SessionContextTest, ClipSetWritesTextOrSaysWhyNot) {
  connect();
  text(R"({"t":"clip_set","text":"from the phone ✓","id":5})");
  EXPECT_EQ(next().dump(), R"({"id":5,"t":"ack"})");
  EXPECT_EQ(pb_->contents().text, "from the phone ✓");

  pb_->refuse(true);
  text(R"({"t":"clip_set","text":"no","id":6})");
  EXPECT_EQ(next().dump(), R"({"code":"clipboard","id":6,"msg":"the pasteboard refused the text","t":"nack"})");
}

TEST_F(SessionContextTest, ClipSetImageDecodesChecksAndWrites) {
  connect();
  auto png =
      testing::encode_png(testing::make_image(3, 3, [](uint32_t x, uint32_t y) { return x << 24 | y << 16 | 0xff; }));
  std::string b64 = encode_base64(png);
  // White space anywhere in the base64 text is skipped.
  std::string spaced;
  // Index 1 is followed by a space and a tab, index 3 by a line break, and at index 31, where both
  // conditions hold, the line break wins. The gaps therefore also fall inside the four-character
  // groups of base64.
  for (size_t i = 0; i < b64.size(); ++i) spaced += b64[i] + std::string(i % 7 == 3 ? "\r\n" : i % 5 == 1 ? " \t" : "");
  text(json{{"t", "clip_set_image"}, {"png_base64", spaced}, {"id", 7}}.dump());
  EXPECT_EQ(next().dump(), R"({"id":7,"t":"ack"})");
  ASSERT_EQ(pb_->contents().images.size(), 1u);
  // The clipboard holds the bytes exactly as sent, not a picture encoded again.
  EXPECT_EQ(pb_->contents().images[0], png);

  const int writes = pb_->writes();
  // The first case fails while decoding the base64. The other two decode well but fail the PNG
  // check: one starts with different bytes, and the other is one byte short of the eight-byte PNG
  // signature.
  struct Case {
    const char* why;
    std::string b64;
    std::string msg;
  } cases[] = {
      {"a stray character", b64.substr(0, 8) + "%" + b64.substr(8), "invalid base64"},
      {"a JPEG", encode_base64(std::vector<uint8_t>{0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F'}), "not a PNG"},
      {"7 bytes", encode_base64(std::vector<uint8_t>(png.begin(), png.begin() + 7)), "not a PNG"},
  };
  for (const auto& c : cases) {
    text(json{{"t", "clip_set_image"}, {"png_base64", c.b64}, {"id", 8}}.dump());
    json m = next();
    EXPECT_EQ(m["t"], "nack") << c.why;
    EXPECT_EQ(m["code"], "clipboard_image") << c.why;
    EXPECT_EQ(m["msg"], c.msg) << c.why;
  }
  EXPECT_EQ(pb_->writes(), writes);  // the clipboard was not touched
  EXPECT_EQ(pb_->contents().images[0], png);

  pb_->refuse(true);
  text(json{{"t", "clip_set_image"}, {"png_base64", b64}, {"id", 9}}.dump());
  EXPECT_EQ(next()["msg"], "the pasteboard refused the image");
}

TEST_F(SessionContextTest, ClipboardChangesReachOnlyWatchingPhonesFocusReachesAll) {
  connect();
  Clip clip;
  clip.text = "copied before watching";
  // Nothing watches the clipboard yet, so this must not be forwarded. until_pong() would return it
  // as a second message if it were.
  shared_->clip_tx.send(clip);
  shared_->focus_tx.send(AppInfo{"Terminal", std::nullopt});
  auto got = until_pong();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"app":"Terminal","t":"focus"})");

  text(R"({"t":"clip_watch","on":true,"id":10})");
  // Reading the ack first makes sure the watch is in force before the next clip is broadcast.
  EXPECT_EQ(next().dump(), R"({"id":10,"t":"ack"})");
  clip.text = "copied while watching";
  shared_->clip_tx.send(clip);
  shared_->focus_tx.send(AppInfo{"Files", "org.example.Files"});
  got = until_pong();
  ASSERT_EQ(got.size(), 2u);
  // The two broadcasts may be served in either order.
  std::sort(got.begin(), got.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  // Sorting by text puts the focus message first, because "app" comes before "concealed".
  EXPECT_EQ(got[0].dump(), R"({"app":"Files","bundle":"org.example.Files","t":"focus"})");
  EXPECT_EQ(got[1].dump(), R"({"concealed":false,"t":"clipboard","text":"copied while watching"})");

  text(R"({"t":"clip_watch","on":false,"id":11})");
  EXPECT_EQ(next().dump(), R"({"id":11,"t":"ack"})");
  shared_->clip_tx.send(clip);
  EXPECT_TRUE(until_pong().empty());
}

TEST_F(SessionContextTest, AppsListAnswersWithTheListOrANack) {
  connect();
  apps_ = [] {
    return Result<std::vector<AppInfo>>(std::vector<AppInfo>{{"Files", "org.example.Files"}, {"xterm", {}}});
  };
  text(R"({"t":"apps_list","id":20})");
  EXPECT_EQ(next().dump(), R"({"apps":[{"bundle":"org.example.Files","name":"Files"},{"name":"xterm"}],"t":"apps"})");

  apps_ = [] { return Result<std::vector<AppInfo>>(Error("no regular applications reported")); };
  text(R"({"t":"apps_list","id":21})");
  EXPECT_EQ(next().dump(), R"({"code":"apps","id":21,"msg":"no regular applications reported","t":"nack"})");

  // An exception is reported with the code "panic", unlike the "apps" code of a returned error,
  // and its text is kept within the message.
  apps_ = []() -> Result<std::vector<AppInfo>> { throw std::runtime_error("window list exploded"); };
  text(R"({"t":"apps_list","id":22})");
  json m = next();
  EXPECT_EQ(m["code"], "panic");
  EXPECT_NE(m["msg"].get<std::string>().find("window list exploded"), std::string::npos);
}

}  // namespace
}  // namespace pointwell
