// Facts about this computer's network interfaces.
//
// `lan_addresses` picks the IPv4 addresses worth giving to a phone on the same
// network, best first: the mDNS advertisement publishes them, its supervisor
// re-reads them every few seconds, and the pairing link takes the first one.
// `awdl_link_local` finds the IPv6 link-local address of the Apple Wireless
// Direct Link interface, which the advertisement adds when there is one.
// `hardware_address` gives the computer's MAC address for the session's
// `welcome`.
//
// Both selections read the system through `Sources` (an interface enumerator
// and a route probe); the overloads without arguments use the real ones, and
// tests pass made-up ones.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "base/error.h"

namespace pointwell::netiface {

using Ipv4 = boost::asio::ip::address_v4;
using Ipv6 = boost::asio::ip::address_v6;

// One address of one interface, as the enumerator reports it.
struct IfAddr {
  // The interface name exactly as the system spells it ("en0", "awdl0").
  std::string name;
  boost::asio::ip::address address;
  // Whether the interface is up and running.
  bool running = false;
};

// Every interface address of this computer, in the system's order; an
// interface with several addresses appears once per address.
using Enumerate = std::function<Result<std::vector<IfAddr>>()>;
// The local address the system would send from towards the internet, or
// nothing when there is no route.
using RouteProbe = std::function<std::optional<Ipv4>()>;

struct Sources {
  Enumerate enumerate;
  RouteProbe route_probe;
};

// The real enumerator (getifaddrs). Only IPv4 and IPv6 entries are listed.
// Fails with the system error when the list cannot be read.
Result<std::vector<IfAddr>> enumerate_interfaces();

// The real route probe: a UDP socket bound to 0.0.0.0:0 and connected to
// 8.8.8.8:80, asked for its local address. Connecting a UDP socket sends
// nothing; it only chooses the route and with it the source address. Nothing
// when any step fails (no default route, offline).
std::optional<Ipv4> route_probe();

// `enumerate_interfaces` and `route_probe`.
Sources system_sources();

// The IPv4 addresses a phone on the local network can reach, best first:
// addresses of ordinary interfaces that are up and running (not container
// bridges, virtual machine networks, tunnels and the like, judged by the
// interface name), the one the
// route probe prefers first, the rest in enumeration order. Never fails:
//  - an enumeration failure is logged at WARN and counts as no interfaces;
//  - when no ordinary interface has an address but the route probe found a
//    usable one, that address alone is returned (with a WARN);
//  - otherwise an empty list.
// Logs the ignored addresses at DEBUG on every call, and the chosen ones at
// INFO only when they differ from the last INFO line of the process.
// Callable from any thread.
std::vector<Ipv4> lan_addresses(const Sources& sources);
std::vector<Ipv4> lan_addresses();

// The address phones are told to dial: the first of `lan_addresses`, or
// "127.0.0.1" when there is none.
std::string lan_ip();

// Forgets the chosen addresses last logged, so that the next call to
// `lan_addresses` logs them again. For tests.
void reset_summary_for_testing();

// The address of the first entry whose interface name starts with "awdl"
// (case-sensitive), whose interface is running, and whose address is IPv6 in
// fe80::/10. Nothing when there is none or the enumeration fails.
std::optional<Ipv6> awdl_link_local(const Enumerate& enumerate);
std::optional<Ipv6> awdl_link_local();

// The computer's hardware (MAC) address as lower-case colon-separated hex,
// taken from the first interface by name that has a non-zero one and is not
// loopback; nothing when none can be read. Stable for a given computer.
std::optional<std::string> hardware_address();

// True when an ordinary listener on 0.0.0.0:port can be opened (it is closed
// again at once): nothing else holds the port.
bool port_is_free(uint16_t port);

}  // namespace pointwell::netiface
