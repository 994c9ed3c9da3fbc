// The mDNS responder on Linux: avahi-core embedded in the process (no daemon,
// no D-Bus), each responder on a threaded poll of its own.
//
// avahi's objects may only be touched on the poll thread or under the poll's
// lock. Records are added from the server callback once the server runs, so
// registration waits (briefly) for that callback to report.
#include "discovery/mdns.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "base/logging.h"
#include "base/text.h"

namespace pointwell::mdns {
namespace {

logging::Logger& logger() {
  static auto l = logging::get("pointwell_server::mdns");
  return l;
}

// avahi's own log lines join ours: its errors as warnings, the rest (such as
// the notice that a second stack shares port 5353) at debug.
void avahi_log_to_ours(AvahiLogLevel level, const char* text) {
  if (level == AVAHI_LOG_ERROR) logger()->warn("avahi: {}", lossy_utf8(text));
  else logger()->debug("avahi: {}", lossy_utf8(text));
}

// avahi has one log function for the whole process, while responders and browsers are made on
// different threads; call_once installs it a single time.
void route_avahi_log() {
  static std::once_flag once;
  std::call_once(once, [] { avahi_set_log_function(avahi_log_to_ours); });
}

Error avahi_error(int code) { return Error(avahi_strerror(code)); }

// "_tapdesk._tcp.local." → ("_tapdesk._tcp", "local").
std::pair<std::string, std::string> split_type(std::string type) {
  while (!type.empty() && type.back() == '.') type.pop_back();
  // The service type is the two labels that start with "_".
  size_t second = type.find('.', type.find('.') + 1);
  // With fewer than two dots there is no domain part: "_tapdesk._tcp" gives ("_tapdesk._tcp",
  // "local").
  if (second == std::string::npos) return {type, "local"};
  // In "_tapdesk._tcp.local" the dots are at 8 and 13, so the type is the first 13 bytes and the
  // domain starts at 14.
  return {type.substr(0, second), type.substr(second + 1)};
}

std::string without_final_dot(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

AvahiAddress to_avahi(const boost::asio::ip::address& a) {
  AvahiAddress out{};
  if (a.is_v4()) {
    out.proto = AVAHI_PROTO_INET;
    auto bytes = a.to_v4().to_bytes();
    // Both sides hold the address in network byte order, so the bytes are copied as they are;
    // swapping them would publish a wrong address.
    std::memcpy(&out.data.ipv4.address, bytes.data(), 4);
  } else {
    out.proto = AVAHI_PROTO_INET6;
    auto bytes = a.to_v6().to_bytes();
    std::memcpy(out.data.ipv6.address, bytes.data(), 16);
  }
  return out;
}

// The threaded poll every responder and browser runs on.
class Poll {
 public:
  // The pointer is null when avahi cannot create the poll. Check `ok()` before `api()` or
  // `start()`, which pass it on unchecked.
  Poll() : poll_(avahi_threaded_poll_new()) {}
  ~Poll() {
    stop();
    if (poll_) avahi_threaded_poll_free(poll_);
  }
  bool ok() const { return poll_ != nullptr; }
  const AvahiPoll* api() const { return avahi_threaded_poll_get(poll_); }
  Status start() {
    if (avahi_threaded_poll_start(poll_) < 0) return Error("starting the mDNS thread failed");
    started_ = true;
    return {};
  }
  // Waits for the poll thread to end, so no callback runs afterwards and avahi's objects can be
  // freed without the lock. Must not be called from a callback, as the thread would wait for
  // itself. `started_` makes a second call do nothing.
  void stop() {
    if (started_) avahi_threaded_poll_stop(poll_);
    started_ = false;
  }
  // Does nothing while no poll thread runs, as there is nobody to exclude. Callbacks must not call
  // it: the poll already holds its lock around them.
  void lock() {
    if (started_) avahi_threaded_poll_lock(poll_);
  }
  void unlock() {
    if (started_) avahi_threaded_poll_unlock(poll_);
  }

 private:
  AvahiThreadedPoll* poll_;
  bool started_ = false;
};

// A server configuration that publishes nothing but what we add.
void quiet_config(AvahiServerConfig& config) {
  // The defaults must come first, since this call overwrites the whole struct. `publish_addresses`
  // is not set here, so each caller chooses it.
  avahi_server_config_init(&config);
  config.publish_hinfo = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  // Lets this stack share port 5353 with the system's own responder and with the self-check's
  // second stack.
  config.disallow_other_stacks = 0;
  config.enable_wide_area = 0;
  config.use_ipv4 = 1;
  config.use_ipv6 = 1;
}

// Two threads meet here. The caller fills in the record and names before the server exists and
// then waits in `register_service`; the server and group callbacks add the records and handle name
// collisions. Only `result_` (under `mutex_`) and the atomic `failed_` pass news from the
// callbacks to other threads, and `shutdown` touches the rest only after the poll has stopped.
class AvahiResponder final : public Responder {
 public:
  AvahiResponder() = default;
  ~AvahiResponder() override { (void)shutdown(); }

  bool ok() const { return poll_.ok(); }

  Status include_peer_to_peer() override { return Error("this platform has no AWDL interface"); }

  Status register_service(const ServiceRecord& record) override {
    // `server_` stays set even when the registration failed after the server was created, so
    // another try needs a new responder.
    if (server_) return Error("a record is registered on this responder already");
    // The callbacks read the record and the names, so all of them are stored before the server is
    // created.
    record_ = record;
    auto [type, domain] = split_type(record.type);
    type_ = type;
    domain_ = domain;
    name_ = record.instance;
    host_ = without_final_dot(record.host);

    if (!poll_.ok()) return Error("could not create the mDNS event loop");
    AvahiServerConfig config;
    quiet_config(config);
    // With no addresses of our own, the responder publishes what it detects
    // under its host name, which is our host label.
    config.publish_addresses = record.addresses.empty() ? 1 : 0;
    // The server wants a single label: "studio.local" gives "studio".
    std::string label = host_.substr(0, host_.find('.'));
    avahi_free(config.host_name);
    // avahi_server_config_free releases this string with avahi's own allocator, so it has to come
    // from avahi_strdup.
    config.host_name = avahi_strdup(label.c_str());
    int error = 0;
    server_ = avahi_server_new(poll_.api(), &config, &AvahiResponder::server_changed, this, &error);
    // The server keeps its own copy of the configuration, so ours is freed at once, whether or not
    // the server was created.
    avahi_server_config_free(&config);
    if (!server_) return avahi_error(error).context("starting the mDNS responder");

    std::unique_lock lock(mutex_);
    // The server reports from its callback only once the poll thread runs.
    if (auto s = poll_.start(); !s.ok()) return s;
    // The predicate also catches a result stored before the wait begins. An ok result means that
    // the records were committed; avahi still probes the name afterwards, and a collision found
    // then arrives in `on_group`.
    const bool reported = reported_.wait_for(lock, std::chrono::seconds(5), [&] { return result_.has_value(); });
    if (!reported) return Error("the mDNS responder did not start within 5 s");
    return *result_;
  }

  Status shutdown() override {
    // avahi's order: stop the loop, free the records, the server, the loop.
    poll_.stop();
    if (group_) avahi_s_entry_group_free(group_);
    group_ = nullptr;
    if (server_) avahi_server_free(server_);
    // Cleared pointers let the destructor repeat the shutdown without freeing anything twice.
    server_ = nullptr;
    return {};
  }

  bool failed() const override { return failed_.load(); }

 private:
  static void server_changed(AvahiServer* s, AvahiServerState state, void* self) {
    static_cast<AvahiResponder*>(self)->on_server(s, state);
  }
  static void group_changed(AvahiServer*, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiResponder*>(self)->on_group(g, state);
  }

  // True only after a successful registration. Takes `mutex_`, which is not recursive, so it must
  // not be called with that lock held.
  bool registered() {
    std::lock_guard lock(mutex_);
    return result_.has_value() && result_->ok();
  }

  void report(Status s) {
    std::lock_guard lock(mutex_);
    // The first result wins, because `register_service` waits for just one; later reports are
    // dropped.
    if (!result_) {
      result_ = std::move(s);
      reported_.notify_all();
    }
  }

  void on_server(AvahiServer* s, AvahiServerState state) {
    switch (state) {
      // This state can be entered again after a host name change; `add_records` then finds its
      // group and adds nothing.
      case AVAHI_SERVER_RUNNING: report(add_records(s)); break;
      case AVAHI_SERVER_COLLISION: {
        // Another host owns our host name: take an alternative one.
        char* alt = avahi_alternative_host_name(avahi_server_get_host_name(s));
        logger()->warn("mDNS host name taken on the network; now {}", lossy_utf8(alt));
        // For "studio" the alternative is "studio-2". Nothing is reported here: avahi tries the
        // new name and enters the running state if it is free, and a caller still in
        // `register_service` goes on waiting within its 5 s.
        avahi_server_set_host_name(s, alt);
        avahi_free(alt);
        break;
      }
      case AVAHI_SERVER_FAILURE:
        // After registration this means the record is no longer served.
        if (registered()) failed_ = true;
        // Reaches the caller only if no result was given before. After a successful registration
        // the news travels through `failed_` instead.
        report(avahi_error(avahi_server_errno(s)));
        break;
      default: break;
    }
  }

  void on_group(AvahiSEntryGroup* g, AvahiEntryGroupState state) {
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      char* alt = avahi_alternative_service_name(name_.c_str());
      logger()->warn("mDNS service name \"{}\" taken on the network; now \"{}\"", name_, lossy_utf8(alt));
      // `fill_group` publishes under `name_`, so the new name (for "Studio", "Studio #2") must be
      // stored before it is called.
      name_ = alt;
      avahi_free(alt);
      // Drops the group's records but keeps the group itself, so `fill_group` can add the
      // addresses and the service to it again.
      avahi_s_entry_group_reset(g);
      if (auto s = fill_group(server_); !s.ok())
        logger()->warn("re-registering under another name failed: {}", s.error().render());
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      // The supervisor may ask `failed()` from its own thread; once this is true it can replace
      // the responder. It is never set back to false.
      failed_ = true;
      logger()->warn("mDNS registration failed: {}", avahi_strerror(avahi_server_errno(server_)));
    }
  }

  Status add_records(AvahiServer* s) {
    // An existing group means the records were added before; a second set would duplicate them.
    if (group_) return {};
    group_ = avahi_s_entry_group_new(s, &AvahiResponder::group_changed, this);
    if (!group_) return avahi_error(avahi_server_errno(s));
    return fill_group(s);
  }

  // Collects the addresses and the service in the group and commits at the end. Until the commit
  // nothing is announced, so an error on the way leaves no half-published record.
  Status fill_group(AvahiServer* s) {
    for (const auto& address : record_.addresses) {
      AvahiAddress a = to_avahi(address);
      // No reverse (PTR) records: the addresses may be shared with the
      // system's own responder.
      int r = avahi_server_add_address(s, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                       host_.c_str(), &a);
      if (r < 0) return avahi_error(r).context("adding the address " + address.to_string());
    }
    // avahi puts the list on the wire last item first and every add
    // prepends, so adding in wire order keeps it.
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : record_.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    // A null host makes avahi point the service at the server's own host name, whose addresses it
    // publishes itself because `publish_addresses` was set for this case.
    const char* host = record_.addresses.empty() ? nullptr : host_.c_str();
    int r = avahi_server_add_service_strlst(s, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                            name_.c_str(), type_.c_str(), domain_.c_str(), host, record_.port, txt);
    // The service holds its own copy of the list. Freeing ours before looking at `r` covers the
    // error path too.
    avahi_string_list_free(txt);
    if (r < 0) return avahi_error(r).context("adding the service");
    r = avahi_s_entry_group_commit(group_);
    if (r < 0) return avahi_error(r).context("committing the records");
    return {};
  }

  Poll poll_;
  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  ServiceRecord record_;
  std::string type_, domain_, name_, host_;

  std::mutex mutex_;
  std::condition_variable reported_;
  // Empty until the first report; guarded by `mutex_`.
  std::optional<Status> result_;
  std::atomic<bool> failed_{false};
};

// The names of this computer's loopback interfaces, read afresh.
std::set<std::string> loopback_names() {
  std::set<std::string> names;
  ifaddrs* list = nullptr;
  // On failure the set is empty, and so no interface is taken for loopback.
  if (::getifaddrs(&list) != 0) return names;
  for (ifaddrs* a = list; a; a = a->ifa_next)
    if (a->ifa_name && (a->ifa_flags & IFF_LOOPBACK)) names.insert(a->ifa_name);
  ::freeifaddrs(list);
  return names;
}

// The callbacks on the poll thread turn avahi's news into events in a queue, and `next` takes them
// out on the caller's thread. `mutex_` guards only the queue and `ended_`; the avahi objects are
// covered by the poll's lock or by the poll being stopped. Call `start` before `browse`.
class AvahiBrowser final : public Browser {
 public:
  ~AvahiBrowser() override { shutdown(); }

