/*
 * Drives the mDNS advertising code through made-up services and checks what it registers, logs and
 * repairs. The functions that build names and records are compared with tables of inputs and
 * results. For the rest, FakeSystem hands out Services whose closures share its state: a test
 * changes an address list, an error or the clock through a shared pointer, calls advertise or a
 * Supervisor method, then reads the effects back from the Journal and the captured log. Both reads
 * empty what they return, so an expectation covers just what happened since the previous read.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "support/test_util.h"

namespace pointwell::discovery {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

// The order of the texts is kept, which matters because the supervisor treats two swapped
// addresses as a move. make_address throws on malformed text, so a typo in a test fails at once.
Addresses addrs(std::initializer_list<const char*> texts) {
  Addresses out;
  for (const char* t : texts) out.push_back(make_address(t));
  return out;
}

// Everything the fake responders did, in order, as text.
struct Journal {
  // Guards events, because advertise leaves a supervisor thread behind that holds the same
  // services as the test thread.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Swaps the list for an empty one under the lock, so no event can fall between reading and
  // clearing.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

// Does no networking: it journals registrations and shutdowns and fails on request. Its error and
// AWDL setting are fixed at construction, so changing FakeSystem later affects the next responder
// and not this one.
class FakeResponder : public mdns::Responder {
 public:
  FakeResponder(int serial, std::shared_ptr<Journal> journal, std::optional<std::string> register_error,
                bool awdl = true)
      : serial_(serial), journal_(std::move(journal)), register_error_(std::move(register_error)), awdl_(awdl) {}
  // Leaves no journal entry, so expected journals don't show whether it was called; the refusal
  // shows up as a log line instead.
  Status include_peer_to_peer() override {
    if (!awdl_) return Error("no AWDL here");
    return {};
  }
  Status register_service(const mdns::ServiceRecord& r) override {
    // Journaled before the error is considered, so a refused registration leaves an entry too.
    journal_->add("#" + std::to_string(serial_) + " register " + r.instance + " " + describe(r.addresses));
    if (register_error_) return Error(*register_error_);
    return {};
  }
  Status shutdown() override {
    journal_->add("#" + std::to_string(serial_) + " shutdown");
    return {};
  }
  bool failed() const override { return dead; }

  // Set by a test: the daemon behind this responder went away.
  bool dead = false;

 private:
  // Tells responders apart in the journal. Tests that build a Supervisor directly pass 0 for the
  // first one, and those made through FakeSystem count from 1, so "#1" there means the first
  // replacement.
  int serial_;
  std::shared_ptr<Journal> journal_;
  // Empty means registration succeeds; a text is returned as the error of each attempt.
  std::optional<std::string> register_error_;
  bool awdl_;
};

// A made-up system: responders that journal what they do, a settable
// address list, and a clock that moves only when someone sleeps.
struct FakeSystem {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<Addresses> addresses = std::make_shared<Addresses>();
  std::shared_ptr<std::chrono::steady_clock::time_point> clock =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::shared_ptr<int> made = std::make_shared<int>(0);
  // The next responders' registration error, and whether creating one fails.
  std::shared_ptr<std::optional<std::string>> register_error = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<bool> cannot_create = std::make_shared<bool>(false);
  std::shared_ptr<bool> awdl = std::make_shared<bool>(true);
  // Throws from the address source this many times.
  std::shared_ptr<int> faults = std::make_shared<int>(0);

  // The closures copy the shared pointers and not `this`. They see changes a test makes
  // afterwards, and they stay valid when the FakeSystem is gone but a supervisor thread still
  // holds them.
  Services services() {
    Services s;
    s.make_responder = [j = journal, made = made, err = register_error, fail = cannot_create,
                        awdl = awdl]() -> Result<std::unique_ptr<mdns::Responder>> {
      // Checked before the count goes up, so a failed creation uses up no serial number.
      if (*fail) return Error("no sockets");
      return std::unique_ptr<mdns::Responder>(std::make_unique<FakeResponder>(++*made, j, *err, *awdl));
    };
    s.addresses = [a = addresses, f = faults] {
      // Counts down as it throws: with faults at 1 the first read fails and the next one returns
      // the list, which lets a rebuild after the fault find addresses.
      if (*f > 0) {
        --*f;
        throw std::runtime_error("interface list exploded");
      }
      return *a;
    };
    // Returns at once after moving the clock, so ten minutes of supervising take no real time. The
    // entry is in milliseconds: a 10 s pause reads "sleep 10000".
    s.sleep = [c = clock, j = journal](std::chrono::milliseconds d) {
      *c += d;
      j->add("sleep " + std::to_string(d.count()));
    };
    s.now = [c = clock] { return *c; };
    return s;
  }
};

class DiscoveryTest : public ::testing::Test {
 protected:
  // The info filter keeps debug lines out of the expected lists.
  void SetUp() override {
    logging::redirect_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_),
                                  *logging::parse_filter("info"));
  }
  // The sink holds a reference to the stream, and the stream goes away with the fixture, so
  // logging has to be pointed elsewhere first.
  void TearDown() override { logging::redirect_for_testing(nullptr); }

  // The discovery lines written since the last call, as "LEVEL message".
  std::vector<std::string> take_lines() { return testing::take_log_lines(*out_, "pointwell_server::discovery"); }

  std::shared_ptr<std::ostringstream> out_ = std::make_shared<std::ostringstream>();
};

// The limit is 63 bytes, not characters, and the port suffix counts towards it. " (port 2000)"
// takes 12 bytes, so a name of 70 letters keeps 51 of them. With the accented name, byte 63 is the
// first half of the last character, so the whole character goes and 62 bytes remain.
TEST(DiscoveryNames, InstanceName) {
  const std::string seventy(70, 'n');
  const std::string accents = std::string(62, 'a') + "\xc3\xa9";  // 64 bytes, the last character two bytes long
  struct Case {
    const char* what;
    std::string name;
    uint16_t port;
    std::string want;
  } cases[] = {
      {"the default port: the name alone", "Studio", 1978, "Studio"},
      {"another port is named", "Studio", 2000, "Studio (port 2000)"},
      {"dots and spaces stay as they are", "Ann's Mac. Upstairs", 1978, "Ann's Mac. Upstairs"},
      {"longer than a label: cut to 63 bytes", seventy, 1978, std::string(63, 'n')},
      {"never in the middle of a character", accents, 1978, std::string(62, 'a')},
      {"the port suffix survives the cut", seventy, 2000, std::string(63 - 12, 'n') + " (port 2000)"},
      {"invalid UTF-8 is replaced", "Bad\xff", 1978, "Bad\xef\xbf\xbd"},
      {"an empty name still makes a record", "", 1978, "Pointwell"},
  };
  for (const auto& c : cases) EXPECT_EQ(instance_name(c.name, c.port), c.want) << c.what;
}

// Suffixes are stripped repeatedly: "box.local.LOCAL." loses the final dot and then both endings,
// leaving "box". When nothing is left, or there was no name to begin with, the label falls back to
// a fixed word, so the host name is never just ".local.".
TEST(DiscoveryNames, HostLabel) {
  struct Case {
    const char* what;
    std::optional<std::string> system;
    std::string want;
  } cases[] = {
      {"a .local name loses the suffix", "mac-mini.local", "mac-mini"},
      {"a bare name stays", "mac-mini", "mac-mini"},
      {"every trailing .local goes, any case, with final dots", "box.local.LOCAL.", "box"},
      {"a name that was only .local", ".local", "tapdesk"},
      {"an empty name", "", "tapdesk"},
      {"an unreadable name", std::nullopt, "tapdesk"},
      {"invalid UTF-8 is replaced", "caf\xe9", "caf\xef\xbf\xbd"},
      {"too long for a label", std::string(70, 'h'), std::string(63, 'h')},
  };
  for (const auto& c : cases) EXPECT_EQ(host_label(c.system), c.want) << c.what;
}

TEST(DiscoveryRecord, FieldsAndTxtOrder) {
  // Port 2000 is not the default, so the instance name must carry the suffix while the port field
  // holds the plain number.
  Identity who{"Studio", 2000, "0b4f2a35-4c7e-4b41-9a3e-0d1c2b3a4f5e"};
  Advert advert = make_advert(who, "mac-mini");
  auto record = advert.info(addrs({"192.168.1.20", "fe80::1"}));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->type, "_tapdesk._tcp.local.");
  EXPECT_EQ(record->instance, "Studio (port 2000)");
  EXPECT_EQ(record->host, "mac-mini.local.");
  EXPECT_EQ(record->port, 2000);
  EXPECT_EQ(describe(record->addresses), "192.168.1.20, fe80::1");
  using Txt = std::vector<std::pair<std::string, std::string>>;
  // Comparing vectors of pairs checks the order of the entries as well as their values. The os
  // value is taken from the advert itself, so the row doesn't depend on the platform the test runs
  // on.
  EXPECT_EQ(record->txt, (Txt{{"proto", "1"}, {"os", advert.os}, {"ver", "0.1.0"}, {"id", who.server_id}}));
  // A record without addresses is valid; advertise relies on this when the machine has no
  // reachable address.
  EXPECT_TRUE(advert.info({})->addresses.empty());

  // Port 0 is refused when the record is built, so info can fail on an advert that worked a moment
  // before.
  advert.port = 0;
  auto bad = advert.info({});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "building service info");
}

// A link-local IPv6 address doesn't make a host reachable by itself, but it does no harm beside a
// routable one.
TEST(DiscoveryRecord, RoutableAddress) {
  EXPECT_TRUE(has_routable_address(addrs({"10.0.0.2"})));
  EXPECT_TRUE(has_routable_address(addrs({"10.0.0.2", "fe80::1"})));
  EXPECT_FALSE(has_routable_address(addrs({"fe80::1"})));
  EXPECT_FALSE(has_routable_address({}));
}

// A refused AWDL request costs a warning and nothing more: registration goes ahead and the
// link-local address stays in the record. The log must show the warning before the line that
// announces the service.
TEST_F(DiscoveryTest, AdvertiseRegistersLogsAndStartsTheSelfCheck) {
  FakeSystem sys;
  *sys.awdl = false;
  *sys.addresses = addrs({"192.168.1.20", "fe80::1"});
  Services services = sys.services();
  // The supervisor thread that advertise leaves behind must not spin on the
  // fake clock: its first pause is long and real.
  services.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::hours(24)); };
  Identity who{"Studio", 1978, "id-1"};
  // Read right after advertise returns and without a lock, so the callback has to run on the
  // calling thread before the return.
  std::vector<std::string> started;
  auto s = advertise(who, services, "mac-mini.local",
                     [&](const std::string& i, const std::string& t) { started.push_back(i + " " + t); });
  ASSERT_TRUE(s.ok()) << s.error().render();
  EXPECT_EQ(sys.journal->take(), (std::vector<std::string>{"#1 register Studio 192.168.1.20, fe80::1"}));
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{
                "WARN mDNS will not answer over AWDL (awdl0): no AWDL here",
                "INFO advertising on mDNS (_tapdesk._tcp.local.) name=Studio port=1978 addresses=192.168.1.20, fe80::1",
            }));
  EXPECT_EQ(started, (std::vector<std::string>{"Studio _tapdesk._tcp.local."}));
}

// An error from either start-up step comes back with the step's name in front of the cause, and in
// both cases the self-check must not start. A missing address is no error: the record is
// registered empty and a warning is logged.
TEST_F(DiscoveryTest, AdvertiseFailuresAndTheAddresslessRecord) {
  Identity who{"Studio", 1978, "id-1"};
  // FAIL returns from the function it stands in, which works here because the lambda returns void.
  auto no_self_check = [](const std::string&, const std::string&) { FAIL() << "self-check started"; };
  {
    FakeSystem sys;
    *sys.cannot_create = true;
    auto s = advertise(who, sys.services(), "mac-mini", no_self_check);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), "starting mDNS daemon: no sockets");
  }
  {
    FakeSystem sys;
    *sys.register_error = "name conflict";
    auto s = advertise(who, sys.services(), "mac-mini", no_self_check);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), "registering mDNS service: name conflict");
  }
  // Drops whatever the failed attempts logged, so that lines[0] below belongs to the addressless
  // run.
  take_lines();
  {
    FakeSystem sys;  // no address at all
    Services services = sys.services();
    services.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::hours(24)); };
    // A null callback is accepted and means no self-check.
    auto s = advertise(who, services, "mac-mini", nullptr);
    ASSERT_TRUE(s.ok());
    // describe gives an empty text for an empty list, hence the space at the end of the entry.
    EXPECT_EQ(sys.journal->take(), (std::vector<std::string>{"#1 register Studio "}));
    auto lines = take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "WARN no reachable address to advertise; falling back to auto-detection");
  }
}

// The supervisor's checks, one scenario per row: the addresses seen at each
// check (after the first), and the log lines and responder actions that
// follow.
TEST_F(DiscoveryTest, SupervisorRebuildsForEachReason) {
  // One call of check. An empty `lines` demands silence, so a needless rebuild fails the row as
  // surely as a missed one.
  struct Step {
    Addresses now;
    std::chrono::seconds elapsed;  // clock moved before this check
    std::vector<std::string> lines;
  };
  struct Case {
    const char* what;
    Addresses first;
    std::vector<Step> steps;
  };
  const std::string moved_1 = "INFO rebuilt the mDNS responder reason=this computer moved";
  // The first row reaches 10 + 580 = 590 s without a refresh and gets one at exactly 600 s; the
  // quiet step after it shows that the count began again. A link-local address counts as a move
  // when it appears or goes, but not when it changes its value. An empty list triggers nothing at
  // the time, yet it is remembered, so the same address coming back still causes a rebuild.
  const Case cases[] = {
      {"nothing changes: nothing happens until ten minutes have passed, then one refresh",
       addrs({"10.0.0.2"}),
       {{addrs({"10.0.0.2"}), 10s, {}},
        {addrs({"10.0.0.2"}), 580s, {}},
        {addrs({"10.0.0.2"}),
         10s,
         {"INFO rebuilt the mDNS responder reason=periodic refresh from=10.0.0.2 to=10.0.0.2"}},
        {addrs({"10.0.0.2"}), 10s, {}}}},
      {"a new DHCP address",
       addrs({"10.0.0.2"}),
       {{addrs({"10.0.0.7"}), 10s, {moved_1 + " from=10.0.0.2 to=10.0.0.7"}}, {addrs({"10.0.0.7"}), 10s, {}}}},
      {"two addresses swap places",
       addrs({"10.0.0.2", "192.168.1.4"}),
       {{addrs({"192.168.1.4", "10.0.0.2"}), 10s, {moved_1 + " from=10.0.0.2, 192.168.1.4 to=192.168.1.4, 10.0.0.2"}}}},
      {"only the AWDL address appears, then goes",
       addrs({"10.0.0.2"}),
       {{addrs({"10.0.0.2", "fe80::1"}), 10s, {moved_1 + " from=10.0.0.2 to=10.0.0.2, fe80::1"}},
        {addrs({"10.0.0.2"}), 10s, {moved_1 + " from=10.0.0.2, fe80::1 to=10.0.0.2"}}}},
      {"the AWDL address changing alone is no move",
       addrs({"10.0.0.2", "fe80::1"}),
       {{addrs({"10.0.0.2", "fe80::2"}), 10s, {}}}},
      {"Wi-Fi off then on with the same address",
       addrs({"10.0.0.2"}),
       {{{}, 10s, {}},
        {{}, 10s, {}},
        {addrs({"10.0.0.2"}),
         10s,
         {"INFO rebuilt the mDNS responder reason=the network came back from=10.0.0.2 to=10.0.0.2"}},
        {addrs({"10.0.0.2"}), 10s, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new system and supervisor for each row, so neither the clock nor the remembered addresses
    // carry over.
    FakeSystem sys;
    Supervisor sup(std::make_unique<FakeResponder>(0, sys.journal, std::nullopt),
                   make_advert(Identity{"", 1978, ""}, "h"), c.first, sys.services());
    // Comes before any step moves the clock, so the elapsed seconds in a row add up from zero.
    sup.mark_built();
    for (const auto& step : c.steps) {
      *sys.clock += step.elapsed;
      *sys.addresses = step.now;
      sup.check();
      EXPECT_EQ(take_lines(), step.lines);
    }
  }
}

// The old responder must be shut down before the pause and the new one registered after it. The
// journal has no "#0 register", because the supervisor takes over a responder it assumes is
// registered already. The empty identity name turns into the instance "Pointwell".
TEST_F(DiscoveryTest, RebuildReplacesTheResponderAfterAPause) {
  FakeSystem sys;
  Supervisor sup(std::make_unique<FakeResponder>(0, sys.journal, std::nullopt),
                 make_advert(Identity{"", 1978, ""}, "h"), addrs({"10.0.0.2"}), sys.services());
  *sys.addresses = addrs({"10.0.0.9"});
  sup.check();
  EXPECT_EQ(sys.journal->take(),
            (std::vector<std::string>{"#0 shutdown", "sleep 250", "#1 register Pointwell 10.0.0.9"}));
  EXPECT_EQ(describe(sup.registered()), "10.0.0.9");
}

TEST_F(DiscoveryTest, ADeadResponderIsReplacedAtTheNextCheck) {
  FakeSystem sys;
  auto first = std::make_unique<FakeResponder>(0, sys.journal, std::nullopt);
  // The supervisor owns the responder from the next statement on. This pointer is good until the
  // rebuild replaces the object, so nothing may use it after the second check.
  FakeResponder* dying = first.get();
  Supervisor sup(std::move(first), make_advert(Identity{"", 1978, ""}, "h"), addrs({"10.0.0.2"}), sys.services());
  *sys.addresses = addrs({"10.0.0.2"});
  sup.check();
  EXPECT_TRUE(sys.journal->take().empty());  // alive and not moved: nothing to do

  dying->dead = true;
  sup.check();
  EXPECT_EQ(sys.journal->take(),
            (std::vector<std::string>{"#0 shutdown", "sleep 250", "#1 register Pointwell 10.0.0.2"}));
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{
                "INFO rebuilt the mDNS responder reason=the responder stopped from=10.0.0.2 to=10.0.0.2"}));
  sup.check();
  EXPECT_TRUE(sys.journal->take().empty());  // the fresh one is alive
}

TEST_F(DiscoveryTest, AFailedRebuildIsRetriedWithTheSameReason) {
  FakeSystem sys;
  Supervisor sup(std::make_unique<FakeResponder>(0, sys.journal, std::nullopt),
                 make_advert(Identity{"", 1978, ""}, "h"), addrs({"10.0.0.2"}), sys.services());
  *sys.addresses = addrs({"10.0.0.9"});
  *sys.register_error = "socket busy";
  sup.check();
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              "WARN mDNS rebuild failed (will retry): registering on the fresh daemon: socket busy"}));
  // Had the new address been stored here, the next check would see no difference and the retry
  // would be lost.
  EXPECT_EQ(describe(sup.registered()), "10.0.0.2");

  *sys.cannot_create = true;
  sup.check();
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{"WARN mDNS rebuild failed (will retry): starting mDNS daemon: no sockets"}));

  *sys.cannot_create = false;
  *sys.register_error = std::nullopt;
  sup.check();
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              "INFO rebuilt the mDNS responder reason=this computer moved from=10.0.0.2 to=10.0.0.9"}));
}

// An exception from the address source must not leave round, since that would end the supervisor's
// loop. It is logged, and the responder is rebuilt with addresses read afresh.
TEST_F(DiscoveryTest, AFaultInsideTheLoopRebuildsAndCarriesOn) {
  FakeSystem sys;
  Supervisor sup(std::make_unique<FakeResponder>(0, sys.journal, std::nullopt),
                 make_advert(Identity{"", 1978, ""}, "h"), addrs({"10.0.0.2"}), sys.services());
  *sys.addresses = addrs({"10.0.0.5"});
  *sys.faults = 1;
  sup.round();
  EXPECT_EQ(take_lines(), (std::vector<std::string>{"ERROR the mDNS address watcher stopped; rebuilding the "
                                                    "responder and carrying on panicked=true"}));
  // Two full check intervals pass before the rebuild, so a source that keeps failing can't turn
  // the loop into a busy one.
  EXPECT_EQ(sys.journal->take(), (std::vector<std::string>{"sleep 10000", "sleep 10000", "#0 shutdown", "sleep 250",
                                                           "#1 register Pointwell 10.0.0.5"}));
  // The remembered list is left as it was, so the next check still moves.
  EXPECT_EQ(describe(sup.registered()), "10.0.0.2");

  *sys.faults = 1;
  *sys.cannot_create = true;
  sup.round();
  // The fault, then the fresh addresses for the rebuild that fails.
  auto lines = take_lines();
  // Stops the test here if the count is wrong, because lines[1] would then be read out of range.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "WARN could not rebuild after the watcher stopped: starting mDNS daemon: no sockets");
}

// One variable serves this Timing and the one in localnet, so keys meant for the other, such as
// "first", have to be ignored. Values are milliseconds. A value that is no number, a negative one
// or an entry without "=" leaves the default in place.
TEST(DiscoveryTiming, TestOverridesOnlyFromTheVariable) {
  unsetenv("POINTWELL_TEST_MDNS_TIMING");
  Timing d = Timing::from_env();
  EXPECT_EQ(d.check, 10s);
  EXPECT_EQ(d.refresh, 600s);
  EXPECT_EQ(d.pause, 250ms);
  setenv("POINTWELL_TEST_MDNS_TIMING", "check=500,refresh=x,pause=-1,bogus,first=7", 1);
  Timing t = Timing::from_env();
  // Cleared before the expectations, so the setting can't reach later tests in the same process.
  unsetenv("POINTWELL_TEST_MDNS_TIMING");
  EXPECT_EQ(t.check, 500ms);
  EXPECT_EQ(t.refresh, 600s);
  EXPECT_EQ(t.pause, 250ms);
}

}  // namespace
}  // namespace pointwell::discovery
