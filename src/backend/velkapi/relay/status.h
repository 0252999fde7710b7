#pragma once
// What the page shows about the play-together session running now: the
// one active relay session (host or join) with its byte counters, and the
// transport record of a peer-to-peer link, merged with the play-with group
// when the status is read. Rates, load and the relay ping are worked out
// at read time.
//
// Lock order: a status read holds a session's lock and, inside it, the
// transport record's lock; nothing takes them the other way round. The
// active-session reference has a lock of its own that is never held with
// another one, and the play-with store is read after the session's lock is
// released.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/velkapi/playwith/store.h"
#include "core/clock.h"
#include "core/json.h"

namespace kx::velkapi::relay {

struct RuntimeShareState {
  bool Enabled = false;
  std::string Name;
  std::string Description;

  bool operator==(const RuntimeShareState&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = RuntimeShareState;
    return fields(field("enabled", &S::Enabled), field("name", &S::Name, omitempty),
                  field("description", &S::Description, omitempty));
  }
};

struct RuntimeStatus {
  bool Active = false;
  std::string Role;
  std::string SessionID;
  std::string WorldName;
  std::string CanConnect;
  double NetworkLimitMbps = 0;
  std::int64_t InboundBps = 0;
  std::int64_t OutboundBps = 0;
  std::int64_t InboundTotal = 0;
  std::int64_t OutboundTotal = 0;
  double LoadPercent = 0;
  std::int64_t Connected = 0;
  std::int64_t PingMs = 0;
  std::optional<RuntimeShareState> Share;
  std::string Transport;
  std::string TransportLabel;
  std::uint64_t PeerUserID = 0;
  std::string PeerName;
  std::string FallbackReason;
  std::string ConnectType;
  std::vector<playwith::Member> PlayWith;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = RuntimeStatus;
    return fields(field("active", &S::Active), field("role", &S::Role, omitempty),
                  field("sessionId", &S::SessionID, omitempty), field("worldName", &S::WorldName, omitempty),
                  field("canConnect", &S::CanConnect, omitempty),
                  field("networkLimitMbps", &S::NetworkLimitMbps, omitempty), field("inboundBps", &S::InboundBps),
                  field("outboundBps", &S::OutboundBps), field("inboundTotal", &S::InboundTotal),
                  field("outboundTotal", &S::OutboundTotal), field("loadPercent", &S::LoadPercent),
                  field("connected", &S::Connected), field("pingMs", &S::PingMs, omitempty),
                  field("share", &S::Share, omitempty), field("transport", &S::Transport, omitempty),
                  field("transportLabel", &S::TransportLabel, omitempty),
                  field("peerUserId", &S::PeerUserID, omitempty), field("peerName", &S::PeerName, omitempty),
                  field("fallbackReason", &S::FallbackReason, omitempty),
                  field("connectType", &S::ConnectType, omitempty), field("playWith", &S::PlayWith, omitempty));
  }
};

// The transport of a peer-to-peer link (never sent as JSON).
struct RuntimeTransportStatus {
  bool Active = false;
  std::string Role;
  std::string SessionID;
  std::string WorldName;
  double NetworkLimitMbps = 0;
  std::int64_t InboundBps = 0;
  std::int64_t OutboundBps = 0;
  std::int64_t InboundTotal = 0;
  std::int64_t OutboundTotal = 0;
  double LoadPercent = 0;
  std::int64_t PingMs = 0;
  std::string Transport;
  std::string TransportLabel;
  std::uint64_t PeerUserID = 0;
  std::string PeerName;
  std::string FallbackReason;
  int Connected = 0;

  SteadyClock::time_point lastSampleAt{};
  std::int64_t lastInbound = 0;
  std::int64_t lastOutbound = 0;
};

class RuntimeSession : public std::enable_shared_from_this<RuntimeSession> {
 public:
  // Counters change atomically without the session's lock: the stream
  // proxy adds to them on every read.
  void AddTraffic(std::string_view direction, std::int64_t n);
  void AddConnection(std::int64_t delta);
  void SetNetworkLimit(double mbps);
  void SetRelayAddress(std::string_view addr);
  void SetCanConnect(std::string_view v);
  void SetShare(bool enabled, std::string_view name, std::string_view description);
  RuntimeStatus Snapshot();

  std::string SessionID() const;

 private:
  friend std::shared_ptr<RuntimeSession> BeginRuntimeSession(std::string_view, std::string_view, std::string_view,
                                                             std::string_view, double, std::string_view);
  void maybeStartPingLocked(SteadyClock::time_point now);

  mutable std::mutex mu_;
  std::string role_, sessionID_, worldName_, canConnect_;
  double networkLimitMbps_ = 0;
  std::string relayAddress_;
  RuntimeShareState share_;
  std::atomic<std::int64_t> inboundBytes_{0}, outboundBytes_{0}, connected_{0};
  SteadyClock::time_point lastSampleAt_{};
  std::int64_t lastInbound_ = 0, lastOutbound_ = 0, lastInBps_ = 0, lastOutBps_ = 0;
  double lastLoadPct_ = 0;
  std::optional<SteadyClock::time_point> lastPingAt_;
  std::int64_t pingMs_ = 0;
  bool pinging_ = false;
};

std::string normalizeRuntimeRole(std::string_view role);
std::string normalizeCanConnect(std::string_view v);
double loadPercent(double limitMbps, std::int64_t inBps, std::int64_t outBps);

// Becomes the active session in place of any other.
std::shared_ptr<RuntimeSession> BeginRuntimeSession(std::string_view role, std::string_view sessionID,
                                                    std::string_view worldName, std::string_view canConnect,
                                                    double networkLimitMbps, std::string_view relayAddress);
std::shared_ptr<RuntimeSession> ActiveRuntimeSession();
void ClearRuntimeSession(std::string_view sessionID);
RuntimeStatus GetRuntimeStatus();

void SetRuntimeTransportStatus(RuntimeTransportStatus st);
void UpdateRuntimeTransportMetrics(std::string_view sessionID, std::int64_t inboundTotal,
                                   std::int64_t outboundTotal, std::int64_t pingMs, int connected);
void ClearRuntimeTransportStatus(std::string_view sessionID);

// The clock of rates and pings (the system clock unless replaced); returns
// the previous one.
Clock* SetStatusClock(Clock* c);
// How the relay ping connects: returns once connected (and closed again)
// or failed. Replaceable for tests; nullptr restores the TCP dial.
using PingDialer = std::function<Status(const Context& ctx, const std::string& addr)>;
PingDialer SetPingDialer(PingDialer d);
// Waits for relay pings in flight.
void WaitRuntimePings();
// The play-with store the status reads (the process-wide one unless
// replaced); returns the previous one.
playwith::Store* SetPlayWithStore(playwith::Store* s);

}  // namespace kx::velkapi::relay
