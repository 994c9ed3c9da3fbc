/*
 * Runs the input injector's queue, thread, lanes, logging and backend choice against fake
 * backends. A test closes the gate in a Record, which stops the injector's thread inside
 * Recorder::exec; requests sent meanwhile pile up in a known state, and opening the gate releases
 * them so that order, replies and log lines can be compared. Record, Replies and LineSink are
 * filled on the injector's thread and read on the test's, so they pair a mutex with a condition
 * variable that tests wait on for up to ten seconds. Replies is captured by pointer and must
 * outlive the requests that use it.
 */
#include "input/injector.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/logging.h"
#include "input/dry_run.h"

namespace pointwell::input {
namespace {

using namespace std::chrono_literals;

// Collects formatted log lines; safe to read while the injector writes.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy, so the caller can walk the lines without holding the mutex that the logging
  // thread needs.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines containing `text`.
  std::vector<std::string> matching(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits until a line contains `text`; false after ten seconds.
  bool wait_for(std::string_view text) {
    // The mutex is the one base_sink holds around sink_it_, so a line cannot slip in between the
    // check and the wait. The predicate also looks at lines already collected, so a line logged
    // before the call counts.
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, 10s, [&] {
      for (auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }

 protected:
  // base_sink calls this with mutex_ already held. Calling lines() or matching() from here would
  // lock the same mutex twice.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The formatter ends each line with the platform's line break; it is stripped below so that
    // tests compare the text alone.
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
    added_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::condition_variable added_;
};

// What a `Recorder` saw, shared with the test.
struct Record {
  // Guards the fields below. `changed` is notified for a new command, an opened gate and the
  // backend's destruction alike, so each waiter checks its own condition again.
  std::mutex mutex;
  std::condition_variable changed;
  // Commands in the order they reached the backend, entered before the gate and before the
  // behaviour runs: a held, failing or throwing command is in here too.
  std::vector<std::string> executed;
  std::string thread_name;
  // Read inside exec only. Closing it does not stop a command that is already past it, so tests
  // close it before they send the first request.
  bool gate_open = true;
  bool destroyed = false;

  void open_gate() {
    {
      std::lock_guard lock(mutex);
      gate_open = true;
    }
    changed.notify_all();
  }
  // Waits until `n` commands have reached the backend.
  void wait_executed(size_t n) {
    // Returns while the n-th command may still be held at the gate, which is how a test knows that
    // the injector has taken it off the queue.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return executed.size() >= n; }));
  }
  void wait_destroyed() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return destroyed; }));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return executed;
  }
};

// A backend that records each command (as its debug rendering), optionally
// holds each one at a closed gate, and answers with `behaviour`.
class Recorder : public Backend {
 public:
  explicit Recorder(std::shared_ptr<Record> record, std::function<Status(const InputCmd&)> behaviour = {},
                    std::optional<std::string> counters = std::nullopt)
      : record_(std::move(record)), behaviour_(std::move(behaviour)), counters_(std::move(counters)) {}
  // The flag tells a test that the injector has let go of its backend. The Record is shared, so it
  // is still there for the notification and for the test afterwards.
  ~Recorder() override {
    {
      std::lock_guard lock(record_->mutex);
      record_->destroyed = true;
    }
    record_->changed.notify_all();
  }

  Status exec(const InputCmd& cmd) override {
    {
      std::unique_lock lock(record_->mutex);
      // Recorded and announced before the wait for the gate. The other way round, wait_executed(1)
      // could not return while the gate is closed.
      record_->executed.push_back(debug_string(cmd));
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      record_->thread_name = name;
      record_->changed.notify_all();
      // The wait releases the mutex, so the test can take snapshots and open the gate while the
      // injector's thread stands here.
      record_->changed.wait(lock, [&] { return record_->gate_open; });
    }
    // Runs after the lock is released: a behaviour that sleeps or throws does not keep the test
    // from the record. Without a behaviour each command succeeds.
    return behaviour_ ? behaviour_(cmd) : Status{};
  }
  std::optional<std::string> counters() const override { return counters_; }

 private:
  std::shared_ptr<Record> record_;
  std::function<Status(const InputCmd&)> behaviour_;
  std::optional<std::string> counters_;
};

// Replies as they arrive: request number, result, and the thread that ran it.
struct Replies {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, Status>> got;
  std::vector<std::thread::id> threads;

  // The number ties an answer to its request, since answers of different lanes may come in any
  // order. The thread id is stored in step with it, so threads[k] belongs to got[k].
  std::function<void(Status)> reply_for(int n) {
    return [this, n](Status s) {
      {
        std::lock_guard lock(mutex);
        got.emplace_back(n, std::move(s));
        threads.push_back(std::this_thread::get_id());
      }
      changed.notify_all();
    };
  }
  void wait_count(size_t n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return got.size() >= n; })) << got.size() << " of " << n;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

// The dx serves as the request's number and dy stays 0, so move_text(dx) finds the same request
// again in a Record. Without a reply the request is fire-and-forget.
InputRequest rel(int dx, std::function<void(Status)> reply = {}) { return {MoveRel{dx, 0}, std::move(reply)}; }

// Must match debug_string for a MoveRel character by character, since the tests compare it with
// what Recorder stored.
std::string move_text(int dx) { return "MoveRel { dx: " + std::to_string(dx) + ", dy: 0 }"; }

