/*
 * Puts together the runtime status from the active session's counters, a single transport record
 * and the play-with members. With a session, its snapshot is taken and the record laid over it;
 * without one, the record alone makes the status; the members are applied last in both cases.
 * Nothing runs on a timer: rates and pings are renewed when a status is read or new metrics
 * arrive. Where locks nest, the order is gActiveMu, the session's mu_, then gTransportMu, and new
 * code must keep to it.
 */
#include "backend/velkapi/relay/status.h"

#include "core/strings.h"
#include "core/task.h"
#include "platform/net/tcp.h"

namespace kx::velkapi::relay {

namespace {

using namespace std::chrono_literals;

constexpr auto kPingEvery = 5s;
constexpr auto kPingTimeout = 2s;
constexpr auto kMinSample = 250ms;

std::mutex gActiveMu;
std::shared_ptr<RuntimeSession> gActive;

std::mutex gTransportMu;
RuntimeTransportStatus gTransport;

// Null selects the default, the system clock or the default store. The pointers are not owned, so
// a replacement must outlive its use here.
std::atomic<Clock*> gClock{nullptr};
std::atomic<playwith::Store*> gStore{nullptr};

std::mutex gDialMu;
PingDialer gDialer;

Clock& clock() {
  Clock* c = gClock.load();
  return c ? *c : SystemClock();
}

TaskGroup& pingTasks() {
  static TaskGroup& g = *new TaskGroup();  // never destroyed: pings may end after exit starts
  return g;
}

Status dialPing(const Context& ctx, const std::string& addr) {
  // The dialer is copied under the lock and called outside it, so a slow dial does not hold up
  // SetPingDialer and a swap cannot pull it away mid-call.
  PingDialer d;
  {
    std::lock_guard lk(gDialMu);
    d = gDialer;
  }
  if (d) return d(ctx, addr);
  auto c = net::Dial(ctx, "tcp", addr);
  if (!c) return Fail(c.error());
  (void)(*c)->Close();
  return Ok();
}

// An unknown transport gives an empty string, which callers store as the connect type.
std::string connectTypeOf(std::string_view transport) {
  auto t = strings::TrimSpace(transport);
  if (t == "relay") return "proxy";
  if (t == "direct_ip") return "direct_ip";
  if (t == "webrtc_direct") return "webrtc_p2p";
  return "";
}

struct Sample {
  std::int64_t inBps, outBps;
  double load;
};

// A new rate sample when at least 0.25 s passed since the last one; else
// nothing, and the previous rates stay.
std::optional<Sample> takeSample(SteadyClock::time_point now, SteadyClock::time_point& lastAt, std::int64_t& lastIn,
                                 std::int64_t& lastOut, std::int64_t in, std::int64_t out, double limit) {
  const double secs = std::chrono::duration<double>(now - lastAt).count();
  // This also keeps the divisions below away from a zero or tiny span.
  if (secs < std::chrono::duration<double>(kMinSample).count()) return std::nullopt;
  Sample s;
  // Bytes per second: 500000 more bytes over 2 s give 250000.
  s.inBps = static_cast<std::int64_t>(static_cast<double>(in - lastIn) / secs);
  s.outBps = static_cast<std::int64_t>(static_cast<double>(out - lastOut) / secs);
  s.load = loadPercent(limit, s.inBps, s.outBps);
  // The base moves only when a sample is taken, so bytes from a span that was too short count in
  // the next one.
  lastIn = in;
  lastOut = out;
  lastAt = now;
  return s;
}

// The record's traffic figures and peer, as the status shows them.
void copyTransportFigures(RuntimeStatus& st, const RuntimeTransportStatus& t) {
  st.InboundBps = t.InboundBps;
  st.OutboundBps = t.OutboundBps;
  st.InboundTotal = t.InboundTotal;
  st.OutboundTotal = t.OutboundTotal;
  st.LoadPercent = t.LoadPercent;
  st.PingMs = t.PingMs;
}
void copyTransportPeer(RuntimeStatus& st, const RuntimeTransportStatus& t) {
  st.Transport = t.Transport;
  st.TransportLabel = t.TransportLabel;
  st.PeerUserID = t.PeerUserID;
  st.PeerName = t.PeerName;
  st.FallbackReason = t.FallbackReason;
}

// Peer fields come from the record, while the session's own id, name, role and positive connection
// count win over it. On a direct path the record's traffic figures replace the session's; on any
// other path the session's figures stay and only a positive limit is taken over.
void applyTransportStatus(RuntimeStatus& st) {
  std::lock_guard lk(gTransportMu);
  const auto& t = gTransport;
  if (!t.Active) return;
  copyTransportPeer(st, t);
  if (st.SessionID.empty()) st.SessionID = t.SessionID;
  if (st.WorldName.empty()) st.WorldName = t.WorldName;
  if (st.Role.empty()) st.Role = t.Role;
  if (st.Connected <= 0) st.Connected = t.Connected;
  if (t.Transport == "direct_ip" || t.Transport == "webrtc_direct") {
    // A direct path has no relay limit.
    copyTransportFigures(st, t);
    st.NetworkLimitMbps = 0;
  } else if (t.NetworkLimitMbps > 0) {
    st.NetworkLimitMbps = t.NetworkLimitMbps;
  }
}

RuntimeStatus transportOnlyRuntimeStatus() {
  RuntimeTransportStatus t;
  {
    std::lock_guard lk(gTransportMu);
    t = gTransport;
  }
  RuntimeStatus st;
  if (!t.Active) return st;
  st.Active = true;
  st.Role = t.Role.empty() ? "join" : t.Role;
  st.SessionID = t.SessionID;
  st.WorldName = t.WorldName;
  st.NetworkLimitMbps = t.NetworkLimitMbps;
  copyTransportFigures(st, t);
  st.Connected = std::max(1, t.Connected);
  copyTransportPeer(st, t);
  st.ConnectType = connectTypeOf(t.Transport);
  return st;
}

// Runs with none of this file's locks held. A count of connected members above zero replaces the
// earlier count; a host with members returns early and keeps its ConnectType as it was.
void applyPlayWithStatus(RuntimeStatus& st) {
  playwith::Store* s = gStore.load();
  auto members = (s ? *s : playwith::DefaultStore()).Snapshot();
  if (!members.empty()) {
    std::int64_t connected = 0;
    for (const auto& m : members)
      if (m.Status == "connected") ++connected;
    st.PlayWith = std::move(members);
    if (connected > 0) st.Connected = connected;
    if (st.Role == "host") return;
  }
  if (!st.Transport.empty()) st.ConnectType = connectTypeOf(st.Transport);
}

}  // namespace

// Any other role becomes empty, which lets applyTransportStatus fill in the record's role.
std::string normalizeRuntimeRole(std::string_view role) {
  auto r = strings::ToLower(strings::TrimSpace(role));
  return r == "host" || r == "join" ? r : "";
}

// Unlike a role, an unknown value never ends up empty: it becomes "friends".
std::string normalizeCanConnect(std::string_view v) {
  auto c = strings::ToLower(strings::TrimSpace(v));
  return c == "all" || c == "friends" || c == "invite" ? c : "friends";
}

// Both directions share one limit, turned from megabits into bytes per second. A limit of 8 is
// 1000000 bytes per second, so 300000 in and 200000 out make 50 percent. Without a positive limit
// the load is 0.
double loadPercent(double limitMbps, std::int64_t inBps, std::int64_t outBps) {
  const double sum = static_cast<double>(inBps + outBps);
  if (limitMbps <= 0 || sum <= 0) return 0;
  const double capacity = limitMbps * 1000 * 1000 * 0.125;
  return std::clamp(sum / capacity * 100, 0.0, 100.0);
}

// ---------------------------------------------------------------- session

void RuntimeSession::AddTraffic(std::string_view direction, std::int64_t n) {
  if (n <= 0) return;
  // Other direction names are ignored. Relaxed order is enough because the counters publish no
  // other data.
  if (direction == "inbound") inboundBytes_.fetch_add(n, std::memory_order_relaxed);
  else if (direction == "outbound") outboundBytes_.fetch_add(n, std::memory_order_relaxed);
}

void RuntimeSession::AddConnection(std::int64_t delta) {
  if (delta == 0) return;
  // A decrement too many is brought back to zero: at 0, a delta of -1 gives -1 and is reset.
  if (connected_.fetch_add(delta) + delta < 0) connected_.store(0);
}

void RuntimeSession::SetNetworkLimit(double mbps) {
  std::lock_guard lk(mu_);
  networkLimitMbps_ = mbps;
}

void RuntimeSession::SetRelayAddress(std::string_view addr) {
  std::lock_guard lk(mu_);
  relayAddress_ = strings::TrimSpace(addr);
}

void RuntimeSession::SetCanConnect(std::string_view v) {
  std::lock_guard lk(mu_);
  canConnect_ = normalizeCanConnect(v);
}

void RuntimeSession::SetShare(bool enabled, std::string_view name, std::string_view description) {
  std::lock_guard lk(mu_);
  share_ = {enabled, strings::TrimSpace(name), strings::TrimSpace(description)};
}

std::string RuntimeSession::SessionID() const {
  std::lock_guard lk(mu_);
  return sessionID_;
}

// The caller holds mu_. One ping runs at a time, with at least five seconds between starts, and
// its result shows up in a later Snapshot.
void RuntimeSession::maybeStartPingLocked(SteadyClock::time_point now) {
  if (strings::TrimSpace(relayAddress_).empty() || pinging_) return;
  if (lastPingAt_ && now - *lastPingAt_ < kPingEvery) return;
  pinging_ = true;
  lastPingAt_ = now;
  // The captured pointer keeps the session alive until the ping ends, even if it is cleared
  // meanwhile; this needs a session owned by a shared_ptr. The address is a copy, so a change
  // applies from the next ping. mu_ is taken only after the dial, so status reads do not wait for
  // the network.
  pingTasks().Go([self = shared_from_this(), addr = strings::TrimSpace(relayAddress_)](const Context& ctx) {
    Clock& c = clock();
    auto start = c.SteadyNow();
    ScopedContext dctx(ctx, kPingTimeout);
    auto ok = dialPing(dctx, addr);
    // A failed dial replaces the last value with 0, which a connection made in under a millisecond
    // also gives.
    std::int64_t ms = 0;
    if (ok) ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.SteadyNow() - start).count();
    std::lock_guard lk(self->mu_);
    self->pingMs_ = ms;
    // Cleared on failure as well, or no further ping would start for this session.
    self->pinging_ = false;
  });
}

