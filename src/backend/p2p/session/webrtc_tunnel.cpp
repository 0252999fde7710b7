#include "backend/p2p/session/webrtc_tunnel.h"

#include <cstring>
#include <thread>

#include "core/io.h"
#include "platform/net/conn.h"

namespace kx::p2p::session {

const Error& ErrWebRTCReceiveOverflow() {
  static const Error e = Sentinel("webrtc tunnel receive buffer overflow");
  return e;
}

namespace {

// How long a closing channel may take to send what it still buffers
// before its connection is closed under it.
constexpr auto kDrainLimit = std::chrono::seconds(10);

}  // namespace

// On the closing caller's thread, so that once Close returns nothing of
// the connection is left running (a process may end right after). The
// connection waits for the channel's closing handshake, which aborting it
// would cut.
void WebRTCTunnel::releasePeerConnection(std::shared_ptr<webrtc::PeerConnection> pc) {
  if (!pc) return;
  {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kDrainLimit, [&] { return channelClosed_; });
  }
  pc->Close();
}

// Only when the owner never closed the tunnel. The last reference may go
// on the stack's own signalling thread (in a channel's callback), where
// tearing down the connection is not allowed.
WebRTCTunnel::~WebRTCTunnel() {
  if (pc_) std::thread([pc = std::move(pc_)] { pc->Close(); }).detach();
}

std::shared_ptr<WebRTCTunnel> NewWebRTCTunnel(std::shared_ptr<webrtc::DataChannel> dc) {
  auto t = std::shared_ptr<WebRTCTunnel>(new WebRTCTunnel(std::move(dc)));
  if (!t->dc_) {
    t->closed_ = true;
    t->channelClosed_ = true;
    t->state_ = "closed";
    return t;
  }
  t->state_ = "new";
  t->install();
  return t;
}

void WebRTCTunnel::install() {
  std::weak_ptr<WebRTCTunnel> weak = weak_from_this();
  dc_->SetBufferedAmountLowThreshold(kWebRTCLowMark);
  dc_->OnOpen([weak] {
    auto t = weak.lock();
    if (!t) return;
    t->setState("connected");
    std::lock_guard lk(t->mu_);
    t->ready_ = true;
    t->cv_.notify_all();
  });
  dc_->OnClose([weak] {
    if (auto t = weak.lock()) {
      {
        std::lock_guard lk(t->mu_);
        t->channelClosed_ = true;
        t->cv_.notify_all();
      }
      // A failure stays the tunnel's last word.
      t->setStateUnlessFailed("closed");
      t->shut();
    }
  });
  dc_->OnError([weak](const Error&) {
    if (auto t = weak.lock()) {
      t->setState("failed");
      t->shut();
    }
  });
  dc_->OnBufferedAmountLow([weak] {
    auto t = weak.lock();
    if (!t) return;
    std::lock_guard lk(t->mu_);
    ++t->lowGen_;
    t->cv_.notify_all();
  });
  dc_->OnMessage([weak](std::string_view data, bool) {
    if (auto t = weak.lock()) t->onMessage(data);
  });
  if (dc_->ReadyState() == "open") {
    setState("connected");
    std::lock_guard lk(mu_);
    ready_ = true;
  }
}

void WebRTCTunnel::setState(std::string s) {
  std::lock_guard lk(stateMu_);
  state_ = std::move(s);
}

void WebRTCTunnel::setStateUnlessFailed(std::string s) {
  std::lock_guard lk(stateMu_);
  if (state_ != "failed") state_ = std::move(s);
}

void WebRTCTunnel::onMessage(std::string_view data) {
  if (data.empty()) return;
  Delivery d;
  {
    std::lock_guard lk(mu_);
    d = deliverLocked(data);
    // Counted once settled: a reader that sees the bytes counted finds
    // them in the sink or the queue.
    bytesIn_ += data.size();
  }
  if (d == Delivery::Queued) cv_.notify_all();
  if (d == Delivery::Overflow) fail(ErrWebRTCReceiveOverflow());
}

WebRTCTunnel::Delivery WebRTCTunnel::deliverLocked(std::string_view data) {
  if (closed_) return Delivery::Done;
  if (sink_ && queue_.empty() && !handedOut_) {
    data.remove_prefix(std::min(data.size(), sink_(data)));
    if (data.empty()) {
      directs_++;
      return Delivery::Done;
    }
  }
  if (unread_ + data.size() > kWebRTCMaxUnread) return Delivery::Overflow;
  queue_.emplace_back(data);
  unread_ += data.size();
  return Delivery::Queued;
}

