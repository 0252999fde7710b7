/*
 * Adapts the host room to the interface the launch expects. The installed startHost copies the
 * launch's options into HostOptions, opens a room with StartHost and wraps its handle, so later
 * requests and the close pass straight through. Raw signal frames go to IngestP2PWSMessage without
 * going through a room.
 */
#include "backend/p2p/session/lan_host.h"

#include "backend/mine/lan_autohost.h"
#include "backend/p2p/session/host_room.h"
#include "backend/p2p/session/signaling.h"

namespace kx::p2p::session {

namespace {

class lanHostRoom final : public mine::P2PHostRoom {
 public:
  explicit lanHostRoom(std::shared_ptr<HostHandle> h) : h_(std::move(h)) {}
  void HandleRelayRequest(const Context& ctx, std::string_view rawFrame) override {
    // A frame that does not decode is dropped silently.
    if (auto msg = DecodeP2PWSMessage(rawFrame)) h_->HandleRelayRequest(ctx, *msg);
  }
  void HandleConnectRequested(const Context& ctx, const velkapi::P2PConnectRequestedEvent& ev) override {
    h_->HandleConnectRequested(ctx, ev);
  }
  void Close() override { h_->Close(); }

 private:
  std::shared_ptr<HostHandle> h_;
};

}  // namespace

void InstallLanHostRoom() {
  // Starts from the current providers, so writing them back replaces two entries and keeps the
  // rest.
  auto p = mine::CurrentLanHostProviders();
  p.startHost = [](const Context& ctx, const mine::P2PHostOptions& o) -> Result<std::shared_ptr<mine::P2PHostRoom>> {
    HostOptions ho;
    ho.RoomID = o.roomID;
    ho.UserID = o.userID;
    ho.MaxPeers = o.maxPeers;
    ho.MinecraftAddr = o.gameAddress;
    ho.RelayID = o.relayID;
    ho.RelaySessionID = o.relaySessionID;
    ho.ConnectMode = o.connectMode;
    // Without a provider EnsureRelay stays empty; a wrapper around an empty function would look
    // callable.
    if (o.ensureRelay) {
      // The launch's provider sits below this package and words a closed
      // relay session as text; the room recognises it by identity.
      ho.EnsureRelay = [ensure = o.ensureRelay](const Context& c) -> Result<std::string> {
        auto r = ensure(c);
        if (!r && r.error().message() == ErrRelaySessionClosed().message()) return Fail(ErrRelaySessionClosed());
        return r;
      };
    }
    ho.VoicePorts = o.voicePorts;
    auto h = KX_TRY(StartHost(ctx, ho));
    return std::shared_ptr<mine::P2PHostRoom>(std::make_shared<lanHostRoom>(h));
  };
  p.ingestSignal = [](std::string_view raw) { (void)IngestP2PWSMessage(raw); };
  (void)mine::SetLanHostProviders(std::move(p));
}

}  // namespace kx::p2p::session
