/*
 * Checks how the addresses offered to phones are picked from the interface list and the route
 * probe, and how the AWDL address is found. Most tests build a Sources from made-up entries, call
 * lan_addresses and compare both the order of the result and the exact log lines. The code under
 * test remembers its last choice for the whole process and logs a choice only when it differs, so
 * tests reset that memory to stay independent. One test uses the real system and runs only where
 * loopback is the sole interface.
 */
#include "discovery/netiface.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "support/test_util.h"

namespace pointwell::netiface {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

// Parses IPv4 and IPv6 alike, so one list can mix both families as a real enumeration does.
IfAddr entry(const char* name, const char* address, bool running = true) {
  return IfAddr{name, make_address(address), running};
}

// A made-up computer: these interface entries, and a route probe that finds
// `probe` (nullptr: no route).
Sources fake(std::vector<IfAddr> entries, const char* probe) {
  // Stays empty without a probe text, which is how the probe reports that there is no route.
  std::optional<Ipv4> preferred;
  if (probe) preferred = make_address_v4(probe);
  // Both closures own copies, so a Sources can be called repeatedly and from several threads, with
  // the same answer each time.
  return Sources{
      [entries] { return Result<std::vector<IfAddr>>(entries); },
      [preferred] { return preferred; },
  };
}

std::vector<std::string> texts(const std::vector<Ipv4>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

// Captures this module's log lines at every level, each as "LEVEL message",
// and starts every test with no remembered summary.
class NetifaceTest : public ::testing::Test {
 protected:
  // Debug level is needed here because the list of ignored addresses is logged at that level.
  void SetUp() override {
    logging::redirect_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_),
                                  *logging::parse_filter("debug"));
    reset_summary_for_testing();
  }
  void TearDown() override {
    logging::redirect_for_testing(nullptr);
    // Cleared on the way out too, so this test's last choice can't silence a line that a later
    // test expects.
    reset_summary_for_testing();
  }

  // The lines written since the last call.
  std::vector<std::string> take_lines() { return testing::take_log_lines(*out_, "pointwell_server::netiface"); }

  std::shared_ptr<std::ostringstream> out_ = std::make_shared<std::ostringstream>();
};

