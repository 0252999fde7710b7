#pragma once
// The host side of a shared world: one relay link carrying yamux, on which
// the relay opens a stream for every player connection. Each stream goes
// to the game's LAN port on this machine, or, when it opens with the
// datagram marker, to the UDP port bridge of the voice-chat ports. The
// tunnel watches the game's port and ends itself when the world is gone.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "backend/velkapi/relay/status.h"
#include "backend/velkapi/relay/wire.h"
#include "core/context.h"
#include "core/task.h"
#include "platform/net/conn.h"
#include "platform/yamux/yamux.h"

namespace kx::velkapi::relay {

// Durations of the tunnel; tests shrink them.
struct TunnelTimings {
  WireTimings wire;
  // How long a new stream has to show whether it carries datagrams.
  Duration streamLook = std::chrono::seconds(10);
  Duration voicePortRefresh = std::chrono::seconds(5);
  Duration portCheck = std::chrono::seconds(2);
  int portMisses = 3;
  Duration localDial = std::chrono::seconds(5);
};

class HostTunnel {
 public:
  ~HostTunnel();
  HostTunnel(const HostTunnel&) = delete;
  HostTunnel& operator=(const HostTunnel&) = delete;

  const std::string SessionID;
  const std::string RelayAddr;
  const std::string GameDir;
  int LocalPort() const { return localPort_.load(); }

  // Ends the tunnel; always succeeds, any number of times.
  Status Close();
  bool Closed() const;
  // Until the tunnel has ended or ctx has.
  void Wait(const Context& ctx) const;

 private:
  friend Result<std::shared_ptr<HostTunnel>> StartHostTunnel(const Context&, std::string_view, std::string_view,
                                                             int, std::string_view, int, std::string_view,
                                                             std::shared_ptr<RuntimeSession>,
                                                             const TunnelTimings&);
  HostTunnel(const Context& ctx, std::string sessionID, std::string relayAddr, int localPort, std::string gameDir,
             std::shared_ptr<yamux::Session> session, std::shared_ptr<RuntimeSession> runtime, TunnelTimings t);
  void acceptStreams();
  void monitorLocalPort();
  void handleStream(std::shared_ptr<net::Conn> stream);
  void serveUDPStream(std::shared_ptr<net::Conn> stream);
  void proxyStreamToLocal(std::shared_ptr<net::Conn> stream);
  int refreshLocalPort();
  // Waits d or until done; true when done.
  bool waitDone(Duration d) const;

  std::atomic<int> localPort_;
  std::shared_ptr<yamux::Session> session_;
  std::shared_ptr<RuntimeSession> runtime_;
  TunnelTimings t_;
  mutable std::mutex mu_;
  mutable std::condition_variable doneCv_;
  bool closing_ = false;  // Close has begun: only the first call acts
  bool done_ = false;     // the end, signalled once Close has done its work
  // Local dials and stream proxies run under the caller's context.
  TaskGroup tasks_;
};

// Connects to the relay and starts serving its streams. Fails with "empty
// relay ip", "invalid relay port: %d", "empty secret_message" or the
// errors of the relay link; a local port outside 1 to 65535 is 25565.
Result<std::shared_ptr<HostTunnel>> StartHostTunnel(const Context& ctx, std::string_view sessionID,
                                                    std::string_view relayIP, int relayPort,
                                                    std::string_view secret, int localPort,
                                                    std::string_view gameDir,
                                                    std::shared_ptr<RuntimeSession> runtime,
                                                    const TunnelTimings& t = {});

// Passes every call on to the connection it wraps; the two below change
// only their reads and writes.
class wrappedConn : public net::Conn {
 public:
  explicit wrappedConn(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(void* buf, size_t n) override { return c_->Read(buf, n); }
  Result<size_t> Write(const void* buf, size_t n) override { return c_->Write(buf, n); }
  Status Close() override { return c_->Close(); }
  Status CloseWrite() override { return c_->CloseWrite(); }
  Status SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 protected:
  std::shared_ptr<net::Conn> c_;
};

// Reads come from a buffer of bytes already read ahead, then from the
// connection; everything else goes to the connection unchanged.
class connWithReader final : public wrappedConn {
 public:
  using wrappedConn::wrappedConn;
  // Reads yield readAhead first.
  connWithReader(std::shared_ptr<net::Conn> c, std::string readAhead)
      : wrappedConn(std::move(c)), buf_(std::move(readAhead)) {}
  // Reads until n bytes are buffered (keeping them for later reads) or a
  // read fails; returns what is buffered.
  std::string_view peek(size_t n);
  void discard(size_t n) { buf_.erase(0, std::min(n, buf_.size())); }
  Result<size_t> Read(void* buf, size_t n) override;

 private:
  std::string buf_;
};

// Logs the first read and the first write that move bytes, once each.
class firstByteConn final : public wrappedConn {
 public:
  firstByteConn(std::shared_ptr<net::Conn> c, std::string tag) : wrappedConn(std::move(c)), tag_(std::move(tag)) {}
  Result<size_t> Read(void* buf, size_t n) override;
  Result<size_t> Write(const void* buf, size_t n) override;

 private:
  std::string tag_;
  std::atomic<bool> readSeen_{false}, writeSeen_{false};
};

}  // namespace kx::velkapi::relay