// Gives each test a log sink of its own and clean backend texts. chosen_path() and degraded() are
// free functions over shared state, so what one test publishes would otherwise show up in the
// next.
class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<LineSink>();
    // Info for everything and debug for the input target: single pointer moves are logged at
    // debug, and the tests count those lines too.
    logging::redirect_for_testing(sink_, *logging::parse_filter("info,pointwell_server::input=debug"));
    reset_texts_for_testing();
  }
  void TearDown() override {
    logging::redirect_for_testing(nullptr);
    reset_texts_for_testing();
  }

  // An injector whose backend holds every command at a closed gate until
  // `record->open_gate()`; the first request is already at the gate, so the
  // queue itself is empty.
  Sender spawn_held(std::shared_ptr<Record> record) {
    record->gate_open = false;
    auto sender = spawn(std::make_unique<Recorder>(record));
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
    // this function returns a Sender.
    EXPECT_TRUE(sender.ok());
    EXPECT_TRUE(sender->try_send(rel(0)));
    // Until the backend has the request it may still take up a place in the queue, and a test that
    // then sends exactly 1024 more could be refused one early.
    record->wait_executed(1);
    return *sender;
  }

  std::shared_ptr<LineSink> sink_;
};

// ---------------------------------------------------------------------------

TEST(InjectorDebugString, RendersEveryVariant) {
  struct Case {
    InputCmd cmd;
    const char* text;
  };
  // The doubles show that whole numbers keep a ".0" (1 gives "1.0"), that zero keeps its sign and
  // that exponents appear only for very small or large values. In the texts printable UTF-8 stays
  // as it is while control characters are escaped. The string with the NUL is built with its
  // length, 5, or it would end after the "x".
  const Case cases[] = {
      {MoveRel{3, -1}, "MoveRel { dx: 3, dy: -1 }"},
      {MoveRel{INT32_MIN, INT32_MAX}, "MoveRel { dx: -2147483648, dy: 2147483647 }"},
      {MoveAbs{0.5, 1}, "MoveAbs { x: 0.5, y: 1.0 }"},
      {MoveAbs{0, -0.0}, "MoveAbs { x: 0.0, y: -0.0 }"},
      {MoveAbs{0.1, 123.456}, "MoveAbs { x: 0.1, y: 123.456 }"},
      {MoveAbs{0.0001, 0.00001}, "MoveAbs { x: 0.0001, y: 1e-5 }"},         // exponent below 1e-4
      {MoveAbs{1e15, 1e16}, "MoveAbs { x: 1000000000000000.0, y: 1e16 }"},  // and from 1e16
      {MoveAbs{-2.5e-7, 1.25e20}, "MoveAbs { x: -2.5e-7, y: 1.25e20 }"},
      {MoveAbs{std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()},
       "MoveAbs { x: NaN, y: -inf }"},
      {Scroll{0, -2}, "Scroll { dx: 0, dy: -2 }"},
      {Click{Btn::Left}, "Click { btn: L }"},
      {Click{Btn::Middle}, "Click { btn: M }"},
      {ButtonDir{Btn::Right, Dir::Down}, "ButtonDir { btn: R, dir: Down }"},
      {ButtonDir{Btn::Left, Dir::Up}, "ButtonDir { btn: L, dir: Up }"},
      {Text{"héllo"}, "Text { text: \"héllo\" }"},
      // A typed text must not be able to forge log lines or fields.
      {Text{"a\"b\\c\nd\re\tf"}, R"(Text { text: "a\"b\\c\nd\re\tf" })"},
      {Text{std::string("x\0y\x1b\x7f", 5)}, R"(Text { text: "x\0y\u{1b}\u{7f}" })"},
      {Text{"\xc2\x85"}, R"(Text { text: "\u{85}" })"},  // C1 control NEL
      {Combo{{"ctrl", "cmd"}, "q"}, R"(Combo { mods: ["ctrl", "cmd"], key: "q" })"},
      {Combo{{}, "space"}, R"(Combo { mods: [], key: "space" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.cmd), c.text);
  // Log lines show a text's length in characters, never the text; every
  // other command as above.
  EXPECT_EQ(log_string(Text{"h\u00e9llo"}), "Text { chars: 5 }");
  // The count is of characters, not bytes: the word above takes six bytes in UTF-8 and counts as
  // 5.
  EXPECT_EQ(log_string(Text{""}), "Text { chars: 0 }");
  EXPECT_EQ(log_string(Click{Btn::Left}), "Click { btn: L }");
}

TEST_F(InjectorTest, DryRunCountsEachKindAndLogsEveryHundredthCommand) {
  DryRun dry;
  // 250 commands of every kind, in a rotating mix.
  const InputCmd kinds[] = {
      MoveRel{1, 1}, MoveAbs{0.5, 0.5},  Scroll{0, 1}, Click{Btn::Left}, ButtonDir{Btn::Left, Dir::Down},
      Text{"a"},     Combo{{"cmd"}, "c"}};
  // i % 7 walks through the kinds in the order of the array, so the expected counts depend on that
  // order as well as on the number of rounds.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(dry.exec(kinds[i % 7]).ok());

  // 250 = 35 rounds of 7 and five more (MoveRel, MoveAbs, Scroll, Click, ButtonDir).
  EXPECT_EQ(dry.moves(), 72u);
  EXPECT_EQ(dry.scrolls(), 36u);
  // Clicks and single button directions share a counter, 36 of each, and so do texts and combos
  // below, 35 of each.
  EXPECT_EQ(dry.clicks(), 72u);
  EXPECT_EQ(dry.keys(), 70u);
  EXPECT_EQ(dry.counters(), "moves=72 scrolls=36 clicks=72 keys=70");

  auto lines = sink_->matching("dry-run");
  // Lines come after the 100th and the 200th command; the last 50 fall short of a third.
  ASSERT_EQ(lines.size(), 2u);
  // After 100 commands: 14 rounds and two more; after 200: 28 rounds and four more.
  EXPECT_NE(lines[0].find(" INFO pointwell_server::input: dry-run counters=moves=30 scrolls=14 clicks=28 keys=28"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("dry-run counters=moves=58 scrolls=29 clicks=57 keys=56"), std::string::npos) << lines[1];
}

TEST_F(InjectorTest, QueueHoldsExactly1024RequestsAndTrySendRefusesTheNext) {
  auto record = std::make_shared<Record>();
  Sender sender = spawn_held(record);
  Replies replies;
  // The request at the gate has left the queue, so all 1024 places are free and dx 1 to 1024 fill
  // them exactly.
  for (int i = 1; i <= 1024; ++i) ASSERT_TRUE(sender.try_send(rel(i, replies.reply_for(i)))) << i;
  EXPECT_FALSE(sender.try_send(rel(1025, replies.reply_for(1025))));
  // A refusal means a full queue, not an ended injector; alive() tells the two apart.
  EXPECT_TRUE(sender.alive());

  record->open_gate();
  replies.wait_count(1024);
  // 1025 is the held request with dx 0 plus the 1024 queued ones, so index and dx agree in the
  // loop below.
  record->wait_executed(1025);
  auto executed = record->snapshot();
  ASSERT_EQ(executed.size(), 1025u);
  for (int i = 0; i <= 1024; ++i) EXPECT_EQ(executed[i], move_text(i));
  sender.shutdown();
  EXPECT_EQ(replies.count(), 1024u);  // the refused request is never answered
  for (auto& [n, status] : replies.got) EXPECT_TRUE(status.ok()) << n;
}

TEST_F(InjectorTest, WaitingSendsKeepTheirOrderAndReportWhenQueued) {
  auto record = std::make_shared<Record>();
  Sender sender = spawn_held(record);
  const auto test_thread = std::this_thread::get_id();

  // With room, `queued` runs at once on the calling thread.
  std::thread::id direct_thread;
  // The callback writes a local without a lock, which works only because it runs before send
  // returns and on this same thread.
  ASSERT_TRUE(sender.send(rel(1), [&] { direct_thread = std::this_thread::get_id(); }));
  EXPECT_EQ(direct_thread, test_thread);
  // Together with request 1 this makes 1024, so the next send finds the queue full.
  for (int i = 2; i <= 1024; ++i) ASSERT_TRUE(sender.try_send(rel(i)));

  // Full: these wait in line, and their `queued` waits too.
  std::mutex m;
  std::vector<std::pair<int, std::thread::id>> queued;
  for (int i = 1025; i <= 1027; ++i) {
    // Here send returns true at once although there is no room. The request waits in line, and
    // `queued` is what tells the producer that it got its place.
    ASSERT_TRUE(sender.send(rel(i), [&, i] {
      std::lock_guard lock(m);
      queued.emplace_back(i, std::this_thread::get_id());
    }));
  }
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(queued.empty());
  }
  // Nobody jumps the line: not an offer, not a blocking send.
  EXPECT_FALSE(sender.try_send(rel(-1)));
  // Needs a thread of its own, since it blocks until there is room and the gate is still closed.
  std::thread blocking([&] { EXPECT_TRUE(sender.send_blocking(rel(1028))); });

  // Whether or not the blocking thread has made its call by now, 1028 comes last: it is sent after
  // 1025 to 1027 are already in line.
  record->open_gate();
  blocking.join();
  // The held request 0 and then 1 to 1028 make 1029 commands.
  record->wait_executed(1029);
  sender.shutdown();

  auto executed = record->snapshot();
  ASSERT_EQ(executed.size(), 1029u);
  for (int i = 0; i <= 1028; ++i) EXPECT_EQ(executed[i], move_text(i));
  ASSERT_EQ(queued.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(queued[k].first, 1025 + k);
    EXPECT_NE(queued[k].second, test_thread);  // on the injector thread
  }
}

TEST_F(InjectorTest, AfterShutdownEverySendFailsAndCallsNothing) {
  auto record = std::make_shared<Record>();
  auto spawned = spawn(std::make_unique<Recorder>(record));
  ASSERT_TRUE(spawned.ok());
  Sender sender = *spawned;
  // Copies speak to the same injector, so a shutdown through one must be seen by the other.
  Sender copy = sender;
  sender.shutdown();
  record->wait_destroyed();

  bool called = false;
  // A send that returns false has not taken the request over: neither its reply nor its `queued`
  // runs, and it is up to the caller to tell whoever is waiting.
  auto reply = [&](Status) { called = true; };
  EXPECT_FALSE(copy.alive());
  EXPECT_FALSE(copy.try_send(rel(1, reply)));
  EXPECT_FALSE(copy.send(rel(2, reply), [&] { called = true; }));
  EXPECT_FALSE(copy.send_blocking(rel(3, reply)));
  EXPECT_FALSE(called);
  EXPECT_TRUE(record->snapshot().empty());

  // A default-constructed sender has no injector behind it. It behaves like one that was shut
  // down, and shutting it down has no effect.
  Sender none;
  EXPECT_FALSE(none.alive());
  EXPECT_FALSE(none.try_send(rel(4)));
  none.shutdown();
}

TEST_F(InjectorTest, ShutdownAnswersEveryRequestStillQueuedOrWaiting) {
  auto record = std::make_shared<Record>();
  record->gate_open = false;
  // The counters text is appended to the log line at shutdown, which the last check looks for.
  auto spawned = spawn(std::make_unique<Recorder>(record, nullptr, "made=1"));
  ASSERT_TRUE(spawned.ok());
  Sender sender = *spawned;
  Replies replies;
  ASSERT_TRUE(sender.try_send(rel(0, replies.reply_for(0))));
  record->wait_executed(1);
  // Only odd numbers carry a reply, 512 of the 1024, so the test also covers queued requests that
  // nobody waits for.
  for (int i = 1; i <= 1024; ++i) ASSERT_TRUE(sender.try_send(rel(i, i % 2 ? replies.reply_for(i) : nullptr)));
  // Atomic because the callbacks do not run on this thread, as the queue is full and their
  // requests have to wait.
  std::atomic<int> queued_calls = 0;
  ASSERT_TRUE(sender.send(rel(1025, replies.reply_for(1025)), [&] { ++queued_calls; }));
  ASSERT_TRUE(sender.send(rel(1026), [&] { ++queued_calls; }));  // fire-and-forget, but its producer waits

  // A blocking producer waiting for room is let go too.
  std::thread blocking([&] { EXPECT_FALSE(sender.send_blocking(rel(2000, replies.reply_for(2000)))); });
  // Shutdown runs on a separate thread because the injector is still held at the gate, which this
  // thread has to open.
  std::thread stopper([&] { sender.shutdown(); });
  while (sender.alive()) std::this_thread::sleep_for(1ms);
  // Opened only once alive() is false. Any earlier, the injector could go on to execute queued
  // requests, and the check that only move 0 ran would fail.
  record->open_gate();
  stopper.join();
  blocking.join();

  // Only the command at hand ran; everyone else with a reply heard why not.
  EXPECT_EQ(record->snapshot(), std::vector<std::string>{move_text(0)});
  // Both waiting requests have their `queued` called although they never run; a producer that
  // waits for its place would otherwise hang.
  EXPECT_EQ(queued_calls, 2);
  // One for the command that ran, 512 for the odd queued requests and one for 1025, which was
  // waiting. The blocking send returned false, so its reply, 2000, is not among them.
  ASSERT_EQ(replies.count(), 1u + 512u + 1u);
  EXPECT_EQ(replies.got[0].first, 0);
  EXPECT_TRUE(replies.got[0].second.ok());
  for (size_t k = 1; k < replies.got.size(); ++k) {
    ASSERT_FALSE(replies.got[k].second.ok()) << replies.got[k].first;
    EXPECT_EQ(replies.got[k].second.error().message(), "injector shut down");
  }
  // Requests that wait in line are answered after those that already had a place.
  EXPECT_EQ(replies.got.back().first, 1025);
  EXPECT_EQ(sink_->matching("injector shutting down; made=1").size(), 1u);
}

TEST_F(InjectorTest, DroppingTheLastSenderExecutesEverythingThenLogsTheCounters) {
  {
    auto spawned = spawn(std::make_unique<DryRun>());
    ASSERT_TRUE(spawned.ok());
    Sender copy = *spawned;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(copy.try_send(rel(i)));
    ASSERT_TRUE(spawned->send_blocking({Scroll{0, 1}, nullptr}));
    ASSERT_TRUE(copy.send({Text{"x"}, nullptr}, nullptr));
  }
  // Both senders are gone at the end of the block and nothing is left to call shutdown on, so the
  // test waits for the line that the injector logs when it has finished the queue.
  ASSERT_TRUE(sink_->wait_for("injector shutting down;"));
  auto lines = sink_->matching("injector shutting down;");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO pointwell_server::input: injector shutting down; moves=2 scrolls=1 clicks=0 keys=1"),
            std::string::npos)
      << lines[0];

  // A backend without counters ends without a line.
  auto record = std::make_shared<Record>();
  {
    auto spawned = spawn(std::make_unique<Recorder>(record));
    ASSERT_TRUE(spawned.ok());
    ASSERT_TRUE(spawned->try_send(rel(7)));
  }
  // With no counters there is no line to wait for; the backend's destruction is the sign that the
  // injector is done. The count below stays at 1, the line of the DryRun before it.
  record->wait_destroyed();
  EXPECT_EQ(record->snapshot(), std::vector<std::string>{move_text(7)});
  EXPECT_EQ(sink_->matching("injector shutting down;").size(), 1u);
}

