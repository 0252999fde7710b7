#include "backend/velkapi/relay/hosttunnel.h"

#include <thread>

#include "backend/udpbridge/udpbridge.h"
#include "backend/velkapi/relay/logscan.h"
#include "backend/velkapi/relay/streamproxy.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/net/tcp.h"

namespace kx::velkapi::relay {

namespace {
constexpr int kDefaultLANPort = 25565;
}

// ------------------------------------------------------------ wrappers

std::string_view connWithReader::peek(size_t n) {
  char tmp[4096];
  while (buf_.size() < n) {
    auto got = c_->Read(tmp, std::min(sizeof tmp, n - buf_.size()));
    if (!got) break;
    buf_.append(tmp, *got);
  }
  return buf_;
}

Result<size_t> connWithReader::Read(void* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (buf_.empty()) return c_->Read(buf, n);
  const size_t k = std::min(n, buf_.size());
  std::memcpy(buf, buf_.data(), k);
  buf_.erase(0, k);
  return k;
}

Result<size_t> firstByteConn::Read(void* buf, size_t n) {
  auto got = c_->Read(buf, n);
  if (got && *got > 0 && !readSeen_.exchange(true)) log::Printf("%s first_byte_read n=%d", tag_, *got);
  return got;
}

Result<size_t> firstByteConn::Write(const void* buf, size_t n) {
  auto got = c_->Write(buf, n);
  if (got && *got > 0 && !writeSeen_.exchange(true)) log::Printf("%s first_byte_write n=%d", tag_, *got);
  return got;
}

// -------------------------------------------------------------- tunnel

HostTunnel::HostTunnel(const Context& ctx, std::string sessionID, std::string relayAddr, int localPort,
                       std::string gameDir, std::shared_ptr<yamux::Session> session,
                       std::shared_ptr<RuntimeSession> runtime, TunnelTimings t)
    : SessionID(std::move(sessionID)),
      RelayAddr(std::move(relayAddr)),
      GameDir(std::move(gameDir)),
      localPort_(localPort),
      session_(std::move(session)),
      runtime_(std::move(runtime)),
      t_(std::move(t)),
      tasks_(ctx) {}

HostTunnel::~HostTunnel() {
  (void)Close();
  tasks_.Stop();
}

Result<std::shared_ptr<HostTunnel>> StartHostTunnel(const Context& ctx, std::string_view sessionID,
                                                    std::string_view relayIP, int relayPort,
                                                    std::string_view secret, int localPort,
                                                    std::string_view gameDir,
                                                    std::shared_ptr<RuntimeSession> runtime,
                                                    const TunnelTimings& t) {
  const std::string sid = strings::TrimSpace(sessionID);
  const std::string ip = strings::TrimSpace(relayIP);
  const std::string sec = strings::TrimSpace(secret);
  if (ip.empty()) return Fail(Errorf("empty relay ip"));
  if (relayPort < 1 || relayPort > 65535) return Fail(Errorf("invalid relay port: %d", relayPort));
  if (sec.empty()) return Fail(Errorf("empty secret_message"));
  if (localPort < 1 || localPort > 65535) localPort = kDefaultLANPort;
  auto session = KX_TRY(openHostLink(ctx, ip, relayPort, sec, localPort, t.wire));
  std::shared_ptr<HostTunnel> tun(new HostTunnel(ctx, sid, relayAddress(ip, relayPort), localPort,
                                                 strings::TrimSpace(gameDir), std::move(session),
                                                 std::move(runtime), t));
  tun->tasks_.Go([p = tun.get()](const Context&) { p->monitorLocalPort(); });
  tun->tasks_.Go([p = tun.get()](const Context&) { p->acceptStreams(); });
  return tun;
}

Status HostTunnel::Close() {
  {
    std::lock_guard lk(mu_);
    if (closing_) return Ok();
    closing_ = true;
  }
  // The end is signalled last: a waiter that wakes finds the runtime
  // session gone, and a session its owner begins next (possibly under the
  // same id) is never cleared by this one's late close.
  ClearRuntimeSession(SessionID);
  (void)session_->Close();
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  doneCv_.notify_all();
  return Ok();
}

bool HostTunnel::Closed() const {
  std::lock_guard lk(mu_);
  return done_;
}

bool HostTunnel::waitDone(Duration d) const {
  std::unique_lock lk(mu_);
  return doneCv_.wait_for(lk, d, [&] { return done_; });
}

void HostTunnel::Wait(const Context& ctx) const {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    doneCv_.notify_all();
  });
  std::unique_lock lk(mu_);
  doneCv_.wait(lk, [&] { return done_ || ctx.Done(); });
}

void HostTunnel::acceptStreams() {
  while (!Closed()) {
    auto s = session_->Accept();
    if (!s) {
      log::Printf("[host-relay session=%s] accept_stream_fail err=%v", SessionID, s.error());
      (void)Close();
      return;
    }
    log::Printf("[host-relay session=%s] accept_stream_ok remote=%s local=%s", SessionID, (*s)->RemoteAddr(),
                (*s)->LocalAddr());
    std::shared_ptr<net::Conn> stream = *s;
    tasks_.Go([this, stream](const Context&) { handleStream(stream); });
  }
}

