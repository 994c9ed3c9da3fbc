// Screen watching in a session without sockets: the test plays the phone's
// reader and writer and gives the session a hub over a synthetic screen whose
// threads never start, so the test decides which packets the hub broadcasts.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "phone/session.h"
#include "support/screen_fakes.h"
#include "support/test_util.h"

namespace pointwell {
namespace {

using namespace std::chrono_literals;
using screen::ScreenPacket;

class SessionScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sender = input::spawn(true);
    ASSERT_TRUE(sender.ok());
    auto config = Config::load_or_create(dir_ / "config.json");
    ASSERT_TRUE(config.ok());
    shared_ = std::make_shared<Shared>(std::move(config).value(), std::move(sender).value());
    shared_->blocking = &pool_;
    shared_->dry_run = true;
    screen_->frame = screen::testing::make_frame(2560, 1600, [](uint32_t, uint32_t) { return 0x336699u; });
    use_hub(screen::testing::fake_services(screen_));
    worker_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    if (in_) in_->close();
    if (done_.valid()) done_.wait_for(5s);
    shared_->input.shutdown();
    work_.reset();
    worker_.join();
    pool_.join();
  }

  void use_hub(screen::ScreenServices services) {
    services.start_thread = [](const char*, std::function<void()>) { return true; };
    shared_->hub = screen::Hub::create(std::move(services));
  }

  // Starts a session admitted by token; reads the welcome.
  std::string start() {
    std::string token;
    {
      std::lock_guard lock(shared_->config_mutex);
      token = *shared_->config.trust_device("dev-1", "Ana's phone");
    }
    auto strand = asio::make_strand(ioc_);
    in_ = std::make_shared<InQueue>(strand, 256);
    out_ = std::make_shared<OutQueue>(strand, 256);
    done_ = asio::co_spawn(strand, run_session(shared_, out_, in_), asio::use_future);
    text(R"({"t":"hello","proto":1,"device_id":"dev-1","device_name":"Ana's phone","token":")" + token + "\"}");
    return next();
  }

  void text(const std::string& t) { ASSERT_TRUE(in_->try_push(Incoming{false, t})); }

  // The next message as JSON text, "binary:<first byte>:<size>", or "".
  std::string next(std::chrono::milliseconds limit = 3s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto item = out_->try_pop()) {
        if (auto* m = std::get_if<ServerMsg>(&item->item)) return write_server_msg(*m);
        auto& bytes = std::get<1>(item->item);
        return "binary:" + std::to_string((*bytes)[0]) + ":" + std::to_string(bytes->size());
      }
      std::this_thread::sleep_for(2ms);
    }
    return "";
  }

  // Waits until the session has taken everything the hub sent (a ping it
  // answers comes after them); returns the binary messages read meanwhile.
  std::vector<std::string> settle() {
    std::vector<std::string> binary;
    text(R"({"t":"ping","id":99})");
    for (std::string m = next(); m != R"({"t":"pong","id":99})"; m = next()) {
      if (m.empty()) {
        ADD_FAILURE() << "no pong";
        break;
      }
      if (m.rfind("binary", 0) == 0) binary.push_back(m);
    }
    return binary;
  }

  void watch(const std::string& fields) { text(R"({"t":"screen_watch","on":true)" + fields + "}"); }

  static ScreenPacket tiles(bool keyframe, uint8_t tag) {
    ScreenPacket p;
    p.kind = ScreenPacket::Kind::Tiles;
    p.keyframe = keyframe;
    p.bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(10 + tag, 4));
    return p;
  }

  testing::TempDir dir_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::thread worker_;
  asio::thread_pool pool_{2};
  std::shared_ptr<screen::testing::FakeScreen> screen_ = std::make_shared<screen::testing::FakeScreen>();
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<InQueue> in_;
  std::shared_ptr<OutQueue> out_;
  std::future<Status> done_;
};