RuntimeStatus RuntimeSession::Snapshot() {
  const std::int64_t in = inboundBytes_.load(), out = outboundBytes_.load();
  const auto now = clock().SteadyNow();
  std::lock_guard lk(mu_);
  maybeStartPingLocked(now);
  if (auto s = takeSample(now, lastSampleAt_, lastInbound_, lastOutbound_, in, out, networkLimitMbps_)) {
    lastInBps_ = s->inBps;
    lastOutBps_ = s->outBps;
    lastLoadPct_ = s->load;
  }
  RuntimeStatus st;
  st.Active = !strings::TrimSpace(sessionID_).empty();
  st.Role = role_;
  st.SessionID = sessionID_;
  st.WorldName = worldName_;
  st.CanConnect = canConnect_;
  st.NetworkLimitMbps = networkLimitMbps_;
  st.InboundBps = lastInBps_;
  st.OutboundBps = lastOutBps_;
  st.InboundTotal = in;
  st.OutboundTotal = out;
  st.LoadPercent = lastLoadPct_;
  st.Connected = connected_.load();
  st.PingMs = pingMs_;
  // Must follow the session's own fields, because the overlay checks which of them are still
  // empty.
  applyTransportStatus(st);
  if (share_.Enabled || !share_.Name.empty() || !share_.Description.empty()) st.Share = share_;
  return st;
}

