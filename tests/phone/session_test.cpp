// Sessions without sockets: the test plays the reader and the writer,
// feeding the inbound queue and reading the outbound queue, with a recording
// input backend and fake dialogs.
#include "phone/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"

#include "support/test_util.h"

namespace pointwell {
namespace {

using namespace std::chrono_literals;

// Records commands; can be told to fail or to hold every command until
// released.
class RecordingBackend : public input::Backend {
 public:
  // State shared by the test and the backend. The backend itself is handed over to input::spawn,
  // so the test keeps this log to look at the commands and steer the results. The mutex guards
  // cmds, fail and stuck, and changed is signalled both for a new command and for a release.
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> cmds;
    bool fail = false;
    bool stuck = false;
    // Holds every command at the backend until called with false.
    void hold(bool on) {
      {
        std::lock_guard lock(mutex);
        stuck = on;
      }
      changed.notify_all();
    }
  };
  explicit RecordingBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Status exec(const input::InputCmd& cmd) override {
    std::unique_lock lock(log_->mutex);
    // The wait comes before the recording, so a held command is not in cmds until it is released.
    log_->changed.wait(lock, [&] { return !log_->stuck; });
    log_->cmds.push_back(input::debug_string(cmd));
    log_->changed.notify_all();
    // A failing command has already been recorded, so tests can count failures with commands()
    // too.
    if (log_->fail) return Error("the desktop said no");
    return {};
  }
  std::optional<std::string> counters() const override { return std::nullopt; }

 private:
  std::shared_ptr<Log> log_;
};

// Each test sets up shared_, calls start(), and then talks to the session through text(), binary()
// and next(). Input commands end up in log_, and approval dialogs are played by the ask_approval
// hook, which blocks until answer_dialog() is called or the session is gone. Locks are needed
// wherever a test looks at pairing, config, the log or the dialog state, because the session and
// its jobs use them from other threads.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingBackend::Log>();
    auto sender = input::spawn(std::make_unique<RecordingBackend>(log_));
    ASSERT_TRUE(sender.ok());
    auto config = Config::load_or_create(dir_ / "config.json");
    ASSERT_TRUE(config.ok());
    shared_ = std::make_shared<Shared>(std::move(config).value(), std::move(sender).value());
    shared_->blocking = &pool_;
    shared_->dry_run = true;
    shared_->print_banner = [this] { ++banners_; };
    shared_->ask_approval = [this](const std::string& phone, const std::string&, const std::atomic<bool>& gone) {
      std::unique_lock lock(dialog_mutex_);
      asked_ = phone;
      dialog_changed_.notify_all();
      while (!decision_ && !gone) dialog_changed_.wait_for(lock, 10ms);
      if (!decision_) {
        // Counts only dialogs that ended because the session went away. A NoAnswer given through
        // answer_dialog() sets decision_ and is not counted.
        ++dialogs_ended_;
        return approval::Decision::NoAnswer;
      }
      return *decision_;
    };
    shared_->open_pairing_page = [this](uint16_t) -> Status {
      ++pages_opened_;
      return {};
    };
    worker_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    // This has to come first: a dialog still waiting for its answer would keep its thread busy,
    // and the joins below could wait on it.
    answer_dialog(approval::Decision::NoAnswer);  // let a pending dialog end
    if (in_) in_->close();
    // done_ is no longer valid once ended() has taken the result, and then there is nothing to
    // wait for.
    if (done_.valid()) done_.wait_for(5s);
    shared_->input.shutdown();
    work_.reset();
    worker_.join();
    pool_.join();
  }

  // The short limits keep the timeout tests quick. Nothing is sent here, so the test chooses the
  // first message itself and has to send it within hello_timeout.
  void start(SessionLimits limits = {.hello_timeout = 1000ms, .input_reply = 300ms}) {
    auto strand = asio::make_strand(ioc_);
    in_ = std::make_shared<InQueue>(strand, 256);
    out_ = std::make_shared<OutQueue>(strand, 256);
    done_ = asio::co_spawn(strand, run_session(shared_, out_, in_, limits), asio::use_future);
  }

  void text(const std::string& t) { ASSERT_TRUE(in_->try_push(Incoming{false, t})); }
  void binary(const std::string& b) { ASSERT_TRUE(in_->try_push(Incoming{true, b})); }

  // The next message to the phone as its JSON text, or "" after `limit`.
  std::string next(std::chrono::milliseconds limit = 3s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto item = out_->try_pop()) {
        if (auto* m = std::get_if<ServerMsg>(&item->item)) return write_server_msg(*m);
        return "binary";
      }
      std::this_thread::sleep_for(2ms);
    }
    return "";
  }

  // Waits for the session to end; its result rendered ("" for success).
  std::optional<std::string> ended(std::chrono::milliseconds limit = 3s) {
    // nullopt means the session is still running, which differs from both "" and an error text, so
    // a comparison with either fails.
    if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    // get() empties the future, so ended() can deliver a result only once for each start().
    auto r = done_.get();
    return r.ok() ? "" : r.error().render();
  }

  std::string hello(const std::string& extra = "") {
    // The extra text goes in before the closing brace and so has to begin with a comma, as in
    // ,"token":"x".
    return R"({"t":"hello","proto":1,"device_id":"dev-1","device_name":"Ana's phone")" + extra + "}";
  }

  // Pairs through the PIN; leaves the welcome read.
  std::string pair() {
    text(hello());
    EXPECT_NE(next().find("approval_pending"), std::string::npos);
    std::string pin;
    {
      std::lock_guard lock(shared_->pairing_mutex);
      // The PIN is read from the shared pairing state, as a user would read it from the computer's
      // screen. The dialog raised by the same hello stays unanswered.
      pin = shared_->pairing.pin();
    }
    text(R"({"t":"pair_request","pin":")" + pin + R"(","device_id":"dev-1","device_name":"Ana's phone"})");
    std::string ok = next();
    EXPECT_NE(ok.find("pair_ok"), std::string::npos) << ok;
    EXPECT_NE(next().find("\"t\":\"welcome\""), std::string::npos);
    // The caller gets the whole pair_ok message, from which it can cut out the new token.
    return ok;
  }

  void dialog_case(approval::Decision decision, const std::vector<std::string>& replies, int pages);

  void answer_dialog(approval::Decision d) {
    std::lock_guard lock(dialog_mutex_);
    // The decision stays set, so a dialog raised later in the same test would return at once with
    // the same answer.
    decision_ = d;
    dialog_changed_.notify_all();
  }

  bool dialog_asked(std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(dialog_mutex_);
    return dialog_changed_.wait_for(lock, limit, [&] { return !asked_.empty(); });
  }

  std::vector<std::string> commands(size_t at_least, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(log_->mutex);
    // When the limit passes first, the shorter list is returned as it is, and the caller's check
    // has to notice. With at_least 0 this is an immediate copy of everything recorded so far.
    log_->changed.wait_for(lock, limit, [&] { return log_->cmds.size() >= at_least; });
    return log_->cmds;
  }

  testing::TempDir dir_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::thread worker_;
  // LargeMessagesAreRefusedUnreadOrParsedOnThePool blocks exactly four threads to hold the pool,
  // so the two numbers have to change together.
  asio::thread_pool pool_{4};
  std::shared_ptr<RecordingBackend::Log> log_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<InQueue> in_;
  std::shared_ptr<OutQueue> out_;
  std::future<Status> done_;
  std::atomic<int> banners_{0};
  std::atomic<int> pages_opened_{0};
  std::mutex dialog_mutex_;
  std::condition_variable dialog_changed_;
  // Empty while the dialog is open, and also the condition the fake dialog waits on.
  std::optional<approval::Decision> decision_;
  std::string asked_;
  std::atomic<int> dialogs_ended_{0};
};

