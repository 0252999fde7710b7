#pragma once
// A loopback stand-in for the maker's CurseForge proxy, answering in its
// JSON shapes under "/api/mods/curseforge/", and the options scope that
// points the client at it.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/mine/modload/mods/curseforge/api.h"
#include "core/json.h"
#include "core/strings.h"
#include "support/http_server.h"

namespace kx::mine::modload::mods::testing {

// Replaces the client's options for the scope and starts from an empty
// class cache.
class CurseForgeOptionsScope {
 public:
  explicit CurseForgeOptionsScope(curseforge::Options o) : saved_(curseforge::SetOptions(std::move(o))) {
    curseforge::resetCurseForgeClassIDCache();
  }
  ~CurseForgeOptionsScope() {
    curseforge::SetOptions(saved_);
    curseforge::resetCurseForgeClassIDCache();
  }

 private:
  curseforge::Options saved_;
};

class FakeCurseForgeProxy {
 public:
  static constexpr std::string_view kRoot = "/api/mods/curseforge/";

  FakeCurseForgeProxy() {
    srv.HandlePrefix("GET", std::string(kRoot), [this](const kx::testing::HttpRequest& r,
                                                       kx::testing::HttpResponseWriter& w) { serve(r, w); });
  }
  std::string origin() const { return srv.url(); }

  curseforge::ProjectDetails& Project(std::int64_t id, const std::string& title, const std::string& type = "mod") {
    std::lock_guard lk(mu_);
    auto& p = projects_[id];
    p.Provider = "curseforge";
    p.ProjectID = id;
    p.Title = title;
    p.Slug = strings::ToLower(title);
    p.Type = type;
    p.AllowModDistribution = true;
    return p;
  }
  // A file of project pid; its date orders the list, newest first as the
  // proxy sends it unless the test says otherwise.
  curseforge::FileItem& File(std::int64_t pid, std::int64_t fid, const std::string& date,
                             curseforge::Strings games = {"1.20.1"}, curseforge::Strings loaders = {"fabric"},
                             std::int64_t releaseType = 1) {
    std::lock_guard lk(mu_);
    curseforge::FileItem f;
    f.FileID = fid;
    f.ModID = pid;
    f.DisplayName = "File " + std::to_string(fid);
    f.FileName = "file-" + std::to_string(fid) + ".jar";
    f.FileDate = date;
    f.FileLength = 100 + fid;
    f.ReleaseType = releaseType;
    f.GameVersions = std::move(games);
    f.Loaders = std::move(loaders);
    f.DownloadURL = "https://edge.forgecdn.net/files/" + std::to_string(fid) + "/" + f.FileName;
    f.Hashes = {{1, "sha1-" + std::to_string(fid)}, {5, "sha256-" + std::to_string(fid)}};
    auto& list = files_[pid];
    list.push_back(std::move(f));
    return list.back();
  }
  // A fixed answer for a route below the root ("search", "classes",
  // "project/7/file/70/depend", ...).
  void Answer(const std::string& route, int status, std::string body) {
    std::lock_guard lk(mu_);
    answers_[route] = {status, std::move(body)};
  }
  // The queries of the requests to route, in order.
  std::vector<std::string> Queries(const std::string& route) const {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests()) {
      if (r.path == std::string(kRoot) + route) out.push_back(r.query);
    }
    return out;
  }
  int Hits(const std::string& route) const { return srv.Hits(std::string(kRoot) + route); }
  size_t Requests() const { return srv.Requests().size(); }

  // Whether the file list honours the game version and loader asked for.
  bool filter = true;

 private:
  void serve(const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
    std::lock_guard lk(mu_);
    std::string route(strings::TrimPrefix(r.path, kRoot));
    if (auto it = answers_.find(route); it != answers_.end()) {
      w.WriteHeader(it->second.first);
      return w.Write(it->second.second);
    }
    auto parts = strings::Split(route, "/");
    if (parts.size() >= 2 && parts[0] == "project") {
      std::int64_t pid = std::atoll(parts[1].c_str());
      if (parts.size() == 2) {
        if (auto it = projects_.find(pid); it != projects_.end()) return w.Write(json::Marshal(it->second));
      } else if (parts.size() == 3 && parts[2] == "files") {
        return w.Write(json::Marshal(filesPage(pid, r)));
      } else if (parts.size() == 4 && parts[2] == "file") {
        for (const auto& f : files_[pid]) {
          if (std::to_string(f.FileID) == parts[3]) return w.Write(json::Marshal(f));
        }
      }
    }
    w.WriteHeader(404);
    w.Write(R"({"error":"not found"})");
  }

  // As the proxy does: files for the asked game version and loader, one
  // page of them, and the count before paging.
  curseforge::FilesResponse filesPage(std::int64_t pid, const kx::testing::HttpRequest& r) {
    std::string mc = r.Query("mc_version"), loader = strings::ToLower(r.Query("modloader"));
    std::vector<curseforge::FileItem> kept;
    for (const auto& f : files_[pid]) {
      bool gameOK = mc.empty() || std::ranges::find(f.GameVersions, mc) != f.GameVersions.end();
      bool loaderOK = loader.empty();
      for (const auto* list : {&f.Loaders, &f.GameVersions}) {
        for (const auto& l : *list) loaderOK = loaderOK || strings::ToLower(l) == loader;
      }
      if (!filter || (gameOK && loaderOK)) kept.push_back(f);
    }
    std::int64_t page = std::max<std::int64_t>(1, std::atoll(r.Query("page").c_str()));
    std::int64_t size = std::atoll(r.Query("page_size").c_str());
    if (size <= 0) size = 50;
    curseforge::FilesResponse out;
    out.Total = static_cast<std::int64_t>(kept.size());
    for (std::int64_t i = (page - 1) * size; i < page * size && i < out.Total; ++i) out.Items.push_back(kept[i]);
    return out;
  }

  // Declared before the server: its handler uses them until it is closed.
  std::mutex mu_;
  std::map<std::int64_t, curseforge::ProjectDetails> projects_;
  std::map<std::int64_t, std::vector<curseforge::FileItem>> files_;
  std::map<std::string, std::pair<int, std::string>> answers_;

 public:
  kx::testing::HttpServer srv;
};

}  // namespace kx::mine::modload::mods::testing
