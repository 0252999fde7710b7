#pragma once
// The published loader metadata and Mojang catalog from the fixtures,
// served on loopback as the installer reads them. The real artifacts are
// not here, so every file description that carries a SHA-1 is pointed at a
// stand-in served by the same fake (an empty archive, an empty asset
// index, or the fixture's own version file) with the stand-in's SHA-1 and
// size; Maven-style libraries get the fake as their repository. Nothing
// else of the published files changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/addons/downloader/download_fixture.h"
#include "backend/addons/downloader/manager.h"
#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "support/digest.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::mine::modload::testing {

class MetaWorld {
 public:
  MetaWorld() {
    srv.HandlePrefix("GET", "/v1/", [this](const auto& r, auto& w) {
      if (r.path.find("..") != std::string::npos) {
        w.WriteHeader(404);
        return;
      }
      serveFixture(w, meta_ + r.path.substr(3));
    });
    srv.Handle("GET", "/mc/game/version_manifest_v2.json",
               [this](const auto&, auto& w) { serveFixture(w, mojang_ + "/version_manifest_v2.json"); });
    srv.HandlePrefix("GET", "/blob/", [this](const auto& r, auto& w) {
      std::lock_guard lk(mu_);
      auto it = blobs_.find(r.path);
      if (it == blobs_.end()) {
        w.WriteHeader(404);
        return;
      }
      w.Write(it->second);
    });
    srv.HandlePrefix("GET", "/maven/", [](const auto&, auto& w) { w.Write(emptyZip()); });
  }

  // A loader-meta client asking only this fake, with every other host on
  // loopback, downloads through mgr and Java looked for under gameRoot.
  install::metainstaller::Client Client(downloader::Manager& mgr, const std::string& gameRoot) const {
    namespace mi = install::metainstaller;
    mi::Options o;
    o.hosts.publicMeta = srv.url("/v1/");
    o.hosts.neoForgeMaven = "neo.invalid";
    o.hosts.forgeMaven = "forge.invalid";
    o.hosts.mavenCentral = srv.url("/maven/");
    o.hosts.assetObjects = srv.url("/objects/");
    o.timings.wait.poll = std::chrono::milliseconds(10);
    o.timings.wait.pollAll = std::chrono::milliseconds(10);
    o.manager = &mgr;
    o.mojang.pistonMetaBase = srv.url();
    o.mojang.launcherMetaBase = srv.url();
    o.mojang.cachePath = gameRoot + "/cache/version_manifest.json";
    o.java.adoptiumBase = "http://127.0.0.1:9";
    o.java.proxyBase = "http://127.0.0.1:9/api/java/adoptium";
    o.java.manager = &mgr;
    o.java.gameDirectory = gameRoot;
    mi::Client c = mi::New(o);
    c.PrimaryBase = srv.url("/v1/");
    c.FallbackBases.clear();
    c.HTTPClient.timeout = std::chrono::seconds(30);
    install::metainstaller::testing::PlaceJava(gameRoot, 17);
    return c;
  }

  static std::string emptyZip() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

 private:
  void serveFixture(kx::testing::HttpResponseWriter& w, const std::string& path) {
    if (!std::filesystem::is_regular_file(path)) {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.Write(rewritten(path));
  }

  // The fixture file with its descriptions pointed at stand-ins.
  std::string rewritten(const std::string& path) {
    {
      std::lock_guard lk(mu_);
      if (auto it = files_.find(path); it != files_.end()) return it->second;
    }
    nlohmann::json j = nlohmann::json::parse(kx::testing::Slurp(path));
    rewrite(j, "");
    std::string out = j.dump();
    std::lock_guard lk(mu_);
    files_[path] = out;
    return out;
  }

  void rewrite(nlohmann::json& j, const std::string& key) {
    if (j.is_array()) {
      for (auto& e : j) rewrite(e, key);
      return;
    }
    if (!j.is_object()) return;
    if (j.contains("url") && j["url"].is_string() && j.contains("sha1")) {
      const std::string url = j["url"];
      std::string body;
      if (key == "assetIndex") {
        body = R"({"objects":{}})";
      } else if (url.find("/v1/packages/") != std::string::npos && url.ends_with(".json")) {
        const std::string file = mojang_ + "/versions/" + url.substr(url.rfind('/') + 1);
        body = std::filesystem::exists(file) ? rewritten(file) : "{}";
      } else {
        body = emptyZip();
      }
      const std::string blob = "/blob/" + std::string(j["sha1"]) + "/" + url.substr(url.rfind('/') + 1);
      {
        std::lock_guard lk(mu_);
        blobs_[blob] = body;
      }
      j["url"] = srv.url(blob);
      j["sha1"] = kx::testing::Sha1Hex(body);
      if (j.contains("size")) j["size"] = body.size();
    } else if (j.contains("url") && j.contains("name") && j["url"].is_string()) {
      j["url"] = srv.url("/maven/");
    }
    for (auto& [k, v] : j.items()) rewrite(v, k);
  }

  // Declared before the server: its handlers use them until it is closed.
  const std::string meta_ = kx::testing::FixturesDir() + "/real/meta";
  const std::string mojang_ = kx::testing::FixturesDir() + "/real/mojang";
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> blobs_;

 public:
  kx::testing::HttpServer srv;
};

}  // namespace kx::mine::modload::testing
