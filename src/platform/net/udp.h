#pragma once
// UDP sockets: unconnected (ReadFrom/WriteTo) or connected to one peer
// (Read/Write), with deadlines like every other connection.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "platform/net/conn.h"
#include "platform/net/fd.h"

namespace kx::net {

class UDPConn final : public Conn, public PacketConn {
 public:
  explicit UDPConn(int fd);

  // Connected sockets only; one datagram per call. Never EOF: an empty
  // datagram reads as 0 bytes.
  Result<size_t> Read(void* buf, size_t n) override;
  Result<size_t> Write(const void* buf, size_t n) override;
  Result<Datagram> ReadFrom(void* buf, size_t n) override;
  Result<size_t> WriteTo(const void* buf, size_t n, const std::string& addr) override;
  Status Close() override;
  // Datagram sockets have no half-close: always an error.
  Status CloseWrite() override;
  Status SetDeadline(Deadline t) override;
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;
  std::string LocalAddr() const override { return local_; }
  // Empty for an unconnected socket.
  std::string RemoteAddr() const override { return remote_; }

  Status SetReadBuffer(int bytes);
  Status SetWriteBuffer(int bytes);
  // IPv4 multicast sends: how many hops they live, and whether this
  // machine's own members of the group receive them too.
  Status SetMulticastTTL(int ttl);
  Status SetMulticastLoopback(bool on);
  Status Control(const std::function<void(int fd)>& fn);

 private:
  Error fail(std::string_view op, const detail::IoResult& r, std::string_view syscall,
             std::string_view to = {}) const;
  Status setOpt(int level, int name, int value);

  detail::PollFd pfd_;
  int family_;
  std::string local_, remote_;
};

// "udp", "udp4", "udp6" on a local address such as "127.0.0.1:0".
Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view address, std::string_view network = "udp");
Result<std::shared_ptr<PacketConn>> ListenPacket(std::string_view network, std::string_view address);
// A socket connected to address (no packets are sent by connecting),
// bound first to local ("ip:port", port 0 for any) when that is given.
Result<std::shared_ptr<UDPConn>> DialUDP(const Context& ctx, std::string_view network, std::string_view address,
                                         std::string_view local = {});

}  // namespace kx::net
