/*
 * Implements TCP connections, listeners and dialing on top of PollFd, which supplies the waiting,
 * deadlines and interruption by Close. Calls that touch the descriptor directly hold a
 * PollFd::Use, so it cannot be closed and its number reused beneath them. Dialing resolves the
 * address and tries the results in turn; dialOne turns the context's end into a passed write
 * deadline, so a pending connect wakes like any other blocked write. Listening tries its candidate
 * addresses until one binds.
 */
#include "platform/net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/unique_fd.h"
#include "platform/net/addr.h"
#include "platform/net/resolve.h"
#include "platform/net/udp.h"

namespace kx::net {

using detail::Dir;
using detail::IoResult;

namespace {

constexpr std::string_view kTCP = "tcp";

// Go's defaults for accepted and dialed connections: no Nagle delay and
// keep-alive probes every 15 seconds.
void TuneStream(int fd) {
  int one = 1, period = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

Error UnknownNetwork(std::string_view op, std::string_view network) {
  return Error(std::string(op) + " " + std::string(network) + ": unknown network " + std::string(network));
}

}  // namespace

// The addresses are stored as text because error messages still need them after the descriptor is
// closed. On a socket that is not yet connected remote_ is empty, and dialOne fills both in later.
TCPConn::TCPConn(int fd) : pfd_(fd), local_(detail::LocalAddrOf(fd)), remote_(detail::PeerAddrOf(fd)) {
  TuneStream(fd);
}

Error TCPConn::fail(std::string_view op, const IoResult& r, std::string_view syscall) const {
  return detail::OpFail(op, kTCP, local_, remote_, r, syscall);
}

Result<size_t> TCPConn::Read(void* buf, size_t n) {
  auto r = pfd_.Run(Dir::Read, POLLIN, [&](int fd) { return ::recv(fd, buf, n, 0); });
  if (!r.ok()) return Fail(fail("read", r, "read"));
  // recv returns 0 at the end of the stream, but also for a zero-length request, which must not be
  // reported as EOF.
  if (r.n == 0 && n > 0) return Fail(ErrEOF());
  return r.n;
}

// Makes one attempt without waiting and without looking at the read deadline. A result of 0 means
// that nothing has arrived yet, while the end of the stream is ErrEOF(). A nonzero taken is
// reported as the read's errno, and the socket is not touched.
Result<size_t> TCPConn::ReadNow(void* buf, size_t n, int taken) {
  detail::PollFd::Use use(pfd_);
  if (!use) return Fail(fail("read", {IoResult::Closed}, "read"));
  if (taken != 0) return Fail(fail("read", {IoResult::Errno, 0, taken}, "read"));
  ssize_t r;
  do r = ::recv(use.fd(), buf, n, MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
  if (r < 0) return Fail(fail("read", {IoResult::Errno, 0, errno}, "read"));
  if (r == 0 && n > 0) return Fail(ErrEOF());
  return static_cast<size_t>(r);
}

size_t TCPConn::WriteNow(const void* buf, size_t n) {
  // Only tries the lock: waiting could block for as long as another Write does, and sending
  // without it could land in the middle of that Write's bytes. A busy lock, a closed connection, a
  // full socket buffer and a send error all give 0, so the caller cannot tell them apart.
  std::unique_lock wl(writeMu_, std::try_to_lock);
  if (!wl) return 0;
  detail::PollFd::Use use(pfd_);
  if (!use) return 0;
  ssize_t r;
  do r = ::send(use.fd(), buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  return r > 0 ? static_cast<size_t>(r) : 0;
}

Result<size_t> TCPConn::Write(const void* buf, size_t n) {
  // Held across all partial sends, so bytes from concurrent Writes do not mix.
  std::lock_guard wl(writeMu_);
  auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  // If 100,000 bytes go out as 65,536 and then 34,464, the second pass starts at done = 65,536.
  // The body also runs once for n == 0, so a closed connection or a passed deadline is still
  // reported.
  do {
    // MSG_NOSIGNAL makes a send to a broken connection return EPIPE instead of raising SIGPIPE,
    // which by default ends the process.
    auto r = pfd_.Run(Dir::Write, POLLOUT,
                      [&](int fd) { return ::send(fd, p + done, n - done, MSG_NOSIGNAL); });
    if (!r.ok()) return Fail(fail("write", r, "write"));
    done += r.n;
  } while (done < n);
  return n;
}

Status TCPConn::Close() {
  // Only the first call closes; later ones get the closed error.
  if (!pfd_.Close()) return Fail(fail("close", {IoResult::Closed}, ""));
  return Ok();
}

// Shuts down the sending side only, so the peer reads end of stream and this end can still
// receive. The descriptor stays open until Close.
Status TCPConn::CloseWrite() {
  detail::PollFd::Use use(pfd_);
  if (!use) return Fail(fail("close", {IoResult::Closed}, ""));
  if (::shutdown(use.fd(), SHUT_WR) != 0) return Fail(fail("close", {IoResult::Errno, 0, errno}, "shutdown"));
  return Ok();
}

Status TCPConn::SetDeadline(Deadline t) {
  KX_CHECK(SetReadDeadline(t));
  return SetWriteDeadline(t);
}

Status TCPConn::SetReadDeadline(Deadline t) {
  if (pfd_.Closed()) return Fail(fail("set", {IoResult::Closed}, ""));
  pfd_.SetDeadline(Dir::Read, t);
  return Ok();
}

Status TCPConn::SetWriteDeadline(Deadline t) {
  if (pfd_.Closed()) return Fail(fail("set", {IoResult::Closed}, ""));
  pfd_.SetDeadline(Dir::Write, t);
  return Ok();
}

Status TCPConn::setOpt(int level, int name, int value) {
  detail::PollFd::Use use(pfd_);
  if (!use) return Fail(fail("set", {IoResult::Closed}, ""));
  if (::setsockopt(use.fd(), level, name, &value, sizeof value) != 0)
    return Fail(fail("set", {IoResult::Errno, 0, errno}, "setsockopt"));
  return Ok();
}

Status TCPConn::SetNoDelay(bool on) { return setOpt(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
Status TCPConn::SetReadBuffer(int bytes) { return setOpt(SOL_SOCKET, SO_RCVBUF, bytes); }
Status TCPConn::SetWriteBuffer(int bytes) { return setOpt(SOL_SOCKET, SO_SNDBUF, bytes); }

Status TCPConn::SetLinger(int sec) {
  detail::PollFd::Use use(pfd_);
  if (!use) return Fail(fail("set", {IoResult::Closed}, ""));
  // A negative sec switches lingering off, and 5 makes the system's close wait up to 5 seconds for
  // unsent data. Zero keeps the option on with no time, so closing drops unsent data and resets
  // the connection.
  linger l{sec >= 0 ? 1 : 0, sec >= 0 ? sec : 0};
  if (::setsockopt(use.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
    return Fail(fail("set", {IoResult::Errno, 0, errno}, "setsockopt"));
  return Ok();
}

// The descriptor stays open while fn runs. fn must not call Close on this connection, because
// Close would wait for the Use held here.
Status TCPConn::Control(const std::function<void(int fd)>& fn) {
  detail::PollFd::Use use(pfd_);
  if (!use) return Fail(fail("raw-control", {IoResult::Closed}, ""));
  fn(use.fd());
  return Ok();
}

TCPListener::TCPListener(int fd) : pfd_(fd), addr_(detail::LocalAddrOf(fd)) {}

Result<std::shared_ptr<TCPConn>> TCPListener::AcceptTCP() {
  for (;;) {
    // Run carries the accepted descriptor back as its byte count, which is why r.n is cast to int
    // below.
    auto r = pfd_.Run(Dir::Read, POLLIN, [](int fd) {
      return static_cast<ssize_t>(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    });
    if (!r.ok()) {
      // The peer gave up while queued; wait for the next one.
      if (r.kind == IoResult::Errno && r.err == ECONNABORTED) continue;
      return Fail(detail::OpFail("accept", kTCP, "", addr_, r, "accept4"));
    }
    return std::make_shared<TCPConn>(static_cast<int>(r.n));
  }
}

Result<std::shared_ptr<Conn>> TCPListener::Accept() { return AcceptTCP(); }

Status TCPListener::Close() {
  if (!pfd_.Close()) return Fail(detail::OpFail("close", kTCP, "", addr_, {IoResult::Closed}, ""));
  return Ok();
}

Status TCPListener::SetDeadline(Deadline t) {
  if (pfd_.Closed()) return Fail(detail::OpFail("set", kTCP, "", addr_, {IoResult::Closed}, ""));
  pfd_.SetDeadline(Dir::Read, t);
  return Ok();
}

// One connect attempt, bounded by ctx and by limit (the share of the
// remaining time this address gets).
Result<std::shared_ptr<TCPConn>> TCPConn::dialOne(const Context& ctx, const std::string& network,
                                                  const detail::SockAddr& to, Deadline limit) {
  const std::string addr = detail::FormatAddr(to.sa(), to.len);
  const std::string prefix = detail::OpPrefix("dial", network, "", addr);
  int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(detail::OpErrno("dial", network, "", addr, "socket", errno));
  // From here the connection owns fd, so the early returns below cannot leak it.
  auto conn = std::make_shared<TCPConn>(fd);
  auto connectFail = [&](int err) -> Error {
    // The connect's error is the one worth reporting; closing a socket
    // that never connected has nothing to add to it.
    (void)conn->Close();
    return detail::OpErrno("dial", network, "", addr, "connect", err);
  };
  int rc;
  do {
    rc = ::connect(fd, to.sa(), to.len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) return Fail(connectFail(errno));
  // An rc of zero means that the connection was made at once, and the whole wait is skipped.
  if (rc != 0) {
    // Waits as Go does: the context's end (or our share of its time) shows
    // up as a passed write deadline.
    std::optional<Error> stop;
    {
      Deadline dl = ctx.Deadline();
      // The earlier limit wins: with 10 s left in the context and a share of 3 s, the attempt ends
      // after 3 s.
      if (limit && (!dl || *limit < *dl)) dl = limit;
      // Setting a deadline fails only on a closed connection, and this
      // one is ours alone until the dial returns it.
      (void)conn->SetWriteDeadline(dl);
      // The callback may still run after its registration is dropped, so it
      // owns what it touches and acts only while the connect is pending.
      struct Pending {
        std::mutex mu;
        std::shared_ptr<TCPConn> conn;
      };
      auto pending = std::make_shared<Pending>();
      pending->conn = conn;
      auto reg = ctx.OnDone([pending] {
        std::lock_guard lk(pending->mu);
        // A connection closed meanwhile has no wait left to end.
        if (pending->conn) (void)pending->conn->SetWriteDeadline(SteadyClock::time_point::min());
      });
      // Runs before the deadline is cleared below. A callback that came first has its deadline
      // wiped by that clearing, and a later one finds conn empty. Without this, a late
      // cancellation could put a passed write deadline on a connection already handed to the
      // caller.
      struct Disarm {
        std::shared_ptr<Pending> p;
        ~Disarm() {
          std::lock_guard lk(p->mu);
          p->conn.reset();
        }
      } disarm{pending};
      // Ends with this block, before conn->Close() below, which would otherwise wait for it
      // forever.
      detail::PollFd::Use use(conn->pfd_);
      for (;;) {
        if (auto c = use.Check(Dir::Write); !c.ok()) {
          // The context's own deadline may pass here a moment before its
          // timer marks it done; it is still the context's deadline.
          auto ctxDl = ctx.Deadline();
          if (auto e = ctx.Err())
            stop = detail::DialContextError(prefix, *e);
          else if (ctxDl && SteadyClock::now() >= *ctxDl)
            stop = detail::DialContextError(prefix, ErrDeadlineExceeded());
          else
            stop = detail::OpWrap("dial", network, "", addr, ErrTimeout(), true);
          break;
        }
        if (auto w = use.Wait(Dir::Write, POLLOUT); !w.ok()) {
          stop = detail::OpErrno("dial", network, "", addr, "connect", w.err);
          break;
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // SO_ERROR holds the outcome of the asynchronous connect, and reading it clears it, so the
        // value is kept in soerr for all the tests that follow.
        if (::getsockopt(use.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        if (soerr == 0) {
          // A wake-up without an error is not yet a connection (wake-ups
          // can be spurious); the peer name settles it.
          detail::SockAddr peer;
          peer.len = sizeof peer.ss;
          if (::getpeername(use.fd(), peer.sa(), &peer.len) == 0) break;
          continue;
        }
        if (soerr == EISCONN) break;
        if (soerr == EINPROGRESS || soerr == EALREADY || soerr == EINTR) continue;
        stop = detail::OpErrno("dial", network, "", addr, "connect", soerr);
        break;
      }
    }
    if (stop) {
      (void)conn->Close();  // as in connectFail: the stop is the error
      return Fail(*stop);
    }
    (void)conn->SetWriteDeadline(std::nullopt);  // still ours alone, still open
  }
  // The constructor ran before the connect, when the socket had no peer and no final local
  // address.
  conn->local_ = detail::LocalAddrOf(fd);
  conn->remote_ = detail::PeerAddrOf(fd);
  return conn;
}

// Errors before the first connect attempt read "dial tcp: <reason>", with the reason kept as the
// cause. Once addresses are being tried, the error names the address concerned.
Result<std::shared_ptr<TCPConn>> DialTCP(const Context& ctx, std::string_view network, std::string_view address) {
  int family = detail::FamilyOf(network, kTCP);
  if (family < 0) return Fail(UnknownNetwork("dial", network));
  const std::string net(network);
  auto fail = [&](const Error& e) { return Error(detail::OpPrefix("dial", net, "", "") + ": " + e.message(), e); };
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(fail(hp.error()));
  auto port = LookupPort(net, hp->port);
  if (!port) return Fail(fail(port.error()));
  std::string host = hp->host;
  // An empty host dials the local system, as in Go.
  if (host.empty()) host = family == AF_INET6 ? "::1" : "127.0.0.1";
  auto addrs = detail::Resolve(ctx, host, *port, family);
  if (!addrs) return Fail(fail(addrs.error()));

  std::optional<Error> first;
  for (size_t i = 0; i < addrs->size(); ++i) {
    if (auto e = ctx.Err()) {
      const auto& a = (*addrs)[i];
      return Fail(detail::DialContextError(detail::OpPrefix("dial", net, "", detail::FormatAddr(a.sa(), a.len)), *e));
    }
    // Later addresses get a fair share of the time left, at least 2 s.
    Deadline limit;
    if (auto left = ctx.Remaining(); left && addrs->size() - i > 1) {
      // With 9 s left and three addresses, the first gets 3 s. With 3 s left its share of 1 s is
      // raised to 2 s, and dialOne still caps that at the context's deadline. The last address
      // gets no share and may use all the remaining time.
      auto share = std::max<Duration>(*left / static_cast<long>(addrs->size() - i), std::chrono::seconds(2));
      limit = SteadyClock::now() + share;
    }
    auto c = TCPConn::dialOne(ctx, net, (*addrs)[i], limit);
    if (c) return c;
    // When every address fails, the caller sees the error of the first one. If the context ends
    // during an attempt, that attempt's error is returned instead.
    if (!first) first = c.error();
    if (ctx.Done()) return Fail(c.error());
  }
  return Fail(*first);
}

Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view network, std::string_view address) {
  // Anything that is not a UDP network goes to DialTCP, which also reports unknown names.
  if (detail::FamilyOf(network, "udp") >= 0) return KX_TRY(DialUDP(ctx, network, address));
  return KX_TRY(DialTCP(ctx, network, address));
}

Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view network, std::string_view address) {
  int family = detail::FamilyOf(network, kTCP);
  if (family < 0) return Fail(UnknownNetwork("listen", network));
  const std::string net(network);
  auto fail = [&](const Error& e) { return Error(detail::OpPrefix("listen", net, "", "") + ": " + e.message(), e); };
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(fail(hp.error()));
  auto port = LookupPort(net, hp->port);
  if (!port) return Fail(fail(port.error()));

  std::vector<detail::SockAddr> candidates;
  if (hp->host.empty()) {
    // Every interface: dual-stack IPv6 where the family allows, else IPv4.
    if (family != AF_INET) candidates.push_back(*detail::ParseIP("::", *port));
    if (family != AF_INET6) candidates.push_back(*detail::ParseIP("0.0.0.0", *port));
  } else {
    auto addrs = detail::Resolve(Context::Background(), hp->host, *port, family);
    if (!addrs) return Fail(fail(addrs.error()));
    // Like Go, a name listens on its first IPv4 address when it has one.
    auto v4 = std::find_if(addrs->begin(), addrs->end(), [](auto& a) { return a.family() == AF_INET; });
    candidates.push_back(v4 != addrs->end() ? *v4 : addrs->front());
  }
  // Used in error texts: an address without a host, such as ":8080", appears as given, any other
  // as the resolved address.
  const std::string shown =
      hp->host.empty() ? std::string(address) : detail::FormatAddr(candidates[0].sa(), candidates[0].len);

  std::optional<Error> first;
  for (auto& a : candidates) {
    // Owns the socket during setup, so a failed candidate is closed when the loop moves on.
    UniqueFd fd(::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      if (!first) first = detail::OpErrno("listen", net, "", shown, "socket", errno);
      continue;
    }
    // SO_REUSEADDR lets a restarted server bind while old connections on the port linger in
    // TIME_WAIT. Clearing IPV6_V6ONLY lets the "::" socket take IPv4 peers as well, whatever the
    // system default; FormatAddr prints those as plain IPv4.
    int one = 1, zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.family() == AF_INET6 && hp->host.empty())
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    const char* step = "bind";
    // The comma expression sets step to "listen" only after bind has succeeded, so the error names
    // the call that failed.
    if (::bind(fd.get(), a.sa(), a.len) != 0 || (step = "listen", ::listen(fd.get(), SOMAXCONN) != 0)) {
      if (!first) first = detail::OpErrno("listen", net, "", shown, step, errno);
      continue;
    }
    // release() gives up ownership here, because the listener's PollFd takes it over.
    return std::make_shared<TCPListener>(fd.release());
  }
  return Fail(*first);
}

Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  return KX_TRY(ListenTCP(network, address));
}

}  // namespace kx::net