TEST_F(SessionScreenTest, WatchSettingsAreBounded) {
  EXPECT_NE(start().find(R"("caps":["input","media","power","focus","macros","apps","clipboard","screen","screen2"])"),
            std::string::npos);
  struct Case {
    std::string fields;
    std::string status;
    bool tiles;
    uint32_t width, fps;
  } cases[] = {
      {R"(,"max_width":100)", R"("width":480,"height":300)", false, 480, 8},
      {R"(,"max_width":0,"fps":0,"tiles":true)", R"("width":480,"height":300)", true, 480, 1},
      {R"(,"max_width":5000,"tiles":true)", R"("width":2560,"height":1600)", true, 2560, 20},
      {R"(,"max_width":4294967295,"fps":4294967295)", R"("width":1920,"height":1200)", false, 1920, 15},
      {R"(,"fps":60,"tiles":true)", R"("width":1920,"height":1200)", true, 1920, 30},
      {R"(,"fps":60,"tiles":false)", R"("width":1100,"height":688)", false, 1100, 15},
      {"", R"("width":1100,"height":688)", false, 1100, 8},
  };
  for (const auto& c : cases) {
    watch(c.fields);
    EXPECT_EQ(next(), R"({"t":"screen_status","available":true,)" + c.status + "}") << c.fields;
    auto in = shared_->hub->snapshot();
    EXPECT_EQ(in.tile_watchers, c.tiles ? 1u : 0u) << c.fields;
    EXPECT_EQ(in.jpeg_watchers, c.tiles ? 0u : 1u) << c.fields;
    EXPECT_EQ(c.tiles ? in.tile_width : in.jpeg_width, c.width) << c.fields;
    EXPECT_EQ(c.tiles ? in.tile_fps : in.jpeg_fps, c.fps) << c.fields;
    text(R"({"t":"screen_watch","on":false})");
    settle();
    EXPECT_EQ(shared_->hub->snapshot().tile_watchers + shared_->hub->snapshot().jpeg_watchers, 0u);
  }
}

TEST_F(SessionScreenTest, SecondWatchKeepsTheKind) {
  start();
  // Watching tiles: the answer comes at once with the stream's size.
  watch(R"(,"tiles":true,"max_width":1280)");
  EXPECT_EQ(next(), R"({"t":"screen_status","available":true,"width":1280,"height":800})");
  EXPECT_EQ(shared_->hub->stream_width.load(), 1280u);
  shared_->hub->force_keyframe = false;
  const int probes = screen_->capturers_made;
  watch(R"(,"tiles":false,"max_width":800,"fps":5)");
  EXPECT_EQ(next(), R"({"t":"screen_status","available":true,"width":1280,"height":800})");
  EXPECT_EQ(screen_->capturers_made, probes);  // no new probe
  EXPECT_TRUE(shared_->hub->force_keyframe.load());
  auto in = shared_->hub->snapshot();
  EXPECT_EQ(in.tile_watchers, 1u);
  EXPECT_EQ(in.jpeg_watchers, 0u);
  EXPECT_EQ(in.tile_width, 800u);
  EXPECT_EQ(in.tile_fps, 5u);
  text(R"({"t":"screen_watch","on":false})");
  settle();
  EXPECT_EQ(shared_->hub->snapshot().tile_watchers, 0u);

  // Watching JPEG: probed again, settings changed, counts unchanged.
  watch(R"(,"max_width":1920)");
  EXPECT_EQ(next(), R"({"t":"screen_status","available":true,"width":1920,"height":1200})");
  watch(R"(,"tiles":true,"max_width":640,"fps":3)");
  EXPECT_EQ(next(), R"({"t":"screen_status","available":true,"width":640,"height":400})");
  in = shared_->hub->snapshot();
  EXPECT_EQ(in.jpeg_watchers, 1u);
  EXPECT_EQ(in.tile_watchers, 0u);
  EXPECT_EQ(in.jpeg_width, 640u);
  EXPECT_EQ(in.jpeg_fps, 3u);
  // One off ends the watch completely; the session leaving would have too.
  text(R"({"t":"screen_watch","on":false})");
  settle();
  EXPECT_EQ(shared_->hub->snapshot().jpeg_watchers, 0u);
}

TEST_F(SessionScreenTest, RefusedWatches) {
  // The probe fails: its message is the reason.
  screen_->fail_make = "no X display (DISPLAY is not set)";
  start();
  watch(R"(,"tiles":true)");
  EXPECT_EQ(next(), R"x({"t":"screen_status","available":false,"reason":"no X display (DISPLAY is not set)"})x");
  EXPECT_EQ(shared_->hub->snapshot().tile_watchers, 0u);

  // The probe's worker crashes.
  auto services = screen::testing::fake_services(screen_);
  services.make_capturer = []() -> Result<std::unique_ptr<screen::Capturer>> { throw std::runtime_error("boom"); };
  use_hub(std::move(services));
  watch("");
  EXPECT_EQ(next(), R"({"t":"screen_status","available":false,"reason":"screen capture crashed"})");

  // No capture in this build: refused, and not offered in the welcome.
  use_hub(screen::ScreenServices{});
  watch("");
  EXPECT_EQ(next(), R"({"t":"screen_status","available":false,"reason":"no screen capture on this platform yet"})");
}

