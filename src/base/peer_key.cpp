#include "base/peer_key.h"

namespace pointwell {

namespace ip = boost::asio::ip;

ip::address peer_key(const ip::address& addr) {
  if (addr.is_v4()) return addr;
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes);
}

}  // namespace pointwell