void WebRTCTunnel::SetDirectSink(DirectSink sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

void WebRTCTunnel::fail(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (!failure_) failure_ = err;
  }
  setState("failed");
  shut();
}

// The stack's own events close the channel side only: the connection is
// left to the owner's Close, off the stack's thread.
void WebRTCTunnel::shut() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  if (dc_ && dc_->ReadyState() != "closed") dc_->Close();
}

Status WebRTCTunnel::Close() {
  shut();
  std::shared_ptr<webrtc::PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    pc = std::move(pc_);
  }
  releasePeerConnection(std::move(pc));
  return Ok();
}

void WebRTCTunnel::AdoptPeerConnection(std::shared_ptr<webrtc::PeerConnection> pc) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      pc_ = std::move(pc);
      return;
    }
  }
  releasePeerConnection(std::move(pc));
}

Status WebRTCTunnel::Open(const Context& ctx) {
  if (!dc_) return Fail(Error("nil webrtc tunnel"));
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ready_ || closed_ || ctx.Done(); });
  if (ready_) return Ok();
  if (closed_) return Fail(net::ErrClosedPipe());
  return Fail(*ctx.Err());
}

void WebRTCTunnel::SetReadDeadline(net::Deadline t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
  cv_.notify_all();
}

Result<size_t> WebRTCTunnel::Read(void* buf, size_t n) {
  if (n == 0) return 0;
  std::unique_lock lk(mu_);
  handedOut_ = false;
  for (;;) {
    if (!queue_.empty() || closed_) break;
    // Read anew on each pass: SetReadDeadline wakes us.
    net::Deadline dl = readDeadline_;
    if (dl && SteadyClock::now() >= *dl) return Fail(net::ErrTimeout());
    auto woken = [&] { return !queue_.empty() || closed_ || readDeadline_ != dl; };
    if (dl) cv_.wait_until(lk, *dl, woken);
    else cv_.wait(lk, woken);
  }
  if (failure_) return Fail(*failure_);
  if (queue_.empty()) return Fail(ErrEOF());
  // One message may feed several reads; bytes never change order.
  size_t got = 0;
  auto* out = static_cast<char*>(buf);
  while (got < n && !queue_.empty()) {
    const std::string& front = queue_.front();
    size_t k = std::min(n - got, front.size() - frontOff_);
    std::memcpy(out + got, front.data() + frontOff_, k);
    got += k;
    frontOff_ += k;
    if (frontOff_ == front.size()) {
      queue_.pop_front();
      frontOff_ = 0;
    }
  }
  unread_ -= got;
  handedOut_ = true;
  return got;
}

Status WebRTCTunnel::waitWindow(const Context& ctx) {
  Context::Registration reg;
  bool waited = false;
  for (;;) {
    // The low mark's generation is taken before the amount is read: a
    // drain reported between the two then still ends the wait below.
    std::uint64_t gen;
    {
      std::lock_guard lk(mu_);
      gen = lowGen_;
    }
    if (dc_->BufferedAmount() < kWebRTCSendWindow) break;
    if (!waited) {
      waited = true;
      windowWaits_++;
      reg = ctx.OnDone([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
    }
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, recheck_, [&] { return closed_ || lowGen_ != gen || ctx.Done(); });
    if (closed_) return Fail(failure_ ? *failure_ : net::ErrClosedPipe());
    if (ctx.Done()) return Fail(*ctx.Err());
    if (lowGen_ != gen) lowWakeups_++;
  }
  return Ok();
}

Result<size_t> WebRTCTunnel::Write(const void* buf, size_t n) {
  if (!dc_) return Fail(net::ErrClosedPipe());
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(failure_ ? *failure_ : net::ErrClosedPipe());
  }
  const auto* p = static_cast<const char*>(buf);
  size_t sent = 0;
  while (sent < n) {
    size_t k = std::min(kWebRTCSendChunk, n - sent);
    if (auto w = waitWindow(Context::Background()); !w) return Fail(w.error());
    if (auto s = dc_->Send(std::string_view(p + sent, k)); !s) {
      setState("failed");
      return Fail(s.error());
    }
    bytesOut_ += k;
    sent += k;
  }
  return n;
}

TunnelStats WebRTCTunnel::Stats() const {
  TunnelStats s;
  s.BytesIn = bytesIn_.load();
  s.BytesOut = bytesOut_.load();
  if (dc_) s.BufferedBytes = dc_->BufferedAmount();
  std::lock_guard lk(stateMu_);
  s.State = state_;
  return s;
}

}  // namespace kx::p2p::session
