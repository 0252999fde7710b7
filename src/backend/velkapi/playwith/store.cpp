/*
 * Joins two inputs by user id: the member list set from outside and the per-peer readings taken on
 * this machine. Either one replaces its own half and then runs the merge, so figures already
 * measured are put back onto a freshly set list. One shared mutex covers all the state, and
 * readers get copies.
 */
#include "backend/velkapi/playwith/store.h"

#include <mutex>
#include <unordered_map>

#include "core/strings.h"

namespace kx::velkapi::playwith {

void Store::Reset() {
  std::unique_lock lk(mu_);
  role_.clear();
  hostUserID_ = 0;
  members_.clear();
  metrics_.clear();
  samples_.clear();
}

void Store::SetRole(std::string_view role, std::uint64_t hostUserID) {
  std::unique_lock lk(mu_);
  role_ = strings::TrimSpace(role);
  if (hostUserID != 0) hostUserID_ = hostUserID;
}

void Store::SetMembers(const std::vector<Member>& members) {
  std::unique_lock lk(mu_);
  members_ = members;
  mergeLocked();
}

// Peers without a user id are dropped, since nothing could match them. A rate needs an earlier
// sample of the same user: 50000 more bytes after 2 s gives 25000 per second.
void Store::UpdateLocalPeers(const std::vector<LocalPeerMetrics>& peers) {
  const auto now = clock_.SteadyNow();
  std::unique_lock lk(mu_);
  std::map<std::uint64_t, LocalPeerMetrics> next;
  for (const auto& p : peers) {
    if (p.UserID == 0) continue;
    LocalPeerMetrics m = p;
    if (auto it = samples_.find(p.UserID); it != samples_.end()) {
      const auto elapsed = now - it->second.at;
      if (elapsed >= kMinRateInterval) {
        const double secs = std::chrono::duration<double>(elapsed).count();
        // The counters are unsigned, so a counter that restarted lower would wrap to a huge
        // difference; the rate passed in is kept instead.
        if (p.BytesIn >= it->second.bytesIn)
          m.InboundBps = static_cast<std::int64_t>(static_cast<double>(p.BytesIn - it->second.bytesIn) / secs);
        if (p.BytesOut >= it->second.bytesOut)
          m.OutboundBps = static_cast<std::int64_t>(static_cast<double>(p.BytesOut - it->second.bytesOut) / secs);
      }
    }
    samples_[p.UserID] = {now, p.BytesIn, p.BytesOut};
    next[p.UserID] = std::move(m);
  }
  // Peers absent from this reading lose their metrics, while their sample stays for a later rate.
  metrics_ = std::move(next);
  mergeLocked();
}

// The caller must hold mu_ exclusively, because members_ is changed in place.
void Store::mergeLocked() {
  if (metrics_.empty()) return;
  std::unordered_map<std::uint64_t, size_t> index;
  for (size_t i = 0; i < members_.size(); ++i)
    if (members_[i].UserID != 0) index[members_[i].UserID] = i;  // a later place wins
  for (const auto& [uid, m] : metrics_) {
    auto it = index.find(uid);
    if (it == index.end()) continue;
    Member& mem = members_[it->second];
    // A figure of 0 is no measurement: the member keeps the one it has.
    if (m.InboundBps > 0) mem.InboundBps = m.InboundBps;
    if (m.OutboundBps > 0) mem.OutboundBps = m.OutboundBps;
    if (m.PingMS > 0) mem.PingMs = m.PingMS;
    // Connect type and peer id only fill blanks; what the list already says wins.
    if (mem.ConnectType.empty()) mem.ConnectType = TransportToConnectType(m.Transport);
    if (mem.PeerID.empty()) mem.PeerID = m.PeerID;
  }
}

std::vector<Member> Store::Snapshot() const {
  std::shared_lock lk(mu_);
  return members_;
}

Store& DefaultStore() {
  static Store& s = *new Store();  // never destroyed: usable at exit
  return s;
}

std::string NormalizeConnectType(std::string_view connectType) {
  if (connectType == "relay") return "proxy";
  return std::string(connectType);
}

std::string TransportToConnectType(std::string_view transport) {
  const std::string t = strings::TrimSpace(transport);
  if (t == "relay") return "proxy";
  if (t == "direct_ip") return "direct_ip";
  if (t == "webrtc_direct") return "webrtc_p2p";
  return {};
}

}  // namespace kx::velkapi::playwith
