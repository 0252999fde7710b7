/*
 * Makes non-blocking descriptors behave like blocking ones that another thread can interrupt. A
 * call enters through a Use, tries its system call and parks in Wait when the call would block;
 * after each wake-up Check decides whether to go on. One mutex guards the closed flag, deadlines,
 * waiter lists and in-flight count, so SetDeadline and Close can change them and poke exactly the
 * threads that depend on them. The remaining functions convert socket addresses to and from text
 * and build the operation errors that the connection types return.
 */
#include "platform/net/fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/files.h"
#include "core/unique_fd.h"

namespace kx::net::detail {

namespace {

// One wake-up eventfd per thread: a thread parks in at most one call at a
// time, so whoever moves a deadline or closes a descriptor can wake exactly
// the threads parked on it, and each thread drains only its own counter.
int ThreadWakeFd() {
  thread_local UniqueFd wake;
  if (!wake) wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return wake.get();
}

void Poke(int efd) {
  std::uint64_t one = 1;
  // A full counter still wakes the waiter, so a failed write is harmless.
  [[maybe_unused]] auto r = ::write(efd, &one, sizeof one);
}

}  // namespace

PollFd::PollFd(int fd) : fd_(fd) {
  int fl = ::fcntl(fd, F_GETFL);
  // Descriptors created with SOCK_NONBLOCK already carry the flag, so they skip the second system
  // call.
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

PollFd::~PollFd() { Close(); }

// On a closed PollFd the count stays untouched and ok_ stays false, which also tells the
// destructor not to decrement.
PollFd::Use::Use(PollFd& p) : p_(p) {
  std::lock_guard lk(p_.mu_);
  if (p_.closed_) return;
  ++p_.inflight_;
  ok_ = true;
}

PollFd::Use::~Use() {
  if (!ok_) return;
  std::lock_guard lk(p_.mu_);
  // Close waits for the count to reach zero, so only the last Use of a closed PollFd has anyone to
  // notify.
  if (--p_.inflight_ == 0 && p_.closed_) p_.idle_.notify_all();
}

// Closed is tested before the deadline, so a closed descriptor reports Closed even when its
// deadline has passed too. A deadline equal to the current time counts as passed.
IoResult PollFd::Use::Check(Dir d) const {
  std::lock_guard lk(p_.mu_);
  if (p_.closed_) return {IoResult::Closed};
  auto& dl = p_.deadline_[static_cast<int>(d)];
  if (dl && SteadyClock::now() >= *dl) return {IoResult::Timeout};
  return {};
}

IoResult PollFd::Use::Wait(Dir d, short events) {
  int wake = ThreadWakeFd();
  if (wake < 0) return {IoResult::Errno, 0, errno};
  const int di = static_cast<int>(d);
  Deadline dl;
  {
    std::lock_guard lk(p_.mu_);
    if (p_.closed_) return {IoResult::Closed};
    dl = p_.deadline_[di];
    if (dl && SteadyClock::now() >= *dl) return {IoResult::Timeout};
    // Registered under the same lock that read the deadline: a later
    // change is guaranteed to poke us.
    p_.waiters_[di].push_back(wake);
  }
  timespec ts{};
  timespec* tsp = nullptr;
  if (dl) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*dl - SteadyClock::now());
    // The deadline can pass between the check above and this point, and ppoll rejects a negative
    // timeout, hence the lower bound of zero. With more than an hour left, ppoll returns early,
    // Wait reports Ok and the caller's loop parks again. With 2.5 s left, tv_sec is 2 and tv_nsec
    // is 500,000,000.
    left = std::clamp(left, std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::hours(1)));
    ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    tsp = &ts;
  }
  pollfd fds[2] = {{p_.fd_.get(), events, 0}, {wake, POLLIN, 0}};
  int r = ::ppoll(fds, 2, tsp, nullptr);
  // Saved at once, since locking and erasing below may overwrite errno.
  int e = errno;
  {
    std::lock_guard lk(p_.mu_);
    auto& w = p_.waiters_[di];
    // Pokes are sent with mu_ held, so once the entry is gone this PollFd cannot write to the
    // eventfd any more, even if the thread ends and its number is reused.
    if (auto it = std::find(w.begin(), w.end(), wake); it != w.end()) w.erase(it);
  }
  // One read resets the counter however many pokes it holds; left set, it would wake this thread's
  // later waits at once. A poke that lands after ppoll has returned stays behind and costs one
  // extra pass through the caller's loop.
  if (r > 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(wake, &v, sizeof v);
  }
  if (r < 0 && e != EINTR) return {IoResult::Errno, 0, e};
  return {};
}

// The caller must hold mu_, which keeps the list stable and its eventfds registered during the
// writes.
void PollFd::wakeLocked(Dir d) {
  for (int w : waiters_[static_cast<int>(d)]) Poke(w);
}

void PollFd::SetDeadline(Dir d, Deadline t) {
  std::lock_guard lk(mu_);
  deadline_[static_cast<int>(d)] = t;
  wakeLocked(d);
}

// The order matters: closed_ turns away new Uses, the pokes release parked threads, and only at a
// count of zero is the descriptor moved out, to be closed by the local fd after the lock is
// released. A thread must not call this while it holds a Use of the same PollFd, because it would
// wait for itself. A second call returns false at once, even if the first is still waiting.
bool PollFd::Close() {
  UniqueFd fd;
  {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    closed_ = true;
    wakeLocked(Dir::Read);
    wakeLocked(Dir::Write);
    idle_.wait(lk, [&] { return inflight_ == 0; });
    fd = std::move(fd_);
  }
  return true;
}

