// How phones find this server: one DNS-SD service record on multicast DNS,
// and the supervisor thread that keeps it truthful as the computer changes
// networks.
//
// `advertise` is called once at start-up. It registers the record on a fresh
// responder, then hands the responder to the "mdns-address-watch" thread,
// which re-reads the reachable addresses every 10 seconds and rebuilds the
// responder (always a brand-new one) when they change, when the network
// comes back after an outage, and every ten minutes regardless. It also
// starts the local-network self-check (localnet.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "discovery/mdns.h"

namespace pointwell::discovery {

// The service type phones browse for.
inline constexpr const char* kServiceType = "_tapdesk._tcp.local.";
// The port at which the instance name is the bare server name.
inline constexpr uint16_t kDefaultPort = 1978;
// A DNS label holds at most this many bytes.
inline constexpr size_t kMaxLabelBytes = 63;

using Addresses = std::vector<boost::asio::ip::address>;

// What the service record is built from.
struct Advert {
  std::string name;  // the instance name
  std::string host;  // "{label}.local."
  std::string id;    // the server id
  std::string os;    // "macos" or "linux"
  std::string ver;
  uint16_t port = 0;

  // The service record for `addresses` (none: the responder's own address
  // detection). TXT properties proto, os, ver, id in that order. Fails with
  // "building service info" when a name cannot go into a record.
  Result<mdns::ServiceRecord> info(const Addresses& addresses) const;
};

// `text` cut to at most `max_bytes` bytes without splitting a UTF-8
// character.
std::string truncate_utf8(std::string_view text, size_t max_bytes);

// The host label from the system host name (nothing when it could not be
// read): invalid UTF-8 replaced, every trailing ".local" (and final dot)
// removed, at most 63 bytes; "tapdesk" when nothing is left.
std::string host_label(const std::optional<std::string>& system_host_name);

// The instance name: the server name alone on the default port, otherwise
// "{name} (port {port})"; the name is shortened (on a character boundary) so
// that the whole fits one DNS label. An empty name becomes "Pointwell".
std::string instance_name(std::string_view server_name, uint16_t port);

// Who the server is, as its record tells the phones: the configured name,
// port and server id.
struct Identity {
  std::string name;
  uint16_t port = 0;
  std::string server_id;
};

// The Advert for an identity and a host label.
Advert make_advert(const Identity& who, const std::string& label);

// The IPv4 addresses a phone can reach (netiface::lan_addresses), followed
// by the AWDL link-local IPv6 address when there is one.
Addresses advertised_addresses();

// Whether the advertised list holds any address other than an IPv6
// link-local one.
bool has_routable_address();
bool has_routable_address(const Addresses& addresses);

// The addresses in their standard text forms joined by ", ".
std::string describe(const Addresses& addresses);

// The supervisor's and rebuild's intervals. Tests shorten them through the
// POINTWELL_TEST_MDNS_TIMING environment variable ("check=500,refresh=3000,
// pause=50", milliseconds); nothing else sets it.
struct Timing {
  std::chrono::milliseconds check{10'000};
  std::chrono::milliseconds refresh{600'000};
  std::chrono::milliseconds pause{250};
  static Timing from_env();
};

// The overrides in POINTWELL_TEST_MDNS_TIMING, by key; empty when unset.
// Malformed items are skipped.
std::map<std::string, std::chrono::milliseconds> test_timing_overrides();

// What the advertisement needs from the system; tests replace each.
struct Services {
  std::function<Result<std::unique_ptr<mdns::Responder>>()> make_responder;
  std::function<Addresses()> addresses;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  Timing timing;

  // The real responder, addresses, sleep and clock.
  static Services system();
};

// A new responder, asked to answer over AWDL too (a refusal is only logged
// at WARN). Fails with the context "starting mDNS daemon".
Result<std::unique_ptr<mdns::Responder>> fresh_daemon(const Services& services);

// Shuts `old` down and registers the record for `addresses` on a fresh
// responder, which it returns. When the record cannot be built, fails before
// touching `old`; a failure after that leaves `old` shut down.
Result<std::unique_ptr<mdns::Responder>> rebuild(mdns::Responder& old, const Advert& advert, const Addresses& addresses,
                                                 const Services& services);

// The supervisor's state and its check. `run` is the thread's endless loop;
// `check` is one 10-second check, exposed for tests.
class Supervisor {
 public:
  Supervisor(std::unique_ptr<mdns::Responder> current, Advert advert, Addresses registered, Services services);

  // Never returns: `round` after `round`.
  [[noreturn]] void run();

  // Checks every interval until an exception escapes; then logs it, waits
  // one interval, rebuilds the responder with fresh addresses and returns.
  void round();

  // Compares the addresses with the registered ones and rebuilds when there
  // is a reason to.
  void check();

  // Remembers now as the time of the last build (the loop's first step).
  void mark_built();

  // After an exception: rebuild with fresh addresses, keeping the
  // registered list as it was.
  void recover();

  const Addresses& registered() const { return registered_; }
  bool no_address() const { return no_address_; }
  mdns::Responder* current() const { return current_.get(); }

 private:
  std::unique_ptr<mdns::Responder> current_;
  Advert advert_;
  Addresses registered_;
  Services services_;
  std::chrono::steady_clock::time_point last_build_;
  bool no_address_ = false;
};

// Starts the self-check for an instance name and service type (localnet).
using StartSelfCheck = std::function<void(const std::string& instance, const std::string& type)>;

// Registers the service record and starts the supervisor and the self-check.
// Fails with "starting mDNS daemon" or "registering mDNS service".
Status advertise(const Identity& who);
Status advertise(const Identity& who, const Services& services, const std::optional<std::string>& system_host_name,
                 const StartSelfCheck& start_self_check);

}  // namespace pointwell::discovery
