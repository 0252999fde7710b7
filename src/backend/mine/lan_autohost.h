#pragma once
// Offering a running game's LAN world to friends: the relay host session,
// the peer-to-peer host room beside it, play-in presence, and the small
// address helpers the launch uses. The relay, the room and the presence
// tracker live in packages above this one; each installs its operations
// here at start-up, and without them the launch simply does not host.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mine/smartstart.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi/p2p.h"
#include "backend/velkapi/playin.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::mine {

// ------------------------------------------------------------- presence

class PlayInTracker {
 public:
  virtual ~PlayInTracker() = default;
  virtual void SetSession(std::string_view relaySessionID) = 0;
  virtual void SetLocalGame(std::string_view worldName, std::string_view lanAddress, bool open) = 0;
  virtual void ClearLocalGame() = 0;
  virtual void RequestUpdate() = 0;
  virtual void SetMultiplayer(std::string_view serverName, std::string_view address) = 0;
  virtual void Stop() = 0;
};

struct PlayInStart {
  std::string mode;  // "online", "velkapi" or "offline"
  std::string gameVersion;
  std::string gameDir;
  std::string displayName;
  std::string canConnect;
  std::optional<velkapi::PlayInModpack> pack;
  std::string author;
};

// ------------------------------------------------------- relay and room

// A relay host session registered for a world the game opened to LAN.
class RelayHostSession {
 public:
  virtual ~RelayHostSession() = default;
  virtual std::int64_t LocalPort() const = 0;
  virtual std::string WorldName() const = 0;  // as the session request named it
  virtual std::string SessionID() const = 0;
  virtual std::string RelayID() const = 0;
  virtual std::string GameDir() const = 0;
  virtual bool HasTunnel() const = 0;
  // Whether the host tunnel is there and its end not yet signalled.
  virtual bool TunnelAlive() const = 0;
  // Until the tunnel ends or ctx does.
  virtual void WaitTunnel(const Context& ctx) = 0;
  virtual void Close() = 0;
};

struct HostSessionRequest {
  std::string gameDir;
  std::string gameVersion;
  std::string fingerprint;
  std::string mode;
  std::string canConnect;
  std::string playerName;
  // Above zero: the whole step, the wait for the LAN world included, is
  // limited to it; otherwise the caller's context bounds it.
  Duration wait{};
};

struct P2PHostOptions {
  std::string roomID;
  std::uint64_t userID = 0;
  int maxPeers = 8;
  std::string gameAddress;
  std::string relayID;
  std::string relaySessionID;
  std::string connectMode;
  std::function<Result<std::string>(const Context&)> ensureRelay;
  std::function<std::vector<std::int64_t>()> voicePorts;
};

class P2PHostRoom {
 public:
  virtual ~P2PHostRoom() = default;
  virtual void HandleRelayRequest(const Context& ctx, std::string_view rawFrame) = 0;
  virtual void HandleConnectRequested(const Context& ctx, const velkapi::P2PConnectRequestedEvent& ev) = 0;
  // Also marks presence "closed".
  virtual void Close() = 0;
};

struct LanHostProviders {
  std::function<Result<std::shared_ptr<RelayHostSession>>(const Context&, const HostSessionRequest&)>
      createHostSession;
  // Blocks until the game in gameDir opens its world to the network anew
  // after the opening on port whose share the player stopped.
  std::function<Status(const Context&, std::string_view gameDir, std::int64_t port)> awaitLanReopen;
  std::function<Result<std::shared_ptr<P2PHostRoom>>(const Context&, const P2PHostOptions&)> startHost;
  std::function<Result<std::shared_ptr<PlayInTracker>>(const Context&, const PlayInStart&)> startPlayIn;
  // The signal bus of the room package: every raw signalling frame.
  std::function<void(std::string_view rawFrame)> ingestSignal;
  std::function<void(std::string_view status)> setActivePlayInStatus;
  std::function<void(const velkapi::ConnectInfo&)> setActiveConnectInfo;
  std::function<std::vector<std::int64_t>(std::string_view gameDir, std::int64_t extraPort)> detectVoicePorts;
  // The shared API WebSocket; empty: the process's own.
  std::function<Status(const Context&, velkapi::friends::WSOptions, velkapi::friends::WSCallbacks)> listen;
  // The user's numeric id; empty: asked of the API (resolveVelkAPIUserID).
  std::function<std::uint64_t(const Context&, const velkapi::auth::Session*)> userID;
};
// Installs p and returns the previous set.
LanHostProviders SetLanHostProviders(LanHostProviders p);
LanHostProviders CurrentLanHostProviders();

using HostStopFunc = std::function<void()>;

// Opens the room for a LAN world and its WebSocket listener; empty when no
// room was opened.
HostStopFunc startP2PHostForLAN(const Context* ctx, std::int64_t port, std::string_view worldName,
                                std::string_view relaySessionID, std::string_view relayID, std::string_view gameDir,
                                const velkapi::auth::Session* session, std::function<bool()> relayAlive);
std::uint64_t resolveVelkAPIUserID(const Context& ctx, const velkapi::auth::Session* session);
std::optional<velkapi::P2PConnectRequestedEvent> decodeP2PConnectRequested(const velkapi::friends::WSMessage& m);
std::string roomIDFor(std::uint64_t userID);

std::string localLANAddress(std::int64_t port);
std::string firstPrivateIPv4();
std::string outboundIPv4();
bool shouldPublishPlayInForLaunch(const LaunchOptions& opts);
bool isLoopbackHost(std::string_view host);

// What the hosting loop of one launch works with.
struct LanHostLoopInput {
  HostSessionRequest request;
  std::string displayName;
  std::optional<velkapi::auth::Session> session;
  std::shared_ptr<PlayInTracker> tracker;
  std::chrono::nanoseconds retryPause = std::chrono::seconds(2);
};

// The one stop slot shared by the loop and the launch's normal end:
// whoever takes the function runs it, so it runs once.
class HostStopSlot {
 public:
  void put(HostStopFunc f);
  void stop();

 private:
  std::mutex mu_;
  HostStopFunc fn_;
};

// Repeats until ctx is done: a relay host session, then a room for it
// (when a room provider is installed), while the world stays open. A
// session the player stopped is not offered again for the same opening of
// the world: the loop waits for the next one (awaitLanReopen; without that
// provider, for the end of ctx).
void runLanHostLoop(const Context& ctx, const LanHostLoopInput& in, HostStopSlot& slot);

// The player's stop of what the running games share: closes the relay
// session every hosting loop holds. Returns how many it closed.
int StopLanHostShares();

}  // namespace kx::mine