TEST_F(InjectorTest, LogsTheFirstPointerEventEveryThousandthAndEveryOtherCommand) {
  auto spawned = spawn(std::make_unique<DryRun>());
  ASSERT_TRUE(spawned.ok());
  Sender sender = *spawned;
  Replies replies;
  // One move beyond 2000, so that the test would notice a line for a number that is not a multiple
  // of 1000.
  for (int i = 1; i <= 2001; ++i) {
    // The loop sends more than the queue holds, so it waits for room where try_send could be
    // refused.
    ASSERT_TRUE(sender.send_blocking(rel(1)));
    if (i == 500) {
      ASSERT_TRUE(sender.send_blocking({Click{Btn::Right}, nullptr}));
    }
  }
  // The last request carries a reply. Requests from one sender run in order, so its answer means
  // that all the moves have run as well.
  ASSERT_TRUE(sender.send_blocking({Text{"hunter2é"}, replies.reply_for(1)}));
  replies.wait_count(1);
  sender.shutdown();

  auto first = sink_->matching("the phone is moving the pointer");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(
      first[0].find(
          " INFO pointwell_server::input: the phone is moving the pointer, first event received and handed to the "
          "backend"),
      std::string::npos);
  auto still = sink_->matching("still receiving pointer events");
  ASSERT_EQ(still.size(), 2u);  // the click in between does not count
  EXPECT_NE(still[0].find(" INFO pointwell_server::input: still receiving pointer events pointer_events=1000"),
            std::string::npos)
      << still[0];
  EXPECT_NE(still[1].find("pointer_events=2000"), std::string::npos) << still[1];
  EXPECT_EQ(sink_->matching("DEBUG pointwell_server::input: inject cmd=MoveRel { dx: 1, dy: 0 }").size(), 2001u);
  EXPECT_EQ(sink_->matching(" INFO pointwell_server::input: inject cmd=Click { btn: R }").size(), 1u);
  // A typed text may be a password: the log shows its length only, also at
  // the debug level this test runs at.
  EXPECT_EQ(sink_->matching(" INFO pointwell_server::input: inject cmd=Text { chars: 8 }").size(), 1u);
  EXPECT_EQ(sink_->matching("hunter2").size(), 0u);
  // Single moves stay below info; at that level a moving pointer shows only through its first
  // event and every thousandth.
  EXPECT_EQ(sink_->matching(" INFO pointwell_server::input: inject cmd=MoveRel").size(), 0u);
}

