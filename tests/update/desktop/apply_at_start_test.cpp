// The built executable in QA mode under a private display, started as an
// AppImage (APPIMAGE names a small script) with a signed package and its
// marker in the QA update folder: the package replaces the script before
// anything else starts, and the new program runs with the launcher's
// arguments. A marker whose signature fails is dropped and the launcher
// starts as usual. The marker also comes the whole way: the background
// pass finds the release at a loopback API, downloads the package over
// plain HTTP (a QA allowance for signed packages) and writes the marker
// the next start applies. The network is a private namespace with
// loopback only.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"
#include "internal/releasesig/releasesig.h"
#include "platform/proc/process.h"
#include "support/digest.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "update/test_keys.h"
#include "update_pending.h"
#include "update_slots.h"

namespace kx::launcher::testing {
namespace {

using namespace std::chrono_literals;
using kx::testing::BinaryDir;
using kx::testing::EnvGuard;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;
using kx::testing::Sha256Hex;
using kx::testing::Slurp;
using kx::testing::TempDir;

constexpr const char* kDeepLink = "kestrova://chat/open/5";

// Lines as they come: what the launcher wrote, or what reached a fake.
class Output {
 public:
  proc::LineFunc Fn() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // Waits for a line containing part after the first containing after.
  bool WaitFor(std::string_view part, std::string_view after = "", std::chrono::milliseconds limit = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      bool seenAfter = after.empty();
      for (const auto& l : lines_) {
        if (seenAfter && l.find(part) != std::string::npos) return true;
        if (!after.empty() && l.find(after) != std::string::npos) seenAfter = true;
      }
      return false;
    });
  }
  std::string All() {
    std::lock_guard lk(mu_);
    return strings::Join(lines_, "\n");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class ApplyAtStart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = kx::testing::EnterPrivateNetwork();
    ASSERT_TRUE(net) << net.error().message();
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
    env.Set("HOME", tmp / "home");
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_QA_INSTANCE", "upd" + std::to_string(::getpid()));
    env.Set("KESTROVA_DATA_DIR", tmp / "data");
    env.Set("KESTROVA_INSTANCES_DIR", tmp / "games");
    env.Set("KESTROVA_QA_FAKE_VERSION", "0.0.1");
    env.Set("KESTROVA_QA_RELEASE_PUBKEY", key.PublicBase64());
    env.Set("VELKAPI_URL", "http://127.0.0.1:9");
    env.Set("KESTROVA_MONITORING_URL", "http://127.0.0.1:9");
    env.Set("APPIMAGE", appImage);
    for (const char* v : {"DEV", "KESTROVA_LOG_FILE", "KESTROVA_IPC", "KESTROVA_WINDOW_ID"}) env.Unset(v);

    (void)tmp.Write("app/Kestrova.AppImage", kOld);
    ASSERT_EQ(::chmod(appImage.c_str(), 0755), 0);
    ASSERT_TRUE(MkdirAll(tmp / "data/temp", 0755));
    ASSERT_TRUE(MkdirAll(updates, 0700));
    newProgram = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + tmp / "started.tmp" + "\n/bin/mv " + tmp / "started.tmp" +
                 " " + tmp / "started" + "\n";
    pkg = updates + "/KestrovaLauncher-0.6.0-linux-amd64.AppImage";
  }

  std::string signature(const TestKey& signer) const {
    return Base64(signer.Sign(releasesig::Message("0.6.0", "linux", "appimage", Sha256Hex(newProgram),
                                                  static_cast<std::int64_t>(newProgram.size()))),
                  false, true);
  }