TEST_F(NetifaceTest, ChoosesOrdinaryInterfacesAndLogsWhatItDid) {
  // The expected lines are part of each row, since silence is a rule as well: addresses that are
  // down, unusable or IPv6 are dropped without a word, and those on virtual interfaces are listed.
  struct Case {
    const char* what;
    std::vector<IfAddr> entries;
    const char* probe;
    std::vector<std::string> want;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"container bridge and VPN tunnel are left out",
       {entry("en0", "10.0.0.5"), entry("docker0", "172.17.0.1"), entry("utun3", "10.8.0.2")},
       "10.0.0.5",
       {"10.0.0.5"},
       {"DEBUG ignoring addresses a phone cannot reach: docker0 (172.17.0.1), virtual, utun3 (10.8.0.2), virtual",
        "INFO reachable addresses: 10.0.0.5 (en0)"}},
      {"the route probe's address comes first",
       {entry("en0", "192.168.1.20"), entry("en7", "192.168.2.30")},
       "192.168.2.30",
       {"192.168.2.30", "192.168.1.20"},
       {"INFO reachable addresses: 192.168.2.30 (en7), 192.168.1.20 (en0)"}},
      {"the others keep their enumeration order",
       {entry("en0", "192.168.1.20"), entry("en5", "10.3.3.3"), entry("en7", "192.168.2.30")},
       "192.168.2.30",
       {"192.168.2.30", "192.168.1.20", "10.3.3.3"},
       {"INFO reachable addresses: 192.168.2.30 (en7), 192.168.1.20 (en0), 10.3.3.3 (en5)"}},
      {"no route: enumeration order",
       {entry("en7", "192.168.2.30"), entry("en0", "192.168.1.20")},
       nullptr,
       {"192.168.2.30", "192.168.1.20"},
       {"INFO reachable addresses: 192.168.2.30 (en7), 192.168.1.20 (en0)"}},
      {"a route through no candidate changes nothing",
       {entry("en7", "192.168.2.30"), entry("en0", "192.168.1.20"), entry("utun2", "10.8.0.9")},
       "10.8.0.9",
       {"192.168.2.30", "192.168.1.20"},
       {"DEBUG ignoring addresses a phone cannot reach: utun2 (10.8.0.9), virtual",
        "INFO reachable addresses: 192.168.2.30 (en7), 192.168.1.20 (en0)"}},
      {"names are compared in lower case but shown as reported",
       {entry("Docker0", "172.17.0.1"), entry("en0", "10.0.0.5")},
       nullptr,
       {"10.0.0.5"},
       {"DEBUG ignoring addresses a phone cannot reach: Docker0 (172.17.0.1), virtual",
        "INFO reachable addresses: 10.0.0.5 (en0)"}},
      {"bridge100 (Internet sharing) does not start with br-",
       {entry("bridge100", "192.168.64.1")},
       nullptr,
       {"192.168.64.1"},
       {"INFO reachable addresses: 192.168.64.1 (bridge100)"}},
      {"only a VPN tunnel, which the route goes through",
       {entry("utun4", "10.8.0.2")},
       "10.8.0.2",
       {"10.8.0.2"},
       {"DEBUG ignoring addresses a phone cannot reach: utun4 (10.8.0.2), virtual", "INFO reachable addresses: none",
        "WARN no ordinary interface found; falling back to 10.8.0.2"}},
      {"an interface that is down or without link is left out silently",
       {entry("en0", "192.168.1.20", false), entry("en1", "10.0.0.5")},
       nullptr,
       {"10.0.0.5"},
       {"INFO reachable addresses: 10.0.0.5 (en1)"}},
      {"only a self-assigned address and no route",
       {entry("en0", "169.254.3.4")},
       nullptr,
       {},
       {"INFO reachable addresses: none"}},
      {"unusable addresses are skipped silently, even on virtual interfaces",
       {entry("lo0", "127.0.0.1"), entry("en0", "0.0.0.0"), entry("en1", "255.255.255.255"),
        entry("docker0", "169.254.1.1"), entry("utun0", "127.0.0.2"), entry("en2", "10.1.1.1")},
       nullptr,
       {"10.1.1.1"},
       {"INFO reachable addresses: 10.1.1.1 (en2)"}},
      {"an unusable probe address is no preference and no fallback",
       {entry("utun4", "10.8.0.2")},
       "169.254.7.7",
       {},
       {"DEBUG ignoring addresses a phone cannot reach: utun4 (10.8.0.2), virtual", "INFO reachable addresses: none"}},
      {"IPv6 addresses never appear",
       {entry("en0", "fe80::1c2a:3bff:fe4d:5e6f"), entry("en0", "2001:db8::5"), entry("en0", "192.168.1.20"),
        entry("awdl0", "fe80::2"), entry("utun3", "fd00::3")},
       nullptr,
       {"192.168.1.20"},
       {"INFO reachable addresses: 192.168.1.20 (en0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Neighbouring rows can end in the same choice. The rows for no route and for a route through
    // no candidate both give en7 then en0, and without this reset the second would log no INFO
    // line.
    reset_summary_for_testing();
    take_lines();
    EXPECT_EQ(texts(lan_addresses(fake(c.entries, c.probe))), c.want);
    EXPECT_EQ(take_lines(), c.lines);
  }
}

// The summary is compared with the previous one alone, and the order is part of it. Returning to
// an earlier choice is therefore logged again.
TEST_F(NetifaceTest, InfoLineOnlyWhenTheChoiceChanges) {
  // Includes a virtual interface, so each call with this source also writes a DEBUG line.
  const auto home =
      fake({entry("en0", "10.0.0.5"), entry("docker0", "172.17.0.1"), entry("en1", "10.0.1.5")}, "10.0.0.5");
  const std::vector<std::string> first = {
      "DEBUG ignoring addresses a phone cannot reach: docker0 (172.17.0.1), virtual",
      "INFO reachable addresses: 10.0.0.5 (en0), 10.0.1.5 (en1)"};
  EXPECT_EQ(take_lines(), std::vector<std::string>{});
  lan_addresses(home);
  EXPECT_EQ(take_lines(), first);
  // The same choice again: the ignored list is logged each time, the choice
  // not.
  lan_addresses(home);
  // Just the DEBUG line: it bypasses the memory, while the unchanged choice is held back.
  EXPECT_EQ(take_lines(), std::vector<std::string>{first[0]});

  // Same addresses, other order: logged.
  lan_addresses(fake({entry("en0", "10.0.0.5"), entry("en1", "10.0.1.5")}, "10.0.1.5"));
  EXPECT_EQ(take_lines(), std::vector<std::string>{"INFO reachable addresses: 10.0.1.5 (en1), 10.0.0.5 (en0)"});

  // Back to the first choice: only the last one is remembered.
  lan_addresses(home);
  EXPECT_EQ(take_lines(), first);

  // Nothing at all is a choice too, logged once.
  const auto offline = fake({}, nullptr);
  EXPECT_TRUE(lan_addresses(offline).empty());
  EXPECT_TRUE(lan_addresses(offline).empty());
  // Two calls, one line: an empty choice is remembered like any other.
  EXPECT_EQ(take_lines(), std::vector<std::string>{"INFO reachable addresses: none"});
}

// A failed enumeration is treated as an empty list, so the probe's address can still be used as
// the fallback.
TEST_F(NetifaceTest, EnumerationFailureIsLoggedAndCountsAsNoInterfaces) {
  auto broken = [] {
    return Result<std::vector<IfAddr>>(Error("Too many open files (os error 24)").context("getifaddrs"));
  };
  const std::string warning =
      "WARN could not enumerate network interfaces: getifaddrs: Too many open files (os error 24)";

  EXPECT_EQ(texts(lan_addresses(Sources{broken, [] { return std::optional(make_address_v4("10.0.0.5")); }})),
            std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(take_lines(), (std::vector<std::string>{warning, "INFO reachable addresses: none",
                                                    "WARN no ordinary interface found; falling back to 10.0.0.5"}));

  // With no route either, the result is empty and not an error.
  EXPECT_TRUE(lan_addresses(Sources{broken, [] { return std::optional<Ipv4>(); }}).empty());
  // The warning is repeated on each failure. The INFO line isn't, because "none" was already the
  // remembered choice after the first call.
  EXPECT_EQ(take_lines(), std::vector<std::string>{warning});
}

// Some words count only at the start of a name and others anywhere in it. That is why "tun0" is
// excluded but "en-tunnel" is not, while "my-tailscale0" is caught in the middle. Case makes no
// difference, as "UTUN3" shows.
TEST_F(NetifaceTest, InterfaceNamesAPhoneCannotReach) {
  struct Case {
    const char* name;
    bool virtual_;
  };
  const Case cases[] = {
      // Prefixes.
      {"docker0", true},
      {"br-3f2a9c1d0e4b", true},
      {"veth1a2b3c4", true},
      {"virbr0", true},
      {"vmnet8", true},
      {"vboxnet0", true},
      {"utun3", true},
      {"tun0", true},
      {"tap0", true},
      {"wg0", true},
      {"zt7nnig26", true},
      {"lxcbr0", true},
      {"cni0", true},
      {"flannel.1", true},
      {"kube-bridge", true},
      {"hassio", true},
      {"podman0", true},
      {"UTUN3", true},
      // Anywhere in the name.
      {"Ethernet (vEthernet)", true},
      {"Microsoft Hyper-V Adapter", true},
      {"net-wsl", true},
      {"Oracle VirtualBox Host-Only", true},
      {"en-VMware1", true},
      {"Npcap Loopback Adapter", true},
      {"PAN Bluetooth", true},
      {"Microsoft Teredo Adapter", true},
      {"Microsoft ISATAP Adapter", true},
      {"my-tailscale0", true},
      {"ZeroTier One", true},
      // Ordinary.
      {"en0", false},
      {"eth0", false},
      {"wlan0", false},      // starts with "w", not "wg"
      {"bridge100", false},  // not "br-"
      {"br0", false},
      {"en-tunnel", false},  // "tun" only counts at the start
      {"mytap0", false},
      {"llw0", false},
  };
  for (const auto& c : cases) {
    // The interface stands alone and there is no route, so no fallback can bring an excluded
    // address back: a result that isn't empty means the name was accepted.
    const bool chosen = !lan_addresses(fake({entry(c.name, "10.0.0.5")}, nullptr)).empty();
    EXPECT_EQ(chosen, !c.virtual_) << c.name;
  }
}

// Comparing with the remembered summary and replacing it must be one step. Otherwise two of the
// four threads could both find the choice new, and one of the 200 calls too many would log it.
TEST_F(NetifaceTest, ConcurrentCallersLogTheChoiceOnce) {
  const auto sources = fake({entry("en0", "10.0.0.5"), entry("en1", "10.0.1.5")}, "10.0.1.5");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing by reference works because the threads are joined before sources goes out of
    // scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(lan_addresses(sources).size(), 2u);
    });
  }
  // Joining also has to come before the log is read, as the stream must not be written to
  // meanwhile.
  for (auto& t : threads) t.join();
  EXPECT_EQ(take_lines(), std::vector<std::string>{"INFO reachable addresses: 10.0.1.5 (en1), 10.0.0.5 (en0)"});
}

