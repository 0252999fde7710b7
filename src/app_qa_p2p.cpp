// The peer-to-peer operations of the QA control server and the one QA host
// share of the process.
#include "app_qa.h"
#include "backend/server/p2p/service.h"

namespace kx::launcher {

namespace {

struct hostShareBody {
  std::string gameDir;
  std::string version;
  std::string onlineMod;
  std::string canConnect;
  std::string worldName;
  std::int64_t waitTimeoutMs = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using B = hostShareBody;
    return fields(field("gameDir", &B::gameDir), field("version", &B::version), field("onlineMod", &B::onlineMod),
                  field("canConnect", &B::canConnect), field("worldName", &B::worldName),
                  field("waitTimeoutMs", &B::waitTimeoutMs));
  }
};

}  // namespace

std::optional<P2POps> p2pOpsOf(server::p2p::Service* s) {
  if (!s) return std::nullopt;
  P2POps ops;
  ops.ConnectFriend = [s](const FriendConnectRequest& r) -> Result<FriendConnectResponse> {
    server::p2p::FriendConnectRequest req;
    req.hostUserId = r.hostUserId;
    req.userId = r.userId;
    req.onlineMod = r.onlineMod;
    req.localPort = static_cast<int>(r.localPort);
    req.transports = r.transports.value_or(std::vector<std::string>{});
    auto got = KX_TRY(s->ConnectFriend(std::move(req)));
    return FriendConnectResponse{got.id, got.localPort, got.transport, got.serverData, std::move(got.status)};
  };
  ops.GetStatus = [s] { return s->GetStatus(); };
  ops.StopAll = [s] { return static_cast<std::int64_t>(s->StopAll()); };
  return ops;
}

Outcome qaP2PBindings::hostStart(std::string_view body) {
  hostShareBody b;
  if (!body.empty())
    if (auto st = json::Unmarshal(body, b); !st) return Outcome::Err(st.error());
  // Held across the whole start, the wait for the LAN world included: a
  // stop or status that comes meanwhile sees the share the start made.
  std::lock_guard lk(mu_);
  if (share_) return Outcome::Err(Error("host share уже запущен — сначала /p2p/host/stop"));
  auto share = mine::StartQAHostShare(nullptr, b.gameDir, b.version, b.onlineMod, b.canConnect, b.worldName,
                                      std::chrono::milliseconds(b.waitTimeoutMs));
  if (!share) return Outcome::Err(share.error());
  share_ = *share;
  return Outcome::Of(share_->Result);
}

Outcome qaP2PBindings::hostStop() {
  std::shared_ptr<mine::QAHostShare> s;
  {
    std::lock_guard lk(mu_);
    s = std::move(share_);
    share_.reset();
  }
  if (s) s->Stop();
  return Outcome{json::Raw{s ? R"({"stopped":true})" : R"({"stopped":false})"}, std::nullopt};
}

Outcome qaP2PBindings::connect(std::string_view body) {
  FriendConnectRequest req;
  if (auto st = json::Unmarshal(body, req); !st) return Outcome::Err(st.error());
  if (!p2p_) return Outcome::Err(Error("p2p service is not available"));
  if (!p2p_->ConnectFriend) return Outcome::Err(Error("p2p service: ConnectFriend is not available"));
  auto r = p2p_->ConnectFriend(req);
  if (!r) return Outcome{json::Raw{json::Marshal(FriendConnectResponse{})}, r.error()};
  return Outcome::Of(*r);
}

Outcome qaP2PBindings::status() {
  std::string out = "{";
  if (p2p_ && p2p_->GetStatus) out += "\"p2p\":" + json::Marshal(p2p_->GetStatus());
  std::lock_guard lk(mu_);
  if (share_) {
    if (out.size() > 1) out += ',';
    out += "\"hostShare\":" + json::Marshal(share_->Result);
    out += std::string(",\"hostRelayAlive\":") + (share_->RelayAlive() ? "true" : "false");
  }
  return Outcome{json::Raw{out + "}"}, std::nullopt};
}

Outcome qaP2PBindings::stopAll() {
  (void)hostStop();
  const std::int64_t n = p2p_ && p2p_->StopAll ? p2p_->StopAll() : 0;
  return Outcome{json::Raw{"{\"stopped\":" + std::to_string(n) + "}"}, std::nullopt};
}

}  // namespace kx::launcher
