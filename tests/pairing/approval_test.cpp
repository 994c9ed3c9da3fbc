#include "pairing/approval.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "pairing/dialog_line.h"
#include "support/test_util.h"

namespace pointwell::approval {
namespace {

using namespace std::chrono_literals;
using pointwell::testing::TempDir;

const std::string kQuestion = "Allow it to move the pointer, type, and use the clipboard?";

TEST(ApprovalSanitize, CleansNames) {
  const std::string forty(40, 'a');
  struct Case {
    std::string name;
    std::string cleaned;
  };
  const Case cases[] = {
      {"Pixel 8", "Pixel 8"},
      {"My \"Phone\"\\", "My Phone"},                // quotes and backslash could end the script's string
      {"two\nlines\r\n", "twolines"},                // line breaks could start a new script line
      {std::string("nul\0byte", 8), "nulbyte"},      // a NUL would cut the program argument short
      {"tab\there\x1b", "tab\there\x1b"},            // other control characters stay
      {"  Pixel  ", "  Pixel  "},                    // kept untrimmed
      {std::string(60, 'x'), std::string(40, 'x')},  // at most 40 characters
      {"\"" + forty + "b", forty},                   // dropped characters do not count
      {std::string(39, ' ') + "x", std::string(39, ' ') + "x"},
      {std::string(40, ' ') + "x", "A phone"},  // the cut comes before the blank check
      {"", "A phone"},
      {"     ", "A phone"},
      {"\"\"\"", "A phone"},  // only quotes
      {"\\\n\r", "A phone"},
      {"\u3000\u00a0\t", "A phone"},  // Unicode white space is blank too
      // Characters, not bytes: 45 two-byte and 45 four-byte characters.
      {[] {
         std::string s;
         for (int i = 0; i < 45; ++i) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "é";
         return s;
       }()},
      {[] {
         std::string s;
         for (int i = 0; i < 45; ++i) s += "📱";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "📱";
         return s;
       }()},
      {"bad\xff\xc3(", "bad\uFFFD\uFFFD("},  // bytes that are not UTF-8 become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.name), c.cleaned) << c.name;
}

// Fake dialog programs on a PATH of their own, and a display.
class ApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::filesystem::create_directories(bin_);
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    out_ = std::make_shared<std::ostringstream>();
    logging::redirect_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_));
  }
  void TearDown() override {
    logging::redirect_for_testing(nullptr);
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // Installs `program` on the PATH: it records its arguments, then runs `body`.
  void fake(const std::string& program, const std::string& body) {
    std::filesystem::remove(args_file_);
    testing::write_script(bin_ / program, "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + args_file_.string() +
                                              "'\n" + body + "\n");
  }

  // The arguments the fake received, or nothing when it never ran.
  std::optional<std::vector<std::string>> received() {
    if (!std::filesystem::exists(args_file_)) return std::nullopt;
    std::string all = testing::read_text(args_file_);
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
      args.push_back(all.substr(start, nul - start));
    return args;
  }

  static Settings with(Program program) {
    Settings s;
    s.program = program;
    return s;
  }

  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path args_file_ = dir_ / "args";
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<std::ostringstream> out_;
};

TEST_F(ApprovalTest, ZenityGetsTheQuestionAsArgumentsAndItsExitStatusDecides) {
  struct Case {
    const char* body;
    Decision decision;
  };
  const Case cases[] = {
      {"exit 0", Decision::Allow},     // "Allow"
      {"exit 1", Decision::Deny},      // "Deny", or the window closed
      {"exit 5", Decision::NoAnswer},  // its own 40-second limit
      {"exit 255", Decision::Deny},    // zenity's unexpected error
      {"exit 2", Decision::Deny},     {"kill -KILL $$", Decision::Deny},
  };
  for (const auto& c : cases) {
    fake("zenity", c.body);
    EXPECT_EQ(ask("Pixel 8", "Studio", with(Program::Zenity)), c.decision) << c.body;
  }
  auto args = received();
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"--question", "--title=Pointwell",
                                             "--text=Pixel 8 wants to control Studio.\n\n" + kQuestion,
                                             "--ok-label=Allow", "--cancel-label=Deny", "--timeout=40"}));
}

