#include "backend/p2p/session/proxy.h"

#include <condition_variable>
#include <cstring>
#include <deque>

#include "backend/p2p/session/lan.h"
#include "backend/p2p/session/mcanswer.h"
#include "backend/p2p/session/webrtc_tunnel.h"
#include "backend/velkapi/relay/streamproxy.h"
#include "core/strings.h"
#include "core/goformat.h"

namespace kx::p2p::session {

namespace {

constexpr int kListenAttempts = 200;
constexpr auto kAcceptSlice = std::chrono::milliseconds(500);
constexpr auto kPingWindow = std::chrono::milliseconds(30);
constexpr auto kGameWriteTimeout = std::chrono::seconds(15);
constexpr auto kHostDialTimeout = std::chrono::seconds(10);
constexpr size_t kCopyBuffer = 16 * 1024;
constexpr std::string_view kFailurePrefix = "Не удалось подключиться к другу: ";
constexpr std::string_view kNoTunnelText = "Не удалось подключиться к другу: туннель не создан";

std::optional<Error> errorOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

// The results of the two copy directions, first come first served.
class resultQueue {
 public:
  void put(Status s) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(s));
    cv_.notify_all();
  }
  Status take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty(); });
    Status s = std::move(q_.front());
    q_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Status> q_;
};

// The game's socket under conn, when it is one.
net::TCPConn* gameSocket(net::Conn& c) {
  if (auto* r = dynamic_cast<connWithReader*>(&c)) return dynamic_cast<net::TCPConn*>(r->Inner().get());
  return dynamic_cast<net::TCPConn*>(&c);
}

std::atomic<std::uint64_t> gDirectSendPieces{0}, gDirectSendWindowFull{0};

// The game's bytes go from its socket into a WebRTC tunnel on the stack's
// thread, which watches the socket, while the window is open: a small
// packet then costs neither the wake-up of the copying thread nor its trip
// to the stack's thread. The copier hands the socket over between its own
// steps and takes it back when the window is full (its write waits, the
// stack's thread must not) and when the stream ends or fails.
class directSend {
 public:
  directSend(const std::shared_ptr<net::Conn>& conn, const std::shared_ptr<Tunnel>& tunnel)
      : conn_(conn), tunnel_(std::dynamic_pointer_cast<WebRTCTunnel>(tunnel)), sock_(gameSocket(*conn)) {
    if (!tunnel_ || !sock_ || !tunnel_->Channel()) return;
    int fd = -1;
    (void)sock_->Control([&](int f) { fd = f; });
    if (fd < 0) return;
    watch_ = tunnel_->Channel()->WatchReadable(fd, [this](int err) { onReadable(err); });
  }
  ~directSend() { stop(); }
  directSend(const directSend&) = delete;
  directSend& operator=(const directSend&) = delete;

  // Whether the socket can be handed over now: bytes read ahead of it
  // (the ping probe's) go first, through the copier.
  bool ready() const {
    if (!watch_) return false;
    auto* r = dynamic_cast<connWithReader*>(conn_.get());
    return !r || r->PrefixRead();
  }

  // Hands the socket to the stack's thread until it gives it back:
  // nullopt when the copier is to go on, else how the direction ended.
  std::optional<Status> run() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return Fail(net::ErrClosed());
      pumping_ = true;
      end_.reset();
    }
    watch_->Watch();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !pumping_ || stopped_; });
    if (stopped_) return Fail(net::ErrClosed());
    return std::move(end_);
  }

  // Before the socket closes; a copier waiting in run returns.
  void stop() {
    if (!watch_) return;
    watch_->Stop();
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  // A few pieces per wake-up: other connections' tasks share the thread.
  static constexpr int kBurst = 4;

  // On the stack's thread.
  void onReadable(int err) {
    for (int i = 0; i < kBurst; ++i) {
      if (!tunnel_->WindowOpen()) {
        gDirectSendWindowFull++;
        return handBack(std::nullopt);
      }
      auto n = sock_->ReadNow(buf_, sizeof buf_, std::exchange(err, 0));
      if (!n) return handBack(Fail(n.error()));
      if (*n == 0) break;
      // One piece with the window open on this thread: sent without
      // waiting.
      if (auto w = writeFullTunnel(*tunnel_, buf_, *n); !w) return handBack(std::move(w));
      gDirectSendPieces++;
      // A short read emptied the socket; the next bytes bring the next call.
      if (*n < sizeof buf_) break;
    }
    watch_->Watch();
  }

  void handBack(std::optional<Status> end) {
    std::lock_guard lk(mu_);
    pumping_ = false;
    end_ = std::move(end);
    cv_.notify_all();
  }

  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<WebRTCTunnel> tunnel_;
  net::TCPConn* sock_;
  std::shared_ptr<webrtc::ReadableWatch> watch_;
  char buf_[kWebRTCSendChunk];
  std::mutex mu_;
  std::condition_variable cv_;
  bool pumping_ = false, stopped_ = false;
  std::optional<Status> end_;
};

