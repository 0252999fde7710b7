/*
 * Lists the machine's IPv4 and IPv6 interface addresses through getifaddrs, unless a replacement
 * source is installed. The source lives in one global guarded by a mutex and is consulted anew on
 * each InterfaceAddrs call.
 */
#include "platform/net/iface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/goformat.h"

namespace kx::net {

namespace {

std::mutex g_srcMu;
InterfaceAddrsSource g_src;

int prefixOf(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(p[i]));
  return bits;
}

Result<std::vector<InterfaceAddr>> systemInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Errorf("route ip+net: getifaddrs: %s", std::strerror(errno)));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, and it also reports link-layer entries,
    // which the family test below drops.
    if (!i->ifa_addr) continue;
    const int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* a = fam == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    if (!::inet_ntop(fam, a, buf, sizeof buf)) continue;
    out.push_back({i->ifa_name ? i->ifa_name : "", buf, prefixOf(i->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

Result<std::vector<InterfaceAddr>> InterfaceAddrs() {
  InterfaceAddrsSource src;
  {
    std::lock_guard lk(g_srcMu);
    // Copied so that the source runs without the lock; a slow source then blocks nobody, and one
    // that calls SetInterfaceAddrsSource does not deadlock.
    src = g_src;
  }
  return src ? src() : systemInterfaceAddrs();
}

InterfaceAddrsSource SetInterfaceAddrsSource(InterfaceAddrsSource src) {
  std::lock_guard lk(g_srcMu);
  return std::exchange(g_src, std::move(src));
}

}  // namespace kx::net
