#include "discovery/discovery.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "base/logging.h"
#include "base/text.h"
#include "discovery/localnet.h"
#include "discovery/netiface.h"

namespace pointwell::discovery {
namespace {

logging::Logger& logger() {
  static auto l = logging::get("pointwell_server::discovery");
  return l;
}

#ifdef __APPLE__
constexpr const char* kOs = "macos";
#else
constexpr const char* kOs = "linux";
#endif

bool is_link_local_v6(const boost::asio::ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); }

bool ends_with_local(std::string_view s) {
  constexpr std::string_view suffix = ".local";
  return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

// Whether the registered list and a new one differ: the addresses other than
// IPv6 link-local ones in order, then whether each has a link-local one.
bool moved(const Addresses& before, const Addresses& now) {
  auto routable = [](const Addresses& list) {
    Addresses out;
    for (const auto& a : list)
      if (!is_link_local_v6(a)) out.push_back(a);
    return out;
  };
  auto has_link_local = [](const Addresses& list) { return std::any_of(list.begin(), list.end(), is_link_local_v6); };
  return routable(before) != routable(now) || has_link_local(before) != has_link_local(now);
}

void name_this_thread(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

std::optional<std::string> system_host_name() {
  // Host names are at most 255 bytes (HOST_NAME_MAX is 64 on Linux; macOS
  // has only the larger MAXHOSTNAMELEN).
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string truncate_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string host_label(const std::optional<std::string>& system_host_name) {
  if (!system_host_name) return "tapdesk";
  std::string label = lossy_utf8(*system_host_name);
  for (;;) {
    while (!label.empty() && label.back() == '.') label.pop_back();
    if (!ends_with_local(label)) break;
    label.resize(label.size() - 6);
  }
  label = truncate_utf8(label, kMaxLabelBytes);
  if (label.empty()) return "tapdesk";
  return label;
}

std::string instance_name(std::string_view server_name, uint16_t port) {
  std::string name = lossy_utf8(server_name);
  if (name.empty()) name = "Pointwell";
  if (port == kDefaultPort) return truncate_utf8(name, kMaxLabelBytes);
  const std::string suffix = " (port " + std::to_string(port) + ")";
  return truncate_utf8(name, kMaxLabelBytes - suffix.size()) + suffix;
}

Advert make_advert(const Identity& who, const std::string& label) {
  Advert a;
  a.name = instance_name(who.name, who.port);
  a.host = label + ".local.";
  a.id = who.server_id;
  a.os = kOs;
  a.ver = POINTWELL_VERSION;
  a.port = who.port;
  return a;
}

Result<mdns::ServiceRecord> Advert::info(const Addresses& addresses) const {
  auto fail = [](std::string why) { return Error(std::move(why)).context("building service info"); };
  if (name.empty() || name.size() > kMaxLabelBytes) return fail("the instance name must be 1 to 63 bytes");
  if (host.size() < 2 || host.back() != '.') return fail("the host name must end in a dot");
  if (port == 0) return fail("the port must not be 0");
  mdns::ServiceRecord r;
  r.type = kServiceType;
  r.instance = name;
  r.host = host;
  r.port = port;
  r.addresses = addresses;
  r.txt = {{"proto", "1"}, {"os", os}, {"ver", ver}, {"id", id}};
  return r;
}

Addresses advertised_addresses() {
  Addresses out;
  for (const auto& a : netiface::lan_addresses()) out.emplace_back(a);
  if (auto awdl = netiface::awdl_link_local()) out.emplace_back(*awdl);
  return out;
}

bool has_routable_address(const Addresses& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return !is_link_local_v6(a); });
}

bool has_routable_address() { return has_routable_address(advertised_addresses()); }

std::string describe(const Addresses& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a.to_string();
  }
  return out;
}

std::map<std::string, std::chrono::milliseconds> test_timing_overrides() {
  std::map<std::string, std::chrono::milliseconds> out;
  const char* text = std::getenv("POINTWELL_TEST_MDNS_TIMING");
  if (!text) return out;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value(item.substr(eq + 1));
    char* end = nullptr;
    long long ms = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || ms < 0) continue;
    out[std::string(item.substr(0, eq))] = std::chrono::milliseconds(ms);
  }
  return out;
}

Timing Timing::from_env() {
  Timing t;
  auto o = test_timing_overrides();
  if (o.count("check")) t.check = o["check"];
  if (o.count("refresh")) t.refresh = o["refresh"];
  if (o.count("pause")) t.pause = o["pause"];
  return t;
}