bool PollFd::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// A family other than these two, or a length too short for its structure, gives an empty string.
// An IPv6 address with a scope comes out like "[fe80::1%eth0]:443".
std::string FormatAddr(const sockaddr* sa, socklen_t len) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], ip, sizeof ip);
      return std::string(ip) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    std::string host = ip;
    if (in6->sin6_scope_id) {
      char name[IF_NAMESIZE] = {};
      host += "%";
      host += ::if_indextoname(in6->sin6_scope_id, name) ? std::string(name) : std::to_string(in6->sin6_scope_id);
    }
    return "[" + host + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

std::string LocalAddrOf(int fd) {
  SockAddr a;
  a.len = sizeof a.ss;
  if (::getsockname(fd, a.sa(), &a.len) != 0) return "";
  return FormatAddr(a.sa(), a.len);
}

std::string PeerAddrOf(int fd) {
  SockAddr a;
  // len goes in as the buffer's capacity and comes back as the address's real size. An unconnected
  // socket makes the call fail, which gives an empty string.
  a.len = sizeof a.ss;
  if (::getpeername(fd, a.sa(), &a.len) != 0) return "";
  return FormatAddr(a.sa(), a.len);
}

std::optional<SockAddr> ParseIP(std::string_view host, int port) {
  SockAddr out;
  std::string h(host);
  // A colon alone selects IPv6 parsing; a name without one fails in inet_pton and gives nullopt.
  if (h.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.ss);
    if (::inet_pton(AF_INET, h.c_str(), &in->sin_addr) != 1) return std::nullopt;
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    out.len = sizeof(sockaddr_in);
    return out;
  }
  std::string zone;
  // inet_pton does not accept a zone, so "fe80::1%eth0" is split into the address and "eth0"
  // first.
  if (auto pct = h.find('%'); pct != std::string::npos) {
    zone = h.substr(pct + 1);
    h.resize(pct);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  if (::inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<std::uint16_t>(port));
  if (!zone.empty()) {
    unsigned idx = ::if_nametoindex(zone.c_str());
    // Interface names go first; digits such as "3" are taken as an index only when no interface
    // has that name.
    if (!idx && std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }))
      idx = static_cast<unsigned>(std::stoul(zone));
    in6->sin6_scope_id = idx;
  }
  out.len = sizeof(sockaddr_in6);
  return out;
}

// With base "tcp", "tcp6" leaves "6" and gives AF_INET6, while "udp" fails the prefix test.
// AF_UNSPEC is 0 on Linux, so callers must test for a negative result, not for zero.
int FamilyOf(std::string_view network, std::string_view base) {
  if (network.substr(0, base.size()) != base) return -1;
  auto rest = network.substr(base.size());
  if (rest.empty()) return AF_UNSPEC;
  if (rest == "4") return AF_INET;
  if (rest == "6") return AF_INET6;
  return -1;
}

std::string OpPrefix(std::string_view op, std::string_view net, std::string_view source, std::string_view addr) {
  std::string s(op);
  if (!net.empty()) s.append(" ").append(net);
  if (!source.empty()) s.append(" ").append(source);
  if (!addr.empty()) s.append(source.empty() ? " " : "->").append(addr);
  return s;
}

namespace {
std::shared_ptr<OpError> Detail(std::string_view op, std::string_view net, std::string_view source,
                                std::string_view addr, bool timeout, int err) {
  auto d = std::make_shared<OpError>();
  d->op = op;
  d->net = net;
  d->source = source;
  d->addr = addr;
  d->timeout = timeout;
  d->sysErrno = err;
  return d;
}
}  // namespace

Error OpWrap(std::string_view op, std::string_view net, std::string_view source, std::string_view addr,
             const Error& cause, bool timeout) {
  return Error(OpPrefix(op, net, source, addr) + ": " + cause.message(),
               Detail(op, net, source, addr, timeout || Is(cause, ErrTimeout()), 0), cause);
}

Error OpErrno(std::string_view op, std::string_view net, std::string_view source, std::string_view addr,
              std::string_view syscall, int err) {
  std::string text = OpPrefix(op, net, source, addr) + ": ";
  if (!syscall.empty()) text.append(syscall).append(": ");
  text += ErrnoText(err);
  // ETIMEDOUT from the kernel is flagged as a timeout just like a passed deadline.
  return Error(std::move(text), Detail(op, net, source, addr, err == ETIMEDOUT, err));
}

Error OpFail(std::string_view op, std::string_view net, std::string_view source, std::string_view addr,
             const IoResult& r, std::string_view syscall) {
  // Callers pass only failed results, because an Ok would fall into the default case. Timeout and
  // Closed leave out the syscall name, since no system call failed.
  switch (r.kind) {
    case IoResult::Timeout:
      return OpWrap(op, net, source, addr, ErrTimeout(), true);
    case IoResult::Closed:
      return OpWrap(op, net, source, addr, ErrClosed());
    default:
      return OpErrno(op, net, source, addr, syscall, r.err);
  }
}

}  // namespace kx::net::detail