TEST_F(InjectorTest, FailuresAreLoggedAndRepliedAndTheNextCommandRuns) {
  auto record = std::make_shared<Record>();
  // Fails in both ways a backend can, by returning an error and by throwing. The injector must
  // turn the second into an error for the requester as well.
  auto behaviour = [](const InputCmd& cmd) -> Status {
    if (std::holds_alternative<Text>(cmd)) return Error("no focus").context("text");
    if (std::holds_alternative<Combo>(cmd)) throw std::runtime_error("bad key table");
    return {};
  };
  auto spawned = spawn(std::make_unique<Recorder>(record, behaviour));
  ASSERT_TRUE(spawned.ok());
  Sender sender = *spawned;
  Replies replies;
  ASSERT_TRUE(sender.try_send({Text{"é"}, replies.reply_for(1)}));
  ASSERT_TRUE(sender.try_send({Combo{{"cmd"}, "v"}, replies.reply_for(2)}));
  // A reply that throws must not end the injector's thread: the two requests after it still have
  // to run.
  ASSERT_TRUE(sender.try_send({Click{Btn::Left}, [](Status) { throw std::runtime_error("requester gone"); }}));
  ASSERT_TRUE(sender.try_send({Text{"lost"}, nullptr}));  // fire-and-forget failure: logged only
  ASSERT_TRUE(sender.try_send(rel(5, replies.reply_for(5))));
  // Three answers are recorded, those of 1, 2 and 5. The click's reply throws before it records
  // anything, and the second text has none.
  replies.wait_count(3);
  sender.shutdown();

  ASSERT_EQ(replies.got.size(), 3u);
  ASSERT_FALSE(replies.got[0].second.ok());
  EXPECT_EQ(replies.got[0].second.error().render(), "text: no focus");
  ASSERT_FALSE(replies.got[1].second.ok());
  EXPECT_EQ(replies.got[1].second.error().render(), "the input backend threw: bad key table");
  EXPECT_EQ(replies.got[2].first, 5);
  EXPECT_TRUE(replies.got[2].second.ok());
  for (auto id : replies.threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(record->thread_name, "input-injector");
  // All five reached the backend, the failing ones included, because Recorder notes a command
  // before it answers.
  EXPECT_EQ(record->snapshot().size(), 5u);

  EXPECT_EQ(sink_->matching(R"( WARN pointwell_server::input: injection failed: text: no focus cmd=Text { chars: 1 })")
                .size(),
            1u);
  EXPECT_EQ(sink_->matching(R"(injection failed: text: no focus cmd=Text { chars: 4 })").size(), 1u);
  EXPECT_EQ(sink_->matching("injection failed: the input backend threw: bad key table cmd=Combo").size(), 1u);
  EXPECT_EQ(sink_->matching("lost").size(), 0u);
}

// ---------------------------------------------------------------------------
// Backend choice.

TEST_F(InjectorTest, BackendChoicePublishesItsTexts) {
  // One way of choosing a backend and what must be visible afterwards: the backend's kind, the two
  // published texts and the lines logged.
  struct Case {
    const char* what;
    bool dry_run;
    std::function<Result<PlatformBackend>()> platform;
    bool expect_dry_run;
    const char* chosen;
    const char* degraded;
    const char* log_line;  // one more line expected, or empty
  };
  auto record = std::make_shared<Record>();
  const Case cases[] = {
      {"dry run", true,
       [&]() -> Result<PlatformBackend> {
         // In a dry run the platform must not even be asked, since building it may have effects of
         // its own.
         ADD_FAILURE() << "platform built in dry run";
         return Error("x");
       },
       true, "nothing, dry-run counts events instead of injecting them", "", ""},
      {"no platform backend", false,
       []() -> Result<PlatformBackend> { return Error("no event source").context("the input facility failed"); }, true,
       "nothing, the cursor will not move", "the input facility failed",
       "ERROR pointwell_server::input: input backend unavailable (the input facility failed: no event source); "
       "falling back to dry-run"},
      {"platform constructor throws", false,
       []() -> Result<PlatformBackend> { throw std::runtime_error("no display"); }, true,
       "nothing, the cursor will not move", "building the input backend threw: no display",
       "input backend unavailable (building the input backend threw: no display); falling back to dry-run"},
      {"platform without permission", false,
       [&]() -> Result<PlatformBackend> {
         return PlatformBackend{std::make_unique<Recorder>(record), "events, but nothing moves",
                                "Input is not permitted."};
       },
       false, "events, but nothing moves", "Input is not permitted.", ""},
      {"platform", false,
       [&]() -> Result<PlatformBackend> {
         return PlatformBackend{std::make_unique<Recorder>(record), "events (permitted)", ""};
       },
       false, "events (permitted)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_texts_for_testing();
    // The sink keeps the lines of earlier cases, so only those past this mark are compared.
    auto before = sink_->lines().size();
    auto backend = make_backend(c.dry_run, c.platform);
    ASSERT_TRUE(backend);
    EXPECT_EQ(dynamic_cast<DryRun*>(backend.get()) != nullptr, c.expect_dry_run);
    EXPECT_EQ(chosen_path(), c.chosen);
    // For an error with context, the degraded text is the outermost part alone, "the input
    // facility failed", while the log line shows the whole chain with ": no event source".
    EXPECT_EQ(degraded(), c.degraded);

    auto lines = sink_->lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> expected;
    if (*c.log_line) expected.push_back(c.log_line);
    // Each case ends with this line, after the error line if there is one. The sizes are compared
    // too, so an unexpected extra line fails the case.
    expected.push_back(std::string(" INFO pointwell_server::input: input: ") + c.chosen);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
  }
}

// A reader that has seen the chosen-path text also sees its degraded text.
TEST_F(InjectorTest, DegradedTextIsPublishedBeforeTheChosenPath) {
  class Peek : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> degraded_seen;

   protected:
    // Reads degraded() at the very moment the chosen path is logged, on the thread that logs it.
    // The payload is the bare message without time or level, so the prefix test works; the
    // fallback's error line starts with "input backend" and is passed over.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with("input: "))
        degraded_seen.push_back(degraded());
    }
    void flush_() override {}
  };
  auto peek = std::make_shared<Peek>();
  logging::redirect_for_testing(peek);
  // The texts are not reset between the two calls. If the degraded text were published too late,
  // the first line would see an empty text and the second would still see "facility failed".
  make_backend(false, [] { return Result<PlatformBackend>(Error("facility failed")); });
  make_backend(false, [] {
    return Result<PlatformBackend>(PlatformBackend{std::make_unique<DryRun>(), "events", "not permitted"});
  });
  EXPECT_EQ(peek->degraded_seen, (std::vector<std::string>{"facility failed", "not permitted"}));
}