TEST_F(ApprovalTest, NamesReachZenityAsPlainText) {
  fake("zenity", "exit 1");
  struct Case {
    std::string phone;
    std::string shown;
  };
  const Case cases[] = {
      {"<b>Tom & Jerry</b>", "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;"},  // markup shows as typed
      {"--timeout=1", "--timeout=1"},                                // stays inside --text
      {"a\\nb", "a\\\\nb"},                                          // zenity would undo one backslash
  };
  for (const auto& c : cases) {
    // `show` is given the name as is; `ask` would already have removed the backslash.
    EXPECT_EQ(show(c.phone, "Studio", with(Program::Zenity)), Decision::Deny);
    auto args = received();
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 6u);
    EXPECT_EQ((*args)[2], "--text=" + c.shown + " wants to control Studio.\n\n" + kQuestion) << c.phone;
  }
}

TEST_F(ApprovalTest, AskCleansBothNames) {
  fake("zenity", "exit 0");
  EXPECT_EQ(ask("My \"Phone\"\\", "   ", with(Program::Zenity)), Decision::Allow);
  auto args = received();
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)[2], "--text=My Phone wants to control A phone.\n\n" + kQuestion);
}

TEST_F(ApprovalTest, NoDialogProgramOrNoDisplayIsNoAnswerAtOnce) {
  // Nothing on the PATH.
  EXPECT_EQ(ask("Pixel", "Studio", with(Program::Zenity)), Decision::NoAnswer);
  EXPECT_EQ(ask("Pixel", "Studio", with(Program::Osascript)), Decision::NoAnswer);

  // zenity is there, but there is nothing to show it on.
  fake("zenity", "exit 0");
  ::unsetenv("DISPLAY");
  EXPECT_EQ(ask("Pixel", "Studio", with(Program::Zenity)), Decision::NoAnswer);
  EXPECT_FALSE(received());
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(ask("Pixel", "Studio", with(Program::Zenity)), Decision::Allow);
}

TEST_F(ApprovalTest, HungDialogIsNoAnswerAtTheWaitLimit) {
  fake("zenity", "exec sleep 30");
  ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  Settings s = with(Program::Zenity);
  s.wait_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("Pixel", "Studio", s), Decision::NoAnswer);
  // Not the program's 30 seconds: the program was ended at the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_NE(out_->str().find(" INFO pointwell_server::approval: nobody answered the dialog in 40s; the PIN takes over"),
            std::string::npos)
      << out_->str();
}

TEST_F(ApprovalTest, CancelledDialogIsEndedAtOnce) {
  // The dialog writes its process id, then waits for an answer.
  fake("zenity", "echo $$ > '" + (dir_ / "pid").string() + "'\nexec sleep 30");
  ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  std::atomic<bool> gone{false};
  Settings s = with(Program::Zenity);
  s.cancel = &gone;
  const auto started = std::chrono::steady_clock::now();
  std::thread leaver([&] {
    while (!std::filesystem::exists(dir_ / "pid")) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    gone = true;
  });
  EXPECT_EQ(ask("Pixel", "Studio", s), Decision::NoAnswer);
  leaver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The dialog program is gone, not left on the screen.
  const pid_t pid = std::stoi(testing::read_text(dir_ / "pid"));
  EXPECT_NE(::kill(pid, 0), 0);
}

// The line for the dialog, with a fake dialog that waits to be answered.
class DialogLineTest : public ::testing::Test {
 protected:
  DialogLine::Ask fake() {
    return [this](const std::string& phone, const std::string&, const std::atomic<bool>& cancelled) {
      std::unique_lock lock(mutex_);
      shown_.push_back(phone);
      ++showing_;
      max_showing_ = std::max(max_showing_, showing_);
      changed_.notify_all();
      while (!cancelled && answers_ == 0) changed_.wait_for(lock, 10ms);
      --showing_;
      if (cancelled) {
        ended_.push_back(phone);
        return Decision::NoAnswer;
      }
      --answers_;
      return Decision::Allow;
    };
  }
  std::shared_ptr<DialogLine::Turn> ask(const std::string& phone) {
    return line_->enqueue(pool_, fake(), phone, "Studio", [this, phone](std::optional<Decision> d, std::string) {
      std::lock_guard lock(mutex_);
      answered_.push_back(phone + "=" + (d ? to_string(*d) : "failed"));
      changed_.notify_all();
    });
  }
  void answer() {
    std::lock_guard lock(mutex_);
    ++answers_;
    changed_.notify_all();
  }
  // Waits until `ready` holds (under the lock).
  bool wait(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, ready);
  }
  void TearDown() override { pool_.join(); }

  boost::asio::thread_pool pool_{4};
  std::shared_ptr<DialogLine> line_ = std::make_shared<DialogLine>();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> shown_, answered_, ended_;
  int showing_ = 0, max_showing_ = 0, answers_ = 0;
};

