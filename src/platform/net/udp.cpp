#include "platform/net/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/unique_fd.h"
#include "platform/net/addr.h"
#include "platform/net/resolve.h"

namespace kx::net {

using detail::Dir;
using detail::IoResult;

namespace {

constexpr std::string_view kUDP = "udp";

int SocketFamily(int fd) {
  detail::SockAddr a;
  a.len = sizeof a.ss;
  if (::getsockname(fd, a.sa(), &a.len) != 0) return AF_UNSPEC;
  return a.family();
}

// An IPv4 destination on an IPv6 socket travels as ::ffff:a.b.c.d.
detail::SockAddr ForSocket(const detail::SockAddr& a, int family) {
  if (family != AF_INET6 || a.family() != AF_INET) return a;
  detail::SockAddr m;
  auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&m.ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = in->sin_port;
  in6->sin6_addr.s6_addr[10] = 0xff;
  in6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&in6->sin6_addr.s6_addr[12], &in->sin_addr, 4);
  m.len = sizeof(sockaddr_in6);
  return m;
}

}  // namespace

UDPConn::UDPConn(int fd)
    : pfd_(fd), family_(SocketFamily(fd)), local_(detail::LocalAddrOf(fd)), remote_(detail::PeerAddrOf(fd)) {}

Error UDPConn::fail(std::string_view op, const IoResult& r, std::string_view syscall, std::string_view to) const {
  return detail::OpFail(op, kUDP, local_, to.empty() ? std::string_view(remote_) : to, r, syscall);
}

Result<size_t> UDPConn::Read(void* buf, size_t n) {
  auto r = pfd_.Run(Dir::Read, POLLIN, [&](int fd) { return ::recv(fd, buf, n, 0); });
  if (!r.ok()) return Fail(fail("read", r, "read"));
  return r.n;
}

Result<size_t> UDPConn::Write(const void* buf, size_t n) {
  auto r = pfd_.Run(Dir::Write, POLLOUT, [&](int fd) { return ::send(fd, buf, n, MSG_NOSIGNAL); });
  if (!r.ok()) return Fail(fail("write", r, "write"));
  return r.n;
}

Result<Datagram> UDPConn::ReadFrom(void* buf, size_t n) {
  detail::SockAddr from;
  auto r = pfd_.Run(Dir::Read, POLLIN, [&](int fd) {
    from.len = sizeof from.ss;
    return ::recvfrom(fd, buf, n, 0, from.sa(), &from.len);
  });
  if (!r.ok()) return Fail(fail("read", r, "recvfrom"));
  return Datagram{r.n, detail::FormatAddr(from.sa(), from.len)};
}

Result<size_t> UDPConn::WriteTo(const void* buf, size_t n, const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(detail::OpWrap("write", kUDP, local_, addr, hp.error()));
  auto port = LookupPort(kUDP, hp->port);
  if (!port) return Fail(detail::OpWrap("write", kUDP, local_, addr, port.error()));
  auto to = detail::ParseIP(hp->host, *port);
  if (!to) return Fail(fail("write", {IoResult::Errno, 0, EINVAL}, "", addr));
  auto dst = ForSocket(*to, family_);
  auto r = pfd_.Run(Dir::Write, POLLOUT,
                    [&](int fd) { return ::sendto(fd, buf, n, MSG_NOSIGNAL, dst.sa(), dst.len); });
  if (!r.ok()) return Fail(fail("write", r, "sendto", addr));
  return r.n;
}

Status UDPConn::Close() {
  if (!pfd_.Close()) return Fail(fail("close", {IoResult::Closed}, ""));
  return Ok();
}

Status UDPConn::CloseWrite() { return Fail(fail("close", {IoResult::Errno, 0, EOPNOTSUPP}, "shutdown")); }

Status UDPConn::SetDeadline(Deadline t) {
  KX_CHECK(SetReadDeadline(t));
  return SetWriteDeadline(t);
}

Status UDPConn::SetReadDeadline(Deadline t) {
  if (pfd_.Closed()) return Fail(fail("set", {IoResult::Closed}, ""));
  pfd_.SetDeadline(Dir::Read, t);
  return Ok();
}

Status UDPConn::SetWriteDeadline(Deadline t) {
  if (pfd_.Closed()) return Fail(fail("set", {IoResult::Closed}, ""));
  pfd_.SetDeadline(Dir::Write, t);
  return Ok();
}

