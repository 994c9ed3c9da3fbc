/*
 * Checks how the server asks for macOS permissions and restarts once they are granted, without a
 * Mac, a real dialog or real waiting. FakeMac::ops() hands the code under test callbacks that note
 * each action in one journal and draw their answers from queues the test fills. Threads are not
 * started but kept, and run_threads() later runs them on the test's own thread, so answers can
 * still be set in between. The fake exit throws Exited, which run_threads() turns into the
 * returned status. Tests then compare the whole journal, order included, and the log lines caught
 * by the fixture.
 */
#include "app/permission.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "support/test_util.h"

namespace pointwell::permission {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Thrown by the fake `exit` so that nothing after it runs, as in a real exit.
struct Exited {
  int status;
};

// A made-up Mac: what each program answers, what was run, spawned, slept
// and started, and the threads kept to be run by the test.
struct FakeMac {
  // One entry for each action in the order of the calls. Mere questions, such as the trust check
  // or getenv, leave no entry.
  std::vector<std::string> journal;
  std::string dialog_answer = "button returned:Later";
  bool osascript_fails = false;
  std::deque<bool> trusted;             // successive answers of AXIsProcessTrusted; then true
  std::deque<int> check_screen_status;  // successive exits of --check-screen; then 0
  std::optional<std::string> launchd;
  fs::path executable = "/Applications/Pointwell Server.app/Contents/MacOS/pointwell-server";
  // Name and body of each thread asked for, held back until run_threads().
  std::vector<std::pair<std::string, std::function<void()>>> threads;
  bool threads_start = true;

  // The callbacks capture this object by pointer, and kept thread bodies may hold copies of them,
  // so the FakeMac must stay in place until those bodies have run.
  Ops ops() {
    Ops o;
    o.run = [this](const std::vector<std::string>& argv) -> Result<ProcessOutput> {
      std::string line;
      // Arguments are joined with " | " so that their borders stay visible: {"open", "x"} is noted
      // as "run open | x".
      for (const auto& a : argv) line += (line.empty() ? "" : " | ") + a;
      journal.push_back("run " + line);
      ProcessOutput out;
      out.status = 0;
      if (argv[0] == "osascript") {
        // The entry is already in the journal, so a dialog that could not be shown still appears
        // there as an attempt.
        if (osascript_fails) return Error("running osascript: No such file or directory");
        out.out = dialog_answer + "\n";
      } else if (argv.size() == 2 && argv[1] == "--check-screen") {
        // With the queue empty the status stays 0, which counts as granted and lets a polling loop
        // end.
        if (!check_screen_status.empty()) {
          out.status = check_screen_status.front();
          check_screen_status.pop_front();
        }
      }
      return out;
    };
    o.spawn = [this](const std::vector<std::string>& argv) -> Status {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " | ") + a;
      journal.push_back("spawn " + line);
      return {};
    };
    o.sleep = [this](std::chrono::milliseconds d) { journal.push_back("sleep " + std::to_string(d.count())); };
    o.exit = [this](int status) {
      journal.push_back("exit " + std::to_string(status));
      throw Exited{status};
    };
    o.start_thread = [this](const std::string& name, std::function<void()> body) {
      journal.push_back("thread " + name);
      // Refused only after the name was noted, so the journal shows the attempt even though no
      // body is kept.
      if (!threads_start) return false;
      threads.emplace_back(name, std::move(body));
      return true;
    };
    o.accessibility_trusted = [this] {
      // An empty queue means granted. Without this a watch would poll forever and the test would
      // hang, because bodies run on the test's thread.
      if (trusted.empty()) return true;
      bool t = trusted.front();
      trusted.pop_front();
      return t;
    };
    o.getenv = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "POINTWELL_LAUNCHD") return launchd;
      return std::nullopt;
    };
    o.locate.executable_path = [this]() -> std::optional<fs::path> { return executable; };
    return o;
  }

  // Runs the started threads to their end; the status they exited with.
  std::optional<int> run_threads() {
    // Stays empty when each body returns normally, which is how a test tells "keeps running" from
    // "exit 0".
    std::optional<int> exited;
    // Moved out first, so that a body starting another thread adds to the emptied member and not
    // to the list being walked.
    auto started = std::move(threads);
    threads.clear();
    for (auto& [name, body] : started) {
      try {
        body();
      } catch (const Exited& e) {
        exited = e.status;
      }
    }
    return exited;
  }

  // Leaves the journal empty, so each call returns only what happened since the one before.
  std::vector<std::string> take() { return std::exchange(journal, {}); }
};