  Status start() {
    if (!poll_.ok()) return Error("could not create the mDNS event loop");
    AvahiServerConfig config;
    quiet_config(config);
    config.publish_addresses = 0;
    // This stack only listens; it puts no records of its own on the network.
    config.disable_publishing = 1;
    int error = 0;
    server_ = avahi_server_new(poll_.api(), &config, nullptr, nullptr, &error);
    avahi_server_config_free(&config);
    if (!server_) return avahi_error(error);
    return poll_.start();
  }

  Status browse(const std::string& type) override {
    auto [t, domain] = split_type(type);
    // Unlike in the responder, the poll thread is already running here, so the browser must be
    // created under the poll's lock.
    poll_.lock();
    browser_ = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.c_str(), domain.c_str(),
                                           AvahiLookupFlags(0), &AvahiBrowser::browsed, this);
    // Read before the unlock, since a callback could change the server's last error afterwards.
    const int error = browser_ ? 0 : avahi_server_errno(server_);
    poll_.unlock();
    if (!browser_) return avahi_error(error);
    return {};
  }

  std::optional<BrowseEvent> next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !events_.empty() || ended_; })) return std::nullopt;
    // Reached only when the browse has ended and the queue is drained; events that came before the
    // end are still handed out first.
    if (events_.empty()) return std::nullopt;
    BrowseEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  void shutdown() override {
    // Stop first: afterwards no callback can add a resolver or use one being freed. `mutex_` is
    // taken only further down, because a callback waiting for it would keep the poll thread from
    // ending.
    poll_.stop();
    for (auto* r : resolvers_) avahi_s_service_resolver_free(r);
    resolvers_.clear();
    if (browser_) avahi_s_service_browser_free(browser_);
    browser_ = nullptr;
    if (server_) avahi_server_free(server_);
    server_ = nullptr;
    std::lock_guard lock(mutex_);
    ended_ = true;
    // Wakes a `next` that is still waiting, which then returns nothing instead of using up its
    // timeout.
    arrived_.notify_all();
  }

 private:
  void push(BrowseEvent e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    arrived_.notify_all();
  }

  static void browsed(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                      const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
    auto* me = static_cast<AvahiBrowser*>(self);
    if (event == AVAHI_BROWSER_NEW) {
      auto* r = avahi_s_service_resolver_new(me->server_, iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
                                             AvahiLookupFlags(0), &AvahiBrowser::resolved, self);
      // A resolver goes on reporting until it is freed, so it is kept for `shutdown`. If it could
      // not be created, the instance is skipped and the browse goes on.
      if (r) me->resolvers_.push_back(r);
    } else if (event == AVAHI_BROWSER_FAILURE) {
      std::lock_guard lock(me->mutex_);
      me->ended_ = true;
      me->arrived_.notify_all();
      return;
    }
    // New, removed and end-of-burst news all become `Other`; the name follows only when the
    // resolver reports.
    me->push(BrowseEvent{BrowseEvent::Kind::Other, {}});
  }

  static void resolved(AvahiSServiceResolver*, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
                       const char* name, const char* type, const char* domain, const char*, const AvahiAddress*,
                       uint16_t, AvahiStringList*, AvahiLookupResultFlags, void* self) {
    auto* me = static_cast<AvahiBrowser*>(self);
    BrowseEvent e;
    // Over loopback the server could find itself even when nothing gets out to the network, so
    // such a result is passed on as `Other`.
    if (event == AVAHI_RESOLVER_FOUND && !me->on_loopback(iface)) {
      e.kind = BrowseEvent::Kind::Resolved;
      // "Studio", "_tapdesk._tcp" and "local" give "Studio._tapdesk._tcp.local.". The self-check
      // compares this byte for byte, so the final dot matters.
      e.full_name = std::string(name) + "." + type + "." + domain + ".";
    }
    me->push(std::move(e));
  }

  bool on_loopback(AvahiIfIndex iface) {
    char name[IF_NAMESIZE + 1] = {};
    // An unspecified interface is negative, and an index may have vanished meanwhile; both count
    // as not loopback.
    if (iface < 0 || !::if_indextoname(static_cast<unsigned>(iface), name)) return false;
    return loopback_.count(name) > 0;
  }

  Poll poll_;
  AvahiServer* server_ = nullptr;
  AvahiSServiceBrowser* browser_ = nullptr;
  std::vector<AvahiSServiceResolver*> resolvers_;
  // Filled in when the browser is constructed, before its poll thread exists, and const
  // afterwards, so the callbacks read it without a lock.
  const std::set<std::string> loopback_ = loopback_names();

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<BrowseEvent> events_;
  bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<Responder>> make_responder() {
  route_avahi_log();
  auto responder = std::make_unique<AvahiResponder>();
  // Only the event loop exists so far; the avahi server is created in `register_service`.
  if (!responder->ok()) return Error("could not create the mDNS event loop");
  return std::unique_ptr<Responder>(std::move(responder));
}

Result<std::unique_ptr<Browser>> make_browser() {
  route_avahi_log();
  auto browser = std::make_unique<AvahiBrowser>();
  // On failure the browser's destructor frees whatever `start` had already created.
  if (auto s = browser->start(); !s.ok()) return std::move(s).error();
  return std::unique_ptr<Browser>(std::move(browser));
}

}  // namespace pointwell::mdns
