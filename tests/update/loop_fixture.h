#pragma once
// What the update-method, slot and loop tests share: a loopback fake of
// the maker's update API (latest release, packages, installer list,
// download slots), an update environment on a fake clock that never
// reaches the real system, and a recorder of "launcher:update" events.
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "core/files.h"
#include "core/json.h"
#include "install_fixture.h"
#include "internal/releasesig/releasesig.h"
#include "test_keys.h"
#include "internal/app/qaharness/events.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "update_loop.h"
#include "update_pending.h"

namespace kx::launcher::testing {

using kx::testing::FakeClock;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;

// The maker's update API. Every reply can be changed while it runs.
class FakeUpdateAPI {
 public:
  FakeUpdateAPI() {
    srv.Handle("GET", "/updates/latest", [this](const HttpRequest&, HttpResponseWriter& w) {
      std::lock_guard lk(mu_);
      w.Header().Set("Content-Type", "application/json");
      w.Write(latest_);
    });
    srv.Handle("GET", "/pkg", [this](const HttpRequest&, HttpResponseWriter& w) {
      std::lock_guard lk(mu_);
      w.Write(pkg_);
    });
    srv.Handle("GET", "/launcher/installer", [this](const HttpRequest&, HttpResponseWriter& w) {
      std::lock_guard lk(mu_);
      w.Write(installers_);
    });
    srv.Handle("POST", "/updates/download-slot", [this](const HttpRequest&, HttpResponseWriter& w) {
      std::pair<int, std::string> r;
      {
        std::lock_guard lk(mu_);
        r = slots_.front();
        if (slots_.size() > 1) slots_.pop_front();
      }
      w.WriteHeader(r.first);
      w.Write(r.second);
    });
    srv.Reply("POST", "/updates/download-slot/release", 200, R"({"status":true})");
  }
  // The handlers use the members below, which go before the server would:
  // its threads end first. A request the client gave up on (a heartbeat
  // stopped mid-request) can still be in a handler at the end of a test.
  ~FakeUpdateAPI() { srv.Close(); }
  FakeUpdateAPI(const FakeUpdateAPI&) = delete;
  FakeUpdateAPI& operator=(const FakeUpdateAPI&) = delete;

  // A release of version whose one package (kind, "" for none for Linux)
  // is the package body.
  // Signed with key (packages come over plain HTTP, which QA mode allows
  // for signed ones only); bad: a signature over other bytes.
  void Release(const std::string& version, const std::string& kind, bool mandatory = false, bool bad = false) {
    std::lock_guard lk(mu_);
    const std::string sha = kx::testing::Sha256Hex(pkg_);
    const auto size = static_cast<std::int64_t>(pkg_.size());
    const std::string signedKind = kind.empty() ? "nsis" : kind;
    const std::string sig = Base64(
        key.Sign(releasesig::Message(version, "linux", signedKind, bad ? kx::testing::Sha256Hex("other") : sha, size)),
        false, true);
    json::Value a = {{"kind", signedKind},
                     {"platform", kind.empty() ? "windows" : "linux"},
                     {"architecture", "amd64"},
                     {"url", srv.url("/pkg")},
                     {"size", size},
                     {"sha256", sha},
                     {"signature", sig}};
    latest_ = json::Value{{"status", true},       {"version", version},
                          {"mandatory", mandatory}, {"artifacts", json::Value::array({a})}}
                  .dump();
  }
  void Package(std::string body) {
    std::lock_guard lk(mu_);
    pkg_ = std::move(body);
  }
  // The slot replies in turn; the last one repeats.
  void Slots(std::vector<std::pair<int, std::string>> replies) {
    std::lock_guard lk(mu_);
    slots_.assign(replies.begin(), replies.end());
  }
  std::vector<std::string> SlotBodies(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests())
      if (r.path == path) out.push_back(r.body);
    return out;
  }

  HttpServer srv;
  TestKey key;

