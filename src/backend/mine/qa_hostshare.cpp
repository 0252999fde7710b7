#include "backend/mine/qa_hostshare.h"

#include "backend/addons/config/dirs.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::mine {

namespace {

constexpr auto kDefaultWait = std::chrono::seconds(60);

std::string orDefault(std::string v, std::string_view def) { return v.empty() ? std::string(def) : v; }

}  // namespace

void QAHostShare::Stop() {
  std::call_once(once, [this] {
    if (stopP2P) stopP2P();
    if (handle) handle->Close();
    if (tracker) tracker->Stop();
    if (cancel) cancel();
  });
}

bool QAHostShare::RelayAlive() const { return handle && handle->TunnelAlive(); }

kx::Result<std::shared_ptr<QAHostShare>> StartQAHostShare(const Context* ctx, std::string_view gameDirIn,
                                                          std::string_view versionIn, std::string_view onlineModeIn,
                                                          std::string_view canConnectIn,
                                                          std::string_view worldNameIn, Duration wait) {
  if (!config::QAEnabled()) return Fail("qa host share доступен только в QA-режиме (KESTROVA_QA=1)");
  const std::string gameDir = strings::TrimSpace(gameDirIn);
  if (gameDir.empty()) return Fail("gameDir обязателен");
  std::string mode = strings::ToLower(strings::TrimSpace(onlineModeIn));
  if (mode.empty()) mode = "velkapi";
  if (mode != "online" && mode != "velkapi") return Fail("onlineMod должен быть online|velkapi");
  const std::string canConnect = orDefault(strings::ToLower(strings::TrimSpace(canConnectIn)), "friends");
  const std::string version = orDefault(strings::TrimSpace(versionIn), "qa");

  auto session = velkapi::auth::microsoft::LoadSession().value_or(velkapi::auth::Session{});
  const std::string player =
      orDefault(strings::TrimSpace(session.YgSelectedProfileName), strings::TrimSpace(session.Username));
  const std::string givenWorld = orDefault(strings::TrimSpace(worldNameIn), "QA P2P world");

  auto [shareCtx, cancel] = WithCancel(ctx ? *ctx : Context::Background());
  auto share = std::make_shared<QAHostShare>();
  share->cancel = cancel;
  const auto providers = CurrentLanHostProviders();

  // Presence first: friends see the world as soon as it is reachable.
  auto tracker = providers.startPlayIn
                     ? providers.startPlayIn(shareCtx, PlayInStart{.mode = mode,
                                                                   .gameVersion = version,
                                                                   .gameDir = gameDir,
                                                                   .displayName = givenWorld,
                                                                   .canConnect = canConnect})
                     : kx::Result<std::shared_ptr<PlayInTracker>>(Fail("presence is not available"));
  if (!tracker) {
    cancel();
    return Fail(Errorf("playin tracker: %w", tracker.error()));
  }
  share->tracker = *tracker;

  auto handle = providers.createHostSession
                    ? providers.createHostSession(shareCtx, HostSessionRequest{.gameDir = gameDir,
                                                                               .gameVersion = version,
                                                                               .mode = mode,
                                                                               .canConnect = canConnect,
                                                                               .playerName = player,
                                                                               .wait = wait > Duration::zero()
                                                                                           ? wait
                                                                                           : Duration(kDefaultWait)})
                    : kx::Result<std::shared_ptr<RelayHostSession>>(Fail("relay is not available"));
  if (!handle) {
    share->Stop();
    return Fail(Errorf("relay host session: %w", handle.error()));
  }
  share->handle = *handle;
  const auto& h = *share->handle;

  std::string world = strings::TrimSpace(h.WorldName());
  if (world.empty()) world = givenWorld;
  const std::int64_t lanPort = h.LocalPort();
  const std::string lanAddress = localLANAddress(lanPort);
  const std::string sessionID = strings::TrimSpace(h.SessionID());
  const std::string relayID = strings::TrimSpace(h.RelayID());

  // The host asks whether the relay still runs when a peer needs it; the
  // share owns the host, so the host holds the share weakly.
  std::weak_ptr<QAHostShare> weak = share;
  share->stopP2P = startP2PHostForLAN(&shareCtx, lanPort, world, sessionID, relayID, gameDir, &session, [weak] {
    auto s = weak.lock();
    return s && s->RelayAlive();
  });
  if (!share->stopP2P) {
    share->Stop();
    return Fail(Sprintf("p2p host не поднялся (LAN-порт %d недоступен?)", lanPort));
  }

  share->tracker->SetSession(sessionID);
  share->tracker->SetLocalGame(world, lanAddress, true);

  const std::uint64_t userID =
      providers.userID ? providers.userID(shareCtx, &session) : resolveVelkAPIUserID(shareCtx, &session);
  share->Result = QAHostShareResult{.userId = userID,
                                    .roomId = Sprintf("room_%d", userID),
                                    .lanPort = lanPort,
                                    .relayId = relayID,
                                    .relaySessionId = sessionID,
                                    .worldName = world};
  log::Printf("[qa] host share started lan_port=%d relay=%s session=%s", lanPort, relayID, sessionID);
  return share;
}

}  // namespace kx::mine