TEST_F(InjectorTest, SpawnedDryRunInjectorChoosesItsBackendOnItsThread) {
  auto spawned = spawn(true);
  ASSERT_TRUE(spawned.ok());
  Replies replies;
  ASSERT_TRUE(spawned->try_send({Click{Btn::Left}, replies.reply_for(1)}));
  // The answer proves that the injector's thread has chosen its backend; before it, the texts read
  // below might not be published yet.
  replies.wait_count(1);
  EXPECT_TRUE(replies.got[0].second.ok());
  EXPECT_EQ(chosen_path(), "nothing, dry-run counts events instead of injecting them");
  EXPECT_EQ(degraded(), "");
  spawned->shutdown();
  EXPECT_EQ(sink_->matching("injector shutting down; moves=0 scrolls=0 clicks=1 keys=0").size(), 1u);
}

// ---------------------------------------------------------------------------
// Lanes: a phone's motion is merged while the queue is full, never dropped.

std::string scroll_text(int dx, int dy) {
  return "Scroll { dx: " + std::to_string(dx) + ", dy: " + std::to_string(dy) + " }";
}

TEST_F(InjectorTest, AFullQueueMergesEachPhonesMotionAndKeepsItsClickInPlace) {
  auto record = std::make_shared<Record>();
  Sender sender = spawn_held(record);
  // Negative dx values keep the fillers apart from the motion of the two phones, which is later
  // picked out by its text.
  for (int i = 1; i <= 1024; ++i) ASSERT_TRUE(sender.try_send(rel(-i)));
  ASSERT_FALSE(sender.try_send(rel(-1)));

  // Two phones flood the full queue; a click of the first comes between.
  Lane ana(sender), ben(sender);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(ana.send_motion(MoveRel{1, -2}));
    ASSERT_TRUE(ben.send_motion(Scroll{0, 1}));
    // The dx alternates between -1 and 1 and sums to 0 over 3000 rounds, while dy adds up to 6000.
    // Merging has to add signed values, not just keep the latest.
    ASSERT_TRUE(ana.send_motion(Scroll{i % 2 ? 1 : -1, 2}));
    ASSERT_TRUE(ben.send_motion(MoveRel{-1, 0}));
  }
  std::atomic<bool> click_queued = false;
  ASSERT_TRUE(ana.send(InputRequest{Click{Btn::Left}, nullptr}, [&] { click_queued = true; }));
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(ana.send_motion(MoveRel{0, 3}));
    ASSERT_TRUE(ben.send_motion(MoveRel{2, 0}));
  }
  // Only pointer motion goes this way.
  EXPECT_FALSE(ana.send_motion(Click{Btn::Right}));
  // Refused motion must leave nothing in the line either; the exact number of commands at the end
  // covers that.
  EXPECT_FALSE(ana.send_motion(MoveAbs{0.5, 0.5}));
  EXPECT_FALSE(click_queued);

  record->open_gate();
  // Everything in the line comes out merged: the waiting line held one
  // motion entry per phone on each side of the click, whatever the flood.
  // The phones take turns with the requests queued before them, so each
  // phone's own order is what counts.
  const std::vector<std::string> ana_line{
      "MoveRel { dx: 3000, dy: -6000 }",  // her moves, then her scrolls (moves came first)
      scroll_text(0, 6000), "Click { btn: L }",
      "MoveRel { dx: 0, dy: 6000 }",  // her moves after the click
  };
  const std::vector<std::string> ben_line{
      scroll_text(0, 3000),           // ben scrolled first
      "MoveRel { dx: 1000, dy: 0 }",  // -3000 before ana's click, +4000 after; his entry stays open
  };
  // 1024 fillers, the held request, four entries of ana and two of ben: 1031 commands for more
  // than 16000 sends.
  record->wait_executed(1025 + ana_line.size() + ben_line.size());
  sender.shutdown();
  auto executed = record->snapshot();
  ASSERT_EQ(executed.size(), 1025 + ana_line.size() + ben_line.size());
  // Keeps the executed commands that belong to one phone, in the order they ran, so that an order
  // within the phone can be checked whatever ran in between.
  auto only = [&](const std::vector<std::string>& line) {
    std::vector<std::string> out;
    for (const auto& e : executed)
      if (std::find(line.begin(), line.end(), e) != line.end()) out.push_back(e);
    return out;
  };
  EXPECT_EQ(only(ana_line), ana_line);
  EXPECT_EQ(only(ben_line), ben_line);
  EXPECT_TRUE(click_queued);
}