void HostTunnel::handleStream(std::shared_ptr<net::Conn> stream) {
  auto c = std::make_shared<connWithReader>(stream);
  (void)stream->SetReadDeadline(SteadyClock::now() + t_.streamLook);
  const bool udp = c->peek(kUDPStreamMarker.size()).starts_with(kUDPStreamMarker);
  (void)stream->SetReadDeadline(std::nullopt);
  if (udp) {
    c->discard(kUDPStreamMarker.size());
    serveUDPStream(c);
  } else {
    proxyStreamToLocal(c);
  }
}

void HostTunnel::serveUDPStream(std::shared_ptr<net::Conn> stream) {
  auto ports = [this] { return DetectVoicePorts(GameDir, {LocalPort()}); };
  udpbridge::StreamCarrier carrier(stream);
  auto host = udpbridge::NewHost(ports(), carrier.Sender(), "relay:" + SessionID);
  if (!host) {
    log::Printf("[host-relay session=%s] udpbridge start failed: %v", SessionID, host.error());
    (void)stream->Close();
    return;
  }
  log::Printf("[host-relay session=%s] udpbridge stream started ports=%s", SessionID,
              udpbridge::portsText((*host)->Ports()));
  ScopedContext refresh(tasks_.ctx());
  std::thread refresher([&] {
    while (!refresh.ctx().WaitFor(t_.voicePortRefresh)) (*host)->UpdatePorts(ports());
  });
  (void)carrier.Run([&](std::uint16_t port, std::string_view p) { (*host)->HandleFrame(port, p); });
  refresh.Cancel();
  refresher.join();
  (*host)->Close();
  (void)stream->Close();
}

void HostTunnel::proxyStreamToLocal(std::shared_ptr<net::Conn> stream) {
  if (runtime_) runtime_->AddConnection(1);
  const auto& ctx = tasks_.ctx();
  auto dial = [&](int port) {
    ScopedContext dctx(ctx, t_.localDial);
    return net::Dial(dctx, "tcp", "127.0.0.1:" + std::to_string(port));
  };
  auto finish = [&](const std::shared_ptr<net::Conn>& local) {
    if (local) (void)local->Close();
    if (runtime_) runtime_->AddConnection(-1);
    (void)stream->Close();
  };
  std::string addr = "127.0.0.1:" + std::to_string(LocalPort());
  log::Printf("[host-relay session=%s] dial_local_minecraft_start addr=%s", SessionID, addr);
  auto local = dial(LocalPort());
  if (!local) {
    log::Printf("[host-relay session=%s] dial_local_minecraft_fail addr=%s err=%v", SessionID, addr, local.error());
    const int np = refreshLocalPort();
    if (np > 0) {
      addr = "127.0.0.1:" + std::to_string(np);
      local = dial(np);
    }
    if (np <= 0 || !local) {
      (void)Close();
      finish(nullptr);
      return;
    }
    log::Printf("[host-relay session=%s] dial_local_minecraft_ok_after_refresh addr=%s", SessionID, addr);
  }
  setTCPOptions(**local);
  log::Printf("[host-relay session=%s] dial_local_minecraft_ok addr=%s", SessionID, addr);
  log::Printf("[host-relay session=%s] start_loop relay_to_local", SessionID);
  log::Printf("[host-relay session=%s] start_loop local_to_relay", SessionID);
  auto relaySide = std::make_shared<firstByteConn>(
      stream, Sprintf("[host-relay session=%s dir=relay<->launcher]", SessionID));
  auto localSide = std::make_shared<firstByteConn>(
      *local, Sprintf("[host-relay session=%s dir=local_mc<->launcher]", SessionID));
  if (auto st = proxyTCPWithMetrics(ctx, relaySide, localSide, "host", runtime_, "inbound", "outbound"); !st) {
    log::Printf("[host-relay session=%s] conn_close reason=proxyTCP err=%v", SessionID, st.error());
  }
  finish(*local);
}

int HostTunnel::refreshLocalPort() {
  if (GameDir.empty()) return 0;
  const int p = scanLANPortFromLogTail(latestLogPath(GameDir), kLogTailBytes);
  const int old = LocalPort();
  if (p <= 0 || p == old || !isLocalTCPPortOpen(tasks_.ctx(), p)) return 0;
  log::Printf("[host-relay session=%s] lan_port_changed old=%d new=%d", SessionID, old, p);
  localPort_.store(p);
  return p;
}

void HostTunnel::monitorLocalPort() {
  int misses = 0;
  while (!waitDone(t_.portCheck)) {
    if (isLocalTCPPortOpen(tasks_.ctx(), LocalPort())) {
      misses = 0;
    } else if (++misses >= t_.portMisses) {
      (void)Close();
      return;
    }
  }
}

}  // namespace kx::velkapi::relay
