#pragma once
// Between the game's TCP and a tunnel. LocalProxy, on the joining side,
// listens where the game joins as if it were a LAN world and dials a
// fresh tunnel per connection; when none can be had it answers the game in
// its own protocol. HostProxy, on the hosting side, turns one accepted
// tunnel into one connection to the host's game.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backend/p2p/session/tunnel.h"
#include "backend/velkapi/relay/hosttunnel.h"
#include "core/context.h"
#include "core/task.h"
#include "platform/net/tcp.h"

namespace kx::p2p::session {

using TunnelDialer = std::function<Result<std::shared_ptr<Tunnel>>(const Context& ctx)>;

inline constexpr std::string_view kProxyPing = "KESTROVA_PING\n";
inline constexpr std::string_view kProxyPong = "KESTROVA_PONG\n";

class LocalProxy : public std::enable_shared_from_this<LocalProxy> {
 public:
  std::string LocalAddr;

  // Hooks; set before the first game connection arrives.
  std::function<void(const std::optional<Error>& err, int active)> onConnEnd;
  std::function<void()> onClose;
  std::function<std::string(const Error& dialErr)> errorText;
  std::function<bool(const Error& dialErr)> stopAnnounceOn;

  ~LocalProxy();
  Status Close();
  void StopLanAnnouncer();
  int Port() const;
  int ActiveConnections() const { return active_.load(); }

 private:
  friend Result<std::shared_ptr<LocalProxy>> StartLocalProxyWithDialer(const Context&, int, std::string_view,
                                                                       TunnelDialer);
  void serve(const Context& ctx);
  void handleConn(const Context& ctx, std::shared_ptr<net::TCPConn> conn);

  std::shared_ptr<net::TCPListener> ln_;
  TunnelDialer dialTunnel_;
  std::mutex annMu_;
  std::function<void()> stopAnn_;
  std::atomic<int> active_{0};
  std::once_flag closeOnce_;
  std::atomic<bool> done_{false};
  std::unique_ptr<TaskGroup> tasks_;
};

Result<std::shared_ptr<LocalProxy>> StartLocalProxyWithDialer(const Context& ctx, int port,
                                                              std::string_view announceName, TunnelDialer dialer);

struct HostProxy {
  std::string MinecraftAddr;
  // Copies between the tunnel and a new connection to the game; the
  // tunnel is closed when the game cannot be reached.
  Status ServePeer(const Context& ctx, const std::shared_ptr<Tunnel>& tunnel) const;
};
Status ServePeer(const HostProxy* p, const Context& ctx, const std::shared_ptr<Tunnel>& tunnel);

// Port, port+1, ... (200 in all) on host ("127.0.0.1" when blank); port 0
// or less takes any free port.
Result<std::shared_ptr<net::TCPListener>> listenLocalOnHost(int port, std::string_view host);

// Reads the first bytes the game sends within 30 ms. handled: the probe
// line was answered. firstBytes: what was read, to run ahead of the
// stream.
struct ProxyPing {
  bool handled = false;
  std::string firstBytes;
};
Result<ProxyPing> handleProxyPing(net::Conn& conn);

// A connection whose reads yield prefix first, then the connection's own.
class connWithReader final : public velkapi::relay::wrappedConn {
 public:
  connWithReader(std::shared_ptr<net::Conn> c, std::string prefix)
      : wrappedConn(std::move(c)), prefix_(std::move(prefix)) {}
  Result<size_t> Read(void* buf, size_t n) override;
  const std::shared_ptr<net::Conn>& Inner() const { return c_; }
  // Whether reads have taken the whole prefix.
  bool PrefixRead();

 private:
  std::mutex mu_;
  std::string prefix_;
  size_t off_ = 0;
};

// Copies both ways until either side ends; a soft end of the first
// direction reports the other's result.
Status proxyConnTunnel(const Context& ctx, const std::shared_ptr<net::Conn>& conn,
                       const std::shared_ptr<Tunnel>& tunnel);
// In this process (a test seam): pieces the stack's thread sent straight
// from a game's socket into a WebRTC tunnel, and how often it handed the
// socket back to the copier because the window was full.
struct DirectSendCounts {
  std::uint64_t Pieces = 0, WindowFull = 0;
};
DirectSendCounts directSendCounts();
Status writeFullTunnel(Tunnel& t, const char* p, size_t n);
Status writeFullConn(net::Conn& c, const char* p, size_t n);
bool isSoftProxyClose(const std::optional<Error>& err);
void setTCPNoDelay(net::Conn& conn);

}  // namespace kx::p2p::session
