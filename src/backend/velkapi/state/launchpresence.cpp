/*
 * Connects the game launch to the presence tracker by filling three entries of the LAN host
 * providers. startPlayIn starts a Tracker and wraps it in a launchTracker, which forwards the
 * launch's calls to it; the other two entries act on the active tracker.
 */
#include "backend/velkapi/state/launchpresence.h"

#include "backend/mine/lan_autohost.h"
#include "backend/velkapi/state/tracker.h"

namespace kx::velkapi::state {

namespace {

// Shares ownership of the tracker, which stays alive for as long as the launch holds this adapter,
// even after Stop has cleared the active slot.
class launchTracker final : public mine::PlayInTracker {
 public:
  explicit launchTracker(std::shared_ptr<Tracker> t) : t_(std::move(t)) {}
  void SetSession(std::string_view relaySessionID) override { t_->SetSession(relaySessionID); }
  void SetLocalGame(std::string_view worldName, std::string_view lanAddress, bool open) override {
    t_->SetLocalGame(worldName, lanAddress, open);
  }
  void ClearLocalGame() override { t_->ClearLocalGame(); }
  void RequestUpdate() override { t_->RequestUpdate(); }
  void SetMultiplayer(std::string_view serverName, std::string_view address) override {
    t_->SetMultiplayer(serverName, address);
  }
  // The withdrawal goes out from the tracker's own task; the launch does
  // not wait for it on its way out.
  void Stop() override { t_->Stop(); }

 private:
  std::shared_ptr<Tracker> t_;
};

}  // namespace

void InstallLaunchPresence(const Clock& clock) {
  // Starts from the current set, so the other providers survive the write back.
  auto p = mine::CurrentLanHostProviders();
  // The clock is captured by reference and has to outlive the installed provider.
  p.startPlayIn = [&clock](const Context& ctx,
                           const mine::PlayInStart& s) -> Result<std::shared_ptr<mine::PlayInTracker>> {
    auto t = KX_TRY(Start(ctx,
                          StartOptions{.OnlineMode = s.mode,
                                       .Version = s.gameVersion,
                                       .GameDir = s.gameDir,
                                       .ServerName = s.displayName,
                                       .CanConnect = s.canConnect,
                                       .Modpack = s.pack},
                          clock));
    return std::make_shared<launchTracker>(std::move(t));
  };
  // The dropped result only says whether a tracker was active.
  p.setActivePlayInStatus = [](std::string_view status) { (void)SetActivePlayInStatus(status); };
  p.setActiveConnectInfo = [](const ConnectInfo& info) { (void)SetActiveConnectInfo(info); };
  (void)mine::SetLanHostProviders(std::move(p));
}

}  // namespace kx::velkapi::state