TEST_F(DialogLineTest, OneDialogAtATimeInOrderAndLeaversGiveUpTheirPlace) {
  auto a = ask("a");
  ASSERT_TRUE(wait([&] { return shown_.size() == 1; }));
  auto b = ask("b");
  auto c = ask("c");
  auto d = ask("d");
  EXPECT_EQ(line_->waiting(), 3u);
  // "c" leaves while waiting: its dialog is never shown, it gets no answer.
  c->cancel();
  EXPECT_EQ(line_->waiting(), 2u);
  answer();
  ASSERT_TRUE(wait([&] { return shown_.size() == 2; }));
  // "b" leaves while its dialog is up: the dialog is ended, "d" is next.
  b->cancel();
  ASSERT_TRUE(wait([&] { return shown_.size() == 3; }));
  answer();
  ASSERT_TRUE(wait([&] { return answered_.size() == 3; }));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(shown_, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(ended_, (std::vector<std::string>{"b"}));
  EXPECT_EQ(answered_, (std::vector<std::string>{"a=Allow", "b=NoAnswer", "d=Allow"}));
  // Four pool threads, yet never two dialogs.
  EXPECT_EQ(max_showing_, 1);
}

TEST_F(DialogLineTest, PairingPageAtMostOncePerInterval) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(line_->page_due(t0));
  EXPECT_FALSE(line_->page_due(t0 + 1s));
  EXPECT_FALSE(line_->page_due(t0 + 59s));
  EXPECT_TRUE(line_->page_due(t0 + 60s));
  EXPECT_FALSE(line_->page_due(t0 + 61s));
}

TEST_F(ApprovalTest, OsascriptRunsTheDialogScriptAndItsOutputDecides) {
  struct Case {
    const char* output;
    int status;
    Decision decision;
  };
  const Case cases[] = {
      {"button returned:Allow, gave up:false", 0, Decision::Allow},
      {"button returned:Deny, gave up:false", 0, Decision::Deny},
      {"button returned:, gave up:true", 0, Decision::NoAnswer},
      {"button returned:Allow, gave up:true", 0, Decision::NoAnswer},  // giving up wins
      {"", 1, Decision::Deny},
      {"button returned:Allow, gave up:false", 1, Decision::Deny},  // a failed run never allows
      {"", 0, Decision::Deny},
  };
  for (const auto& c : cases) {
    fake("osascript", std::string("printf '%s\\n' '") + c.output + "'\nexit " + std::to_string(c.status));
    EXPECT_EQ(ask("Pixel", "Studio", with(Program::Osascript)), c.decision) << c.output << " " << c.status;
  }
  auto args = received();
  ASSERT_TRUE(args);
  const std::string indent(12, ' ');
  EXPECT_EQ(*args, (std::vector<std::string>{"-e", "display dialog \"Pixel wants to control Studio.\n\n" + kQuestion +
                                                       "\" \u00ac\n" + indent + "with title \"Pointwell\" \u00ac\n" +
                                                       indent + "buttons {\"Deny\", \"Allow\"} \u00ac\n" + indent +
                                                       "default button \"Allow\" \u00ac\n" + indent +
                                                       "with icon note \u00ac\n" + indent + "giving up after 40"}));
}

TEST_F(ApprovalTest, NamesCannotLeaveTheAppleScriptString) {
  fake("osascript", "exit 1");
  // `show` trusts its caller to have cleaned the names; a quote or backslash
  // that slips through is still escaped.
  EXPECT_EQ(show("a\" & (do shell script \"id\") & \"", "b\\", with(Program::Osascript)), Decision::Deny);
  auto args = received();
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 2u);
  EXPECT_EQ((*args)[1].substr(0, (*args)[1].find('\n')),
            R"(display dialog "a\" & (do shell script \"id\") & \" wants to control b\\.)");
}

}  // namespace
}  // namespace pointwell::approval