TEST_F(InjectorTest, MergedMotionSaturatesAndAnIdleQueueTakesMotionAsItComes) {
  auto record = std::make_shared<Record>();
  Sender sender = spawn_held(record);
  Lane lane(sender);
  // With room, each record is a request of its own.
  ASSERT_TRUE(lane.send_motion(MoveRel{1, 1}));
  ASSERT_TRUE(lane.send_motion(MoveRel{2, 2}));
  // The lane's two moves and these 1022 requests fill the queue, so the motion that follows has to
  // merge.
  for (int i = 3; i <= 1024; ++i) ASSERT_TRUE(sender.try_send(rel(i)));
  // The sum stops at 2147483647 and -2147483648 with the second record. The -5 and 5 after it then
  // give 2147483642 and -2147483643; clamping only at the end would lose them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lane.send_motion(MoveRel{INT32_MAX, INT32_MIN}));
  ASSERT_TRUE(lane.send_motion(MoveRel{-5, 5}));
  record->open_gate();
  // The held request, 1024 queued ones and a single merged entry for the last four records.
  record->wait_executed(1026);
  sender.shutdown();
  auto executed = record->snapshot();
  ASSERT_EQ(executed.size(), 1026u);
  // The lane's moves (the others have no dy), in its order; the sums stop
  // at the int32 range and count on from there.
  std::vector<std::string> lane_moves;
  for (const auto& e : executed)
    if (e.find("dy: 0 }") == std::string::npos) lane_moves.push_back(e);
  EXPECT_EQ(lane_moves, (std::vector<std::string>{"MoveRel { dx: 1, dy: 1 }", "MoveRel { dx: 2, dy: 2 }",
                                                  "MoveRel { dx: 2147483642, dy: -2147483643 }"}));
}

