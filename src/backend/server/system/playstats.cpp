// Play time per pack, server and plain version, kept in the UI memory
// store: a table of totals and a log of the last sessions.
#include <algorithm>

#include "backend/addons/uimemory/store.h"
#include "backend/server/system/service.h"
#include "core/strings.h"

namespace kx::server::system {
namespace {

using strings::TrimSpace;

template <class T>
T loadList(std::string_view key) {
  T dto;
  auto raw = uimemory::Get(key);
  if (!raw || TrimSpace(*raw).empty()) return dto;
  if (!json::Unmarshal(*raw, dto)) return T{};
  return dto;
}

template <class T>
void storeList(std::string_view key, const T& dto) {
  (void)uimemory::Set(key, json::Marshal(dto));
}

void sortStats(std::vector<PlayStatEntry>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.LastPlayedAt > b.LastPlayedAt; });
}

void sortLog(std::vector<PlaySessionLog>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.At > b.At; });
}

}  // namespace

std::string launchServerAddress(const mine::StartData& req) {
  std::string server = req.ServerData ? TrimSpace(*req.ServerData) : "";
  if (server.empty()) return "";
  auto colon = server.rfind(':');
  std::string host = strings::ToLower(colon == std::string::npos ? server : server.substr(0, colon));
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return "";
  return server;
}

aggregatedTargets aggregateSessionTargets(const std::vector<mine::playtargets::Segment>& segments, std::int64_t now) {
  aggregatedTargets out;
  std::map<std::string, size_t> index;
  std::optional<WallTime> lastEnd;
  size_t lastAt = 0;
  for (const auto& s : segments) {
    std::string kind = TrimSpace(s.Kind), key = TrimSpace(s.Key);
    if (kind.empty() || key.empty() || s.Seconds <= 0) continue;
    std::string agg = kind + "|" + strings::ToLower(key);
    auto [it, fresh] = index.try_emplace(agg, out.targets.size());
    if (fresh) out.targets.push_back({kind, key, "", 0, 1, now});
    auto& t = out.targets[it->second];
    t.Seconds += s.Seconds;
    if (std::string name = TrimSpace(s.Name); !name.empty()) t.Name = name;
    if (!lastEnd || s.EndedAt > *lastEnd) {
      lastEnd = s.EndedAt;
      lastAt = it->second;
    }
  }
  if (lastEnd) out.last = out.targets[lastAt];
  return out;
}

void applyPlayTargets(PlayStatEntry& row, const std::vector<PlayTargetStat>& targets,
                      const std::optional<PlayTargetStat>& last) {
  if (targets.empty()) return;
  for (const auto& t : targets) {
    auto it = std::find_if(row.Targets.begin(), row.Targets.end(),
                           [&](const auto& r) { return r.Kind == t.Kind && strings::EqualFold(r.Key, t.Key); });
    if (it == row.Targets.end()) {
      row.Targets.push_back(t);
      continue;
    }
    it->Seconds += t.Seconds;
    it->Sessions += 1;
    it->LastPlayedAt = t.LastPlayedAt;
    if (!t.Name.empty()) it->Name = t.Name;
  }
  if (last) {
    row.LastTargetKind = last->Kind;
    row.LastTargetKey = last->Key;
    row.LastTargetName = last->Name;
  }
  if (row.Targets.size() > kMaxPlayTargets) {
    std::stable_sort(row.Targets.begin(), row.Targets.end(),
                     [](const auto& a, const auto& b) { return a.LastPlayedAt > b.LastPlayedAt; });
    row.Targets.resize(kMaxPlayTargets);
  }
}

void Service::finishPlaySession(const mine::StartData& req) {
  auto segments = opts_.consumeTargets ? opts_.consumeTargets() : mine::playtargets::Consume();
  SteadyClock::time_point since;
  {
    std::unique_lock lk(mu_);
    since = std::exchange(runningSince_, SteadyClock::time_point{});
  }
  if (since == SteadyClock::time_point{}) return;
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(clock().SteadyNow() - since).count();
  if (seconds < 15) return;
  const std::int64_t now = nowUnix();
  const std::string version = req.Launch.Vanilla ? TrimSpace(*req.Launch.Vanilla) : "";

  struct row {
    std::string kind, key, version;
  };
  std::vector<row> rows;
  if (std::string pack = req.Launch.Modpack ? TrimSpace(*req.Launch.Modpack) : ""; !pack.empty())
    rows.push_back({"modpack", pack, version});
  if (std::string server = launchServerAddress(req); !server.empty()) rows.push_back({"server", server, version});
  if (rows.empty() && !version.empty()) rows.push_back({"vanilla", version, version});
  if (rows.empty()) return;

  auto [targets, last] = aggregateSessionTargets(segments, now);
  auto stats = loadList<PlayStatsDTO>(kPlayStatsKey);
  for (const auto& r : rows) {
    auto it = std::find_if(stats.Entries.begin(), stats.Entries.end(),
                           [&](const auto& e) { return e.Kind == r.kind && strings::EqualFold(e.Key, r.key); });
    if (it == stats.Entries.end()) {
      stats.Entries.push_back({.Kind = r.kind, .Key = r.key, .Seconds = 0, .Sessions = 0, .LastVersion = r.version});
      it = std::prev(stats.Entries.end());
    } else if (!r.version.empty()) {
      it->LastVersion = r.version;
    }
    it->Seconds += seconds;
    it->Sessions += 1;
    it->LastPlayedAt = now;
    if (r.kind != "server") applyPlayTargets(*it, targets, last);
  }
  sortStats(stats.Entries);
  if (stats.Entries.size() > kMaxPlayStatRows) stats.Entries.resize(kMaxPlayStatRows);
  storeList(kPlayStatsKey, stats);

  auto log = loadList<PlayHistoryDTO>(kPlayLogKey);
  sortLog(log.Entries);
  log.Entries.insert(log.Entries.begin(), {now, seconds, rows[0].kind, rows[0].key, version, targets});
  if (log.Entries.size() > kMaxPlayLogRows) log.Entries.resize(kMaxPlayLogRows);
  storeList(kPlayLogKey, log);

  bool window;
  {
    std::shared_lock lk(mu_);
    window = started_;
  }
  if (window) emit("playstats:updated", "null");
}

Result<PlayStatsDTO> Service::PlayStats() const {
  auto stats = loadList<PlayStatsDTO>(kPlayStatsKey);
  sortStats(stats.Entries);
  return stats;
}

Result<PlayHistoryDTO> Service::PlayHistory() const {
  auto log = loadList<PlayHistoryDTO>(kPlayLogKey);
  sortLog(log.Entries);
  return log;
}

}  // namespace kx::server::system
