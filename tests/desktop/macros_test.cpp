// Macro runs without sockets: the test reads the outbound queue the run
// reports to, with a recording input backend and recording system actions
// (no program is run except /bin/sh for shell steps, with harmless commands).
#include "desktop/macros.h"
#include "phone/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "support/test_util.h"

namespace pointwell {
namespace {

using namespace std::chrono_literals;

// Records commands; can be told to fail or to hold every command.
class RecordingBackend : public input::Backend {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> cmds;
    bool fail = false;
    bool stuck = false;
  };
  explicit RecordingBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Status exec(const input::InputCmd& cmd) override {
    std::unique_lock lock(log_->mutex);
    log_->changed.wait(lock, [&] { return !log_->stuck; });
    log_->cmds.push_back(input::debug_string(cmd));
    log_->changed.notify_all();
    if (log_->fail) return Error("the desktop said no");
    return {};
  }
  std::optional<std::string> counters() const override { return std::nullopt; }

 private:
  std::shared_ptr<Log> log_;
};

class MacroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingBackend::Log>();
    auto sender = input::spawn(std::make_unique<RecordingBackend>(log_));
    ASSERT_TRUE(sender.ok());
    input_ = std::move(sender).value();
    strand_ = asio::make_strand(ioc_);
    out_ = std::make_shared<OutQueue>(strand_, 256);
    actions_.volume_get = [this]() -> Result<int64_t> { return record("volume_get"), volume_; };
    actions_.volume_set = [this](int64_t v) -> Status { return record("volume_set " + std::to_string(v)), Status{}; };
    actions_.mute_toggle = [this]() -> Status { return record("mute_toggle"), Status{}; };
    actions_.media = [this](const std::string& act) -> Status {
      record("media " + act);
      if (act == "boom") throw std::runtime_error("the player exploded");
      if (act != "play_pause") return Error("unknown media action: " + act);
      return {};
    };
    actions_.power = [this](const std::string& act) -> Status { return record("power " + act), Status{}; };
    actions_.open_url = [this](const std::string& url) -> Status { return record("open_url " + url), Status{}; };
    actions_.open_app = [this](const std::string& app) -> Status {
      record("open_app " + app);
      return Error("no application named \"" + app + "\"");
    };
    worker_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    {
      std::lock_guard lock(log_->mutex);
      log_->stuck = false;
      log_->changed.notify_all();
    }
    input_.shutdown();
    ioc_.stop();
    worker_.join();
    pool_.join();
  }

  void record(const std::string& call) {
    std::lock_guard lock(calls_mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(calls_mutex_);
    return calls_;
  }

  macros::MacroContext context(bool dry_run = false, bool allow_shell = false) {
    macros::MacroContext ctx;
    ctx.input = input_;
    ctx.report = macro_reporter(out_);
    ctx.dry_run = dry_run;
    ctx.allow_shell = allow_shell;
    ctx.blocking = &pool_;
    ctx.actions = actions_;
    ctx.home = home_.path().string();
    return ctx;
  }

  // Starts a run as the session does: detached, on the session's strand.
  void start(uint64_t id, const std::string& steps_json, macros::MacroContext ctx) {
    auto parsed = parse_client_msg(R"({"t":"macro_run","id":)" + std::to_string(id) + R"(,"name":"test","steps":)" +
                                   steps_json + "}");
    ASSERT_TRUE(parsed.ok()) << parsed.error().render();
    auto& m = std::get<client::MacroRun>(*parsed);
    asio::co_spawn(strand_, macros::run(m.id, m.name, m.steps, std::move(ctx)), asio::detached);
  }

  // The next report as JSON, or "" after `limit`.
  std::string next(std::chrono::milliseconds limit = 3s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto item = out_->try_pop()) return write_server_msg(std::get<ServerMsg>(item->item));
      std::this_thread::sleep_for(1ms);
    }
    return "";
  }

  // Every report up to and including the run's final ack or nack.
  std::vector<std::string> until_end(std::chrono::milliseconds limit = 5s) {
    std::vector<std::string> got;
    while (true) {
      std::string m = next(limit);
      if (m.empty()) return got;
      got.push_back(m);
      if (m.find(R"("t":"ack")") != std::string::npos || m.find(R"("t":"nack")") != std::string::npos) return got;
    }
  }

  static std::string progress(uint64_t id, uint64_t step, uint64_t total, const std::string& state) {
    return R"({"t":"macro_progress","id":)" + std::to_string(id) + R"(,"step":)" + std::to_string(step) +
           R"(,"total":)" + std::to_string(total) + R"(,"state":")" + state + R"("})";
  }

  std::vector<std::string> commands() {
    std::lock_guard lock(log_->mutex);
    return log_->cmds;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  asio::strand<asio::io_context::executor_type> strand_{asio::make_strand(ioc_)};
  std::thread worker_;
  asio::thread_pool pool_{2};
  std::shared_ptr<RecordingBackend::Log> log_;
  input::Sender input_;
  std::shared_ptr<OutQueue> out_;
  SystemActions actions_;
  std::mutex calls_mutex_;
  std::vector<std::string> calls_;
  int64_t volume_ = 50;
  testing::TempDir home_;
};

