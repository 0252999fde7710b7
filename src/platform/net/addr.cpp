#include "platform/net/addr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/files.h"
#include "platform/net/conn.h"
#include "platform/net/resolve.h"

namespace kx::net {

const Error& ErrNoSuchHost() {
  static const Error& e = *new Error(Sentinel("no such host"));  // never destroyed: usable at exit
  return e;
}

namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  std::string s;
  if (!addr.empty()) s.append("address ").append(addr).append(": ");
  s.append(why);
  return Error(std::move(s));
}

// getaddrinfo() cannot be interrupted, so look-ups run on a small owned
// pool and a caller whose context ends stops waiting for the answer.
boost::asio::thread_pool& LookupPool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int sysErr = 0;
  std::vector<detail::SockAddr> addrs;
};

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  size_t j = 0, k = 0;
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return Fail(AddrError(hp, missingPort));
  HostPort out;
  if (hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return Fail(AddrError(hp, missingPort));
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return Fail(AddrError(hp, tooManyColons));
      return Fail(AddrError(hp, missingPort));
    }
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) return Fail(AddrError(hp, tooManyColons));
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return Fail(AddrError(hp, "unexpected '[' in address"));
  if (hp.substr(k).find(']') != std::string_view::npos) return Fail(AddrError(hp, "unexpected ']' in address"));
  out.port = std::string(hp.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<int> LookupPort(std::string_view network, std::string_view service) {
  std::string_view digits = service;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  if (service.empty()) return 0;
  if (numeric) {
    long long v = 0;
    for (char c : digits) {
      v = v * 10 + (c - '0');
      if (v > 65535) break;
    }
    if (neg || v > 65535) return Fail(AddrError(service, "invalid port"));
    return static_cast<int>(v);
  }
  std::string proto = network.substr(0, 3) == "udp" ? "udp" : "tcp";
  servent se{};
  servent* res = nullptr;
  char buf[1024];
  std::string name(service);
  if (::getservbyname_r(name.c_str(), proto.c_str(), &se, buf, sizeof buf, &res) == 0 && res)
    return static_cast<int>(ntohs(static_cast<std::uint16_t>(res->s_port)));
  return Fail(Error("lookup " + proto + "/" + name + ": unknown port"));
}

namespace detail {

Error DialContextError(const std::string& prefix, const Error& ctxErr) {
  if (Is(ctxErr, ErrDeadlineExceeded())) {
    auto d = std::make_shared<OpError>();
    d->timeout = true;
    return Error(prefix + ": i/o timeout", d, ctxErr);
  }
  return Error(prefix + ": operation was canceled", ctxErr);
}

Result<std::vector<SockAddr>> Resolve(const Context& ctx, std::string_view host, int port, int family) {
  if (auto lit = ParseIP(host, port)) {
    if (family != AF_UNSPEC && lit->family() != family)
      return Fail(AddrError(host, "no suitable address found"));
    return std::vector<SockAddr>{*lit};
  }
  const std::string name(host);
  const std::string prefix = "lookup " + name;
  if (auto e = ctx.Err()) return Fail(DialContextError(prefix, *e));

  auto st = std::make_shared<Lookup>();
  try {
    boost::asio::post(LookupPool(), [st, name, family, port] {
      addrinfo hints{};
      hints.ai_family = family;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
      int sysErr = errno;
      std::vector<SockAddr> addrs;
      for (auto* ai = res; rc == 0 && ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        SockAddr a;
        std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        if (a.family() == AF_INET)
          reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = htons(static_cast<std::uint16_t>(port));
        else
          reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = htons(static_cast<std::uint16_t>(port));
        bool dup = false;
        for (auto& b : addrs) dup = dup || (b.len == a.len && std::memcmp(&b.ss, &a.ss, a.len) == 0);
        if (!dup) addrs.push_back(a);
      }
      if (res) ::freeaddrinfo(res);
      std::lock_guard lk(st->mu);
      st->rc = rc;
      st->sysErr = sysErr;
      st->addrs = std::move(addrs);
      st->done = true;
      st->cv.notify_all();
    });
  } catch (const std::exception& e) {
    return Fail(Error(prefix + ": " + e.what()));
  }
  auto reg = ctx.OnDone([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->done || ctx.Done(); });
  if (!st->done) return Fail(DialContextError(prefix, *ctx.Err()));
  switch (st->rc) {
    case 0:
      if (st->addrs.empty()) return Fail(Wrap(ErrNoSuchHost(), prefix));
      return std::move(st->addrs);
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return Fail(Wrap(ErrNoSuchHost(), prefix));
    case EAI_SYSTEM:
      return Fail(Error(prefix + ": " + ErrnoText(st->sysErr)));
    default:
      return Fail(Error(prefix + ": " + ::gai_strerror(st->rc)));
  }
}

}  // namespace detail

Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host) {
  auto addrs = KX_TRY(detail::Resolve(ctx, host, 0, AF_UNSPEC));
  std::vector<std::string> out;
  for (auto& a : addrs) {
    auto s = detail::FormatAddr(a.sa(), a.len);
    auto hp = SplitHostPort(s);
    out.push_back(hp ? hp->host : s);
  }
  return out;
}

}  // namespace kx::net
