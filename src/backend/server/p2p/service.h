#pragma once
// Peer-to-peer play sessions as the page sees them: host rooms and friend
// connections started from the page, kept under ids of this service, the
// shared API WebSocket's peer-to-peer frames routed to the rooms, and four
// page events telling what happens.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/p2p/session/friend_connect.h"
#include "backend/p2p/session/host_room.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi/p2p.h"
#include "core/events.h"
#include "core/json.h"
#include "core/window_context.h"

namespace kx::server::p2p {

namespace ps = kx::p2p::session;

struct HostStartRequest {
  std::string roomId;
  std::uint64_t userId = 0;
  int maxPeers = 0;
  std::string minecraftAddr;
  int minecraftPort = 0;
  std::string relayId;
  std::optional<std::int64_t> expiresAt;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = HostStartRequest;
    return fields(field("roomId", &R::roomId), field("userId", &R::userId), field("maxPeers", &R::maxPeers),
                  field("minecraftAddr", &R::minecraftAddr), field("minecraftPort", &R::minecraftPort),
                  field("relayId", &R::relayId), field("expiresAt", &R::expiresAt, omitempty));
  }
};

struct HostStartResponse {
  std::string id;
  std::string roomId;
  json::Value status;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = HostStartResponse;
    return fields(field("id", &R::id), field("roomId", &R::roomId), field("status", &R::status));
  }
};

struct FriendConnectRequest {
  std::uint64_t hostUserId = 0;
  std::uint64_t userId = 0;
  std::string onlineMod;
  int localPort = 0;
  std::vector<std::string> transports;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = FriendConnectRequest;
    return fields(field("hostUserId", &R::hostUserId), field("userId", &R::userId),
                  field("onlineMod", &R::onlineMod), field("localPort", &R::localPort),
                  field("transports", &R::transports, omitempty));
  }
};

struct FriendConnectResponse {
  std::string id;
  int localPort = 0;
  std::string transport;
  json::Value status;
  std::string serverData;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = FriendConnectResponse;
    return fields(field("id", &R::id), field("localPort", &R::localPort), field("transport", &R::transport),
                  field("status", &R::status), field("serverData", &R::serverData, omitempty));
  }
};

// How the service reaches the shared API WebSocket; empty members use the
// process's own.
struct WSLink {
  std::function<std::function<void()>(velkapi::friends::WSOptions, velkapi::friends::WSCallbacks)> registerShared;
  std::function<Status(const Context&, velkapi::friends::WSOptions, velkapi::friends::WSCallbacks)> listen;
};

class Service {
 public:
  explicit Service(EmitFn emit = {}, WSLink ws = {});
  // Stops every room and connection still open.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  void SetEmitter(EmitFn emit);

  void Startup(const Context& ctx);
  Result<HostStartResponse> HostStart(HostStartRequest req);
  bool HostStop(std::string id);
  Result<FriendConnectResponse> ConnectFriend(FriendConnectRequest req);
  bool ClientStop(std::string id);
  Status KickPeerUser(std::uint64_t userID);
  json::Value GetStatus();
  int StopAll();
  bool HandleConnectRequested(std::string hostID, velkapi::P2PConnectRequestedEvent ev);

  // Host room options the page does not set (tests: clock, bus, time-outs).
  std::function<void(ps::HostOptions&)> hostOptionsHook;

 private:
  void emit(std::string_view event, const json::Value& payload);
  std::optional<Context> context() const;
  std::shared_ptr<std::thread> startHostWS(const std::string& id, const std::shared_ptr<ps::HostHandle>& h,
                                           const Context& hostCtx);

  WSLink ws_;
  mutable std::mutex mu_;
  std::optional<Context> ctx_;
  EmitFn emit_;
  std::map<std::string, std::shared_ptr<ps::HostHandle>> hosts_;
  std::map<std::string, std::shared_ptr<ps::ClientHandle>> clients_;
  // Each host's listener: its cancel and its task, joined once cancelled.
  struct hostListener {
    CancelFunc cancel;
    std::shared_ptr<std::thread> task;
  };
  std::map<std::string, hostListener> wsStop_;
  static void stopListener(const hostListener& l);
};

std::unique_ptr<Service> New(EmitFn emit = {});

// The connect request of a "p2p_connect_requested" frame: its event
// member, else the data or the event member of the raw frame.
std::optional<velkapi::P2PConnectRequestedEvent> parseP2PConnectRequested(std::string_view event,
                                                                          std::string_view raw);
// "p2ph-"/"p2pc-" and the time in nanoseconds.
std::string newServiceID(std::string_view prefix);

}  // namespace kx::server::p2p