// What the dialog calls have in common; the dialog's own script follows as the last argument.
const std::string kOsascript =
    std::string("run osascript | -e | tell application \"System Events\" to activate | -e | ");

class Permission : public ::testing::Test {
 protected:
  // The sink writes into out_, which goes away with the fixture, so TearDown has to point the
  // logger elsewhere before that.
  void SetUp() override {
    logging::redirect_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_),
                                  *logging::parse_filter("info"));
  }
  void TearDown() override { logging::redirect_for_testing(nullptr); }
  std::vector<std::string> lines() { return testing::take_log_lines(*out_, "pointwell_server::permission"); }

  std::shared_ptr<std::ostringstream> out_ = std::make_shared<std::ostringstream>();
};

// With no answers queued the first check says granted, so neither a thread nor a dialog may
// follow.
TEST_F(Permission, AlreadyTrustedStartsNothing) {
  FakeMac mac;
  macos::ensure(mac.ops());
  EXPECT_TRUE(mac.take().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(Permission, LaterKeepsPollingThenRestartsUnderTheLoginAgent) {
  FakeMac mac;
  mac.trusted = {false, false, false, false};  // ensure's check, then three polls
  mac.launchd = "1";
  macos::ensure(mac.ops());
  // ensure() itself only starts the thread. The dialog, which waits for the user, is shown from
  // there and does not hold up the caller.
  EXPECT_EQ(mac.take(), (std::vector<std::string>{"thread accessibility-watch"}));
  EXPECT_EQ(mac.run_threads(), 0);
  // The watch polls before it sleeps: three refused polls give three sleeps of 2000 ms, and the
  // fourth poll finds the queue empty, thus granted. Answering "Later" skips the settings pane but
  // not the polling.
  EXPECT_EQ(mac.take(), (std::vector<std::string>{kOsascript + macos::kAccessibilityDialog, "sleep 2000", "sleep 2000",
                                                  "sleep 2000", "sleep 300", "exit 0"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN Accessibility not granted, the cursor will not move. Asking.",
                         "INFO Accessibility granted; restarting to pick it up (launchd brings this back)"}));
}

TEST_F(Permission, OpenSettingsOpensThePaneAndABundleIsReopenedQuoted) {
  FakeMac mac;
  mac.trusted = {false, false};
  mac.dialog_answer = "button returned:Open Settings";
  mac.executable = "/Applications/Bob's.app/Contents/MacOS/pointwell-server";
  macos::ensure(mac.ops());
  EXPECT_EQ(mac.run_threads(), 0);
  // Without launchd the server has to bring itself back. The reopening shell is spawned, not
  // waited for, and its 2 seconds outlast the 300 ms before the exit, so the bundle is opened
  // after this process has gone.
  EXPECT_EQ(mac.take(), (std::vector<std::string>{
                            "thread accessibility-watch", kOsascript + macos::kAccessibilityDialog,
                            "run open | x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
                            "sleep 2000", "spawn /bin/sh | -c | sleep 2; /usr/bin/open '/Applications/Bob'\\''s.app'",
                            "sleep 300", "exit 0"}));
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1],
            "INFO Accessibility granted; reopening this server so the grant counts bundle=/Applications/Bob's.app");
}

