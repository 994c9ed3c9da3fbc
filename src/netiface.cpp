/*
 * Walks the system's interface list, keeps the usable six-byte link-layer addresses in a map
 * sorted by interface name, and returns the first.
 */
#include "netiface.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cstdio>
#include <map>

#ifdef __linux__
#include <linux/if_packet.h>
#else
#include <net/if_dl.h>
#endif

namespace pointwell::netiface {

std::optional<std::string> hardware_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // Sorting makes the choice independent of the order in which the system lists interfaces. Names
  // compare as text, so eth10 comes before eth2.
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
    // Both strings are copied here, so nothing points into the list once it is freed. A repeated
    // name keeps its first address.
    by_name.emplace(a->ifa_name, text);
  }
  ::freeifaddrs(list);
  if (by_name.empty()) return std::nullopt;
  return by_name.begin()->second;
}

}  // namespace pointwell::netiface
