#include "base/peer_key.h"

#include <gtest/gtest.h>

namespace pointwell {
namespace {

namespace ip = boost::asio::ip;

TEST(PeerKey, CountsIpv6ByItsSlash64AndMappedAddressesAsIpv4) {
  struct Case {
    const char* addr;
    const char* key;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"fd12:3456:789a:1::1", "fd12:3456:789a:1::"},
      {"fd12:3456:789a:1:ffff:eeee:dddd:cccc", "fd12:3456:789a:1::"},
      {"fe80::1%1", "fe80::"},
      {"::1", "::"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_key(ip::make_address(c.addr)), ip::make_address(c.key)) << c.addr;
  EXPECT_NE(peer_key(ip::make_address("fd12:3456:789a:1::1")), peer_key(ip::make_address("fd12:3456:789a:2::1")));
}

}  // namespace
}  // namespace pointwell
