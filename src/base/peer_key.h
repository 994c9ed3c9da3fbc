// Peers counted by who they are rather than by their exact address.
//
// An IPv4 address is one host. An IPv6 host usually owns a whole /64 and can
// draw as many addresses from it as it likes, so limits and cooldowns that
// are meant per host count the /64. An IPv4-mapped IPv6 address is its IPv4
// address.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace pointwell {

// IPv4 (and IPv4-mapped) addresses as IPv4; IPv6 addresses with their last
// 64 bits cleared and no scope.
boost::asio::ip::address peer_key(const boost::asio::ip::address& addr);

}  // namespace pointwell