Status copyConnToTunnel(const Context& ctx, net::Conn& conn, Tunnel& tunnel, directSend& direct) {
  std::string buf(kCopyBuffer, '\0');
  while (!ctx.Done()) {
    if (direct.ready()) {
      if (auto end = direct.run()) return ctx.Done() ? ctx.Check() : std::move(*end);
    }
    auto n = conn.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n > 0) KX_CHECK(writeFullTunnel(tunnel, buf.data(), *n));
  }
  return ctx.Check();
}

Status copyTunnelToConn(const Context& ctx, Tunnel& tunnel, net::Conn& conn) {
  std::string buf(kCopyBuffer, '\0');
  while (!ctx.Done()) {
    auto n = tunnel.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) continue;
    (void)conn.SetWriteDeadline(SteadyClock::now() + kGameWriteTimeout);
    Status w = writeFullConn(conn, buf.data(), *n);
    (void)conn.SetWriteDeadline(std::nullopt);
    KX_CHECK(std::move(w));
  }
  return ctx.Check();
}

// A WebRTC tunnel's messages go straight into the game's socket while the
// copier waits idle, sparing each small packet the wake-up of the copying
// thread; the copier takes over whatever the socket does not take at once.
class directDelivery {
 public:
  directDelivery(const std::shared_ptr<net::Conn>& conn, const std::shared_ptr<Tunnel>& tunnel)
      : tunnel_(std::dynamic_pointer_cast<WebRTCTunnel>(tunnel)) {
    auto* sock = gameSocket(*conn);
    if (!tunnel_ || !sock) {
      tunnel_ = nullptr;
      return;
    }
    // What the socket does not take at once, the copier writes (it meets
    // any error itself).
    tunnel_->SetDirectSink([conn, sock](std::string_view d) { return sock->WriteNow(d.data(), d.size()); });
  }
  ~directDelivery() {
    if (tunnel_) tunnel_->SetDirectSink(nullptr);
  }
  directDelivery(const directDelivery&) = delete;
  directDelivery& operator=(const directDelivery&) = delete;

 private:
  std::shared_ptr<WebRTCTunnel> tunnel_;
};

}  // namespace

// ------------------------------------------------------------------ helpers

DirectSendCounts directSendCounts() { return {gDirectSendPieces.load(), gDirectSendWindowFull.load()}; }

Status writeFullTunnel(Tunnel& t, const char* p, size_t n) {
  while (n > 0) {
    auto w = t.Write(p, n);
    if (!w) return Fail(w.error());
    if (*w == 0) return Fail(ErrUnexpectedEOF());
    p += *w;
    n -= *w;
  }
  return Ok();
}

Status writeFullConn(net::Conn& c, const char* p, size_t n) { return velkapi::relay::writeFull(c, p, n); }

bool isSoftProxyClose(const std::optional<Error>& err) {
  if (!err) return true;
  return Is(*err, ErrEOF()) || Is(*err, ErrCanceled()) || Is(*err, net::ErrClosed()) ||
         Is(*err, net::ErrClosedPipe());
}

void setTCPNoDelay(net::Conn& conn) {
  // Our TCP connections come with keep-alive probes every 15 s already;
  // Nagle is what a wrapped or tuned socket may have back on.
  if (auto* tcp = dynamic_cast<net::TCPConn*>(&conn)) (void)tcp->SetNoDelay(true);
}

