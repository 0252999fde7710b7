#pragma once
// What the Modrinth tests share: a clock that records the back-off waits
// and answers at once, and a loopback Modrinth API selected through
// MODRINTH_API_BASE_URL.
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/mine/modload/mods/modrinth/api.h"
#include "backend/addons/downloader/manager.h"
#include "core/json.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"
#include "core/strings.h"
#include "support/digest.h"
#include "support/env.h"
#include "support/http_server.h"

namespace kx::mine::modload::mods::testing {

class RecordingClock final : public Clock {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  SteadyClock::time_point SteadyNow() const override { return SteadyClock::time_point{}; }
  Status Sleep(const Context& ctx, Duration d) const override {
    std::lock_guard lk(mu_);
    waits_.push_back(d);
    if (auto e = ctx.Err()) return Fail(*e);
    return Ok();
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Duration> waits_;
};

// Installs clock as the client's clock for the scope.
class ClockScope {
 public:
  explicit ClockScope(const Clock* c) : saved_(modrinth::SetClock(c)) {}
  ~ClockScope() { modrinth::SetClock(saved_); }

 private:
  const Clock* saved_;
};

// Replaces the client's origins for the scope.
class OriginsScope {
 public:
  explicit OriginsScope(modrinth::Origins o) : saved_(modrinth::SetOrigins(std::move(o))) {}
  ~OriginsScope() { modrinth::SetOrigins(saved_); }

 private:
  modrinth::Origins saved_;
};

// Retries of a failed file come at once: the tests look at outcomes, not
// at the manager's pacing.
inline downloader::Timings QuickRetries() {
  downloader::Timings t;
  t.retryBase = std::chrono::milliseconds(1);
  t.retryCap = std::chrono::milliseconds(2);
  t.retrySpread = std::chrono::milliseconds(1);
  return t;
}

// The download manager's transport in tests: loopback only, so that the
// mirror forms among a file's fallback addresses never leave the machine.
class LoopbackOnly final : public http::Transport {
 public:
  Result<http::Response> RoundTrip(http::Request& req, http::BodySink* sink) override {
    auto u = http::ParseURL(req.url);
    if (!u || u->Hostname() != "127.0.0.1") return Fail("test transport: " + req.url + " is not on loopback");
    return http::DefaultTransport()->RoundTrip(req, sink);
  }
};

// A loopback Modrinth serving projects, versions and their files in the
// API v2 shapes, with the files on a CDN path of the same server.
class FakeModrinth {
 public:
  FakeModrinth() {
    srv.HandlePrefix("GET", "/v2/", [this](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
      serveAPI(r, w);
    });
    srv.HandlePrefix("GET", "/cdn/", [this](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
      if (onFile) onFile(r.path);
      std::lock_guard lk(mu_);
      auto it = files_.find(r.path);
      if (it == files_.end()) {
        w.WriteHeader(404);
        return;
      }
      w.Write(it->second);
    });
  }
  std::string base() const { return srv.url("/v2"); }

  modrinth::Project& Project(const std::string& id, const std::string& title, const std::string& type = "mod") {
    std::lock_guard lk(mu_);
    auto& p = projects_[id];
    p.ID = id;
    p.Slug = id + "-slug";
    p.Title = title;
    p.ProjectType = type;
    p.ClientSide = "required";
    p.ServerSide = "optional";
    p.GameVersions = {"1.20.1"};
    p.Loaders = {"fabric"};
    return p;
  }
  // A version of pid whose one file has the given bytes; its SHA-1 is
  // the file's unless sha1 is given.
  modrinth::Version& Version(const std::string& pid, const std::string& vid, const std::string& fileName,
                             const std::string& bytes, modrinth::Strings loaders = {"fabric"}, modrinth::Strings games = {"1.20.1"},
                             std::string sha1 = "") {
    std::lock_guard lk(mu_);
    modrinth::Version v;
    v.ID = vid;
    v.ProjectID = pid;
    v.Name = vid;
    v.VersionNumber = vid + ".0";
    v.VersionType = "release";
    v.DatePublished = "2024-01-01T00:00:00Z";
    v.Loaders = std::move(loaders);
    v.GameVersions = std::move(games);
    const std::string path = "/cdn/data/" + pid + "/versions/" + vid + "/" + fileName;
    files_[path] = bytes;
    modrinth::VersionFile f;
    f.Filename = fileName;
    f.URL = srv.url(path);
    f.Primary = true;
    f.Size = static_cast<std::int64_t>(bytes.size());
    f.Hashes.SHA1 = sha1.empty() ? kx::testing::Sha1Hex(bytes) : sha1;
    v.Files.push_back(f);
    auto& list = versions_[pid];
    list.push_back(v);
    return list.back();
  }
  void Depends(const std::string& pid, const std::string& vid, const std::string& dep, const std::string& type,
               std::optional<std::string> depVersion = std::nullopt) {
    std::lock_guard lk(mu_);
    for (auto& v : versions_[pid]) {
      if (v.ID == vid) v.Dependencies.push_back({depVersion, dep, std::nullopt, type});
    }
  }

