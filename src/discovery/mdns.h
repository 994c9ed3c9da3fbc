// The mDNS/DNS-SD responder, as discovery and the local-network self-check
// use it: publish one service record, and browse for a service type.
//
// Each responder is a complete, independent stack with threads of its own
// (avahi-core embedded in the process on Linux, the system's DNS-SD service
// on macOS). The advertisement builds a brand-new one for every
// (re)registration; the self-check builds a short-lived second one to browse.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"

namespace pointwell::mdns {

// One DNS-SD service record.
struct ServiceRecord {
  // The full service type, "_tapdesk._tcp.local.".
  std::string type;
  // The instance name (one DNS label, at most 63 bytes of UTF-8).
  std::string instance;
  // The host name the service points at, "{label}.local.".
  std::string host;
  uint16_t port = 0;
  // The host's addresses, in order. Empty: the responder publishes the
  // addresses it detects itself, under the host name it derives from `host`.
  std::vector<boost::asio::ip::address> addresses;
  // TXT properties in wire order.
  std::vector<std::pair<std::string, std::string>> txt;
};

class Responder {
 public:
  virtual ~Responder() = default;

  // Asks the responder to answer over Apple's peer-to-peer (AWDL) interfaces
  // as well. Fails where the platform has no such interface.
  virtual Status include_peer_to_peer() = 0;

  // Publishes `record`. Fails when the responder refuses it (an invalid name,
  // no usable network stack); conflicts found later on the network are
  // resolved by the responder (a name collision gets an alternative name).
  virtual Status register_service(const ServiceRecord& record) = 0;

  // Withdraws the record and stops the responder's threads. Safe to call
  // more than once; the destructor calls it.
  virtual Status shutdown() = 0;

  // True once the responder has stopped serving the record after it was
  // registered (its daemon went away or refused the record later on): the
  // supervisor then builds a fresh one. Callable from any thread.
  virtual bool failed() const { return false; }
};

// What a browse reports.
struct BrowseEvent {
  enum class Kind {
    // A service of the browsed type was resolved on a network interface
    // (loopback results are never reported).
    Resolved,
    // Anything else: a service gone, the end of the initial burst.
    Other,
  };
  Kind kind = Kind::Other;
  // For `Resolved`: "{instance}.{type}", the type with its domain and final
  // dot ("Studio._tapdesk._tcp.local."); the instance is not escaped.
  std::string full_name;
};

class Browser {
 public:
  virtual ~Browser() = default;

  // Starts browsing for `type` ("_tapdesk._tcp.local."), resolving every
  // instance found.
  virtual Status browse(const std::string& type) = 0;

  // The next event, waiting at most `timeout`; nothing when the time is up or
  // the browse has ended.
  virtual std::optional<BrowseEvent> next(std::chrono::milliseconds timeout) = 0;

  // Stops browsing and the browser's threads. Safe to call more than once.
  virtual void shutdown() = 0;
};

// A new responder of this platform; an error when none can be started.
Result<std::unique_ptr<Responder>> make_responder();

// A new, independent responder used only for browsing.
Result<std::unique_ptr<Browser>> make_browser();

}  // namespace pointwell::mdns
