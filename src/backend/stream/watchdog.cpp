// Delivery watchdog: a connection can look healthy to ICE while video no
// longer arrives. The receiver's own reports must keep moving while video
// is written; when they stop, the viewer is declared stalled and the kind
// of path it used is remembered as bad for its id for ten minutes.
#include "backend/stream/session.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::stream {

namespace {
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr auto kPathMemory = std::chrono::seconds(600);
}  // namespace

std::string turnTransport(const std::string& url) {
  std::string u = strings::ToLower(strings::TrimSpace(url));
  // A TURN URL without a transport parameter takes its scheme's default: "turn:host" gives "udp"
  // and "turns:host" gives "tcp". Other schemes, such as STUN, give an empty string.
  if (strings::HasPrefix(u, "turns:")) return strings::Contains(u, "transport=udp") ? "udp" : "tcp";
  if (strings::HasPrefix(u, "turn:")) return strings::Contains(u, "transport=tcp") ? "tcp" : "udp";
  return "";
}

pathPlan pathMemory::plan(WallTime now) {
  // Expired entries go first, so the flags below reflect only stalls within kPathMemory.
  std::erase_if(bad, [&](const auto& kv) { return now - kv.second > kPathMemory; });
  return {bad.contains("direct"), bad.contains("relay_udp"), bad.contains("relay_tcp")};
}

pathPlan::applied pathPlan::apply(const std::vector<ICEServer>& servers, const std::string& policy) const {
  if (!badDirect && !badRelayUDP && !badRelayTCP) return {servers, policy, false, true};
  applied out;
  bool turnLeft = false;
  for (const ICEServer& s : servers) {
    ICEServer kept{{}, s.Username, s.Credential};
    for (const std::string& u : s.URLs) {
      std::string t = turnTransport(u);
      if ((t == "udp" && badRelayUDP) || (t == "tcp" && badRelayTCP)) continue;
      // STUN URLs are kept but do not count here, since they cannot serve a relay-only policy.
      if (!t.empty()) turnLeft = true;
      kept.URLs.push_back(u);
    }
    if (!kept.URLs.empty()) out.servers.push_back(std::move(kept));
  }
  out.policy = badDirect ? "relay" : policy;
  // With the direct path bad the policy becomes "relay", which needs at least one TURN URL left.
  // If UDP and TCP relays are bad as well, none remains and the plan is not usable.
  if (out.policy != "relay" || turnLeft) {
    out.usable = true;
    out.dropRemoteRelay = badRelayUDP;
    return out;
  }
  return {};
}

iceChoice Session::iceFor(const std::string& id, const std::vector<ICEServer>& servers, const std::string& policy) {
  std::lock_guard lk(mu_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return {servers, policy, false};
  pathPlan::applied a = it->second.plan(clock_->Now()).apply(servers, policy);
  if (a.usable) return {std::move(a.servers), std::move(a.policy), a.dropRemoteRelay};
  // Every path has been ruled out, so the memory is wiped and the full server list is tried again;
  // the stall count stays.
  it->second.bad.clear();
  return {servers, policy, false};
}

int Session::stallCount(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = paths_.find(id);
  return it == paths_.end() ? 0 : it->second.stalls;
}

void Session::checkDelivery(const std::vector<std::shared_ptr<viewer>>& vs) {
  std::int64_t now = nowNS();
  for (const auto& v : vs) {
    std::int64_t conn = v->connectedAt.load(), sent = v->sentAt.load();
    if (conn == 0 || sent == 0) continue;
    // Reports advance only while video flows, so a viewer sent nothing for 2 s is not judged.
    if (now - sent > 2 * kSecond) continue;
    std::int64_t ack = v->ackAt.load();
    // An ack older than the connection belongs to an earlier one or does not exist, and the first
    // report gets 8 s. After that 4 s of silence is enough: connected at 100 s and last acked at
    // 120 s, the viewer is stalled just past 124 s.
    bool stalled = ack < conn ? now - conn > 8 * kSecond : now - ack > 4 * kSecond;
    if (!stalled) continue;
    bool expected = false;
    // Only the pass that flips the flag calls onStall, so later ticks do not count the same stall
    // again.
    if (v->stalled.compare_exchange_strong(expected, true)) onStall(v, now);
  }
}

void Session::onStall(const std::shared_ptr<viewer>& v, std::int64_t now) {
  std::string path = pathOf(v->link().stats());
  int stalls;
  {
    std::lock_guard lk(mu_);
    pathMemory& m = paths_[v->id];
    // Keyed by id, not by viewer object, so iceFor can steer the next connection of the same id
    // away from this path. An unknown path still adds to the stall count but marks nothing bad.
    if (!path.empty()) m.bad[path] = WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(now)));
    stalls = ++m.stalls;
  }
  v->setState("stalled");
  std::string transport = v->transport();
  std::int64_t age = v->ackAgeNS(now);
  std::string acks = "ни одного";
  if (age >= 0) {
    // Rounds to the nearest 0.1 s: 4260 ms becomes 4300 ms.
    auto rounded = std::chrono::milliseconds((age / 1'000'000 + 50) / 100 * 100);
    acks = "последнее " + FormatDuration(rounded) + " назад";
  }
  log::Printf("[stream] видео не доходит до зрителя %s (путь %s, подтверждений приёма: %s) — переподключаем", v->id,
              path.empty() ? "?" : path, acks);
  // Wakes waitStall after the path is recorded, so a reconnect it triggers already finds the bad
  // path in iceFor.
  v->signalStall();
  emit("stream:viewer", json::Value{{"viewer_id", v->id},
                                    {"state", "stalled"},
                                    {"transport", transport},
                                    {"path", path},
                                    {"stalls", stalls},
                                    {"preview", false}});
}

}  // namespace kx::stream