  void plantMarker(const TestKey& signer) {
    ASSERT_TRUE(WriteFile(pkg, newProgram, 0755));
    ASSERT_TRUE(WriteFile(updates + "/pending.json",
                          R"({"version":"0.6.0","path":")" + pkg + R"(","sha256":")" + Sha256Hex(newProgram) +
                              R"(","kind":"appimage","signature":")" + signature(signer) + R"("})",
                          0644));
  }

  // The API inside the namespace (made after entering it): release 0.6.0
  // with the package signed by signer, and a download slot granted to
  // whoever asks; slot requests and releases are told to slotTraffic.
  void serveRelease(const TestKey& signer) {
    api = std::make_unique<HttpServer>();
    const json::Value artifact = {{"kind", "appimage"},
                                  {"platform", "linux"},
                                  {"architecture", "amd64"},
                                  {"url", api->url("/files/Kestrova-0.6.0.AppImage")},
                                  {"size", newProgram.size()},
                                  {"sha256", Sha256Hex(newProgram)},
                                  {"signature", signature(signer)}};
    const json::Value latest = {
        {"status", true}, {"releaseId", "r-60"}, {"version", "0.6.0"}, {"channel", "stable"},
        {"platform", "linux"}, {"architecture", "amd64"}, {"artifacts", json::Value::array({artifact})}};
    http::Header h;
    h.Set("Content-Type", "application/json");
    api->Reply("GET", "/updates/latest", 200, latest.dump(), h);
    api->Reply("GET", "/files/Kestrova-0.6.0.AppImage", 200, newProgram);
    api->Handle("POST", "/updates/download-slot", [fn = slotTraffic.Fn()](const HttpRequest& r, HttpResponseWriter& w) {
      fn("request " + r.body);
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"status":true,"granted":true,"active":1,"maxConcurrent":4,"ttlSeconds":120})");
    });
    api->Handle("POST", "/updates/download-slot/release",
                [fn = slotTraffic.Fn()](const HttpRequest& r, HttpResponseWriter&) { fn("release " + r.body); });
    env.Set("VELKAPI_URL", api->url());
    env.Set("KESTROVA_QA_ALLOW_HTTP", "1");
  }

  // The one slot the pass asked for went back, once.
  void expectSlotReleased() {
    const auto lines = strings::Split(slotTraffic.All(), "\n");
    ASSERT_EQ(lines.size(), 2u) << slotTraffic.All();
    downloadSlotRequest asked;
    downloadSlotRelease gaveBack;
    ASSERT_TRUE(json::Unmarshal(strings::TrimPrefix(lines[0], "request "), asked)) << lines[0];
    ASSERT_TRUE(json::Unmarshal(strings::TrimPrefix(lines[1], "release "), gaveBack)) << lines[1];
    EXPECT_EQ(asked.version, "0.6.0");
    EXPECT_FALSE(asked.client_id.empty());
    EXPECT_EQ(gaveBack.client_id, asked.client_id);
  }

  Result<std::unique_ptr<proc::Process>> start(Output& out) {
    proc::Command cmd;
    cmd.path = binary;
    cmd.args = {kDeepLink};
    cmd.stdoutMode = proc::Output::Lines;
    cmd.stderrMode = proc::Output::Lines;
    cmd.onStdoutLine = out.Fn();
    cmd.onStderrLine = out.Fn();
    return proc::Start(cmd);
  }

  // A start that applies the marker: it replaces the AppImage, exits with
  // status 0, and the new program runs on its own after the launcher has
  // gone, with the launcher's arguments.
  void expectAppliedAtStart() {
    Output out;
    auto p = start(out);
    ASSERT_TRUE(p) << p.error().message();
    bool exited = false;
    std::thread waiter([&] {
      (*p)->Wait();
      exited = true;
    });
    const bool logged = out.WaitFor("launcher: pending update applied on startup, exiting to let installer run");
    if (!logged) (void)(*p)->Kill();
    waiter.join();
    ASSERT_TRUE(logged) << out.All();
    ASSERT_TRUE(exited);
    EXPECT_EQ((*p)->Wait().code, 0) << out.All();
    EXPECT_TRUE(
        out.WaitFor("launcher update: applying previously downloaded update version=0.6.0 path=" + pkg, "", 0ms));

    EXPECT_EQ(Slurp(appImage), newProgram);
    EXPECT_EQ(Slurp(appImage + ".old"), kOld);
    EXPECT_FALSE(std::filesystem::exists(updates + "/pending.json"));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(tmp / "started") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Slurp(tmp / "started"), std::string(kDeepLink) + "\n");
  }

  // Starts the launcher, waits for what the test awaits while it runs on,
  // and stops it; a failure when the wait ran out or the launcher had gone.
  ::testing::AssertionResult runUntil(Output& out, const std::function<bool()>& awaited) {
    auto p = start(out);
    if (!p) return ::testing::AssertionFailure() << p.error().message();
    const bool seen = awaited();
    const bool ranOn = !(*p)->Exited();
    (void)(*p)->Kill();
    (*p)->Wait();
    if (!seen) return ::testing::AssertionFailure() << "not seen; the launcher wrote:\n" << out.All();
    if (!ranOn) return ::testing::AssertionFailure() << "the launcher exited; it wrote:\n" << out.All();
    return ::testing::AssertionSuccess();
  }

  static constexpr const char* kOld = "#!/bin/sh\necho old launcher\n";
  TempDir tmp;
  EnvGuard env;
  TestKey key;
  const std::string binary = BinaryDir() + "/kestrova";
  const std::string appImage = tmp / "app/Kestrova.AppImage";
  const std::string updates = tmp / "data/temp/launcher-update";
  std::string newProgram, pkg;
  Output slotTraffic;
  std::unique_ptr<HttpServer> api;
};