 private:
  std::mutex mu_;
  std::string latest_ = R"({"status":false})";
  std::string pkg_ = "#!/bin/sh\necho 0.6.0\n";
  std::string installers_ = R"({"status":true,"appId":"k","count":0,"files":[]})";
  std::deque<std::pair<int, std::string>> slots_{{404, "404 page not found"}};
};

// "launcher:update" events as the page and the QA log receive them.
class UpdateEvents {
 public:
  EmitFn Page() {
    return [this](const std::string& name, std::string payload) {
      if (name != kLauncherUpdateEvent) return;
      std::lock_guard lk(mu_);
      page_.push_back(json::Value::parse(payload));
    };
  }
  std::vector<json::Value> PageEvents() const {
    std::lock_guard lk(mu_);
    return page_;
  }
  std::vector<std::string> PageSteps() const {
    std::vector<std::string> out;
    for (const auto& e : PageEvents()) out.push_back(e["step"].get<std::string>());
    return out;
  }
  std::vector<std::string> LogSteps() const {
    std::vector<std::string> out;
    for (const auto& e : log_->since(0))
      if (e.kind == kLauncherUpdateEvent && e.data) out.push_back(json::Value::parse(*e.data)["step"].get<std::string>());
    return out;
  }
  std::shared_ptr<app::qaharness::harness> log_ = std::make_shared<app::qaharness::harness>();

 private:
  mutable std::mutex mu_;
  std::vector<json::Value> page_;
};

// An update environment around the fake API, on a fake clock, that
// installs into a temporary AppImage and records the programs it starts.
struct UpdateWorld {
  UpdateWorld() {
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_QA_ALLOW_HTTP", "1");
    env.Set("APPIMAGE", appImage);
    env.Set("KESTROVA_QA_RELEASE_PUBKEY", api.key.PublicBase64());
    (void)tmp.Write("app/Kestrova.AppImage", "old image");
    ::chmod(appImage.c_str(), 0755);
    uenv = installEnv(starts, tmp / "app/kestrova", updateDir);
    uenv.clock = &clock;
    uenv.apiBase = [this] { return api.srv.url(); };
    uenv.selectEndpoint = [this](const Context&) { return api.srv.url(); };
    uenv.emit = [](const std::string&, std::string) {};
    uenv.timings.fetchRetryStep = Duration(0);
    uenv.timings.downloadRetryStep = Duration(0);
    uenv.randomInt = [this](std::int64_t n) { return std::min<std::int64_t>(n, draw.load()); };
    uenv.gameSessionActive = [this] { return gameRunning.load(); };
  }

  // A verified package of version in the update folder with its marker.
  void PlantPending(const std::string& version, const std::string& body) {
    (void)MkdirAll(updateDir, 0700);
    const std::string path = updateDir + "/KestrovaLauncher-" + version + "-linux-amd64.AppImage";
    (void)WriteFile(path, body, 0755);
    const std::string sha = kx::testing::Sha256Hex(body);
    const std::string sig = Base64(
        api.key.Sign(releasesig::Message(version, "linux", "appimage", sha, static_cast<std::int64_t>(body.size()))),
        false, true);
    writePendingLauncherUpdate(uenv, {.version = version, .path = path, .sha256 = sha, .kind = "appimage",
                                      .signature = sig});
  }
  bool MarkerThere() const { return ::access((updateDir + "/pending.json").c_str(), F_OK) == 0; }

  kx::testing::EnvGuard env;
  kx::testing::TempDir tmp;
  const std::string appImage = tmp / "app/Kestrova.AppImage";
  const std::string updateDir = tmp / "upd";
  FakeUpdateAPI api;
  FakeClock clock;
  Starts starts;
  UpdateEnv uenv;
  // What every random draw gives (at most its limit).
  std::atomic<std::int64_t> draw{0};
  std::atomic<bool> gameRunning{false};
};

}  // namespace kx::launcher::testing
