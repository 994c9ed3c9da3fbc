#include "phone/server.h"

#include <gtest/gtest.h>

namespace pointwell {
namespace {

TEST(PeerAllowed, LocalNetworksOnly) {
  struct Case {
    const char* addr;
    bool allowed;
  };
  const Case cases[] = {
      {"192.168.1.20", true},
      {"10.0.0.5", true},
      {"172.31.255.1", true},
      {"172.16.0.1", true},
      {"169.254.3.3", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fd12::1", true},
      {"fc00::1", true},
      {"::ffff:192.168.1.20", true},  // IPv4-mapped: judged as IPv4
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"100.64.0.1", false},  // shared space
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"224.0.0.251", false},  // multicast
      {"169.253.1.1", false},
      {"192.169.1.1", false},
      {"2001:db8::1", false},
      {"fec0::1", false},
      {"ff02::fb", false},
      {"::ffff:8.8.8.8", false},
      {"::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::peer_allowed(asio::ip::make_address(c.addr)), c.allowed) << c.addr;
}

TEST(OriginAllowed, BrowsersOnlyFromTheAddressTheyDialled) {
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"http://192.168.1.20:1978", "192.168.1.20:1978", true},  // the phone naming what it dialled
      {"http://127.0.0.1", "127.0.0.1:1978", true},
      {"http://[fe80::1]:1978", "[fe80::1]:1978", true},
      {"http://localhost:8080", "localhost:1978", true},
      {"http://Studio.local", "studio.local:1978", true},  // case does not matter
      {"http://studio.local.", "studio.local.:1978", true},
      {"https://evil.example", "127.0.0.1:1978", false},    // another site
      {"http://evil.example", "evil.example:1978", false},  // rebinding: not an address or .local
      {"http://127.0.0.1.evil.example", "127.0.0.1.evil.example", false},
      {"http://192.168.1.20", "192.168.1.21:1978", false},  // hosts differ
      {"null", "127.0.0.1:1978", false},                    // sandboxed frame
      {"", "127.0.0.1:1978", false},
      {"http://local", "local:1978", false},
      {"http://x.localhost", "x.localhost:1978", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::origin_allowed(c.origin, c.host), c.allowed) << c.origin << " / " << c.host;
}

}  // namespace
}  // namespace pointwell
