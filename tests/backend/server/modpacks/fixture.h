/*
 * Runs a real modpack service over a temporary game folder and records what it emits. SetUp points
 * the global config at that folder, signs a user in, builds and starts the service, then binds it,
 * so tests call methods by name with JSON as the page does. Packs are written to disk first and
 * become visible through Load. Events arrive through the emit callback into a list guarded by a
 * mutex, which tests copy or wait on.
 */
#pragma once
// The modpack service's tests: real pack folders under a private game root,
// the maker's API (profile, catalog, bans) as a loopback fake, the service
// reached through its bound methods, and its page events recorded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/addons/config/config.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/store.h"
#include "backend/server/modpacks/service.h"
#include "core/goformat.h"
#include "platform/webview/bindings.h"
#include "service_bindings_modpacks.h"

namespace kx::server::modpacks::testing {

using Json = nlohmann::json;
using namespace kx::mine::modload::testing;

inline constexpr std::int64_t kMe = 42;

class ServiceFixture : public IdentityFixture {
 protected:
  // A derived SetUp must call this one first. The folder and the user are in place before the
  // service is built and started.
  void SetUp() override {
    IdentityFixture::SetUp();
    root = tmp / "game";
    savedCfg = config::Cfg();
    config::Global().Modify([this](config::Config& c) { c.MinecraftDirectory = root; });
    SignedInAs(kMe);
    Options o = options();
    // Set after options(), so an emit chosen by a derived class is replaced. It locks because
    // events may come from other threads, such as a delayed status clearing.
    o.emit = [this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu);
      events.push_back({name, payload.empty() ? Json() : Json::parse(payload)});
      cv.notify_all();
    };
    svc = std::make_unique<Service>(o);
    svc->Startup(Context::Background());
    launcher::bindModpacks(b, svc.get());
    Load();
  }
  void TearDown() override {
    // The service goes first, while the config and the recording members it uses are still there.
    svc.reset();
    config::Global().Modify([this](config::Config& c) { c = savedCfg; });
    IdentityFixture::TearDown();
  }
  virtual Options options() { return {}; }

  // A pack folder in the game root's "modpacks" with the user as author
  // unless the record names another.
  std::string MakePack(const std::string& id, model::Modpack m = {}) {
    // A record without a name is replaced whole, so other fields set on it are lost; give it a
    // name to keep them.
    if (m.Name.empty()) m = Record("Pack " + id, id);
    m.PackID = id;
    if (m.Author.empty()) m.Author = std::to_string(kMe);
    const std::string dir = root + "/modpacks/" + id;
    EXPECT_TRUE(mine::modload::PersistMetaModel(dir, "test", m));
    return dir;
  }
  // Reads the packs from disk again. Standard output is captured meanwhile and thrown away.
  void Load() {
    ::testing::internal::CaptureStdout();
    mine::modload::Init(root);
    (void)::testing::internal::GetCapturedStdout();
  }
  // An unknown id gives an empty record, not a failure.
  model::Modpack Stored(const std::string& id) {
    return mine::modload::GetPack(id).value_or(mine::modload::Pack{}).Modpack;
  }

  Result<Json> call(const std::string& method, const Json& args) {
    auto r = b.Call("modpacks", "Service", method, args.dump());
    if (!r) return Fail(r.error());
    return Json::parse(*r);
  }
  // Returns "ok" on success and otherwise the error text, so one comparison covers both outcomes.
  std::string callErr(const std::string& method, const Json& args) {
    auto r = call(method, args);
    return r ? "ok" : r.error().message();
  }

  struct Event {
    std::string name;
    Json data;
  };
  std::vector<Event> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  // Returns true once at least n events in total have arrived, or false after 30 seconds.
  bool WaitEvents(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }

  std::string root;
  config::Config savedCfg;
  std::unique_ptr<Service> svc;
  webview::Bindings b;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
};

}  // namespace kx::server::modpacks::testing