TEST_F(ApplyAtStart, SignedPackageReplacesTheAppImageAndTheLauncherExits) {
  plantMarker(key);
  expectAppliedAtStart();
}

TEST_F(ApplyAtStart, ABadSignatureIsDiscardedAndTheLauncherRunsOn) {
  TestKey stranger;
  plantMarker(stranger);
  Output out;
  // The discard comes first; the deep link of the command line is handled
  // by the start-up steps after it.
  ASSERT_TRUE(runUntil(out, [&] {
    return out.WaitFor("deeplink: received: kestrova://chat/open/5",
                       "launcher update: pending package failed signature check, discarding");
  }));
  EXPECT_EQ(out.All().find("pending update applied on startup"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(updates + "/pending.json"));
  EXPECT_EQ(Slurp(appImage), kOld);
  EXPECT_FALSE(std::filesystem::exists(appImage + ".old"));
  EXPECT_EQ(Slurp(pkg), newProgram) << "the package file stays";
}

// The first pass, 1.5 s after start, downloads the release silently and
// leaves the marker; the launcher runs on. The next start applies it.
TEST_F(ApplyAtStart, BackgroundPassDownloadsSilentlyAndTheNextStartApplies) {
  serveRelease(key);
  {
    Output out;
    // A release that is not mandatory waits for the player: the launcher
    // runs on. The pass ends, and gives its slot back, after the line.
    ASSERT_TRUE(runUntil(out, [&] {
      return out.WaitFor("launcher background update: update downloaded silently to " + pkg +
                         ", waiting for user action") &&
             slotTraffic.WaitFor("release ");
    })) << slotTraffic.All();
    EXPECT_TRUE(out.WaitFor("launcher background update: update available current=0.0.1 latest=0.6.0 mandatory=false",
                            "launcher background update: current version=0.0.1", 0ms))
        << out.All();
  }
  ASSERT_EQ(api->Hits("/files/Kestrova-0.6.0.AppImage"), 1);
  const auto requests = api->Requests();
  const auto asked = std::ranges::find(requests, "/updates/latest", &HttpRequest::path);
  ASSERT_NE(asked, requests.end());
  EXPECT_EQ(asked->Query("current"), "0.0.1");
  EXPECT_EQ(asked->Query("platform"), "linux");
  EXPECT_EQ(asked->Query("architecture"), "amd64");
  expectSlotReleased();

  EXPECT_EQ(Slurp(pkg), newProgram);
  pendingLauncherUpdate marker;
  ASSERT_TRUE(json::Unmarshal(Slurp(updates + "/pending.json"), marker)) << Slurp(updates + "/pending.json");
  EXPECT_EQ(marker.version, "0.6.0");
  EXPECT_EQ(marker.path, pkg);
  EXPECT_EQ(marker.kind, "appimage");
  EXPECT_EQ(marker.sha256, Sha256Hex(newProgram));
  EXPECT_EQ(marker.signature, signature(key));
  EXPECT_EQ(Slurp(appImage), kOld) << "nothing is installed before the next start";

  expectAppliedAtStart();
}

// A release signed by another key is refused before a byte of it is
// fetched: no package, no marker, and the slot still goes back.
TEST_F(ApplyAtStart, ABackgroundReleaseWithAForeignSignatureIsNeverFetched) {
  TestKey stranger;
  serveRelease(stranger);
  Output out;
  ASSERT_TRUE(runUntil(out, [&] {
    return out.WaitFor("launcher background update: silent download failed: ") && slotTraffic.WaitFor("release ");
  })) << slotTraffic.All();
  EXPECT_TRUE(out.WaitFor(
      "launcher background update: silent download failed: подпись пакета appimage 0.6.0 (linux) не сходится ни с "
      "одним ключом",
      "", 0ms))
      << out.All();
  EXPECT_EQ(api->Hits("/files/Kestrova-0.6.0.AppImage"), 0);
  expectSlotReleased();
  EXPECT_FALSE(std::filesystem::exists(updates + "/pending.json"));
  EXPECT_FALSE(std::filesystem::exists(pkg));
  EXPECT_EQ(Slurp(appImage), kOld);
}

}  // namespace
}  // namespace kx::launcher::testing