// With neither launchd nor a bundle nothing could restart the program, so it must not exit. The
// one queued refusal is used up by ensure(), the first poll succeeds, and no sleep appears.
TEST_F(Permission, ABareExecutableOnlyLogsTheHintAndShowsTheRestartDialog) {
  FakeMac mac;
  mac.trusted = {false};
  mac.osascript_fails = true;  // no dialog can be shown: nothing else changes
  mac.executable = "/usr/local/bin/pointwell-server";
  macos::ensure(mac.ops());
  EXPECT_EQ(mac.run_threads(), std::nullopt);  // keeps running
  EXPECT_EQ(mac.take(),
            (std::vector<std::string>{"thread accessibility-watch", kOsascript + macos::kAccessibilityDialog,
                                      kOsascript + macos::kRestartByHandDialog}));
  EXPECT_EQ(lines().back(), "INFO Accessibility granted. Restart Pointwell Server to start injecting.");
}

TEST_F(Permission, TwoRefusedCapturesGiveOneWatchAndItsFreshChecks) {
  FakeMac mac;
  // Shared by both calls: the first sets it, and the second finds it set and starts nothing.
  std::atomic<bool> started{false};
  macos::watch_screen_recording(mac.ops(), started);
  macos::watch_screen_recording(mac.ops(), started);
  EXPECT_EQ(mac.take(), (std::vector<std::string>{"thread screen-permission-watch"}));

  // Set after the watch was requested but before its body runs. Two refusals and then the default
  // 0 make three checks, each after a sleep of 3000 ms.
  mac.check_screen_status = {1, 1};
  mac.launchd = "1";
  EXPECT_EQ(mac.run_threads(), 0);
  // Each check runs the server's own executable as a new process instead of asking within the
  // running one.
  const std::string check = "run " + mac.executable.string() + " | --check-screen";
  EXPECT_EQ(mac.take(), (std::vector<std::string>{"sleep 3000", check, "sleep 3000", check, "sleep 3000", check,
                                                  "sleep 300", "exit 0"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO Screen Recording granted; restarting to pick it up (launchd brings this back)"}));
}

TEST_F(Permission, ScreenDialogAndAThreadThatCannotStart) {
  FakeMac mac;
  mac.dialog_answer = "button returned:Open Settings";
  // Runs directly in the caller: the journal shows no thread entry, unlike the accessibility
  // dialog.
  macos::ask_screen_recording(mac.ops());
  EXPECT_EQ(mac.take(),
            (std::vector<std::string>{
                kOsascript + macos::kScreenRecordingDialog,
                "run open | x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"}));

  // A watch that could not start still counts as started (once per process).
  mac.threads_start = false;
  std::atomic<bool> started{false};
  macos::watch_screen_recording(mac.ops(), started);
  EXPECT_TRUE(started.load());
  EXPECT_TRUE(mac.threads.empty());
}

TEST(PermissionText, ShellQuoteAndPanes) {
  // Each single quote closes the quoted text, adds an escaped quote and opens it again. Two quotes
  // alone therefore give an opening quote, the four-character sequence '\'' twice, and a closing
  // quote.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/Applications/Bob's.app", "'/Applications/Bob'\\''s.app'"},
      {"", "''"},
      {"a b $(rm -rf ~) `x` \"q\"", "'a b $(rm -rf ~) `x` \"q\"'"},  // nothing but ' is special inside '...'
      {"''", "''\\'''\\'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(macos::shell_quote(c.in), c.out) << c.in;
  // The two addresses differ only in their last part, and Privacy_Accessibility and
  // Privacy_ScreenCapture are both 21 characters long, hence the same total.
  EXPECT_EQ(std::string(macos::kAccessibilityPane).size(), 77u);
  EXPECT_EQ(std::string(macos::kScreenRecordingPane).size(), 77u);
}

}  // namespace
}  // namespace pointwell::permission
