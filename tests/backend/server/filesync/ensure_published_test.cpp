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
using Json = nlohmann::json;

class EnsurePublished : public Published {
 protected:
  void SetUp() override {
    Published::SetUp();
    ServiceOptions o;
    o.emit = [this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu);
      if (name == "filesync:status" && payload != "null") events.push_back(Json::parse(payload));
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
  Result<Json> Ensure(const model::Modpack& rec) {
    auto r = page.Call("filesync", "Service", "EnsureRemotePack",
                       Json::array({{{"targetUserId", 5},
                                     {"buildUuid", kUUID},
                                     {"buildFingerprint", rec.PackFingerprint},
                                     {"published", true}}})
                           .dump());
    if (!r) return Fail(r.error());
    return Json::parse(*r);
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
  EXPECT_EQ(*r, (Json{{"packId", kUUID}, {"synced", true}}));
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
  EXPECT_EQ(*again, (Json{{"packId", kUUID}, {"synced", false}}));
  EXPECT_EQ(api.Hits(std::string("/api/modpacks/") + kUUID + "/meta.vekta"), metaHits);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0]["mode"], "already_synced");
}

// A local pack with the requested id is the build when its fingerprint is
// the requested one: the current user's own pack is measured again first
// (they may have changed it), another author's is trusted as stored.
TEST_F(EnsurePublished, LocalPackFingerprintRecomputedOnlyForOwnPacks) {
  const std::string mod = "own mod bytes";
  // The fingerprint of the content, as another launcher computed it.
  const std::string ref = tmp / "reference";
  WriteText(ref + "/mods/x.jar", mod);
  model::Modpack refRec = Record("Mine", "mine-1");
  refRec.Files = {{.Type = "mod", .Name = "X", .Path = "mods/x.jar", .SHA256 = Sha256Hex(mod), .Size = 13}};
  ASSERT_TRUE(mine::modload::PersistMetaModel(ref, "test", refRec));
  auto fp = mine::modload::SyncModsAndComputeFingerprint(Context::Background(), ref);
  ASSERT_TRUE(fp) << fp.error().message();

  struct Case {
    std::string author;
    bool alreadySynced;
  } cases[] = {{std::to_string(kMe), true}, {"200", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.author);
    const std::string id = "pack-of-" + c.author;
    const std::string dir = root + "/modpacks/" + id;
    WriteText(dir + "/mods/x.jar", mod);
    model::Modpack rec = refRec;
    rec.PackID = id;
    rec.Author = c.author;
    rec.PackFingerprint = "stale";
    ASSERT_TRUE(mine::modload::PersistMetaModel(dir, "test", rec));
    Load();
    ClearEvents();
    auto r = page.Call("filesync", "Service", "EnsureRemotePack",
                       Json::array({{{"targetUserId", 5}, {"buildUuid", id}, {"buildFingerprint", *fp},
                                     {"buildAuthor", c.author}}})
                           .dump());
    const std::string stored = mine::modload::testing::DecodeFile(dir + "/meta.vekta").PackFingerprint;
    if (c.alreadySynced) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(Json::parse(*r), (Json{{"packId", id}, {"synced", false}}));
      EXPECT_EQ(stored, *fp) << "the recompute was saved";
      ASSERT_EQ(Events().size(), 1u);
      EXPECT_EQ(Events()[0]["mode"], "already_synced");
    } else {
      // Not the build as stored: the host is asked (and this test has no
      // pack-sync link for it).
      EXPECT_FALSE(r);
      EXPECT_EQ(stored, "stale");
    }
  }
}

}  // namespace
}  // namespace kx::server::filesync
