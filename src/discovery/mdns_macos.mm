// The mDNS responder on macOS: the system's DNS-SD service (dns_sd.h).
//
// A responder is one connection to the service on a serial dispatch queue of
// its own; its address records and its service share that connection, so
// deallocating the connection withdraws them all. A browser processes its
// connection's results itself, inside `next`, with select() for the time
// limit.
#include "discovery/mdns.h"

#include <dispatch/dispatch.h>
#include <dns_sd.h>
#include <net/if.h>
#include <sys/select.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "base/logging.h"

namespace pointwell::mdns {
namespace {

logging::Logger& logger() {
  static auto l = logging::get("pointwell_server::mdns");
  return l;
}

Error dnssd_error(const char* what, DNSServiceErrorType code) {
  return Error(std::string(what) + " failed (DNS-SD error " + std::to_string(code) + ")");
}

// "_tapdesk._tcp.local." → ("_tapdesk._tcp", "local.").
std::pair<std::string, std::string> split_type(const std::string& type) {
  size_t second = type.find('.', type.find('.') + 1);
  if (second == std::string::npos) return {type, "local."};
  return {type.substr(0, second), type.substr(second + 1)};
}

class DnssdResponder final : public Responder {
 public:
  DnssdResponder() : queue_(dispatch_queue_create("pointwell.mdns", DISPATCH_QUEUE_SERIAL)) {}
  ~DnssdResponder() override { (void)shutdown(); }

  Status include_peer_to_peer() override {
    awdl_ = true;
    return {};
  }

  Status register_service(const ServiceRecord& record) override {
    if (connection_) return Error("a record is registered on this responder already");
    DNSServiceErrorType err = DNSServiceCreateConnection(&connection_);
    if (err != kDNSServiceErr_NoError) {
      connection_ = nullptr;
      return dnssd_error("DNSServiceCreateConnection", err);
    }
    const DNSServiceFlags extra = awdl_ ? kDNSServiceFlagsIncludeAWDL : 0;

    for (const auto& address : record.addresses) {
      DNSRecordRef ref = nullptr;
      uint16_t rrtype;
      std::string data;
      uint32_t iface = kDNSServiceInterfaceIndexAny;
      if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        rrtype = kDNSServiceType_A;
        data.assign(bytes.begin(), bytes.end());
      } else {
        auto v6 = address.to_v6();
        auto bytes = v6.to_bytes();
        rrtype = kDNSServiceType_AAAA;
        data.assign(bytes.begin(), bytes.end());
        // The link-local address belongs to the peer-to-peer interface.
        // Without one (index 0 would mean every interface) it is left out.
        if (v6.is_link_local()) {
          iface = if_nametoindex("awdl0");
          if (iface == 0) continue;
        }
      }
      err = DNSServiceRegisterRecord(connection_, &ref, kDNSServiceFlagsShared | extra, iface, record.host.c_str(),
                                     rrtype, kDNSServiceClass_IN, static_cast<uint16_t>(data.size()), data.data(), 120,
                                     &DnssdResponder::record_reply, this);
      if (err != kDNSServiceErr_NoError) {
        (void)shutdown();
        return dnssd_error("DNSServiceRegisterRecord", err).context("adding the address " + address.to_string());
      }
    }

    TXTRecordRef txt;
    TXTRecordCreate(&txt, 0, nullptr);
    for (const auto& [key, value] : record.txt)
      TXTRecordSetValue(&txt, key.c_str(), static_cast<uint8_t>(value.size()), value.data());
    auto [type, domain] = split_type(record.type);
    service_ = connection_;
    err = DNSServiceRegister(
        &service_, kDNSServiceFlagsShareConnection | extra, kDNSServiceInterfaceIndexAny, record.instance.c_str(),
        type.c_str(), domain.c_str(), record.addresses.empty() ? nullptr : record.host.c_str(), htons(record.port),
        TXTRecordGetLength(&txt), TXTRecordGetBytesPtr(&txt), &DnssdResponder::service_reply, this);
    TXTRecordDeallocate(&txt);
    if (err != kDNSServiceErr_NoError) {
      service_ = nullptr;
      (void)shutdown();
      return dnssd_error("DNSServiceRegister", err);
    }
    err = DNSServiceSetDispatchQueue(connection_, queue_);
    if (err != kDNSServiceErr_NoError) {
      (void)shutdown();
      return dnssd_error("DNSServiceSetDispatchQueue", err);
    }
    return {};
  }

  Status shutdown() override {
    if (!connection_) return {};
    DNSServiceRef connection = connection_;
    connection_ = nullptr;
    service_ = nullptr;
    // A connection served on a queue is deallocated on that queue.
    dispatch_sync(queue_, ^{ DNSServiceRefDeallocate(connection); });
    return {};
  }

  bool failed() const override { return failed_.load(); }