  // What "/search" answers from now on.
  void Search(std::vector<modrinth::ProjectSearchHit> hits, std::int64_t total) {
    std::lock_guard lk(mu_);
    search_.Hits = std::move(hits);
    search_.TotalHits = total;
    search_.Limit = static_cast<std::int64_t>(search_.Hits.size());
  }
  // The query of each request whose path is path, in order.
  std::vector<std::string> Queries(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests()) {
      if (r.path == path) out.push_back(r.query);
    }
    return out;
  }

  // Called with a file's path before it is served (set before requests).
  std::function<void(const std::string& path)> onFile;

 private:
  void serveAPI(const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
    std::lock_guard lk(mu_);
    auto parts = strings::Split(strings::TrimPrefix(r.path, "/v2/"), "/");
    auto project = [&](const std::string& key) -> const modrinth::Project* {
      for (const auto& [id, p] : projects_) {
        if (id == key || p.Slug == key) return &p;
      }
      return nullptr;
    };
    if (parts.size() == 2 && parts[0] == "project") {
      if (auto* p = project(parts[1])) return w.Write(json::Marshal(*p));
    } else if (parts.size() == 3 && parts[0] == "project" && parts[2] == "version") {
      if (auto* p = project(parts[1])) return w.Write(json::Marshal(filtered(versions_[p->ID], r)));
    } else if (parts.size() == 1 && parts[0] == "search") {
      search_.Offset = std::atoll(r.Query("offset").c_str());
      return w.Write(json::Marshal(search_));
    } else if (parts.size() == 2 && parts[0] == "version") {
      for (const auto& [_, list] : versions_) {
        for (const auto& v : list) {
          if (v.ID == parts[1]) return w.Write(json::Marshal(v));
        }
      }
    }
    w.WriteHeader(404);
    w.Write(R"({"error":"not_found","description":"the requested route does not exist"})");
  }

  // As Modrinth does: a version stays when it lists one of the asked
  // loaders and one of the asked game versions.
  static std::vector<modrinth::Version> filtered(const std::vector<modrinth::Version>& all,
                                                 const kx::testing::HttpRequest& r) {
    modrinth::Strings loaders, games;
    if (auto l = r.Query("loaders"); !l.empty()) (void)json::Unmarshal(l, loaders);
    if (auto g = r.Query("game_versions"); !g.empty()) (void)json::Unmarshal(g, games);
    auto any = [](const modrinth::Strings& want, const modrinth::Strings& have) {
      if (want.empty()) return true;
      for (const auto& x : want) {
        for (const auto& y : have) {
          if (x == y) return true;
        }
      }
      return false;
    };
    std::vector<modrinth::Version> out;
    for (const auto& v : all) {
      if (any(loaders, v.Loaders) && any(games, v.GameVersions)) out.push_back(v);
    }
    return out;
  }

  // Declared before the server: its handlers use them until it is closed.
  std::mutex mu_;
  modrinth::SearchResponse search_;
  std::map<std::string, modrinth::Project> projects_;
  std::map<std::string, std::vector<modrinth::Version>> versions_;
  std::map<std::string, std::string> files_;

 public:
  kx::testing::HttpServer srv;
};

}  // namespace kx::mine::modload::mods::testing
