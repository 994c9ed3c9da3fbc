/*
 * Checks the self-check that browses for the server's own mDNS record and, when the record can't
 * be found, warns and asks the user what to do. A World holds the script and the journal, and
 * fake_services ties browsers, dialogs, sleep and clock to it, so that a wait of minutes is over
 * at once. Tests either call can_see_itself for a single browse or run one SelfCheck cycle, then
 * compare the journal and the log.
 */
#include "discovery/localnet.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "support/test_util.h"

namespace pointwell::localnet {
namespace {

using namespace std::chrono_literals;
using Kind = mdns::BrowseEvent::Kind;

// What the fake browsers do, and what they did.
struct World {
  // Moved by browsers as well as by sleep, so a test can measure how long a browse took.
  std::chrono::steady_clock::time_point clock;
  // One list of events per browse, in order; a browse beyond the list sees
  // nothing.
  std::deque<std::vector<mdns::BrowseEvent>> browses;
  std::optional<std::string> create_error, browse_error;
  std::vector<std::string> journal;
  bool routable = true;
  int unroutable_checks = 0;  // the predicate says no this many times first
  bool answer_open_settings = false;
};

// Plays back one list of events. It refers to the World instead of owning it, so the World has to
// outlive the browser.
class FakeBrowser : public mdns::Browser {
 public:
  FakeBrowser(World& w, std::vector<mdns::BrowseEvent> events) : w_(w), events_(events.begin(), events.end()) {}
  Status browse(const std::string& type) override {
    // Journaled before the error is returned, so a browse that failed is still visible.
    w_.journal.push_back("browse " + type);
    if (w_.browse_error) return Error(*w_.browse_error);
    return {};
  }
  // An event costs one second; an empty list uses up the whole timeout. A caller that passes the
  // time left therefore ends exactly on its limit: one foreign event takes 1 s, the next call
  // waits the other 19 s, and the browse ends at 20 s.
  std::optional<mdns::BrowseEvent> next(std::chrono::milliseconds timeout) override {
    if (events_.empty()) {
      w_.clock += timeout;  // waits out the time left
      return std::nullopt;
    }
    w_.clock += 1s;
    auto e = events_.front();
    events_.pop_front();
    return e;
  }
  void shutdown() override { w_.journal.push_back("shutdown"); }

 private:
  World& w_;
  std::deque<mdns::BrowseEvent> events_;
};

// The closures hold a reference to the World, so tests declare it before anything that keeps these
// services.
Services fake_services(World& w) {
  Services s;
  s.make_browser = [&w]() -> Result<std::unique_ptr<mdns::Browser>> {
    if (w.create_error) return Error(*w.create_error);
    std::vector<mdns::BrowseEvent> events;
    if (!w.browses.empty()) {
      // The script is taken when a browser is created, not when it starts to browse. A failed
      // creation returns earlier and leaves the list as it was.
      events = w.browses.front();
      w.browses.pop_front();
    }
    return std::unique_ptr<mdns::Browser>(std::make_unique<FakeBrowser>(w, events));
  };
  s.ask = [&w] {
    w.journal.push_back("ask");
    // True stands for the user choosing to open the settings, false for "Later".
    return w.answer_open_settings;
  };
  s.confirm_recovered = [&w] { w.journal.push_back("recovered dialog"); };
  s.open_settings = [&w] { w.journal.push_back("open settings"); };
  s.sleep = [&w](std::chrono::milliseconds d) {
    w.clock += d;
    // Whole seconds, so the 30 s retry reads "sleep 30s"; fractions would be dropped.
    w.journal.push_back("sleep " + std::to_string(d.count() / 1000) + "s");
  };
  s.now = [&w] { return w.clock; };
  return s;
}

// A resolved name is the instance, a dot and the type, which makes this the one event that counts
// as seeing "Studio".
const mdns::BrowseEvent kMine{Kind::Resolved, "Studio._tapdesk._tcp.local."};
const mdns::BrowseEvent kOtherServer{Kind::Resolved, "Attic._tapdesk._tcp.local."};
const mdns::BrowseEvent kNotice{Kind::Other, ""};
constexpr const char* kType = "_tapdesk._tcp.local.";

class LocalnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::redirect_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_),
                                  *logging::parse_filter("info"));
  }
  void TearDown() override { logging::redirect_for_testing(nullptr); }

  std::vector<std::string> take_lines() { return testing::take_log_lines(*out_, "pointwell_server::localnet"); }

  std::shared_ptr<std::ostringstream> out_ = std::make_shared<std::ostringstream>();
};

