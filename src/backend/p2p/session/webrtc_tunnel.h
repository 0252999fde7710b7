#pragma once
// A tunnel over one WebRTC data channel. Writes are cut into 16 KiB
// messages and held back while 4 MiB sit in the channel's send buffer.
// Received messages are queued without blocking the stack's thread (it
// serves every connection, and the stack has acknowledged the data before
// we see it, so holding it up would only stall the other tunnels); more
// than 64 MiB unread fails the tunnel. The tunnel owns the peer connection
// it was negotiated on and closes it when its owner closes it (once the
// channel has finished its closing handshake).
//
// A data channel has no half close, and closing it drops the whole
// messages the SCTP stack has not started sending. A sender whose last
// bytes must arrive waits (under a read deadline) for the peer to close
// first, as it does once it has read them.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/p2p/session/tunnel.h"
#include "platform/webrtc/webrtc.h"

namespace kx::p2p::session {

inline constexpr size_t kWebRTCSendChunk = 16 * 1024;
inline constexpr std::uint64_t kWebRTCSendWindow = 4 * 1024 * 1024;
inline constexpr std::uint64_t kWebRTCLowMark = 1024 * 1024;
inline constexpr auto kWebRTCWindowRecheck = std::chrono::milliseconds(250);
inline constexpr size_t kWebRTCMaxUnread = 64 * 1024 * 1024;

// "webrtc tunnel receive buffer overflow"
const Error& ErrWebRTCReceiveOverflow();

class WebRTCTunnel final : public Tunnel, public std::enable_shared_from_this<WebRTCTunnel> {
 public:
  ~WebRTCTunnel() override;
  // Returns once the connection is closed too (after the channel's closing
  // handshake, at most 10 s). Not for the stack's own callbacks.
  Status Close() override;
  std::string Kind() const override { return "webrtc_direct"; }
  Status Open(const Context& ctx) override;
  Result<size_t> Read(void* buf, size_t n) override;
  Result<size_t> Write(const void* buf, size_t n) override;
  TunnelStats Stats() const override;
  // Bounds Read (pending and later calls) like net::Conn's; nullopt clears.
  void SetReadDeadline(net::Deadline t);

  // From now on closing the tunnel also closes pc (at once when the tunnel
  // is already closed).
  void AdoptPeerConnection(std::shared_ptr<webrtc::PeerConnection> pc);
  const std::shared_ptr<webrtc::DataChannel>& Channel() const { return dc_; }

  // Where a reader copies what it reads (a proxy's socket), fed straight
  // from the stack's thread: a reader woken for every small message adds a
  // thread hand-off to each one. The sink is called only while nothing is
  // queued and the reader holds no earlier bytes (it has come back to Read
  // since its last bytes), so order holds; it must not block and returns
  // how many bytes it took, the rest is queued for Read as before. nullptr
  // removes it; once that returns it is not called again.
  using DirectSink = std::function<size_t(std::string_view data)>;
  void SetDirectSink(DirectSink sink);

  // Whether a write of one piece would go out without waiting. On the
  // stack's thread (where the buffered amount moves) the answer holds for
  // that thread's next write, which then never waits: the stack's thread
  // must not.
  bool WindowOpen() const { return dc_ && dc_->BufferedAmount() < kWebRTCSendWindow; }

  // Test seams: the window's re-check interval, and how often a writer
  // waited for the window and was woken by the low mark.
  void setWindowRecheck(Duration d) { recheck_ = d; }
  std::uint64_t windowWaits() const { return windowWaits_.load(); }
  std::uint64_t lowMarkWakeups() const { return lowWakeups_.load(); }
  // Messages a direct sink took whole.
  std::uint64_t directDeliveries() const { return directs_.load(); }

 private:
  friend std::shared_ptr<WebRTCTunnel> NewWebRTCTunnel(std::shared_ptr<webrtc::DataChannel> dc);
  explicit WebRTCTunnel(std::shared_ptr<webrtc::DataChannel> dc) : dc_(std::move(dc)) {}
  void install();
  void setState(std::string s);
  void setStateUnlessFailed(std::string s);
  void onMessage(std::string_view data);
  enum class Delivery { Done, Queued, Overflow };
  Delivery deliverLocked(std::string_view data);
  void fail(const Error& err);
  void shut();
  void releasePeerConnection(std::shared_ptr<webrtc::PeerConnection> pc);
  Status waitWindow(const Context& ctx);

  std::shared_ptr<webrtc::DataChannel> dc_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool closed_ = false;
  bool channelClosed_ = false;
  std::optional<Error> failure_;  // the receive overflow
  std::deque<std::string> queue_;
  DirectSink sink_;
  bool handedOut_ = false;  // the last Read's bytes may not be written yet
  size_t frontOff_ = 0;
  size_t unread_ = 0;
  net::Deadline readDeadline_;
  std::uint64_t lowGen_ = 0;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::atomic<std::uint64_t> bytesIn_{0}, bytesOut_{0};
  mutable std::mutex stateMu_;
  std::string state_;
  Duration recheck_ = kWebRTCWindowRecheck;
  std::atomic<std::uint64_t> windowWaits_{0}, lowWakeups_{0}, directs_{0};
};

// With no channel the tunnel is born closed.
std::shared_ptr<WebRTCTunnel> NewWebRTCTunnel(std::shared_ptr<webrtc::DataChannel> dc);

}  // namespace kx::p2p::session
