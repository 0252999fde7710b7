#include "backend/p2p/session/tunnel.h"

#include "core/strings.h"

namespace kx::p2p::session {

namespace {
constexpr auto kTCPWriteTimeout = std::chrono::seconds(15);
}

RelayTunnel::RelayTunnel(std::shared_ptr<net::Conn> conn, std::string kind)
    : conn_(std::move(conn)), kind_(std::move(kind)) {}

std::shared_ptr<RelayTunnel> NewRelayTunnelWithKind(std::shared_ptr<net::Conn> conn, std::string_view kind) {
  std::string k = strings::TrimSpace(kind);
  if (k.empty()) k = "relay";
  return std::make_shared<RelayTunnel>(std::move(conn), std::move(k));
}

void RelayTunnel::setState(std::string s) {
  std::lock_guard lk(stateMu_);
  state_ = std::move(s);
}

Status RelayTunnel::Close() {
  setState("closed");
  if (!conn_) return Ok();
  return conn_->Close();
}

std::string RelayTunnel::Kind() const {
  std::string k = strings::TrimSpace(kind_);
  return k.empty() ? "relay" : k;
}

Status RelayTunnel::Open(const Context&) {
  if (!conn_) return Fail(Error("nil relay tunnel"));
  setState("connected");
  return Ok();
}

Result<size_t> RelayTunnel::Read(void* buf, size_t n) {
  if (!conn_) return Fail(net::ErrClosedPipe());
  auto r = conn_->Read(buf, n);
  if (r) bytesIn_ += *r;
  return r;
}

Result<size_t> RelayTunnel::Write(const void* buf, size_t n) {
  if (!conn_) return Fail(net::ErrClosedPipe());
  (void)conn_->SetWriteDeadline(SteadyClock::now() + kTCPWriteTimeout);
  auto r = conn_->Write(buf, n);
  (void)conn_->SetWriteDeadline(std::nullopt);
  if (!r) {
    setState("failed");
    return r;
  }
  bytesOut_ += *r;
  return r;
}

TunnelStats RelayTunnel::Stats() const {
  TunnelStats s;
  s.BytesIn = bytesIn_.load();
  s.BytesOut = bytesOut_.load();
  std::lock_guard lk(stateMu_);
  s.State = state_;
  return s;
}

}  // namespace kx::p2p::session