Services Services::system() {
  Services s;
  s.make_responder = [] { return mdns::make_responder(); };
  s.addresses = [] { return advertised_addresses(); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.timing = Timing::from_env();
  return s;
}

Result<std::unique_ptr<mdns::Responder>> fresh_daemon(const Services& services) {
  auto made = services.make_responder();
  if (!made.ok()) return std::move(made).error().context("starting mDNS daemon");
  if (auto awdl = (*made)->include_peer_to_peer(); !awdl.ok())
    logger()->warn("mDNS will not answer over AWDL (awdl0): {}", awdl.error().render());
  return made;
}

Result<std::unique_ptr<mdns::Responder>> rebuild(mdns::Responder& old, const Advert& advert, const Addresses& addresses,
                                                 const Services& services) {
  auto record = advert.info(addresses);
  if (!record.ok()) return std::move(record).error();
  (void)old.shutdown();
  services.sleep(services.timing.pause);
  auto fresh = fresh_daemon(services);
  if (!fresh.ok()) return fresh;
  if (auto s = (*fresh)->register_service(*record); !s.ok())
    return std::move(s).error().context("registering on the fresh daemon");
  return fresh;
}

Supervisor::Supervisor(std::unique_ptr<mdns::Responder> current, Advert advert, Addresses registered, Services services)
    : current_(std::move(current)),
      advert_(std::move(advert)),
      registered_(std::move(registered)),
      services_(std::move(services)),
      last_build_(services_.now()) {}

void Supervisor::mark_built() { last_build_ = services_.now(); }

void Supervisor::check() {
  Addresses now_list = services_.addresses();
  if (now_list.empty()) {
    no_address_ = true;
    return;
  }
  const char* reason = nullptr;
  if (no_address_) {
    reason = "the network came back";
  } else if (current_->failed()) {
    reason = "the responder stopped";
  } else if (moved(registered_, now_list)) {
    reason = "this computer moved";
  } else if (services_.now() - last_build_ >= services_.timing.refresh) {
    reason = "periodic refresh";
  } else {
    no_address_ = false;
    return;
  }
  auto fresh = rebuild(*current_, advert_, now_list, services_);
  if (!fresh.ok()) {
    logger()->warn("mDNS rebuild failed (will retry): {}", fresh.error().render());
    return;
  }
  logger()->info("rebuilt the mDNS responder reason={} from={} to={}", reason, describe(registered_),
                 describe(now_list));
  current_ = std::move(fresh).value();
  registered_ = std::move(now_list);
  last_build_ = services_.now();
  no_address_ = false;
}

void Supervisor::recover() {
  auto fresh = rebuild(*current_, advert_, services_.addresses(), services_);
  if (!fresh.ok()) {
    logger()->warn("could not rebuild after the watcher stopped: {}", fresh.error().render());
    return;
  }
  current_ = std::move(fresh).value();
}

void Supervisor::round() {
  try {
    mark_built();
    services_.sleep(services_.timing.check);
    for (;;) {
      check();
      services_.sleep(services_.timing.check);
    }
  } catch (...) {
    logger()->error("the mDNS address watcher stopped; rebuilding the responder and carrying on panicked=true");
  }
  try {
    services_.sleep(services_.timing.check);
    recover();
  } catch (...) {
    // The next round tries again.
  }
}

void Supervisor::run() {
  for (;;) round();
}

Status advertise(const Identity& who, const Services& services, const std::optional<std::string>& system_host_name,
                 const StartSelfCheck& start_self_check) {
  auto daemon = fresh_daemon(services);
  if (!daemon.ok()) return std::move(daemon).error();
  const std::string label = host_label(system_host_name);
  Advert advert = make_advert(who, label);
  Addresses addresses = services.addresses();

  if (addresses.empty()) logger()->warn("no reachable address to advertise; falling back to auto-detection");
  auto record = advert.info(addresses);
  if (!record.ok()) return std::move(record).error();
  if (auto s = (*daemon)->register_service(*record); !s.ok())
    return std::move(s).error().context("registering mDNS service");
  logger()->info("advertising on mDNS ({}) name={} port={} addresses={}", kServiceType, advert.name, advert.port,
                 describe(addresses));

  const std::string instance = advert.name;
  auto supervisor =
      std::make_shared<Supervisor>(std::move(daemon).value(), std::move(advert), std::move(addresses), services);
  try {
    std::thread([supervisor] {
      name_this_thread("mdns-address-watch");
      supervisor->run();
    }).detach();
  } catch (const std::system_error& e) {
    logger()->warn("address watcher not started ({}); a network change will silence mDNS", e.what());
    // The record stays published for the life of the process all the same.
    static std::shared_ptr<Supervisor> unsupervised;
    unsupervised = supervisor;
  }

  if (start_self_check) start_self_check(instance, kServiceType);
  return {};
}

Status advertise(const Identity& who) {
  return advertise(who, Services::system(), system_host_name(),
                   [](const std::string& instance, const std::string& type) {
                     localnet::watch(instance, type, [] { return has_routable_address(); });
                   });
}

}  // namespace pointwell::discovery