TEST_F(SessionTest, HelloRules) {
  // Nothing within the limit: the session ends with an error, nothing sent.
  start({.hello_timeout = 100ms, .input_reply = 300ms});
  EXPECT_EQ(ended(), "hello timeout");
  EXPECT_EQ(next(50ms), "");
}

TEST_F(SessionTest, FirstMessageMustBeHello) {
  start();
  text(R"({"t":"ping","id":1})");
  EXPECT_EQ(next(), R"({"t":"error","code":"expected_hello","msg":"first message must be hello"})");
  // Refusing the first message counts as a normal end, so the result is success and not an error.
  EXPECT_EQ(ended(), "");
}

TEST_F(SessionTest, BinaryFirstOrClosedQueueEndsQuietly) {
  start();
  // The length is given because the bytes contain zeros, at which a plain C string would end.
  binary(std::string("\x01\x01\x00\x01\x00", 5));
  EXPECT_EQ(ended(), "");
  EXPECT_EQ(next(50ms), "");
}

TEST_F(SessionTest, ClosedBeforeHello) {
  start();
  in_->close();
  // A queue closed before any message gives an error, whereas a binary first message ends the
  // session with success.
  EXPECT_EQ(ended(), "closed before hello");
}

TEST_F(SessionTest, TokenAdmissionWithOldProtocolWarnsThenWelcomes) {
  std::string token;
  {
    std::lock_guard lock(shared_->config_mutex);
    token = *shared_->config.trust_device("dev-1", "Ana's phone");
  }
  start();
  text(R"({"t":"hello","proto":2,"device_id":"dev-1","device_name":"Ana's phone","token":")" + token + "\"}");
  // The version mismatch only produces a warning. The token is still accepted, and the welcome
  // follows as the second message.
  EXPECT_EQ(next(), R"({"t":"error","code":"proto","msg":"server speaks v1"})");
  std::string welcome = next();
  EXPECT_NE(welcome.find(R"("t":"welcome")"), std::string::npos) << welcome;
  EXPECT_NE(welcome.find(R"("server_name":")" + shared_->config.name + "\""), std::string::npos) << welcome;
  EXPECT_NE(welcome.find(R"("volume":50)"), std::string::npos) << welcome;
  // Whether the screen capabilities are offered depends on the machine running the test, so the
  // expected list is built from what the hub reports.
  const std::string screen = shared_->hub->capture_advertised() ? R"(,"screen","screen2")" : "";
  EXPECT_NE(welcome.find(R"("caps":["input","media","power","focus","macros","apps","clipboard")" + screen + "]"),
            std::string::npos)
      << welcome;
  text(R"({"t":"ping","id":7})");
  EXPECT_EQ(next(), R"({"t":"pong","id":7})");
}