TEST_F(InjectorTest, AConcurrentFloodReachesTheBackendInFullAndInOrder) {
  // A slow backend, a phone that sends as fast as it can: the sum of its
  // motion arrives exactly, and its click sits between the motion before
  // and after it.
  auto record = std::make_shared<Record>();
  // The pause for each command lets the sender outrun the backend, so that the queue fills and
  // motion is merged.
  auto spawned = spawn(std::make_unique<Recorder>(record, [](const InputCmd&) {
    std::this_thread::sleep_for(20us);
    return Status{};
  }));
  ASSERT_TRUE(spawned.ok());
  Sender sender = *spawned;
  Lane lane(sender);
  int64_t before = 0, after = 0, scrolled = 0;
  for (int i = 0; i < 20000; ++i) {
    // Before the click moves have only dx, after it only dy. Each merged entry therefore shows
    // which side of the click its motion came from.
    ASSERT_TRUE(lane.send_motion(MoveRel{1 + i % 3, 0}));
    before += 1 + i % 3;
    ASSERT_TRUE(lane.send_motion(Scroll{0, 1}));
    ++scrolled;
  }
  ASSERT_TRUE(lane.send(InputRequest{Click{Btn::Right}, nullptr}, nullptr));
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(lane.send_motion(MoveRel{0, 1 + i % 2}));
    after += 1 + i % 2;
  }
  Replies replies;
  // The lane keeps its order, so the answer to this last request means that everything sent before
  // it has reached the backend.
  ASSERT_TRUE(lane.send(InputRequest{Combo{{}, "a"}, replies.reply_for(1)}, nullptr));
  replies.wait_count(1);
  sender.shutdown();

  int64_t dx = 0, dy_before_click = 0, dy = 0, scroll = 0;
  bool clicked = false;
  size_t merged = 0;
  for (const auto& e : record->snapshot()) {
    int a = 0, b = 0;
    if (std::sscanf(e.c_str(), "MoveRel { dx: %d, dy: %d }", &a, &b) == 2) {
      (clicked ? dy : dy_before_click) += b;
      if (clicked) {
        EXPECT_EQ(a, 0) << "motion from before the click came after it";
      }
      dx += a;
      // A single record has a dx of at most 3 and a dy of at most 2, so anything larger must be a
      // merged entry.
      merged += (a > 3 || b > 2);
    } else if (std::sscanf(e.c_str(), "Scroll { dx: %d, dy: %d }", &a, &b) == 2) {
      scroll += b;
    } else if (e == "Click { btn: R }") {
      EXPECT_EQ(dx, before) << "the click overtook motion sent before it";
      clicked = true;
    }
  }
  EXPECT_TRUE(clicked);
  EXPECT_EQ(dx, before);
  EXPECT_EQ(dy_before_click, 0);
  EXPECT_EQ(dy, after);
  EXPECT_EQ(scroll, scrolled);
  EXPECT_GT(merged, 0u) << "the queue never filled; the test proves nothing";
}

TEST_F(InjectorTest, PhonesTakeTurnsAndALongTextIsTypedASliceAtATime) {
  auto record = std::make_shared<Record>();
  // A text slice holding "!" fails; the text goes on and its reply tells.
  auto spawned = spawn(std::make_unique<Recorder>(record, [](const InputCmd& cmd) -> Status {
    auto* t = std::get_if<Text>(&cmd);
    if (t && t->text.find('!') != std::string::npos) return Error("no key for !");
    return Status{};
  }));
  ASSERT_TRUE(spawned.ok());
  Sender sender = *spawned;
  // Closed after the spawn but before the first request, and exec is the only place that looks at
  // it, so no command can get past.
  record->gate_open = false;
  ASSERT_TRUE(sender.try_send(rel(0)));
  record->wait_executed(1);

  Lane ana(sender), ben(sender);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ana.send(InputRequest{Combo{{}, "a"}, nullptr}, nullptr));
  // 70 characters, two bytes each but for one: three slices, the first with "!".
  std::string text = "!";
  // The text becomes "!" and 69 times "é", 139 bytes. Cut at 32 characters, the slices have 63, 64
  // and 12 bytes; a cut by bytes could split an "é" in two.
  for (int i = 1; i < 70; ++i) text += "\u00e9";
  Replies replies;
  ASSERT_TRUE(ana.send(InputRequest{Text{text}, replies.reply_for(1)}, nullptr));
  ASSERT_TRUE(ben.send(InputRequest{Click{Btn::Left}, nullptr}, nullptr));
  ASSERT_TRUE(ben.send(InputRequest{Text{text.substr(1, 20)}, replies.reply_for(2)}, nullptr));  // ten "é"
  record->open_gate();
  // Two answers for two texts: the slices of the long one share a single reply, which comes after
  // the last of them.
  replies.wait_count(2);
  sender.shutdown();

  auto executed = record->snapshot();
  // Ben waits for one of ana's hundred combos, not for all of them.
  ASSERT_GE(executed.size(), 4u);
  EXPECT_EQ(executed[1], "Combo { mods: [], key: \"a\" }");
  // The turn passes to ben after one of ana's requests, so his click runs second although 101
  // requests of hers were queued before it.
  EXPECT_EQ(executed[2], "Click { btn: L }");
  // Ana's text comes in slices of 32 characters that add up to all of it.
  std::string typed;
  size_t slices = 0;
  // Ben's text is told apart by its size, 14 bytes before it, 20 of its own and 3 after. None of
  // ana's slices is 20 bytes long, so none is skipped by mistake.
  for (const auto& e : executed) {
    // "Text { text: \"" and "\" }" around the text; ben's has 20 bytes.
    if (!e.starts_with("Text { text: \"") || e.size() == 14 + 20 + 3) continue;
    typed += e.substr(14, e.size() - 14 - 3);
    ++slices;
  }
  EXPECT_EQ(typed, text);
  EXPECT_EQ(slices, 3u);
  std::lock_guard lock(replies.mutex);
  ASSERT_EQ(replies.got.size(), 2u);
  for (auto& [n, status] : replies.got) {
    if (n == 1) {
      // Only the first slice failed, and its error must survive the success of the two after it.
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().render(), "no key for !");
    } else {
      EXPECT_TRUE(status.ok());
    }
  }
}