TEST_F(SessionScreenTest, TileWatcherForwarding) {
  start();
  watch(R"(,"tiles":true,"max_width":1280)");
  EXPECT_EQ(next(), R"({"t":"screen_status","available":true,"width":1280,"height":800})");
  auto& hub = *shared_->hub;
  ScreenPacket size;
  size.kind = ScreenPacket::Kind::Size;
  size.width = 640;
  size.height = 400;
  hub.screen_tx.send(size);
  EXPECT_EQ(next(), R"({"t":"screen_status","available":true,"width":640,"height":400})");
  hub.screen_tx.send(tiles(true, 1));
  EXPECT_EQ(next(), "binary:4:11");
  hub.screen_tx.send(tiles(false, 2));
  EXPECT_EQ(next(), "binary:4:12");
  ScreenPacket jpeg;
  jpeg.kind = ScreenPacket::Kind::Jpeg;
  jpeg.bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{3, 0xff, 0xd8});
  hub.screen_tx.send(jpeg);  // not for a tile watcher
  hub.cursor_tx.send(screen::cursor_packet(1, 2, true));
  EXPECT_EQ(next(), "binary:5:6");

  // A nearly full queue: the delta is dropped and a keyframe asked for;
  // deltas stay dropped until it comes, even with room again.
  for (int i = 0; i < 230; ++i) ASSERT_TRUE(out_->try_push(Outgoing{server_msg::Pong{1}}));
  hub.force_keyframe = false;
  hub.screen_tx.send(tiles(false, 3));
  hub.cursor_tx.send(screen::cursor_packet(1, 2, true));  // dropped too
  for (int i = 0; i < 50 && !hub.force_keyframe.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(hub.force_keyframe.load());
  while (out_->try_pop()) {
  }
  hub.screen_tx.send(tiles(false, 4));
  EXPECT_TRUE(settle().empty());
  hub.screen_tx.send(tiles(true, 5));
  EXPECT_EQ(next(), "binary:4:15");
  hub.screen_tx.send(tiles(false, 6));
  EXPECT_EQ(next(), "binary:4:16");

  // A full queue holds the session at a keyframe (keyframes wait for room);
  // meanwhile the broadcast overwrites packets, and the session that lagged
  // asks for a keyframe and skips deltas until it comes.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(out_->try_push(Outgoing{server_msg::Pong{1}}));
  hub.screen_tx.send(tiles(true, 7));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 20; ++i) hub.screen_tx.send(tiles(false, 8));
  hub.force_keyframe = false;
  for (int i = 0; i < 256; ++i) ASSERT_NE(next(), "");
  EXPECT_EQ(next(), "binary:4:17");  // the keyframe that waited
  EXPECT_TRUE(settle().empty());
  EXPECT_TRUE(hub.force_keyframe.load());
  hub.screen_tx.send(tiles(true, 9));
  EXPECT_EQ(next(), "binary:4:19");

  // Leaving tells the hub.
  in_->close();
  ASSERT_EQ(done_.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(hub.snapshot().tile_watchers, 0u);
}

TEST_F(SessionScreenTest, JpegWatcherForwarding) {
  start();
  watch(R"(,"max_width":1280)");
  EXPECT_EQ(next(), R"({"t":"screen_status","available":true,"width":1280,"height":800})");
  auto& hub = *shared_->hub;
  ScreenPacket jpeg;
  jpeg.kind = ScreenPacket::Kind::Jpeg;
  jpeg.bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{3, 0xff, 0xd8, 0xff});
  hub.screen_tx.send(tiles(true, 1));                     // not for a JPEG watcher
  hub.cursor_tx.send(screen::cursor_packet(1, 2, true));  // neither
  hub.screen_tx.send(jpeg);
  EXPECT_EQ(next(), "binary:3:4");
  // Nearly full: frames are dropped.
  for (int i = 0; i < 230; ++i) ASSERT_TRUE(out_->try_push(Outgoing{server_msg::Pong{1}}));
  hub.screen_tx.send(jpeg);
  std::this_thread::sleep_for(100ms);  // taken (and dropped) before the queue empties
  EXPECT_TRUE(settle().empty());
  in_->close();
  ASSERT_EQ(done_.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(hub.snapshot().jpeg_watchers, 0u);
}

}  // namespace
}  // namespace pointwell
