// A published build asked for through the pack-sync service's page
// method: the catalog's record and content-addressed files, no host.
#include <gtest/gtest.h>

#include "backend/server/filesync/service.h"
#include "backend/server/filesync/transfer.h"
#include "published_fixture.h"
#include "service_bindings.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
using nlohmann::json;

class EnsurePublished : public Published {
 protected:
  void SetUp() override {
    Published::SetUp();
    ServiceOptions o;
    o.emit = [this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu);
      if (name == "filesync:status" && payload != "null") events.push_back(json::parse(payload));
    };
    sync = std::make_unique<Service>(o);
    sync->holdWindowContextForTest(Context::Background());
    sync->SetSyncEnv(std::make_shared<SyncEnv>(env));
    launcher::bindFilesync(page, sync.get());
  }
  void TearDown() override {
    sync.reset();
    Published::TearDown();
  }
  Result<json> Ensure(const model::Modpack& rec) {
    auto r = page.Call("filesync", "Service", "EnsureRemotePack",
                       json::array({{{"targetUserId", 5},
                                     {"buildUuid", kUUID},
                                     {"buildFingerprint", rec.PackFingerprint},
                                     {"published", true}}})
                           .dump());
    if (!r) return Fail(r.error());
    return json::parse(*r);
  }
  std::unique_ptr<Service> sync;
  webview::Bindings page;
};

TEST_F(EnsurePublished, InstallsOnceThenAnswersAlreadySynced) {
  const model::Modpack rec = Build();
  Publish(rec);
  api.Reply("POST", std::string("/api/modpacks/") + kUUID + "/downloads", 200, R"({"status":true})");
  auto r = Ensure(rec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (json{{"packId", kUUID}, {"synced", true}}));
  const std::string dir = root + "/modpacks/Shared_Pack-3f0c5a52";
  EXPECT_EQ(Slurp(dir + "/mods/a.jar"), "mod a bytes");
  EXPECT_EQ(Slurp(dir + "/mods/b.jar"), "mod b bytes");
  EXPECT_EQ(Slurp(dir + "/saves/My World/level.dat"), "first");
  auto fp = mine::modload::SyncModsAndComputeFingerprint(Context::Background(), dir);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, rec.PackFingerprint);
  EXPECT_EQ(api.Hits(std::string("/api/modpacks/") + kUUID + "/downloads"), 1);
  std::vector<std::string> seq;
  for (const auto& e : Events()) seq.push_back(e["status"].get<std::string>() + " " + e.value("mode", ""));
  EXPECT_EQ(seq.front(), "waiting published_meta");
  EXPECT_EQ(seq.back(), "completed direct");

  // Again: the local pack is the build; neither the catalog nor a host is
  // asked.
  ClearEvents();
  const int metaHits = api.Hits(std::string("/api/modpacks/") + kUUID + "/meta.vekta");
  auto again = Ensure(rec);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (json{{"packId", kUUID}, {"synced", false}}));
  EXPECT_EQ(api.Hits(std::string("/api/modpacks/") + kUUID + "/meta.vekta"), metaHits);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0]["mode"], "already_synced");
}

}  // namespace
}  // namespace kx::server::filesync
