#pragma once
// TCP connections and listeners with Go's net behaviour.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "platform/net/conn.h"
#include "platform/net/fd.h"

namespace kx::net {

class TCPConn final : public Conn {
 public:
  // Takes a connected, close-on-exec socket.
  explicit TCPConn(int fd);

  Result<size_t> Read(void* buf, size_t n) override;
  Result<size_t> Write(const void* buf, size_t n) override;
  Status Close() override;
  Status CloseWrite() override;
  Status SetDeadline(Deadline t) override;
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Nagle is off by default, as in Go.
  Status SetNoDelay(bool on);
  Status SetReadBuffer(int bytes);
  Status SetWriteBuffer(int bytes);
  // Go's SetLinger: below 0 closes in the background (the default); 0
  // makes Close discard unsent data and send a reset; above 0 lets Close
  // wait that many seconds for unsent data.
  Status SetLinger(int sec);
  // What the socket holds now, without waiting: 0 when nothing is there
  // yet; the end of the stream and errors as Read reports them. taken is
  // a socket error another poller already took off the socket (SO_ERROR),
  // reported as the read's.
  Result<size_t> ReadNow(void* buf, size_t n, int taken = 0);
  // What the socket takes at once, without waiting: 0 when it would block,
  // when another Write is under way (bytes must not interleave), or when
  // it fails, which the next Write then reports.
  size_t WriteNow(const void* buf, size_t n);
  // Runs fn with the socket for options without a method here.
  Status Control(const std::function<void(int fd)>& fn);

 private:
  friend Result<std::shared_ptr<TCPConn>> DialTCP(const Context&, std::string_view, std::string_view);
  static Result<std::shared_ptr<TCPConn>> dialOne(const Context& ctx, const std::string& network,
                                                  const detail::SockAddr& to, Deadline limit);
  Status setOpt(int level, int name, int value);
  Error fail(std::string_view op, const detail::IoResult& r, std::string_view syscall) const;

  detail::PollFd pfd_;
  std::string local_, remote_;
  // Keeps concurrent Writes whole on the wire, as Go's write lock does.
  // It orders writers only; deadlines and Close still wake its holder.
  std::mutex writeMu_;
};

class TCPListener final : public Listener {
 public:
  explicit TCPListener(int fd);
  Result<std::shared_ptr<Conn>> Accept() override;
  Result<std::shared_ptr<TCPConn>> AcceptTCP();
  Status Close() override;
  std::string Addr() const override { return addr_; }
  // Bounds Accept: "accept tcp <addr>: i/o timeout".
  Status SetDeadline(Deadline t);

 private:
  detail::PollFd pfd_;
  std::string addr_;
};

// Go's DialContext for "tcp", "tcp4", "tcp6" (Dial also takes "udp",
// "udp4", "udp6"). Addresses of a name are tried in turn; errors read
// "dial tcp 127.0.0.1:1: connect: connection refused". When ctx ends the
// dial stops with "dial tcp <addr>: operation was canceled" (Is
// ErrCanceled()) or "... i/o timeout" (Is ErrDeadlineExceeded()).
Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view network, std::string_view address);
Result<std::shared_ptr<TCPConn>> DialTCP(const Context& ctx, std::string_view network, std::string_view address);

// Go's Listen: "127.0.0.1:0" picks a free port (see Addr()); an empty host
// listens on every interface.
Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address);
Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view network, std::string_view address);

}  // namespace kx::net