TEST_F(InjectorTest, DroppingALaneAnswersWhatItQueuedAndLeavesTheOthers) {
  auto record = std::make_shared<Record>();
  Sender sender = spawn_held(record);
  Lane gone(sender), stays(sender);
  Replies replies;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(gone.send(rel(i, replies.reply_for(i)), nullptr));
  ASSERT_TRUE(stays.send(rel(10, replies.reply_for(10)), nullptr));
  // Three of the lane that goes, one and then 1020 of the lane that stays: 1024 in all.
  for (int i = 11; i <= 1030; ++i) ASSERT_TRUE(stays.send(rel(i), nullptr));  // the queue is full now
  std::atomic<bool> waiting_queued = false;
  ASSERT_TRUE(gone.send(rel(4, replies.reply_for(4)), [&] { waiting_queued = true; }));
  ASSERT_TRUE(gone.send_motion(MoveRel{0, 7}));

  // Takes out the three queued requests, the fourth that was still waiting for room and the merged
  // motion. The callback of the waiting one runs too, so its producer is released.
  gone.drop_queued();
  // Answered at once, on this thread, with the reason.
  EXPECT_EQ(replies.count(), 4u);
  EXPECT_TRUE(waiting_queued);
  record->open_gate();
  ASSERT_TRUE(gone.send(rel(5, replies.reply_for(5)), nullptr));  // a lane still works afterwards
  // Four dropped requests, number 10 of the other lane and the new number 5.
  replies.wait_count(6);
  // The held request, the 1021 of the lane that stays and the one sent after the drop.
  record->wait_executed(1 + 1021 + 1);
  sender.shutdown();
  auto executed = record->snapshot();
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(std::count(executed.begin(), executed.end(), move_text(i)), 0) << i;
  EXPECT_EQ(std::count(executed.begin(), executed.end(), std::string("MoveRel { dx: 0, dy: 7 }")), 0);
  EXPECT_EQ(std::count(executed.begin(), executed.end(), move_text(5)), 1);
  EXPECT_EQ(std::count(executed.begin(), executed.end(), move_text(1030)), 1);
  std::lock_guard lock(replies.mutex);
  for (auto& [n, status] : replies.got) {
    if (n <= 4) {
      ASSERT_FALSE(status.ok()) << n;
      EXPECT_EQ(status.error().render(), "dropped, its phone has gone");
    } else {
      EXPECT_TRUE(status.ok()) << n;
    }
  }
}

// A recorder that also notes where the injector's batches begin and end.
class BatchRecorder : public Recorder {
 public:
  // The base is built first and gets a copy, after which the pointer can be moved. A member of its
  // own is needed because the one in Recorder is private.
  explicit BatchRecorder(std::shared_ptr<Record> record) : Recorder(record), record_(std::move(record)) {}
  void begin_batch() override { note("begin"); }
  void end_batch() override { note("end"); }

 private:
  // The marks go into the same list as the commands, so their order relative to each other shows,
  // and wait_executed counts them too. A mark does not stop at the gate.
  void note(const char* what) {
    {
      std::lock_guard lock(record_->mutex);
      record_->executed.emplace_back(what);
    }
    record_->changed.notify_all();
  }
  std::shared_ptr<Record> record_;
};

TEST_F(InjectorTest, BatchesAreWhatWasQueuedAndARequestWithAReplyEndsOne) {
  auto record = std::make_shared<Record>();
  record->gate_open = false;
  auto spawned = spawn(std::make_unique<BatchRecorder>(record));
  ASSERT_TRUE(spawned.ok());
  Sender sender = *spawned;
  ASSERT_TRUE(sender.try_send(rel(0)));
  // Once the first move is at the gate its batch is fixed; what is queued from here on belongs to
  // later ones.
  record->wait_executed(2);  // begin, the move at the gate
  Replies replies;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(sender.try_send(rel(i)));
  ASSERT_TRUE(sender.try_send(InputRequest{Click{Btn::Left}, replies.reply_for(1)}));
  for (int i = 4; i <= 5; ++i) ASSERT_TRUE(sender.try_send(rel(i)));
  record->open_gate();
  // Three entries for the first batch, six for the one that ends with the click and four for the
  // last, the marks included. Moves 4 and 5 were queued along with the click, yet its reply puts
  // them in a batch of their own.
  record->wait_executed(13);
  sender.shutdown();
  EXPECT_EQ(replies.count(), 1u);
  EXPECT_EQ(record->snapshot(),
            (std::vector<std::string>{"begin", move_text(0), "end", "begin", move_text(1), move_text(2), move_text(3),
                                      "Click { btn: L }", "end", "begin", move_text(4), move_text(5), "end"}));
}

}  // namespace
}  // namespace pointwell::input
