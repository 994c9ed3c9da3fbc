#include "discovery/netiface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "base/logging.h"
#include "base/process.h"
#include "base/text.h"

#ifdef __linux__
#include <linux/if_packet.h>
#else
#include <net/if_dl.h>
#endif

namespace pointwell::netiface {

namespace {

logging::Logger logger() {
  static const logging::Logger logger = logging::get("pointwell_server::netiface");
  return logger;
}

// Interface names whose addresses a phone cannot reach: container bridges,
// virtual machine networks, VPN and overlay tunnels, Bluetooth networking.
// Compared with the name in ASCII lower case.
constexpr std::string_view kVirtualPrefixes[] = {
    "docker", "br-", "veth",  "virbr", "vmnet",   "vboxnet", "utun",   "tun",    "tap",
    "wg",     "zt",  "lxcbr", "cni",   "flannel", "kube",    "hassio", "podman",
};
constexpr std::string_view kVirtualInfixes[] = {
    "vethernet", "hyper-v", "wsl",    "virtualbox", "vmware",   "loopback",
    "bluetooth", "teredo",  "isatap", "tailscale",  "zerotier",
};

bool is_virtual(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (auto prefix : kVirtualPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  for (auto infix : kVirtualInfixes) {
    if (lower.find(infix) != std::string::npos) return true;
  }
  return false;
}

// Not loopback (127.0.0.0/8), not link-local (169.254.0.0/16), not 0.0.0.0
// and not 255.255.255.255.
bool is_usable(const Ipv4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 127) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  const uint32_t v = a.to_uint();
  return v != 0 && v != 0xffffffffu;
}

// The summary of the last INFO line, so that a supervisor calling every few
// seconds logs only changes.
std::mutex summary_mutex;
std::optional<std::string> last_summary;

struct Candidate {
  std::string name;
  Ipv4 address;
};

// An IPv6 address from the system. BSD kernels (macOS among them) may hand
// out link-local addresses with the interface index written into the second
// 16-bit group ("fe80:4::1"); the real address has zeros there.
Ipv6 ipv6_from(const sockaddr_in6& sa) {
  Ipv6::bytes_type bytes;
  std::memcpy(bytes.data(), &sa.sin6_addr, bytes.size());
#ifdef __APPLE__
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) {
    bytes[2] = 0;
    bytes[3] = 0;
  }
#endif
  return Ipv6(bytes);
}

}  // namespace

Result<std::vector<IfAddr>> enumerate_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errno_error(errno).context("getifaddrs");
  std::vector<IfAddr> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name) continue;
    IfAddr entry;
    entry.name = a->ifa_name;
    entry.running = (a->ifa_flags & IFF_RUNNING) != 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sa;
      std::memcpy(&sa, a->ifa_addr, sizeof sa);
      entry.address = Ipv4(ntohl(sa.sin_addr.s_addr));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sa;
      std::memcpy(&sa, a->ifa_addr, sizeof sa);
      entry.address = ipv6_from(sa);
    } else {
      continue;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<Ipv4> route_probe() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  std::optional<Ipv4> local;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in public_host{};
  public_host.sin_family = AF_INET;
  public_host.sin_addr.s_addr = htonl(0x08080808);  // 8.8.8.8
  public_host.sin_port = htons(80);
  sockaddr_in self{};
  socklen_t self_len = sizeof self;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&public_host), sizeof public_host) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) == 0 && self.sin_family == AF_INET) {
    local = Ipv4(ntohl(self.sin_addr.s_addr));
  }
  ::close(fd);
  return local;
}

Sources system_sources() { return Sources{enumerate_interfaces, route_probe}; }

std::vector<Ipv4> lan_addresses(const Sources& sources) {
  std::optional<Ipv4> preferred = sources.route_probe();
  if (preferred && !is_usable(*preferred)) preferred.reset();

  std::vector<IfAddr> entries;
  if (auto listed = sources.enumerate(); listed.ok()) {
    entries = std::move(listed).value();
  } else {
    logger()->warn("could not enumerate network interfaces: {}", listed.error().render());
  }

  std::vector<Candidate> candidates;
  std::string ignored;
  for (const auto& entry : entries) {
    // An interface that is down or has lost its link keeps its address but
    // reaches nobody.
    if (!entry.address.is_v4() || !entry.running) continue;
    const Ipv4 address = entry.address.to_v4();
    if (!is_usable(address)) continue;
    if (is_virtual(entry.name)) {
      if (!ignored.empty()) ignored += ", ";
      ignored += entry.name + " (" + address.to_string() + "), virtual";
    } else {
      candidates.push_back({entry.name, address});
    }
  }
  if (preferred) {
    std::stable_partition(candidates.begin(), candidates.end(),
                          [&](const Candidate& c) { return c.address == *preferred; });
  }

  if (!ignored.empty()) logger()->debug("ignoring addresses a phone cannot reach: {}", ignored);

  std::string summary;
  for (const auto& c : candidates) {
    if (!summary.empty()) summary += ", ";
    summary += c.address.to_string() + " (" + c.name + ")";
  }
  if (summary.empty()) summary = "none";
  {
    std::lock_guard lock(summary_mutex);
    if (last_summary != summary) {
      logger()->info("reachable addresses: {}", summary);
      last_summary = summary;
    }
  }

  std::vector<Ipv4> result;
  result.reserve(candidates.size());
  for (const auto& c : candidates) result.push_back(c.address);
  if (result.empty() && preferred) {
    logger()->warn("no ordinary interface found; falling back to {}", preferred->to_string());
    result.push_back(*preferred);
  }
  return result;
}

std::vector<Ipv4> lan_addresses() { return lan_addresses(system_sources()); }

std::string lan_ip() {
  auto addresses = lan_addresses();
  return addresses.empty() ? "127.0.0.1" : addresses.front().to_string();
}

void reset_summary_for_testing() {
  std::lock_guard lock(summary_mutex);
  last_summary.reset();
}

std::optional<Ipv6> awdl_link_local(const Enumerate& enumerate) {
  auto listed = enumerate();
  if (!listed.ok()) return std::nullopt;
  for (const auto& entry : listed.value()) {
    if (entry.name.size() < 4 || !entry.name.starts_with("awdl") || !entry.running) continue;
    if (!entry.address.is_v6()) continue;
    const auto bytes = entry.address.to_v6().to_bytes();
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return entry.address.to_v6();
  }
  return std::nullopt;
}

std::optional<Ipv6> awdl_link_local() { return awdl_link_local(enumerate_interfaces); }

std::optional<std::string> hardware_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::map<std::string, std::string> by_name;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const unsigned char* mac = nullptr;
    size_t len = 0;
#ifdef __linux__
    if (a->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    mac = ll->sll_addr;
    len = ll->sll_halen;
#else
    if (a->ifa_addr->sa_family != AF_LINK) continue;
    auto* dl = reinterpret_cast<const sockaddr_dl*>(a->ifa_addr);
    mac = reinterpret_cast<const unsigned char*>(LLADDR(dl));
    len = dl->sdl_alen;
#endif
    if (len != 6) continue;
    bool zero = true;
    for (size_t i = 0; i < len; ++i) zero = zero && mac[i] == 0;
    if (zero) continue;
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    by_name.emplace(a->ifa_name, text);
  }
  ::freeifaddrs(list);
  if (by_name.empty()) return std::nullopt;
  return by_name.begin()->second;
}

bool port_is_free(uint16_t port) {
  int fd = cloexec_socket(AF_INET, SOCK_STREAM);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

}  // namespace pointwell::netiface