TEST_F(MacroTest, NoStepsSendsOnlyTheAck) {
  start(3, "[]", context());
  EXPECT_EQ(until_end(), std::vector<std::string>{R"({"t":"ack","id":3})"});
}

TEST_F(MacroTest, CopyPauseAndPasteReportEveryStepInOrder) {
  auto begin = std::chrono::steady_clock::now();
  start(
      9,
      R"([{"k":"shortcut","mods":["cmd"],"key":"c"},{"k":"delay","ms":200},{"k":"shortcut","mods":["cmd"],"key":"v"}])",
      context());
  EXPECT_EQ(until_end(), (std::vector<std::string>{progress(9, 0, 3, "running"), progress(9, 0, 3, "done"),
                                                   progress(9, 1, 3, "running"), progress(9, 1, 3, "done"),
                                                   progress(9, 2, 3, "running"), progress(9, 2, 3, "done"),
                                                   R"({"t":"ack","id":9})"}));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  EXPECT_EQ(commands(),
            (std::vector<std::string>{R"(Combo { mods: ["cmd"], key: "c" })", R"(Combo { mods: ["cmd"], key: "v" })"}));
}

TEST_F(MacroTest, FirstFailingStepEndsTheRunWithItsKindAndNumber) {
  struct Case {
    std::string steps;
    bool dry_run;
    bool allow_shell;
    std::string nack;
  } cases[] = {
      // A bare host name has no scheme.
      {R"([{"k":"url","url":"example.com"},{"k":"text","text":"never"}])", false, false,
       R"({"t":"nack","id":1,"code":"macro_step_url","msg":"step 1 (url): not a URL: \"example.com\""})"},
      // A mailto link has no "://" either, dry-run or not.
      {R"([{"k":"delay","ms":0},{"k":"url","url":"mailto:ana@example.com"},{"k":"text","text":"never"}])", true, false,
       R"({"t":"nack","id":1,"code":"macro_step_url","msg":"step 2 (url): not a URL: \"mailto:ana@example.com\""})"},
      // Shell steps are refused without --allow-shell, even in dry-run mode.
      {R"([{"k":"shell","cmd":"true"},{"k":"text","text":"never"}])", true, false,
       R"j({"t":"nack","id":1,"code":"macro_step_shell","msg":"step 1 (shell): shell steps are disabled on this server (start it with --allow-shell)"})j"},
      {R"([{"k":"app","app":"Nope"}])", false, false,
       R"({"t":"nack","id":1,"code":"macro_step_app","msg":"step 1 (app): no application named \"Nope\""})"},
      {R"([{"k":"media","act":"stop"}])", false, false,
       R"({"t":"nack","id":1,"code":"macro_step_media","msg":"step 1 (media): unknown media action: stop"})"},
      // A blocking job that throws fails its step; the run and the server go on.
      {R"([{"k":"media","act":"boom"}])", false, false,
       R"({"t":"nack","id":1,"code":"macro_step_media","msg":"step 1 (media): task panicked: the player exploded"})"},
  };
  for (const auto& c : cases) {
    start(1, c.steps, context(c.dry_run, c.allow_shell));
    auto got = until_end();
    ASSERT_GE(got.size(), 2u) << c.steps;
    EXPECT_EQ(got.back(), c.nack) << c.steps;
    EXPECT_NE(got[got.size() - 2].find(R"("state":"failed")"), std::string::npos) << c.steps;
  }
  EXPECT_TRUE(commands().empty());
}

TEST_F(MacroTest, KeyboardStepErrorsComeFromTheInjector) {
  log_->fail = true;
  start(4, R"([{"k":"text","text":"hi"}])", context());
  EXPECT_EQ(until_end().back(),
            R"({"t":"nack","id":4,"code":"macro_step_text","msg":"step 1 (text): the desktop said no"})");

  // No injector at all.
  auto ctx = context();
  ctx.input = input::Sender();
  start(5, R"([{"k":"shortcut","key":"c"}])", std::move(ctx));
  EXPECT_EQ(until_end().back(),
            R"({"t":"nack","id":5,"code":"macro_step_shortcut","msg":"step 1 (shortcut): injector unavailable"})");
}