// An entry has to pass four tests at once: a name starting with "awdl" in lower case, a running
// interface, IPv6, and an address within fe80::/10. That range runs from fe80 to febf, so febf::1
// is accepted while fe7f::1 and fec0::1 are not. In the row with several entries the first is down
// and the second is global, so the third wins, before a fourth that would also qualify.
TEST(NetifaceAwdl, FirstRunningAwdlInterfaceWithALinkLocalAddress) {
  struct Case {
    const char* what;
    std::vector<IfAddr> entries;
    const char* want;  // nullptr: nothing
  };
  const Case cases[] = {
      {"found", {entry("en0", "fe80::1"), entry("awdl0", "fe80::1c2a:3bff:fe4d:5e6f")}, "fe80::1c2a:3bff:fe4d:5e6f"},
      {"the name is compared case-sensitively", {entry("AWDL0", "fe80::1")}, nullptr},
      {"the interface must be running", {entry("awdl0", "fe80::1", false)}, nullptr},
      {"a global address is not link-local", {entry("awdl0", "2001:db8::1")}, nullptr},
      {"IPv4 does not count", {entry("awdl0", "169.254.1.1")}, nullptr},
      {"the top of fe80::/10", {entry("awdl0", "febf::1")}, "febf::1"},
      {"just above fe80::/10 (old site-local)", {entry("awdl0", "fec0::1")}, nullptr},
      {"just below fe80::/10", {entry("awdl0", "fe7f::1")}, nullptr},
      {"the bare name is long enough", {entry("awdl", "fe80::4")}, "fe80::4"},
      {"the low-latency WLAN interface is something else", {entry("llw0", "fe80::5")}, nullptr},
      {"the first that qualifies wins",
       {entry("awdl0", "fe80::1", false), entry("awdl1", "2001:db8::2"), entry("awdl1", "fe80::2"),
        entry("awdl0", "fe80::3")},
       "fe80::2"},
      {"nothing to find", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto entries = c.entries;
    auto found = awdl_link_local([entries] { return Result<std::vector<IfAddr>>(entries); });
    if (c.want) {
      // Ends the test if nothing was found, since the next line dereferences the result.
      ASSERT_TRUE(found.has_value()) << c.what;
      EXPECT_EQ(found->to_string(), c.want) << c.what;
    } else {
      // The text after the check is evaluated only if the check fails, and then there is a value
      // to print.
      EXPECT_FALSE(found.has_value()) << c.what << ": " << found->to_string();
    }
  }

  // A failed enumeration gives no address here, just as an empty list does.
  EXPECT_FALSE(awdl_link_local([] { return Result<std::vector<IfAddr>>(Error("getifaddrs")); }));
}

// The real enumerator and route probe inside the tests' private network
// namespace, where only loopback is up.
TEST_F(NetifaceTest, RealSystemWithOnlyLoopback) {
  // Goes to the operating system, so the outcome depends on the machine. The expectations below
  // hold only where nothing but loopback exists.
  auto listed = enumerate_interfaces();
  ASSERT_TRUE(listed.ok()) << listed.error().render();
  bool loopback_v4 = false;
  for (const auto& e : *listed) {
    // Any other interface means an ordinary environment; the test is skipped there rather than
    // failed, and the skip leaves the function at once.
    if (e.name != "lo") GTEST_SKIP() << "not in a private network namespace: " << e.name << " is present";
    loopback_v4 = loopback_v4 || (e.address == make_address("127.0.0.1") && e.running);
  }
  EXPECT_TRUE(loopback_v4);

  EXPECT_FALSE(route_probe().has_value());
  EXPECT_TRUE(lan_addresses().empty());
  // Loopback is dropped silently, so there is no DEBUG line even though the filter would let one
  // through.
  EXPECT_EQ(take_lines(), std::vector<std::string>{"INFO reachable addresses: none"});
  EXPECT_FALSE(awdl_link_local().has_value());
}

}  // namespace
}  // namespace pointwell::netiface
