#pragma once
// A loopback stand-in for the proxy's install routes and the CDN behind
// them, in one server: "install-meta" answers in the proxy's shape (the
// dependencies it lists follow the deps_mode asked for, as the proxy
// does), "download-url" completes a file without an address, the proxy's
// download route and the CDN serve the file's bytes.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/mine/modload/mods/curseforge/api.h"
#include "core/json.h"
#include "core/strings.h"
#include "support/digest.h"
#include "support/http_server.h"

namespace kx::mine::modload::mods::testing {

class FakeInstallProxy {
 public:
  static constexpr std::string_view kRoot = "/api/mods/curseforge/project/";

  explicit FakeInstallProxy(std::string publicOrigin = "") : publicOrigin_(std::move(publicOrigin)) {
    srv.HandlePrefix("GET", std::string(kRoot),
                     [this](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) { serve(r, w); });
    srv.HandlePrefix("GET", "/cdn/", [this](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
      serveBytes(r.path.substr(5), w);
    });
  }
  // Where the files are said to live: the server itself unless the test
  // names the origin the client reaches it under.
  std::string origin() const { return publicOrigin_.empty() ? srv.url() : publicOrigin_; }
  std::string proxyRoot() const { return origin() + "/api/mods/curseforge"; }

  // Project pid with one file fid holding bytes; the hint's content type is
  // kind. Checked by SHA-1 and SHA-256 unless the test changes the hashes.
  curseforge::InstallMetaResponse& Add(std::int64_t pid, std::int64_t fid, const std::string& title,
                                       const std::string& kind, const std::string& fileName, std::string bytes,
                                       curseforge::Strings games = {"1.20.1", "Fabric"},
                                       curseforge::Strings loaders = {"fabric"}) {
    std::lock_guard lk(mu_);
    curseforge::InstallMetaResponse m;
    m.Project.Provider = "curseforge";
    m.Project.ProjectID = pid;
    m.Project.Title = title;
    m.Project.Summary = "About " + title;
    m.Project.IconURL = "https://media.example/" + std::to_string(pid) + ".png";
    m.Project.Type = kind;
    auto& f = m.SelectedFile;
    f.FileID = fid;
    f.ModID = pid;
    f.DisplayName = title + " 1.0";
    f.FileName = fileName;
    f.FileLength = static_cast<std::int64_t>(bytes.size());
    f.DownloadURL = origin() + "/cdn/" + std::to_string(fid) + "/" + fileName;
    f.GameVersions = std::move(games);
    f.Loaders = std::move(loaders);
    f.Hashes = {{1, kx::testing::Sha1Hex(bytes)}, {5, kx::testing::Sha256Hex(bytes)}};
    m.InstallHints.ContentType = kind;
    bytes_[std::to_string(fid) + "/" + fileName] = std::move(bytes);
    return metas_[pid] = std::move(m);
  }
  void Depend(std::int64_t pid, std::int64_t dep, const std::string& relation) {
    std::lock_guard lk(mu_);
    metas_[pid].Dependencies.push_back({.ProjectID = dep, .Title = "", .Relation = relation, .Summary = "",
                                        .IconURL = "", .Available = true});
  }
  // Install-meta requests for project pid so far.
  int MetaHits(std::int64_t pid) const { return srv.Hits(std::string(kRoot) + std::to_string(pid) + "/install-meta"); }
  // File downloads so far, through any route.
  int Downloads() const {
    std::lock_guard lk(mu_);
    return downloads_;
  }
  // Files whose "download-url" answer carries no address.
  std::set<std::int64_t> withoutURL;
  // Runs before each file's bytes are sent (outside the fake's lock).
  std::function<void(const std::string& file)> beforeBytes;

 private:
  void serve(const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
    auto parts = strings::Split(r.path.substr(kRoot.size()), "/");
    std::unique_lock lk(mu_);
    auto it = metas_.find(std::atoll(parts[0].c_str()));
    if (it == metas_.end()) {
      w.WriteHeader(404);
      return w.Write(R"({"error":"project not found"})");
    }
    curseforge::InstallMetaResponse m = it->second;
    if (parts.size() == 2 && parts[1] == "install-meta") {
      std::string mode = strings::ToLower(r.Query("deps_mode"));
      std::vector<curseforge::DependencyItem> listed;
      for (const auto& d : m.Dependencies) {
        std::string rel = curseforge::normalizeDependencyRelation(d.Relation);
        if (mode == "none" || (rel == "optional" && mode != "all")) continue;
        listed.push_back(d);
      }
      m.Dependencies = std::move(listed);
      return w.Write(json::Marshal(m));
    }
    const std::string file = std::to_string(m.SelectedFile.FileID) + "/" + m.SelectedFile.FileName;
    if (parts.size() == 4 && parts[3] == "download-url") {
      curseforge::DownloadURLResponse d{.ModID = m.SelectedFile.ModID, .FileID = m.SelectedFile.FileID,
                                        .DownloadURL = withoutURL.contains(m.SelectedFile.FileID) ? ""
                                                                                                  : origin() + "/cdn/" + file,
                                        .ProxyDownloadURL = "",
                                        .ProxyFetchURL = ""};
      return w.Write(json::Marshal(d));
    }
    if (parts.size() == 4 && parts[3] == "download") {
      lk.unlock();
      return serveBytes(file, w);
    }
    w.WriteHeader(404);
  }
  void serveBytes(const std::string& file, kx::testing::HttpResponseWriter& w) {
    if (beforeBytes) beforeBytes(file);
    std::string body;
    {
      std::lock_guard lk(mu_);
      auto it = bytes_.find(file);
      if (it == bytes_.end()) {
        w.WriteHeader(404);
        return;
      }
      ++downloads_;
      body = it->second;
    }
    w.Write(body);
  }

  // Declared before the server: its handlers use them until it is closed.
  std::string publicOrigin_;
  mutable std::mutex mu_;
  std::map<std::int64_t, curseforge::InstallMetaResponse> metas_;
  std::map<std::string, std::string> bytes_;
  int downloads_ = 0;

 public:
  kx::testing::HttpServer srv;
};

}  // namespace kx::mine::modload::mods::testing