TEST_F(MacroTest, StuckInjectorTimesOutAfterFiveSeconds) {
  log_->stuck = true;
  auto begin = std::chrono::steady_clock::now();
  start(6, R"([{"k":"text","text":"hi"}])", context());
  auto got = until_end(8s);
  EXPECT_EQ(got.back(), R"({"t":"nack","id":6,"code":"macro_step_text","msg":"step 1 (text): injector timed out"})");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(MacroTest, MediaSteps) {
  volume_ = 98;
  start(2,
        R"([{"k":"media","act":"vol_set"},{"k":"media","act":"vol_set","value":150},{"k":"media","act":"vol_up"},)"
        R"({"k":"media","act":"vol_down"},{"k":"media","act":"mute"},{"k":"media","act":"play_pause"}])",
        context());
  EXPECT_EQ(until_end().back(), R"({"t":"ack","id":2})");
  // vol_set without a value is 50; the actions clamp what they are given.
  EXPECT_EQ(calls(), (std::vector<std::string>{"volume_set 50", "volume_set 150", "volume_get", "volume_set 100",
                                               "volume_get", "volume_set 92", "mute_toggle", "media play_pause"}));
}

TEST_F(MacroTest, DryRunSkipsWhatReachesOutsideButStillTypes) {
  start(7,
        R"([{"k":"url","url":"https://example.com"},{"k":"app","app":"Notes"},{"k":"media","act":"vol_up"},)"
        R"({"k":"shell","cmd":"touch should-not-exist"},{"k":"text","text":"typed"}])",
        context(/*dry_run=*/true, /*allow_shell=*/true));
  EXPECT_EQ(until_end().back(), R"({"t":"ack","id":7})");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ / "should-not-exist"));
  EXPECT_EQ(commands(), std::vector<std::string>{R"(Text { text: "typed" })"});
}

TEST_F(MacroTest, ShellStepsRunInTheHomeFolder) {
  const std::string long_error(300, 'x');
  struct Case {
    std::string cmd;
    std::string result;  // the nack's msg, or "ack"
  } cases[] = {
      {"pwd > here; yes | head -c 5000000", "ack"},  // a lot of output is fine and dropped
      {"echo '  boom: " + long_error + "' >&2; exit 2", "step 1 (shell): exit 2: boom: " + long_error.substr(0, 194)},
      {"printf 'caf\\303\\251 \\377' >&2; exit 1", "step 1 (shell): exit 1: caf\u00e9 \ufffd"},
      {"kill -9 $$", "step 1 (shell): exit -1: "},
  };
  for (const auto& c : cases) {
    const std::string parsed = nlohmann::json(c.cmd).dump();
    start(8, R"([{"k":"shell","cmd":)" + parsed + "}]", context(false, true));
    auto end = until_end();
    ASSERT_FALSE(end.empty()) << c.cmd;
    if (c.result == "ack") {
      EXPECT_EQ(end.back(), R"({"t":"ack","id":8})") << c.cmd;
    } else {
      auto msg = nlohmann::json::parse(end.back()).at("msg").get<std::string>();
      EXPECT_EQ(msg, c.result) << c.cmd;
    }
  }
  EXPECT_EQ(testing::read_text(home_ / "here"), home_.path().string() + "\n");
}

TEST_F(MacroTest, TwoMacrosRunAtOnceAndAHugeDelayIsCapped) {
  // The first sleeps (a delay beyond the cap must not wrap around to nothing).
  start(1, R"([{"k":"delay","ms":18446744073709551615},{"k":"text","text":"late"}])", context());
  EXPECT_EQ(next(), progress(1, 0, 2, "running"));
  start(2, R"([{"k":"text","text":"now"}])", context());
  EXPECT_EQ(until_end(), (std::vector<std::string>{progress(2, 0, 1, "running"), progress(2, 0, 1, "done"),
                                                   R"({"t":"ack","id":2})"}));
  EXPECT_EQ(next(300ms), "");
  EXPECT_EQ(commands(), std::vector<std::string>{R"(Text { text: "now" })"});
}

TEST_F(MacroTest, ARunOutlivesItsSession) {
  out_->close();  // the phone has gone
  start(1, R"([{"k":"text","text":"a"},{"k":"delay","ms":10},{"k":"text","text":"b"}])", context());
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (commands().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(commands(), (std::vector<std::string>{R"(Text { text: "a" })", R"(Text { text: "b" })"}));
}

}  // namespace
}  // namespace pointwell