// ---------------------------------------------------------------- process-wide

std::shared_ptr<RuntimeSession> BeginRuntimeSession(std::string_view role, std::string_view sessionID,
                                                    std::string_view worldName, std::string_view canConnect,
                                                    double networkLimitMbps, std::string_view relayAddress) {
  // The fields are filled before the session is published under gActiveMu, so mu_ is not needed
  // here.
  auto s = std::make_shared<RuntimeSession>();
  s->role_ = normalizeRuntimeRole(role);
  s->sessionID_ = strings::TrimSpace(sessionID);
  s->worldName_ = strings::TrimSpace(worldName);
  s->canConnect_ = normalizeCanConnect(canConnect);
  s->networkLimitMbps_ = networkLimitMbps;
  s->relayAddress_ = strings::TrimSpace(relayAddress);
  // The first rate is measured from the start of the session.
  s->lastSampleAt_ = clock().SteadyNow();
  std::lock_guard lk(gActiveMu);
  gActive = s;
  return s;
}

std::shared_ptr<RuntimeSession> ActiveRuntimeSession() {
  std::lock_guard lk(gActiveMu);
  return gActive;
}

void ClearRuntimeSession(std::string_view sessionID) {
  const auto id = strings::TrimSpace(sessionID);
  // Declared outside the locked block, so if this is the last reference the session is destroyed
  // after gActiveMu is released.
  std::shared_ptr<RuntimeSession> dropped;
  {
    std::lock_guard lk(gActiveMu);
    // A blank id drops whichever session is active.
    if (gActive && (id.empty() || id == strings::TrimSpace(gActive->SessionID()))) dropped = std::move(gActive);
  }
  // The record is matched by its own id, so it can be cleared even when the active session was
  // kept.
  ClearRuntimeTransportStatus(id);
}