 private:
  // The daemon's answers arrive on the queue, also long after registration
  // (kDNSServiceErr_ServiceNotRunning when mDNSResponder restarts): any
  // error marks this responder dead so the supervisor replaces it.
  static void record_reply(DNSServiceRef, DNSRecordRef, DNSServiceFlags, DNSServiceErrorType err, void* context) {
    if (err == kDNSServiceErr_NoError) return;
    logger()->warn("mDNS address record refused (DNS-SD error {})", err);
    static_cast<DnssdResponder*>(context)->failed_ = true;
  }
  static void service_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType err, const char* name, const char*,
                            const char*, void* context) {
    if (err != kDNSServiceErr_NoError) {
      logger()->warn("mDNS service refused (DNS-SD error {})", err);
      static_cast<DnssdResponder*>(context)->failed_ = true;
    } else {
      logger()->debug("mDNS service registered as \"{}\"", name);
    }
  }

  std::atomic<bool> failed_{false};

  dispatch_queue_t queue_;
  DNSServiceRef connection_ = nullptr;
  DNSServiceRef service_ = nullptr;
  bool awdl_ = false;
};

class DnssdBrowser final : public Browser {
 public:
  ~DnssdBrowser() override { shutdown(); }

  Status start() {
    DNSServiceErrorType err = DNSServiceCreateConnection(&connection_);
    if (err != kDNSServiceErr_NoError) {
      connection_ = nullptr;
      return dnssd_error("DNSServiceCreateConnection", err);
    }
    return {};
  }

  Status browse(const std::string& type) override {
    auto [t, domain] = split_type(type);
    browse_ = connection_;
    DNSServiceErrorType err = DNSServiceBrowse(&browse_, kDNSServiceFlagsShareConnection, kDNSServiceInterfaceIndexAny,
                                               t.c_str(), domain.c_str(), &DnssdBrowser::browsed, this);
    if (err != kDNSServiceErr_NoError) {
      browse_ = nullptr;
      return dnssd_error("DNSServiceBrowse", err);
    }
    return {};
  }

  std::optional<BrowseEvent> next(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events_.empty() && connection_ && !ended_) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int fd = DNSServiceRefSockFD(connection_);
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(fd, &fds);
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      const int ready = select(fd + 1, &fds, nullptr, nullptr, &tv);
      if (ready < 0 && errno != EINTR) ended_ = true;
      if (ready > 0 && DNSServiceProcessResult(connection_) != kDNSServiceErr_NoError) ended_ = true;
    }
    if (events_.empty()) return std::nullopt;
    BrowseEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  void shutdown() override {
    if (connection_) DNSServiceRefDeallocate(connection_);
    connection_ = nullptr;
    browse_ = nullptr;
    ended_ = true;
    for (auto* p : pending_) delete p;
    pending_.clear();
  }

 private:
  struct Pending {
    DnssdBrowser* self;
    std::string full_name;
  };

  static void browsed(DNSServiceRef, DNSServiceFlags flags, uint32_t iface, DNSServiceErrorType err, const char* name,
                      const char* type, const char* domain, void* ctx) {
    auto* me = static_cast<DnssdBrowser*>(ctx);
    if (err != kDNSServiceErr_NoError) {
      me->ended_ = true;
      return;
    }
    if ((flags & kDNSServiceFlagsAdd) && iface != kDNSServiceInterfaceIndexLocalOnly) {
      // The name as given here is not escaped; the resolver's is.
      auto* pending = new Pending{me, std::string(name) + "." + type + domain};
      DNSServiceRef resolve = me->connection_;
      if (DNSServiceResolve(&resolve, kDNSServiceFlagsShareConnection, iface, name, type, domain,
                            &DnssdBrowser::resolved, pending) != kDNSServiceErr_NoError) {
        delete pending;
      } else {
        me->pending_.push_back(pending);
      }
    }
    me->events_.push_back(BrowseEvent{BrowseEvent::Kind::Other, {}});
  }

  static void resolved(DNSServiceRef, DNSServiceFlags, uint32_t iface, DNSServiceErrorType err, const char*,
                       const char*, uint16_t, uint16_t, const unsigned char*, void* ctx) {
    auto* pending = static_cast<Pending*>(ctx);
    char name[IF_NAMESIZE + 1] = {};
    const bool loopback = iface == kDNSServiceInterfaceIndexLocalOnly ||
                          (if_indextoname(iface, name) && std::string(name).rfind("lo", 0) == 0);
    BrowseEvent e;
    if (err == kDNSServiceErr_NoError && !loopback) {
      e.kind = BrowseEvent::Kind::Resolved;
      e.full_name = pending->full_name;
    }
    pending->self->events_.push_back(std::move(e));
  }

  DNSServiceRef connection_ = nullptr;
  DNSServiceRef browse_ = nullptr;
  std::deque<BrowseEvent> events_;
  std::vector<Pending*> pending_;
  bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<Responder>> make_responder() {
  return std::unique_ptr<Responder>(std::make_unique<DnssdResponder>());
}

Result<std::unique_ptr<Browser>> make_browser() {
  auto browser = std::make_unique<DnssdBrowser>();
  if (auto s = browser->start(); !s.ok()) return std::move(s).error();
  return std::unique_ptr<Browser>(std::move(browser));
}

}  // namespace pointwell::mdns
