#pragma once
// The byte pipe that carries one game connection between two launchers.
// RelayTunnel runs over a TCP connection: a direct one to the host
// ("direct_ip") or a stream through the relay ("relay").
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "platform/net/conn.h"

namespace kx::p2p::session {

struct TunnelStats {
  std::uint64_t BytesIn = 0;
  std::uint64_t BytesOut = 0;
  std::int64_t PingMS = 0;
  std::uint64_t BufferedBytes = 0;
  std::string State;

  bool operator==(const TunnelStats&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using T = TunnelStats;
    return fields(field("bytesIn", &T::BytesIn), field("bytesOut", &T::BytesOut),
                  field("pingMs", &T::PingMS, omitempty), field("bufferedBytes", &T::BufferedBytes, omitempty),
                  field("state", &T::State));
  }
};

class Tunnel : public net::Reader, public net::Writer {
 public:
  virtual Status Close() = 0;
  virtual std::string Kind() const = 0;
  // Waits until the tunnel can carry bytes.
  virtual Status Open(const Context& ctx) = 0;
  virtual TunnelStats Stats() const = 0;
};

class RelayTunnel final : public Tunnel {
 public:
  RelayTunnel(std::shared_ptr<net::Conn> conn, std::string kind);

  Status Close() override;
  std::string Kind() const override;
  Status Open(const Context& ctx) override;
  Result<size_t> Read(void* buf, size_t n) override;
  // Each write has 15 s; a failure marks the tunnel "failed".
  Result<size_t> Write(const void* buf, size_t n) override;
  TunnelStats Stats() const override;

 private:
  void setState(std::string s);

  std::shared_ptr<net::Conn> conn_;
  std::string kind_;
  std::atomic<std::uint64_t> bytesIn_{0}, bytesOut_{0};
  mutable std::mutex stateMu_;
  std::string state_ = "new";
};

// kind is trimmed; blank means "relay".
std::shared_ptr<RelayTunnel> NewRelayTunnelWithKind(std::shared_ptr<net::Conn> conn, std::string_view kind);

}  // namespace kx::p2p::session