RuntimeStatus GetRuntimeStatus() {
  auto s = ActiveRuntimeSession();
  RuntimeStatus st = s ? s->Snapshot() : transportOnlyRuntimeStatus();
  applyPlayWithStatus(st);
  return st;
}

void SetRuntimeTransportStatus(RuntimeTransportStatus st) {
  st.Role = normalizeRuntimeRole(st.Role);
  for (auto* f : {&st.SessionID, &st.WorldName, &st.Transport, &st.TransportLabel, &st.PeerName, &st.FallbackReason})
    *f = strings::TrimSpace(*f);
  if (st.Active && st.Connected <= 0) st.Connected = 1;
  // Sampling starts anew here: metrics arriving within the next 250 ms update the totals but not
  // the rates.
  st.lastSampleAt = clock().SteadyNow();
  std::lock_guard lk(gTransportMu);
  gTransport = std::move(st);
}

void UpdateRuntimeTransportMetrics(std::string_view sessionID, std::int64_t inboundTotal, std::int64_t outboundTotal,
                                   std::int64_t pingMs, int connected) {
  std::lock_guard lk(gTransportMu);
  auto& t = gTransport;
  if (!t.Active) return;
  const auto id = strings::TrimSpace(sessionID);
  const auto own = strings::TrimSpace(t.SessionID);
  // A blank id on either side matches; only two different ids mark the metrics as another
  // session's and drop them.
  if (!id.empty() && !own.empty() && id != own) return;
  if (auto s = takeSample(clock().SteadyNow(), t.lastSampleAt, t.lastInbound, t.lastOutbound, inboundTotal,
                          outboundTotal, t.NetworkLimitMbps)) {
    t.InboundBps = s->inBps;
    t.OutboundBps = s->outBps;
    t.LoadPercent = s->load;
  }
  t.InboundTotal = inboundTotal;
  t.OutboundTotal = outboundTotal;
  t.PingMs = pingMs;
  // Zero or less means no news and keeps the last count.
  if (connected > 0) t.Connected = connected;
}

void ClearRuntimeTransportStatus(std::string_view sessionID) {
  const auto id = strings::TrimSpace(sessionID);
  std::lock_guard lk(gTransportMu);
  if (id.empty() || id == strings::TrimSpace(gTransport.SessionID)) gTransport = RuntimeTransportStatus{};
}

Clock* SetStatusClock(Clock* c) { return gClock.exchange(c); }

PingDialer SetPingDialer(PingDialer d) {
  std::lock_guard lk(gDialMu);
  std::swap(gDialer, d);
  return d;
}

void WaitRuntimePings() { pingTasks().Wait(); }

playwith::Store* SetPlayWithStore(playwith::Store* s) { return gStore.exchange(s); }

}  // namespace kx::velkapi::relay