Status UDPConn::setOpt(int level, int name, int value) {
  detail::PollFd::Use use(pfd_);
  if (!use) return Fail(fail("set", {IoResult::Closed}, ""));
  if (::setsockopt(use.fd(), level, name, &value, sizeof value) != 0)
    return Fail(fail("set", {IoResult::Errno, 0, errno}, "setsockopt"));
  return Ok();
}

Status UDPConn::SetReadBuffer(int bytes) { return setOpt(SOL_SOCKET, SO_RCVBUF, bytes); }
Status UDPConn::SetWriteBuffer(int bytes) { return setOpt(SOL_SOCKET, SO_SNDBUF, bytes); }

Status UDPConn::SetMulticastTTL(int ttl) { return setOpt(IPPROTO_IP, IP_MULTICAST_TTL, ttl); }
Status UDPConn::SetMulticastLoopback(bool on) { return setOpt(IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0); }

Status UDPConn::Control(const std::function<void(int fd)>& fn) {
  detail::PollFd::Use use(pfd_);
  if (!use) return Fail(fail("raw-control", {IoResult::Closed}, ""));
  fn(use.fd());
  return Ok();
}

namespace {

struct Target {
  int family;
  detail::SockAddr addr;
};

Result<Target> ResolveUDP(const Context& ctx, std::string_view op, std::string_view network,
                          std::string_view address, bool wildcardIfEmpty) {
  int family = detail::FamilyOf(network, kUDP);
  const std::string net(network);
  if (family < 0)
    return Fail(Error(std::string(op) + " " + net + ": unknown network " + net));
  auto fail = [&](const Error& e) { return Error(detail::OpPrefix(op, net, "", "") + ": " + e.message(), e); };
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(fail(hp.error()));
  auto port = LookupPort(net, hp->port);
  if (!port) return Fail(fail(port.error()));
  std::string host = hp->host;
  if (host.empty()) {
    if (wildcardIfEmpty)
      host = family == AF_INET ? "0.0.0.0" : "::";
    else
      host = family == AF_INET6 ? "::1" : "127.0.0.1";
  }
  auto addrs = detail::Resolve(ctx, host, *port, family);
  if (!addrs) return Fail(fail(addrs.error()));
  auto pick = addrs->front();
  for (auto& a : *addrs)
    if (a.family() == AF_INET) {
      pick = a;
      break;
    }
  return Target{pick.family(), pick};
}

}  // namespace

Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view address, std::string_view network) {
  auto t = KX_TRY(ResolveUDP(Context::Background(), "listen", network, address, true));
  const std::string net(network);
  const std::string shown = detail::FormatAddr(t.addr.sa(), t.addr.len);
  UniqueFd fd(::socket(t.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(detail::OpErrno("listen", net, "", shown, "socket", errno));
  if (t.family == AF_INET6) {
    int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), t.addr.sa(), t.addr.len) != 0) return Fail(detail::OpErrno("listen", net, "", shown, "bind", errno));
  return std::make_shared<UDPConn>(fd.release());
}

Result<std::shared_ptr<PacketConn>> ListenPacket(std::string_view network, std::string_view address) {
  return KX_TRY(ListenUDP(address, network));
}

Result<std::shared_ptr<UDPConn>> DialUDP(const Context& ctx, std::string_view network, std::string_view address,
                                         std::string_view local) {
  auto t = KX_TRY(ResolveUDP(ctx, "dial", network, address, false));
  const std::string net(network);
  const std::string shown = detail::FormatAddr(t.addr.sa(), t.addr.len);
  UniqueFd fd(::socket(t.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(detail::OpErrno("dial", net, "", shown, "socket", errno));
  if (!local.empty()) {
    auto l = KX_TRY(ResolveUDP(ctx, "dial", network, local, true));
    const std::string from = detail::FormatAddr(l.addr.sa(), l.addr.len);
    if (l.family != t.family) return Fail(detail::OpErrno("dial", net, from, shown, "bind", EAFNOSUPPORT));
    if (::bind(fd.get(), l.addr.sa(), l.addr.len) != 0)
      return Fail(detail::OpErrno("dial", net, from, shown, "bind", errno));
  }
  if (::connect(fd.get(), t.addr.sa(), t.addr.len) != 0) {
    return Fail(detail::OpErrno("dial", net, "", shown, "connect", errno));
  }
  return std::make_shared<UDPConn>(fd.release());
}

}  // namespace kx::net
