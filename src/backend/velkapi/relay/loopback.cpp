/*
 * Hashes a session id to a loopback address, tries the address with a real listener and caches the
 * outcome. The fallback is cached too, so an id keeps its first answer until the cache is emptied.
 * The mutex is not held during the trial, so two callers may both test one id.
 */
#include "backend/velkapi/relay/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "core/goformat.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::velkapi::relay {

namespace {

std::mutex g_cacheMu;
std::map<std::string, std::string, std::less<>> g_cache;
constexpr size_t kCacheLimit = 256;

// Bytes are read as unsigned, since a sign-extended byte above 127 would change the hash; the
// product wraps at 32 bits.
std::uint32_t fnv1a32(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// The port stays 0, so the system picks a free one; the socket closes on return.
bool loopbackBindable(std::string_view ip) {
  std::string host(ip);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd.get(), 1) == 0;
}

std::string SessionLoopbackIP(std::string_view sessionID) {
  std::string id = strings::TrimSpace(sessionID);
  if (id.empty()) return "127.0.0.1";
  {
    std::lock_guard lk(g_cacheMu);
    if (auto it = g_cache.find(id); it != g_cache.end()) return it->second;
  }
  std::uint32_t h = fnv1a32(id);
  // The last part stays within 1 to 254: for h ending in hex ABFF, 0xAB gives 171 and 255 % 254 +
  // 1 gives 2, so 127.83.171.2.
  std::string candidate = Sprintf("127.83.%d.%d", (h >> 8) & 255, (h & 255) % 254 + 1);
  std::string answer = loopbackBindable(candidate) ? candidate : "127.0.0.1";
  std::lock_guard lk(g_cacheMu);
  if (g_cache.size() > kCacheLimit) g_cache.clear();
  g_cache[id] = answer;
  return answer;
}

}  // namespace kx::velkapi::relay
