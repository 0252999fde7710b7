#pragma once
// Internal to the platform layers: a non-blocking descriptor whose blocking
// calls wait in ppoll() beside a per-thread wake-up eventfd, so deadlines
// can move and Close() can interrupt callers parked in other threads.
// Also the socket-address and error helpers the socket types share.
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "platform/net/conn.h"

namespace kx::net::detail {

enum class Dir { Read = 0, Write = 1 };

struct IoResult {
  enum Kind { Ok, Errno, Timeout, Closed };
  Kind kind = Ok;
  size_t n = 0;
  int err = 0;
  bool ok() const { return kind == Ok; }
};

class PollFd {
 public:
  // Takes ownership of fd and switches it to non-blocking mode.
  explicit PollFd(int fd);
  ~PollFd();
  PollFd(const PollFd&) = delete;
  PollFd& operator=(const PollFd&) = delete;

  // Keeps the descriptor open (Close waits for it) while a call uses it.
  class Use {
   public:
    explicit Use(PollFd& p);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return ok_; }
    int fd() const { return p_.fd_.get(); }
    // Closed or past the direction's deadline, else Ok.
    IoResult Check(Dir d) const;
    // Parks until the descriptor shows events, the deadline moves or
    // passes, or Close(). Returns Ok on every wake-up: callers retry and
    // let Check() decide.
    IoResult Wait(Dir d, short events);

   private:
    PollFd& p_;
    bool ok_ = false;
  };

  // Repeats attempt(fd) (a non-blocking call returning >= 0, or -1 with
  // errno) while it would block.
  template <class F>
  IoResult Run(Dir d, short events, F&& attempt) {
    Use use(*this);
    if (!use) return {IoResult::Closed};
    for (;;) {
      if (auto c = use.Check(d); !c.ok()) return c;
      ssize_t r = attempt(use.fd());
      if (r >= 0) return {IoResult::Ok, static_cast<size_t>(r)};
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return {IoResult::Errno, 0, e};
      if (auto w = use.Wait(d, events); !w.ok()) return w;
    }
  }

  void SetDeadline(Dir d, Deadline t);
  // False when it was already closed. Waits for calls in flight (which
  // are woken first) before closing the descriptor.
  bool Close();
  bool Closed() const;

 private:
  void wakeLocked(Dir d);
  mutable std::mutex mu_;
  std::condition_variable idle_;
  UniqueFd fd_;
  bool closed_ = false;
  int inflight_ = 0;
  Deadline deadline_[2];
  std::vector<int> waiters_[2];  // wake-up eventfds of parked threads
};

// A socket address with its length.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  int family() const { return ss.ss_family; }
};

// "ip:port" as Go prints it: IPv4-mapped IPv6 addresses as plain IPv4,
// IPv6 in brackets (with "%zone" for link-local scopes).
std::string FormatAddr(const sockaddr* sa, socklen_t len);
std::string LocalAddrOf(int fd);
std::string PeerAddrOf(int fd);
// A literal IPv4 or IPv6 address (IPv6 may carry "%zone"); nullopt for
// names.
std::optional<SockAddr> ParseIP(std::string_view host, int port);
// "tcp", "tcp4", "tcp6" (or "udp...") -> AF_UNSPEC, AF_INET, AF_INET6; -1
// for an unknown network.
int FamilyOf(std::string_view network, std::string_view base);

// Errors in Go's *OpError form: "<op> <net> [<source>->]<addr>: <what>".
std::string OpPrefix(std::string_view op, std::string_view net, std::string_view source, std::string_view addr);
Error OpFail(std::string_view op, std::string_view net, std::string_view source, std::string_view addr,
             const IoResult& r, std::string_view syscall);
Error OpWrap(std::string_view op, std::string_view net, std::string_view source, std::string_view addr,
             const Error& cause, bool timeout = false);
Error OpErrno(std::string_view op, std::string_view net, std::string_view source, std::string_view addr,
              std::string_view syscall, int err);

}  // namespace kx::net::detail