Result<std::shared_ptr<net::TCPListener>> listenLocalOnHost(int port, std::string_view host) {
  std::string h = strings::TrimSpace(host);
  if (h.empty()) h = "127.0.0.1";
  if (strings::Contains(h, ":")) h = "[" + h + "]";
  if (port <= 0) return net::ListenTCP("tcp", h + ":0");
  std::optional<Error> last;
  for (int i = 0; i < kListenAttempts && port + i <= 65535; ++i) {
    auto ln = net::ListenTCP("tcp", Sprintf("%s:%d", h, port + i));
    if (ln) return ln;
    last = ln.error();
  }
  return Fail(last.value_or(Error("no port to listen on")));
}

Result<size_t> connWithReader::Read(void* buf, size_t n) {
  if (n == 0) return size_t{0};
  {
    std::lock_guard lk(mu_);
    if (off_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - off_);
      std::memcpy(buf, prefix_.data() + off_, k);
      off_ += k;
      return k;
    }
  }
  return c_->Read(buf, n);
}

bool connWithReader::PrefixRead() {
  std::lock_guard lk(mu_);
  return off_ >= prefix_.size();
}

Result<ProxyPing> handleProxyPing(net::Conn& conn) {
  ProxyPing out;
  char buf[512];
  (void)conn.SetReadDeadline(SteadyClock::now() + kPingWindow);
  auto n = conn.Read(buf, sizeof buf);
  (void)conn.SetReadDeadline(std::nullopt);
  if (!n) {
    if (net::IsTimeout(n.error()) || Is(n.error(), ErrEOF())) return out;
    return Fail(n.error());
  }
  std::string_view got(buf, *n);
  if (got == kProxyPing) {
    (void)conn.Write(kProxyPong.data(), kProxyPong.size());
    out.handled = true;
    return out;
  }
  out.firstBytes.assign(got);
  return out;
}

Status proxyConnTunnel(const Context& parent, const std::shared_ptr<net::Conn>& conn,
                       const std::shared_ptr<Tunnel>& tunnel) {
  auto [ctx, cancel] = WithCancel(parent);
  auto results = std::make_shared<resultQueue>();
  // Reads block; closing both ends is what wakes them when the context
  // ends from outside.
  auto send = std::make_shared<directSend>(conn, tunnel);
  auto closeBoth = [conn, tunnel, send] {
    send->stop();  // the stack's thread lets go of the socket first
    (void)conn->Close();
    (void)tunnel->Close();
  };
  auto onDone = ctx.OnDone(closeBoth);
  directDelivery direct(conn, tunnel);
  std::thread up([ctx = ctx, conn, tunnel, results, send] {
    results->put(copyConnToTunnel(ctx, *conn, *tunnel, *send));
  });
  std::thread down([ctx = ctx, conn, tunnel, results] { results->put(copyTunnelToConn(ctx, *tunnel, *conn)); });
  Status first = results->take();
  cancel();
  closeBoth();
  Status second = results->take();
  up.join();
  down.join();
  if (isSoftProxyClose(errorOf(first))) return second;
  return first;
}

// ------------------------------------------------------------------ host side

Status HostProxy::ServePeer(const Context& ctx, const std::shared_ptr<Tunnel>& tunnel) const {
  if (!tunnel) return Fail(Error("nil tunnel"));
  auto [dctx, cancel] = WithTimeout(ctx, kHostDialTimeout);
  auto conn = net::Dial(dctx, "tcp", MinecraftAddr);
  cancel();
  if (!conn) {
    (void)tunnel->Close();
    return Fail(Errorf("tcp connected to minecraft failed: %w", conn.error()));
  }
  setTCPNoDelay(**conn);
  Status s = proxyConnTunnel(ctx, *conn, tunnel);
  (void)(*conn)->Close();
  return s;
}

Status ServePeer(const HostProxy* p, const Context& ctx, const std::shared_ptr<Tunnel>& tunnel) {
  if (!p) return Fail(Error("nil host proxy"));
  return p->ServePeer(ctx, tunnel);
}