// A match needs a resolved event and the full name, so the same instance under another type, or a
// mere notice with the right name, runs to the time limit. Finding the record ends the browse
// early: the third event arrives at 3 s.
TEST_F(LocalnetTest, CanSeeItselfOnlyByItsOwnFullName) {
  struct Case {
    const char* what;
    std::vector<mdns::BrowseEvent> events;
    bool want;
    std::chrono::seconds took;
  } cases[] = {
      {"found after notices and another server", {kNotice, kOtherServer, kMine}, true, 3s},
      {"only another server of the same type: the full 20 seconds, then no", {kOtherServer}, false, 20s},
      {"nothing at all", {}, false, 20s},
      {"the same instance name of another type does not count",
       {{Kind::Resolved, "Studio._other._tcp.local."}},
       false,
       20s},
      {"a notice that carries the name is no resolution", {{Kind::Other, "Studio._tapdesk._tcp.local."}}, false, 20s},
  };
  for (const auto& c : cases) {
    World w;
    w.browses.push_back(c.events);
    auto start = w.clock;
    EXPECT_EQ(can_see_itself("Studio", kType, fake_services(w)), c.want) << c.what;
    EXPECT_EQ(w.clock - start, c.took) << c.what;
    // The browser must be shut down whether or not the record was found.
    EXPECT_EQ(w.journal, (std::vector<std::string>{"browse _tapdesk._tcp.local.", "shutdown"})) << c.what;
  }
}

// A browse that can't be started says nothing about the record, so the answer is yes and the user
// gets no false alarm. The reason goes to the log.
TEST_F(LocalnetTest, ACheckThatCannotRunCountsAsSeen) {
  World w;
  w.create_error = "no sockets";
  EXPECT_TRUE(can_see_itself("Studio", kType, fake_services(w)));
  // Creation would fail first and hide the browse error if this were still set.
  w.create_error.reset();
  w.browse_error = "bad type";
  EXPECT_TRUE(can_see_itself("Studio", kType, fake_services(w)));
  // One pair of entries for two calls: the first never had a browser, and the second shuts its
  // browser down even though browsing failed.
  EXPECT_EQ(w.journal, (std::vector<std::string>{"browse _tapdesk._tcp.local.", "shutdown"}));
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              "WARN could not start a browse daemon for the self-check: no sockets",
                              "WARN could not browse for the self-check: bad type",
                          }));
}

TEST_F(LocalnetTest, PassedLineOnlyOnceInTheProcess) {
  World w;
  w.browses = {{kMine}, {kMine}};
  SelfCheck check(
      "Studio", kType, [] { return true; }, fake_services(w));
  check.cycle();
  check.cycle();
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              "INFO discovery self-check passed: this server can see its own record name=Studio"}));
}

// A cycle that starts with a failure doesn't return until the record is seen again. The first
// script fails and the other three feed the retries, 30 s apart. The warning and the question come
// once, not at each retry, and the recovery dialog appears whichever button was chosen.
TEST_F(LocalnetTest, FailingCycleWarnsAndAsksOnceThenRecovers) {
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "Open Settings" : "Later");
    World w;
    w.answer_open_settings = open;
    w.browses = {{}, {kOtherServer}, {}, {kMine}};
    SelfCheck check(
        "Studio", kType, [] { return true; }, fake_services(w));
    check.cycle();
    std::vector<std::string> want{"browse _tapdesk._tcp.local.", "shutdown", "ask"};
    if (open) want.push_back("open settings");
    for (int i = 0; i < 3; ++i) {
      want.push_back("sleep 30s");
      want.push_back("browse _tapdesk._tcp.local.");
      want.push_back("shutdown");
    }
    want.push_back("recovered dialog");
    EXPECT_EQ(w.journal, want);
    EXPECT_EQ(take_lines(), (std::vector<std::string>{
                                "WARN this server cannot find its own mDNS record; phones will not find it either. "
                                "On macOS the likeliest cause is the Local Network permission.",
                                "INFO this server can be discovered again",
                            }));
  }
}

TEST_F(LocalnetTest, NoRoutableAddressMeansNoBrowseAndNoWarning) {
  World w;
  w.browses = {{kMine}};
  int asked = 0;
  // The predicate says no three times and yes on the fourth call, which gives three sleeps before
  // the single browse. No "ask" may appear, since being offline isn't a failed check.
  SelfCheck check(
      "Studio", kType, [&] { return ++asked > 3; }, fake_services(w));
  check.cycle();
  EXPECT_EQ(w.journal, (std::vector<std::string>{"sleep 30s", "sleep 30s", "sleep 30s", "browse _tapdesk._tcp.local.",
                                                 "shutdown"}));
}

// The 30 s retry and 20 s browse are the figures the tests above count on. The two overrides are
// read as milliseconds, and a key left out keeps its default.
TEST(LocalnetTiming, DefaultsAndTestOverrides) {
  unsetenv("POINTWELL_TEST_MDNS_TIMING");
  Timing d = Timing::from_env();
  EXPECT_EQ(d.first, 8s);
  EXPECT_EQ(d.retry, 30s);
  EXPECT_EQ(d.cycle, 300s);
  EXPECT_EQ(d.browse, 20s);
  setenv("POINTWELL_TEST_MDNS_TIMING", "first=100,browse=2000", 1);
  Timing t = Timing::from_env();
  unsetenv("POINTWELL_TEST_MDNS_TIMING");
  EXPECT_EQ(t.first, 100ms);
  EXPECT_EQ(t.browse, 2000ms);
  EXPECT_EQ(t.retry, 30s);
}

}  // namespace
}  // namespace pointwell::localnet
