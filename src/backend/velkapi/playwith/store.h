#pragma once
// The play-with group: who plays together in one hosted world. The server
// keeps the authoritative member list and announces it on the shared API
// WebSocket; this is the local copy, with the traffic figures the host
// measures for each connected friend merged in. The relay status shows it
// to the page.
#include <chrono>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace kx::velkapi::playwith {

struct Member {
  std::uint64_t UserID = 0;
  std::string Nickname;
  std::string Login;
  std::string Avatar;
  std::int64_t PublicID = 0;
  bool HasLicense = false;
  std::string ConnectType;
  std::string Status;
  std::int64_t InboundBps = 0;
  std::int64_t OutboundBps = 0;
  std::int64_t PingMs = 0;
  std::string PeerID;

  bool operator==(const Member&) const = default;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = Member;
    return fields(field("userId", &M::UserID), field("nickname", &M::Nickname, omitempty),
                  field("login", &M::Login, omitempty), field("avatar", &M::Avatar, omitempty),
                  field("publicId", &M::PublicID, omitempty), field("hasLicense", &M::HasLicense),
                  field("connectType", &M::ConnectType), field("status", &M::Status),
                  field("inboundBps", &M::InboundBps, omitempty), field("outboundBps", &M::OutboundBps, omitempty),
                  field("pingMs", &M::PingMs, omitempty), field("peerId", &M::PeerID, omitempty));
  }
};

// One connected peer as the host measures it; in-process only.
struct LocalPeerMetrics {
  std::string PeerID;
  std::uint64_t UserID = 0;
  std::string Transport;  // "relay", "direct_ip", "webrtc_direct", ...
  std::uint64_t BytesIn = 0;
  std::uint64_t BytesOut = 0;
  std::int64_t PingMS = 0;
  std::int64_t InboundBps = 0;
  std::int64_t OutboundBps = 0;
};

// Counters closer together than this give no rate: the reading just
// replaces the previous one.
inline constexpr std::chrono::milliseconds kMinRateInterval{250};

class Store {
 public:
  explicit Store(const Clock& clock = SystemClock()) : clock_(clock) {}

  // Empties the group and forgets every measurement.
  void Reset();
  // Role trimmed; the host id only replaced by a non-zero one.
  void SetRole(std::string_view role, std::uint64_t hostUserID);
  // Replaces the member list with a copy of members, metrics merged in.
  void SetMembers(const std::vector<Member>& members);
  // The host's current per-peer figures: rates from the byte counters
  // where the previous reading is old enough, then merged into the list.
  void UpdateLocalPeers(const std::vector<LocalPeerMetrics>& peers);
  // An independent copy of the member list (empty when there are none).
  std::vector<Member> Snapshot() const;

 private:
  struct peerSample {
    SteadyClock::time_point at;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
  };
  void mergeLocked();

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::string role_;
  std::uint64_t hostUserID_ = 0;
  std::vector<Member> members_;
  std::map<std::uint64_t, LocalPeerMetrics> metrics_;
  std::map<std::uint64_t, peerSample> samples_;
};

// The one store of the process.
Store& DefaultStore();

// "relay" is shown as "proxy"; anything else stays.
std::string NormalizeConnectType(std::string_view connectType);
// A transport kind of the peer-to-peer layer as a connect type; "" when
// it has none.
std::string TransportToConnectType(std::string_view transport);

}  // namespace kx::velkapi::playwith