TEST_F(SessionTest, UntrustedPhoneMeetsTheGate) {
  start();
  // A wrong token does not end the session. The phone is treated as unknown and has to wait for
  // approval.
  text(hello(R"(,"token":"not-the-token")"));
  EXPECT_EQ(next(), R"({"t":"approval_pending","server_name":")" + shared_->config.name + "\"}");
  ASSERT_TRUE(dialog_asked());
  EXPECT_EQ(asked_, "Ana's phone");
  text(R"({"t":"click","btn":"l","id":3})");
  EXPECT_EQ(next(), R"({"t":"error","code":"unauthorized","msg":"pair first"})");
  binary(std::string("\x01\x05\x00\x05\x00", 5));
  // The pointer record before this is dropped without an answer, so the pong has to be the very
  // next message.
  text(R"({"t":"ping","id":4})");
  EXPECT_EQ(next(), R"({"t":"pong","id":4})");
  text("{broken");
  EXPECT_NE(next().find(R"({"t":"error","code":"bad_json","msg":")"), std::string::npos);
  EXPECT_TRUE(commands(1, 100ms).empty());
}

TEST_F(SessionTest, PinPairingThenTheDialogAnswerIsMoot) {
  start();
  std::string ok = pair();
  // The banner is printed right after the welcome is queued.
  for (int i = 0; i < 300 && banners_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(banners_, 1);
  {
    std::lock_guard lock(shared_->config_mutex);
    ASSERT_EQ(shared_->config.trusted.size(), 1u);
    // The text "token":" is 9 characters long, so the token starts 9 after the match and runs for
    // 64 characters.
    auto token = ok.substr(ok.find("\"token\":\"") + 9, 64);
    EXPECT_TRUE(shared_->config.is_trusted("dev-1", token));
  }
  // The phone was already admitted by PIN, so the late Allow must neither send a second pair_ok
  // nor add a second trusted entry.
  answer_dialog(approval::Decision::Allow);
  text(R"({"t":"ping","id":1})");
  EXPECT_EQ(next(), R"({"t":"pong","id":1})");
  EXPECT_EQ(next(100ms), "");
  std::lock_guard lock(shared_->config_mutex);
  EXPECT_EQ(shared_->config.trusted.size(), 1u);
}

// Raises the dialog, answers it, and checks what the phone is told; after a
// refusal the PIN must still work.
void SessionTest::dialog_case(approval::Decision decision, const std::vector<std::string>& replies, int pages) {
  start();
  text(hello());
  next();  // approval_pending
  ASSERT_TRUE(dialog_asked());
  answer_dialog(decision);
  for (const auto& r : replies) {
    std::string got = next();
    // Only the start of each reply is compared, because tokens and server ids differ from run to
    // run.
    EXPECT_EQ(got.rfind(r, 0), 0u) << approval::to_string(decision) << ": " << got;
  }
  EXPECT_EQ(pages_opened_, pages);
  // After Allow the phone is already admitted, so the PIN check below applies only to the
  // refusals.
  if (decision == approval::Decision::Allow) return;
  std::string pin;
  {
    std::lock_guard lock(shared_->pairing_mutex);
    pin = shared_->pairing.pin();
  }
  text(R"({"t":"pair_request","pin":")" + pin + R"(","device_id":"dev-1","device_name":"Ana's phone"})");
  EXPECT_EQ(next().rfind(R"({"t":"pair_ok")", 0), 0u);
}

TEST_F(SessionTest, DialogAllows) {
  dialog_case(approval::Decision::Allow, {R"({"t":"pair_ok","token":")", R"({"t":"welcome")"}, 0);
  std::lock_guard lock(shared_->config_mutex);
  ASSERT_EQ(shared_->config.trusted.size(), 1u);
  EXPECT_EQ(shared_->config.trusted[0].device_id, "dev-1");
}

TEST_F(SessionTest, DialogDenies) {
  // The denial does not use up a PIN attempt: all 5 are still left, while the first wrong PIN
  // brings the count down to 4.
  dialog_case(approval::Decision::Deny,
              {R"({"t":"pair_fail","reason":"denied","attempts_left":5})", R"({"t":"pair_required","server_id":")"}, 0);
}

TEST_F(SessionTest, PhoneNamesCannotForgeLogLines) {
  std::ostringstream lines;
  logging::redirect_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  start();
  // A name that would end the line and write a fake error, then colour the
  // terminal and ring its bell.
  text(
      R"({"t":"hello","proto":1,"device_id":"dev-1","device_name":"Ana\n2026-01-01T00:00:00Z ERROR forged\u001b[31m\u0007"})");
  EXPECT_NE(next().find("approval_pending"), std::string::npos);
  ASSERT_TRUE(dialog_asked());
  answer_dialog(approval::Decision::Deny);
  EXPECT_NE(next().find("pair_fail"), std::string::npos);
  in_->close();
  // The session has to be over before the log text is read, so that its lines are complete.
  EXPECT_EQ(ended(), "");
  logging::redirect_for_testing(nullptr);
  const std::string logged = lines.str();
  // The JSON escapes become a real line break, escape character and bell in the name. The log
  // shows them in written form instead, so the forged entry stays within its own line.
  EXPECT_NE(logged.find(R"(denied at the computer device=Ana\n2026-01-01T00:00:00Z ERROR forged\u{1b}[31m\u{7})"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find('\x1b'), std::string::npos);
  EXPECT_EQ(logged.find('\x07'), std::string::npos);
  EXPECT_EQ(logged.find("\n2026-01-01T00:00:00Z ERROR forged"), std::string::npos);
}

TEST_F(SessionTest, DialogUnansweredOpensThePairingPage) {
  // Without an answer there is no pair_fail: the phone is asked to pair, and the page for it is
  // opened once.
  dialog_case(approval::Decision::NoAnswer, {R"({"t":"pair_required","server_id":")"}, 1);
}

TEST_F(SessionTest, WrongPinsThenLockoutEndsTheSession) {
  start();
  text(hello());
  next();
  std::string pin;
  {
    std::lock_guard lock(shared_->pairing_mutex);
    pin = shared_->pairing.pin();
  }
  // The PIN may happen to be 0000, and then another wrong value is needed.
  std::string wrong = pin == "0000" ? "1111" : "0000";
  for (int left : {4, 3, 2, 1}) {
    text(R"({"t":"pair_request","pin":")" + wrong + R"(","device_id":"dev-1","device_name":"x"})");
    EXPECT_EQ(next(), R"({"t":"pair_fail","reason":"wrong_pin","attempts_left":)" + std::to_string(left) + "}");
  }
  // The fifth wrong PIN is the one that locks out: the loop used four and left 1, and this one
  // leaves 0 and ends the session.
  text(R"({"t":"pair_request","pin":")" + wrong + R"(","device_id":"dev-1","device_name":"x"})");
  EXPECT_EQ(next(), R"({"t":"pair_fail","reason":"locked_out","attempts_left":0})");
  EXPECT_EQ(ended(), "");
  EXPECT_EQ(banners_, 1);
}

TEST_F(SessionTest, InputRepliesAndPointerRecords) {
  start();
  pair();
  text(R"({"t":"click","btn":"l","id":10})");
  EXPECT_EQ(next(), R"({"t":"ack","id":10})");
  text(R"({"t":"key_combo","mods":["cmd"],"key":"c"})");  // no id: no answer
  // Each record has five bytes: a kind, then dx and dy as signed 16-bit numbers, low byte first.
  // 03 00 ff ff gives dx 3 and dy -1. The record with kind 9 is skipped, and the last two bytes
  // are too few for a record and are ignored. The 17 bytes thus yield only two commands.
  binary(
      std::string("\x01\x03\x00\xff\xff"
                  "\x02\x00\x00\x02\x00"
                  "\x09\x01\x01\x01\x01"
                  "\x01\x01",
                  17));
  auto cmds = commands(4);
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], "Click { btn: L }");
  EXPECT_EQ(cmds[1], R"(Combo { mods: ["cmd"], key: "c" })");
  EXPECT_EQ(cmds[2], "MoveRel { dx: 3, dy: -1 }");
  EXPECT_EQ(cmds[3], "Scroll { dx: 0, dy: 2 }");
  EXPECT_EQ(next(100ms), "");

  {
    std::lock_guard lock(log_->mutex);
    log_->fail = true;
  }
  text(R"({"t":"move_abs","x":0.5,"y":0.5,"id":11})");
  EXPECT_EQ(next(), R"({"t":"nack","id":11,"code":"inject","msg":"the desktop said no"})");
  text(R"({"t":"click","btn":"r"})");  // a failure without an id stays silent
  // Waiting for the sixth command makes sure the failing click has run before the silence is
  // checked.
  commands(6);
  EXPECT_EQ(next(100ms), "");

  // A stuck injector: the answer is a timeout after the limit.
  {
    std::lock_guard lock(log_->mutex);
    log_->fail = false;
    log_->stuck = true;
  }
  text(R"({"t":"click","btn":"l","id":12})");
  // The command is still held at the backend, so the answer comes from the 300 ms input_reply
  // limit and not from a result.
  EXPECT_EQ(next(), R"({"t":"nack","id":12,"code":"timeout","msg":"no result from injector"})");
  log_->hold(false);
}

// One binary message of `n` pointer records of `kind` (1 move, 2 scroll).
std::string pointer_records(int n, uint8_t kind, int16_t dx, int16_t dy) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += static_cast<char>(kind);
    // Low byte first: a dx of -3 is 0xfffd and is written as fd, ff.
    out += static_cast<char>(dx & 0xff);
    out += static_cast<char>((dx >> 8) & 0xff);
    out += static_cast<char>(dy & 0xff);
    out += static_cast<char>((dy >> 8) & 0xff);
  }
  return out;
}

TEST_F(SessionTest, AScrollRecordTurnsTheWheelAtMostFiftyNotches) {
  start();
  pair();
  // One notch each way, the limit, and the extremes of a record.
  binary(pointer_records(1, 2, 1, -1) + pointer_records(1, 2, -50, 50) + pointer_records(1, 2, 32767, -32768) +
         pointer_records(1, 2, -32768, 32767));
  // Each axis is limited on its own and keeps its sign: 32767 becomes 50 and -32768 becomes -50,
  // while 1 and -50 pass unchanged.
  EXPECT_EQ(commands(4), (std::vector<std::string>{"Scroll { dx: 1, dy: -1 }", "Scroll { dx: -50, dy: 50 }",
                                                   "Scroll { dx: 50, dy: -50 }", "Scroll { dx: -50, dy: 50 }"}));
}

TEST_F(SessionTest, APointerFloodIsMergedNotDroppedAndAClickKeepsItsPlace) {
  start();
  pair();
  log_->hold(true);
  // The first record is held at the backend; the flood fills the injector
  // queue (1024) and goes on well past it, moves and scrolls mixed.
  binary(pointer_records(1, 1, 1, 0));
  // A held command is not in cmds yet, so this waits out its 3 s limit, which gives the first
  // record time to reach the backend.
  commands(1);
  std::string flood;
  // These 3000 records take 15000 bytes, so one message carries them all and stays below the 64
  // KiB limit for binary messages.
  for (int i = 0; i < 1500; ++i) flood += pointer_records(1, 1, 1, 2) + pointer_records(1, 2, 0, -1);
  binary(flood);
  text(R"({"t":"click","btn":"l","id":7})");
  binary(pointer_records(2000, 1, 0, -3));
  std::this_thread::sleep_for(50ms);
  log_->hold(false);
  EXPECT_EQ(next(), R"({"t":"ack","id":7})");

  // Every point of motion arrives; the click after the motion sent before
  // it and before the motion sent after it.
  int64_t dx = 0, dy = 0, scroll = 0, dy_after = 0;
  bool clicked = false;
  // Looks for up to 3 s, 300 rounds of 10 ms. Every round counts the whole list again from zero,
  // since commands(0) returns all commands and not just the new ones.
  for (int i = 0; i < 300; ++i) {
    dx = dy = scroll = dy_after = 0;
    clicked = false;
    for (const auto& c : commands(0)) {
      int a = 0, b = 0;
      if (std::sscanf(c.c_str(), "MoveRel { dx: %d, dy: %d }", &a, &b) == 2) {
        dx += a;
        (clicked ? dy_after : dy) += b;
      } else if (std::sscanf(c.c_str(), "Scroll { dx: %d, dy: %d }", &a, &b) == 2) {
        scroll += b;
      } else if (c == "Click { btn: L }") {
        // Checked at the moment the click appears. All 1501 points of dx, one from the first
        // record and 1500 from the flood, have to be counted by then.
        EXPECT_EQ(dx, 1501) << "the click overtook motion sent before it";
        EXPECT_EQ(scroll, -1500);
        clicked = true;
      }
    }
    // The 2000 records sent after the click add -3 each. Reaching -6000 means that all motion has
    // arrived and counting can stop.
    if (dy_after == -6000) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(clicked);
  EXPECT_EQ(dx, 1501);
  EXPECT_EQ(dy, 3000);
  EXPECT_EQ(scroll, -1500);
  EXPECT_EQ(dy_after, -6000);
}

TEST_F(SessionTest, AMacrosKeysKeepTheirPlaceAmongThePhonesMotion) {
  start();
  pair();
  log_->hold(true);
  // As above: the injector queue full and the phone's motion waiting in
  // line; then a macro's shortcut, and more motion.
  binary(pointer_records(1, 1, 1, 0));
  commands(1);
  binary(pointer_records(1500, 1, 1, 2));
  text(R"({"t":"macro_run","id":9,"steps":[{"k":"shortcut","mods":["cmd"],"key":"c"}]})");
  // Gives the session time to take up the macro before more motion is sent, so that the expected
  // order is settled.
  std::this_thread::sleep_for(50ms);
  binary(pointer_records(2000, 1, 0, -3));
  std::this_thread::sleep_for(50ms);
  log_->hold(false);
  // Its progress reports, then its end.
  std::string answer;
  // Up to four messages are read, because progress reports may come before the final ack.
  for (int i = 0; i < 4 && answer.find("\"ack\"") == std::string::npos; ++i) answer = next();
  EXPECT_EQ(answer, R"({"t":"ack","id":9})");

  int64_t dx = 0, dy_before = 0, dy_after = 0;
  bool pressed = false;
  for (int i = 0; i < 300; ++i) {
    dx = dy_before = dy_after = 0;
    pressed = false;
    for (const auto& c : commands(0)) {
      int a = 0, b = 0;
      if (std::sscanf(c.c_str(), "MoveRel { dx: %d, dy: %d }", &a, &b) == 2) {
        dx += a;
        (pressed ? dy_after : dy_before) += b;
      } else if (c == R"(Combo { mods: ["cmd"], key: "c" })") {
        // The sum at the shortcut must already include the first record and the 1500 that follow,
        // even where they were merged into fewer commands.
        EXPECT_EQ(dx, 1501) << "the shortcut overtook motion sent before it";
        pressed = true;
      }
    }
    if (dy_after == -6000) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(pressed);
  EXPECT_EQ(dy_before, 3000);
  EXPECT_EQ(dy_after, -6000) << "motion sent after the shortcut went before it";
}

TEST_F(SessionTest, APhoneThatNeverReadsIsNoLongerReadFrom) {
  SessionLimits limits{.hello_timeout = 1000ms, .input_reply = 300ms};
  limits.max_pending = 8;
  start(limits);
  pair();
  // Clicks with an id whose answers the phone never reads: once its
  // outbound queue is full and 8 answers wait for room, the session takes
  // no more of its messages, and the inbound queue (the reader's) fills.
  int queued = 0;
  for (int id = 1; id <= 2000; ++id) {
    // A failed push means the inbound queue is full, which is the sign that the session has
    // stopped reading.
    if (!in_->try_push(Incoming{false, R"({"t":"click","btn":"l","id":)" + std::to_string(id) + "}"})) break;
    ++queued;
    // The pause lets a session that still reads keep up. Without it the queue of 256 could fill
    // simply because the test pushes faster.
    if (queued % 64 == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(queued, 2000);
  std::this_thread::sleep_for(300ms);
  size_t done;
  {
    std::lock_guard lock(log_->mutex);
    done = log_->cmds.size();
  }
  // Only as many clicks can have run as have a place for their answer: 256 in the outbound queue,
  // 8 pending, and one more in hand, 265 in all.
  EXPECT_LE(done, out_->capacity() + limits.max_pending + 1);
  EXPECT_EQ(out_->room(), 0u);

  // Once the phone reads again, every click is answered, in full.
  std::set<std::string> answers;
  for (int i = 0; i < queued; ++i) {
    auto reply = next();
    if (reply.empty()) break;
    answers.insert(reply);
  }
  // Every ack carries its own id, so a set of this size shows that no answer was lost or sent
  // twice.
  EXPECT_EQ(answers.size(), static_cast<size_t>(queued));
  EXPECT_TRUE(answers.contains(R"({"t":"ack","id":1})"));
  EXPECT_TRUE(answers.contains(R"({"t":"ack","id":)" + std::to_string(queued) + "}"));
}

TEST_F(SessionTest, UnadmittedPhoneIsSentAwayAndItsDialogEnded) {
  SessionLimits limits{.hello_timeout = 1000ms, .input_reply = 300ms};
  limits.unadmitted_limit = 300ms;
  start(limits);
  text(hello());
  EXPECT_NE(next().find("approval_pending"), std::string::npos);
  ASSERT_TRUE(dialog_asked());
  // Pings are answered, but they do not keep the phone here.
  text(R"({"t":"ping","id":1})");
  EXPECT_EQ(next(), R"({"t":"pong","id":1})");
  // The limit runs from the session's side whatever the phone sends, so the ping just answered
  // does not extend it, and the end is an error.
  EXPECT_EQ(ended(), "not paired in time");
  // Nobody is left to admit: the dialog on the screen is ended.
  for (int i = 0; i < 200 && dialogs_ended_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dialogs_ended_, 1);
}

TEST_F(SessionTest, HeldButtonsAreReleasedWhenTheSessionEnds) {
  start();
  pair();
  text(R"({"t":"button","btn":"l","dir":"down"})");
  text(R"({"t":"button","btn":"r","dir":"down"})");
  text(R"({"t":"button","btn":"r","dir":"up"})");
  text(R"({"t":"button","btn":"m","dir":"down"})");
  // All four commands have to be recorded before the close, so that the indexes 4 and 5 below are
  // the releases made at the end.
  commands(4);
  in_->close();
  EXPECT_EQ(ended(), "");
  // Only the left and middle buttons are still down. The right one was released by the phone and
  // gets no second Up.
  auto cmds = commands(6);
  ASSERT_EQ(cmds.size(), 6u);
  EXPECT_EQ(cmds[4], "ButtonDir { btn: L, dir: Up }");
  EXPECT_EQ(cmds[5], "ButtonDir { btn: M, dir: Up }");
}

TEST_F(SessionTest, DryRunVolumeAndPower) {
  start();
  pair();
  struct Step {
    std::string msg, reply;
  };
  // The dry-run volume starts at 50 and a step is 6, which gives 56 and then 62. Values are
  // limited to 0 to 100, so 150 becomes 100, and 3 less 6 becomes 0. Each step builds on the one
  // before, so their order matters.
  const Step steps[] = {
      {R"({"t":"media","act":"vol_up","id":1})", R"({"t":"volume","value":56})"},
      {R"({"t":"media","act":"vol_up"})", R"({"t":"volume","value":62})"},
      {R"({"t":"media","act":"vol_set","value":150})", R"({"t":"volume","value":100})"},
      {R"({"t":"media","act":"vol_set","value":3})", R"({"t":"volume","value":3})"},
      {R"({"t":"media","act":"vol_down"})", R"({"t":"volume","value":0})"},
      {R"({"t":"media","act":"vol_set"})", R"({"t":"volume","value":0})"},  // no value: unchanged
  };
  for (const auto& s : steps) {
    text(s.msg);
    // When the message has an id, the ack comes before the new volume.
    if (s.msg.find("\"id\"") != std::string::npos) EXPECT_EQ(next(), R"({"t":"ack","id":1})");
    EXPECT_EQ(next(), s.reply) << s.msg;
  }
  text(R"({"t":"media","act":"play_pause","id":2})");
  EXPECT_EQ(next(), R"({"t":"ack","id":2})");
  text(R"({"t":"power","act":"lock","id":3})");
  EXPECT_EQ(next(), R"({"t":"ack","id":3})");
  text(R"({"t":"power","act":"shutdown"})");
  EXPECT_EQ(next(100ms), "");
  EXPECT_TRUE(commands(1, 100ms).empty());
}

TEST_F(SessionTest, SystemActionsRunOffTheSessionAndReport) {
  // With dry_run off the session calls the hooks in shared_->actions, so they are all replaced
  // before start().
  shared_->dry_run = false;
  // The hooks run away from the test thread and hold this by shared_ptr, so it lives as long as
  // they do, and the mutex guards both fields.
  struct Recorded {
    std::mutex mutex;
    int64_t volume = 40;
    std::vector<std::string> calls;
  };
  auto rec = std::make_shared<Recorded>();
  shared_->actions.volume_get = [rec]() -> Result<int64_t> {
    std::lock_guard lock(rec->mutex);
    return rec->volume;
  };
  shared_->actions.volume_set = [rec](int64_t v) -> Status {
    std::lock_guard lock(rec->mutex);
    rec->volume = v;
    rec->calls.push_back("set " + std::to_string(v));
    return {};
  };
  shared_->actions.mute_toggle = [rec]() -> Status {
    std::lock_guard lock(rec->mutex);
    rec->calls.push_back("mute");
    // The context is put in front of the error text, and the phone sees "toggling mute: no sound
    // card".
    return Error("no sound card").context("toggling mute");
  };
  shared_->actions.media = [](const std::string& act) -> Status {
    // Covers a job that throws. It is reported with the code "panic", while a returned error has
    // the code "action".
    if (act == "boom") throw std::runtime_error("exploded");
    return Error("unknown media action " + act);
  };
  shared_->actions.power = [rec](const std::string& act) -> Status {
    std::lock_guard lock(rec->mutex);
    rec->calls.push_back("power " + act);
    return {};
  };
  start();
  std::string welcome = pair();
  struct Step {
    std::string msg;
    std::vector<std::string> replies;
  };
  // The volume starts at 40, so one step up sets 46, and -5 is raised to 0 before the hook is
  // called.
  const Step steps[] = {
      {R"({"t":"media","act":"vol_up","id":1})", {R"({"t":"ack","id":1})", R"({"t":"volume","value":46})"}},
      {R"({"t":"media","act":"vol_set","value":-5})", {R"({"t":"volume","value":0})"}},
      {R"({"t":"media","act":"mute","id":2})",
       {R"({"t":"nack","id":2,"code":"action","msg":"toggling mute: no sound card"})"}},
      {R"({"t":"media","act":"mute"})", {}},  // a failure without an id is dropped
      {R"({"t":"media","act":"warp","id":3})",
       {R"({"t":"nack","id":3,"code":"action","msg":"unknown media action warp"})"}},
      {R"({"t":"media","act":"boom","id":4})",
       {R"({"t":"nack","id":4,"code":"panic","msg":"the job crashed: exploded"})"}},
      {R"({"t":"power","act":"sleep","id":5})", {R"({"t":"ack","id":5})"}},
  };
  for (const auto& s : steps) {
    text(s.msg);
    for (const auto& r : s.replies) EXPECT_EQ(next(), r) << s.msg;
  }
  EXPECT_EQ(next(200ms), "");
  {
    std::lock_guard lock(rec->mutex);
    // "mute" appears twice: the request without an id ran as well, and only its failure went
    // unreported.
    EXPECT_EQ(rec->calls, (std::vector<std::string>{"set 46", "set 0", "mute", "mute", "power sleep"}));
  }
  text(R"({"t":"power","act":"lock","id":6})");
  EXPECT_EQ(next(), R"({"t":"ack","id":6})");
#ifdef __APPLE__
  // On macOS "lock" is the lock-screen shortcut, not a power action.
  EXPECT_EQ(commands(1).back(), R"(Combo { mods: ["ctrl", "cmd"], key: "q" })");
#else
  // Elsewhere the session manager locks the screen.
  std::lock_guard lock(rec->mutex);
  EXPECT_EQ(rec->calls.back(), "power lock");
#endif
}

TEST_F(SessionTest, LargeMessagesAreRefusedUnreadOrParsedOnThePool) {
  start();
  pair();
  // Every thread of the pool held: whatever needs the pool waits.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // One waiting job for each of the four threads keeps the pool busy until release is set.
  for (int i = 0; i < 4; ++i) asio::post(pool_, [released] { released.wait(); });

  // Over 64 KiB and not a picture: refused at once, without being read.
  const std::string text_70k(70 << 10, 'a');
  text(R"({"t":"key_text","text":")" + text_70k + R"("})");
  // The whole message is counted: 71680 letters and the 26 characters of JSON around them, 71706
  // bytes. The answer arrives with the pool held, so the refusal does not depend on it.
  EXPECT_EQ(next(),
            R"({"t":"error","code":"too_large","msg":"a key_text message may be at most 65536 bytes; this one has )" +
                std::to_string(text_70k.size() + 26) + R"("})");
  binary(std::string(70 << 10, '\x01'));
  EXPECT_EQ(
      next(),
      R"({"t":"error","code":"too_large","msg":"a binary message may be at most 65536 bytes; this one has 71680"})");
  text(R"({"t":"ping","id":1,"pad":")" + text_70k + R"("})");
  EXPECT_NE(next().find(R"("msg":"a ping message may be)"), std::string::npos);
  // A large picture is parsed on the pool: with the pool held, no answer.
  text(R"({"t":"clip_set_image","png_base64":")" + std::string(1 << 20, 'A') + R"("})");
  // Silence here shows that the parsing waits for the pool, since even the complaint about the
  // missing id comes only after the release.
  EXPECT_EQ(next(300ms), "");
  release.set_value();
  // The column is the length of the message, 1048576 letters and 38 characters around them, so the
  // text was read to its end before the missing id was reported.
  EXPECT_EQ(next(), R"({"t":"error","code":"bad_json","msg":"missing field `id` at line 1 column 1048614"})");
  EXPECT_EQ(commands(0).size(), 0u);
}

TEST_F(SessionTest, BroadcastsReachAdmittedPhones) {
  start();
  pair();
  shared_->focus_tx.send(AppInfo{"Safari", "com.apple.Safari"});
  EXPECT_EQ(next(), R"({"t":"focus","app":"Safari","bundle":"com.apple.Safari"})");
  shared_->revoked_tx.send("someone-else");
  text(R"({"t":"ping","id":5})");
  // The pong comes next, so revoking another device neither ended this session nor sent it
  // anything.
  EXPECT_EQ(next(), R"({"t":"pong","id":5})");
  shared_->revoked_tx.send("dev-1");
  EXPECT_EQ(next(), R"({"t":"error","code":"unpaired","msg":"this computer no longer trusts this phone"})");
  // A revoked phone is told why, and then the session ends with success.
  EXPECT_EQ(ended(), "");
}

TEST(Caps, WelcomeCapabilities) {
  EXPECT_EQ(welcome_caps(false, false),
            (std::vector<std::string>{"input", "media", "power", "focus", "macros", "apps", "clipboard"}));
  // The optional capabilities are added after the fixed ones, so the first seven keep their order
  // whatever is switched on.
  EXPECT_EQ(welcome_caps(true, true), (std::vector<std::string>{"input", "media", "power", "focus", "macros", "apps",
                                                                "clipboard", "screen", "screen2", "macro_shell"}));
}

}  // namespace
}  // namespace pointwell