// ------------------------------------------------------------------ joining side

Result<std::shared_ptr<LocalProxy>> StartLocalProxyWithDialer(const Context& ctx, int port,
                                                              std::string_view announceName, TunnelDialer dialer) {
  if (!dialer) return Fail(Error("nil tunnel dialer"));
  std::string host = velkapi::relay::lanAnnounceEnabled() ? "0.0.0.0" : "127.0.0.1";
  auto ln = KX_TRY(listenLocalOnHost(port, host));
  auto p = std::shared_ptr<LocalProxy>(new LocalProxy());
  p->ln_ = ln;
  p->LocalAddr = ln->Addr();
  p->dialTunnel_ = std::move(dialer);
  if (int actual = p->Port(); actual > 0) {
    p->stopAnn_ = startLanAnnouncer(Context::Background(), strings::TrimSpace(announceName), actual);
  }
  p->tasks_ = std::make_unique<TaskGroup>(ctx);
  LocalProxy* raw = p.get();
  // The group's context ends with ctx, and when the proxy goes: dials and
  // copies of a proxy that is destroyed end with it.
  p->tasks_->Go([raw](const Context& tctx) { raw->serve(tctx); });
  return p;
}

LocalProxy::~LocalProxy() {
  (void)Close();
  if (tasks_) tasks_->Stop();
}

Status LocalProxy::Close() {
  std::call_once(closeOnce_, [this] {
    done_ = true;
    if (ln_) (void)ln_->Close();
    StopLanAnnouncer();
    if (onClose) onClose();
  });
  return Ok();
}

void LocalProxy::StopLanAnnouncer() {
  std::function<void()> stop;
  {
    std::lock_guard lk(annMu_);
    stop = std::move(stopAnn_);
    stopAnn_ = nullptr;
  }
  if (stop) stop();
}

int LocalProxy::Port() const {
  auto colon = LocalAddr.rfind(':');
  if (colon == std::string::npos) return 0;
  int port = 0;
  for (char c : std::string_view(LocalAddr).substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
    if (port > 65535) return 0;
  }
  return port;
}

void LocalProxy::serve(const Context& ctx) {
  for (;;) {
    (void)ln_->SetDeadline(SteadyClock::now() + kAcceptSlice);
    auto conn = ln_->AcceptTCP();
    if (!conn) {
      if (done_) return;
      if (net::IsTimeout(conn.error()) && ctx.Done()) {
        (void)Close();
        return;
      }
      continue;
    }
    std::shared_ptr<net::TCPConn> c = *conn;
    if (!tasks_->Go([this, c](const Context& tctx) { handleConn(tctx, c); })) (void)c->Close();
  }
}

void LocalProxy::handleConn(const Context& ctx, std::shared_ptr<net::TCPConn> raw) {
  struct closer {
    std::shared_ptr<net::TCPConn> c;
    ~closer() { (void)c->Close(); }
  } guard{raw};
  setTCPNoDelay(*raw);
  auto ping = handleProxyPing(*raw);
  if (!ping || ping->handled) return;
  std::shared_ptr<net::Conn> conn = raw;
  if (!ping->firstBytes.empty()) conn = std::make_shared<connWithReader>(raw, ping->firstBytes);

  active_++;
  auto finish = [this](const std::optional<Error>& err) {
    int left = std::max(0, --active_);
    if (onConnEnd) onConnEnd(err, left);
  };
  auto tunnel = dialTunnel_(ctx);
  if (!tunnel) {
    const Error& err = tunnel.error();
    if (stopAnnounceOn && stopAnnounceOn(err)) StopLanAnnouncer();
    std::string text;
    if (errorText) text = errorText(err);
    if (text.empty()) text = std::string(kFailurePrefix) + err.message();
    writeMinecraftFailure(raw.get(), ping->firstBytes, text);
    finish(err);
    return;
  }
  if (!*tunnel) {
    writeMinecraftFailure(raw.get(), ping->firstBytes, kNoTunnelText);
    finish(Error("nil tunnel"));
    return;
  }
  finish(errorOf(proxyConnTunnel(ctx, conn, *tunnel)));
}

}  // namespace kx::p2p::session
